/*
 * Exercises the update check with a fake registry, a fake engine on a socket and a fake clock. It
 * covers version parsing and ordering, candidate lists, and the status a check reaches for newer
 * tags, digests, failing sources and cancellation. It also covers target collection from images,
 * Compose files and containers, and the protection of application-manager projects.
 */
#include "docker/update_check.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "fake_registry.h"
#include "fake_engine.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vorna::docker {
namespace {

using test::FakeRegistry;

TEST(UpdateVersions, PartsAndOrder) {
  struct Case {
    const char* tag;
    bool ok;
    std::vector<int64_t> parts;
  };
  // "1.25-alpine" and "V7+build" keep only their numeric parts, while "1.2.3rc1", "1..2", a bare
  // "v" and a number beyond int64 fail.
  const Case cases[] = {{"v1.2.3", true, {1, 2, 3}},  {"1.25-alpine", true, {1, 25}}, {"2024.01.15", true, {2024, 1, 15}},
                        {"V7+build", true, {7}},      {"latest", false, {}},         {"1.2.3rc1", false, {}},
                        {"1..2", false, {}},          {"v", false, {}},              {"-alpine", false, {}},
                        {"99999999999999999999", false, {}}};
  for (const auto& c : cases) {
    auto v = dockerUpdateVersionParts(c.tag);
    EXPECT_EQ(v.ok, c.ok) << c.tag;
    if (c.ok) {
      EXPECT_EQ(v.parts, c.parts) << c.tag;
    }
  }
  // Missing parts count as zero and suffixes are ignored, so neither of the first two pairs is
  // older; a non-numeric or empty tag is never older.
  EXPECT_FALSE(dockerUpdateTagIsOlder("1.0", "1.0.0"));
  EXPECT_FALSE(dockerUpdateTagIsOlder("1.2-alpine", "1.2"));
  EXPECT_TRUE(dockerUpdateTagIsOlder("1.25", "1.27"));
  EXPECT_FALSE(dockerUpdateTagIsOlder("latest", "1.27"));
  EXPECT_FALSE(dockerUpdateTagIsOlder("1.28", "1.27"));
  EXPECT_FALSE(dockerUpdateTagIsOlder("", "1.27"));
}

// Renders each candidate as its tag and a flag string, "c" for current and "n" for newer, so a
// whole list compares in one EXPECT_EQ.
std::vector<std::pair<std::string, std::string>> flags(const std::vector<UpdateTag>& tags) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : tags) out.emplace_back(t.tag, std::string(t.current ? "c" : "") + (t.newer ? "n" : ""));
  return out;
}

TEST(UpdateVersions, CandidatesHighestFirst) {
  auto [c, known] = dockerUpdateCandidateTags("1.9", {"1.10", "1.9", "1.10.0", "latest", "1.9-alpine", "<none>", "1.10"}, 10);
  EXPECT_TRUE(known);
  std::vector<std::pair<std::string, std::string>> want = {{"1.10", "n"}, {"1.10.0", "n"}, {"1.9", "c"}, {"1.9-alpine", ""}};
  EXPECT_EQ(flags(c), want);
  // A limit of 0 falls back to 10, and newer ignores suffixes: "1.26-perl" counts as newer than
  // "1.25-alpine".
  auto [alpine, k2] = dockerUpdateCandidateTags("1.25-alpine", {"1.27.3", "1.26-perl", "1.24"}, 0);
  want = {{"1.27.3", "n"}, {"1.26-perl", "n"}, {"1.24", ""}};
  EXPECT_EQ(flags(alpine), want);
  std::vector<std::string> many;
  for (int i = 1; i <= 15; i++) many.push_back("1." + std::to_string(i));
  // Of 15 versions only the 10 highest are kept; the current "1.1" falls outside them, so none is
  // marked current.
  auto [top, k3] = dockerUpdateCandidateTags("1.1", many, 10);
  ASSERT_EQ(top.size(), 10u);
  EXPECT_EQ(top[0].tag, "1.15");
  for (const auto& t : top) EXPECT_FALSE(t.current);

  // A registry's tags that are no tags never become candidates.
  auto [odd, k4] = dockerUpdateCandidateTags(
      "1.0", {"1.1-\n    privileged: true", "1.2-x\x01", "1.3 ", "1.4-../../x", "1.5-" + std::string(130, 'a'), "1.6-ok"}, 10);
  // Only "1.6-ok" and the trimmed "1.3" pass the tag grammar; tags with line breaks, control
  // bytes, path steps or excessive length are dropped.
  want = {{"1.6-ok", "n"}, {"1.3", "n"}};
  EXPECT_EQ(flags(odd), want);
}

// Builds a target with one local usage, as a tagged local image would have.
UpdateTarget target(const std::string& image, const std::string& localDigest) {
  UpdateTarget t;
  t.Ref = *parseDockerImageReference(image);
  t.LocalDigest = localDigest;
  UpdateUsage u;
  u.local = true;
  t.Usages.push_back(u);
  return t;
}

class CheckTest : public ::testing::Test {
 protected:
  // Uses the given built-in mirrors, the official source pointed at the fake registry, a daemon
  // config path the test never writes, and the fake clock for the check time.
  CheckOptions options(std::vector<std::string> mirrors) {
    CheckOptions o;
    o.sources.builtinMirrors = std::move(mirrors);
    o.sources.officialURL = reg.base();
    o.sources.daemonConfig = dir.file("no-daemon.json");
    o.now = clock.fn();
    return o;
  }
  TempDir dir{"vorna-check"};
  FakeClock clock;
  FakeRegistry reg;
  RegistryClient client;
};

TEST_F(CheckTest, NewerTagsAndDigests) {
  for (const char* t : {"1.9", "1.10", "latest", "1.10-alpine"}) reg.addTag("library/nginx", t);
  // The local digest matches the registry's digest for 1.9, yet the newer "1.10" makes the status
  // update_available; "latest" never becomes a candidate.
  auto r = dockerUpdateCheckTarget(Context::background(), client, target("nginx:1.9", reg.digest("library/nginx", "1.9")),
                                   options({}));
  EXPECT_EQ(r.status, "update_available");
  EXPECT_EQ(r.latest_tag, "1.10");
  EXPECT_EQ(r.source, "Docker Hub 官方");
  EXPECT_TRUE(r.candidates_order_known);
  EXPECT_EQ(r.checked_at_unix, 1'700'000'000);
  std::vector<std::pair<std::string, std::string>> want = {{"1.10", "n"}, {"1.10-alpine", "n"}, {"1.9", "c"}};
  EXPECT_EQ(flags(r.candidates), want);
  Json j = r.toJSON();
  EXPECT_EQ(j["key"], "nginx:1.9");
  EXPECT_EQ(j["local"], true);
  EXPECT_EQ(j["from_compose"], false);

  // "latest": the digest decides; latest_tag is still the highest version.
  r = dockerUpdateCheckTarget(Context::background(), client, target("nginx", reg.digest("library/nginx", "latest")),
                              options({}));
  EXPECT_EQ(r.status, "up_to_date");
  EXPECT_EQ(r.latest_tag, "1.10");
  // A local digest that differs from the registry's gives update_available even though no
  // candidate is newer than a non-numeric tag.
  r = dockerUpdateCheckTarget(Context::background(), client, target("nginx", "sha256:" + std::string(64, '0')), options({}));
  EXPECT_EQ(r.status, "update_available");
  for (const auto& c : r.candidates) EXPECT_FALSE(c.newer);
  // With no local digest and no newer tag, the check cannot decide and stays unknown.
  r = dockerUpdateCheckTarget(Context::background(), client, target("nginx", ""), options({}));
  EXPECT_EQ(r.status, "unknown");
  EXPECT_EQ(r.reason, "本地镜像没有可比较的仓库摘要（可能由本地构建或已重命名），无法判断是否有更新。");
}

TEST_F(CheckTest, SourcesInOrderAndAllFailing) {
  reg.addTag("library/nginx", "1");
  FakeRegistry broken;
  broken.failAll(503);
  // The broken mirror answers 503 and the second mirror cannot be reached, so the official source
  // answers third and both failures stay in attempts.
  auto r = dockerUpdateCheckTarget(Context::background(), client, target("nginx:1", "x"),
                                   options({broken.base(), "http://127.0.0.1:1"}));
  EXPECT_EQ(r.source, "Docker Hub 官方");
  ASSERT_EQ(r.attempts.size(), 2u);
  EXPECT_EQ(r.attempts[0].source, broken.base());
  EXPECT_EQ(r.attempts[0].error, "仓库返回 HTTP 503");
  EXPECT_EQ(r.attempts[1].error_code, "registry_unreachable");

  // With the official source also failing, the result takes the last attempt's code and message,
  // here the rate-limit reply.
  reg.failAll(429);
  r = dockerUpdateCheckTarget(Context::background(), client, target("nginx:1", "x"), options({broken.base()}));
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.error_code, "registry_error");
  EXPECT_EQ(r.error, "仓库限流（HTTP 429）");
  EXPECT_EQ(r.reason, "所有加速地址与官方源都未能返回结果，请检查网络、DNS 与代理配置。");
  EXPECT_EQ(r.attempts.size(), 2u);

  // A context cancelled before the call stops the check before the first source, with
  // user_canceled.
  Context done = Context::background().withCancel();
  done.cancel();
  reg.failAll(0);
  r = dockerUpdateCheckTarget(done, client, target("nginx:1", "x"), options({}));
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.error_code, "user_canceled");
  EXPECT_EQ(r.error, "检测已取消");
}

TEST_F(CheckTest, RebuildAndNotCheckableNeedNoRegistry) {
  // myhost:5000/app:1 is not checkable. Once Rebuild is set, the rebuild wins over that, and
  // neither case sends a request to the registry.
  UpdateTarget t = target("myhost:5000/app:1", "");
  auto r = dockerUpdateCheckTarget(Context::background(), client, t, options({}));
  EXPECT_EQ(r.status, "not_checkable");
  t.Rebuild = true;
  r = dockerUpdateCheckTarget(Context::background(), client, t, options({}));
  EXPECT_EQ(r.status, "update_available");
  EXPECT_TRUE(r.rebuild_available);
  EXPECT_TRUE(reg.received().empty());
}

TEST(UpdateCollect, TargetsFromImagesComposeAndContainers) {
  TempDir dir("vorna-collect");
  fakes::FakeDockerEngine engine(dir.file("docker.sock"));
  const std::string digest = "sha256:" + std::string(64, 'b');
  // Image one carries two tags and one valid and one invalid repository digest; image two carries
  // a private tag and an untagged placeholder.
  engine.reply("GET", "/images/json", 200, Json::array({
      Json{{"Id", "sha256:img1"}, {"RepoTags", {"nginx:1.25", "web:2"}}, {"RepoDigests", {"nginx@" + digest, "bad@x"}}},
      Json{{"Id", "sha256:img2"}, {"RepoTags", {"myhost:5000/app:1", "<none>:<none>"}}, {"RepoDigests", nullptr}},
  }).dump());
  // c1 and c2 use image one, c3 carries only the Compose project label, and c4 uses the private
  // image.
  engine.reply("GET", "/containers/json", 200, Json::array({
      Json{{"Id", "c1"}, {"Names", {"/one"}}, {"Image", "nginx:1.25"}, {"ImageID", "sha256:img1"}, {"State", "Running"}, {"Labels", Json::object()}},
      Json{{"Id", "c2"}, {"Names", {"/two"}}, {"Image", "nginx:1.25"}, {"ImageID", "sha256:img1"}, {"State", "exited"}, {"Labels", Json::object()}},
      Json{{"Id", "c3"}, {"Names", {"/half"}}, {"Image", "redis:7"}, {"ImageID", "x"}, {"State", "running"},
           {"Labels", {{"com.docker.compose.project", "p"}}}},
      Json{{"Id", "c4"}, {"Names", {"/priv"}}, {"Image", "myhost:5000/app:1"}, {"ImageID", "sha256:img2"}, {"State", "running"}, {"Labels", Json::object()}},
  }).dump());
  ASSERT_TRUE(mkdirAll(dir.file("p"), 0755));
  // Service web uses nginx:1.25, src is build-only, both has build and image, and none has
  // neither.
  ASSERT_TRUE(writeFile(dir.file("p/compose.yml"),
                        "services:\n  web:\n    image: nginx:1.25\n  src:\n    build: .\n  both:\n    build: .\n"
                        "    image: redis:7\n  none:\n    command: x\n",
                        0644));
  ComposeProjectRecord p{"p", dir.file("p"), {dir.file("p/compose.yml")}, dir.file("p"), 1};
  // The broken project's directory is never created, so its services cannot be read and the
  // project is skipped.
  ComposeProjectRecord broken{"broken", dir.file("q"), {dir.file("q/compose.yml")}, dir.file("q"), 1};
  EngineClient client(engine.socketPath(), EngineClient::Kind::kShort);
  auto got = dockerUpdateCollectTargets(Context::background(), client, {p, broken});
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> keys;
  for (const auto& t : *got) keys.push_back(t.Ref.key());
  // Local tags come first, then the project's services. The private tag and the placeholder are
  // missing, and the containers add no new key.
  std::vector<std::string> want = {"nginx:1.25", "web:2", "redis:7", "compose-build://p/src:build"};
  ASSERT_EQ(keys, want);
  const UpdateTarget& nginx = (*got)[0];
  EXPECT_EQ(nginx.LocalDigest, digest);
  ASSERT_EQ(nginx.Usages.size(), 4u);  // local, compose web, containers one and two
  EXPECT_TRUE(nginx.Usages[0].local);
  EXPECT_EQ(nginx.Usages[1].kind, "compose_image");
  EXPECT_EQ(nginx.Usages[2].container, "one");
  EXPECT_TRUE(nginx.Usages[2].running);
  EXPECT_FALSE(nginx.Usages[3].running);
  EXPECT_EQ((*got)[1].LocalDigest, "") << "web has no digest of its own repository";
  // redis:7 comes from service both, whose build makes it a rebuild target.
  EXPECT_TRUE((*got)[2].Rebuild);
  EXPECT_EQ((*got)[2].Usages[0].kind, "compose_build");

  // A failed container listing fails the whole collection.
  engine.reply("GET", "/containers/json", 500, R"({"message":"boom"})");
  EXPECT_FALSE(dockerUpdateCollectTargets(Context::background(), client, {}));
  engine.stop();
}

TEST(UpdateProtection, ProjectsOfAnApplicationManager) {
  using R = ComposeProjectRecord;
  // The prefix test folds case, and an "@AppCenter" marker in a config file path or a directory
  // field protects too.
  EXPECT_TRUE(dockerComposeProjectProtected(R{"VRA-x", "/srv/x", {}, "", 0}));
  // "vra-" counts only as a prefix, not inside the name.
  EXPECT_FALSE(dockerComposeProjectProtected(R{"my-vra-app", "/srv/x", {}, "", 0}));
  EXPECT_TRUE(dockerComposeProjectProtected(R{"x", "/srv/x", {"/vol1/@AppCenter/x/compose.yml"}, "", 0}));
  EXPECT_TRUE(dockerComposeProjectProtected(R{"x", "", {}, "/vol1/@appcenter/x", 0}));

  std::map<std::string, R> stored = {{"vra-a", R{"vra-a", "/a", {}, "", 0}}, {"plain", R{"plain", "/p", {}, "", 0}}};
  ProjectLookup lookup = [&](const std::string& n) -> std::optional<R> {
    auto it = stored.find(n);
    if (it == stored.end()) return std::nullopt;
    return it->second;
  };
  auto usage = [](std::string kind, std::string project, std::string containerID) {
    UpdateUsage u;
    u.kind = std::move(kind);
    u.project = std::move(project);
    u.service = u.project.empty() ? "" : "s";
    u.container_id = std::move(containerID);
    u.local = u.kind.empty();
    return u;
  };
  UpdateTarget t;
  t.Usages = {usage("", "", "")};
  // A target with only a local usage has no Compose usage, so it is not protected.
  EXPECT_FALSE(dockerUpdateTargetProtected(t, lookup));
  t.Usages.push_back(usage("compose_image", "vra-a", ""));
  EXPECT_TRUE(dockerUpdateTargetProtected(t, lookup));
  t.Usages.push_back(usage("container", "", "c"));
  // A container usage lifts protection even alongside a protected project.
  EXPECT_FALSE(dockerUpdateTargetProtected(t, lookup));
  t.Usages.pop_back();
  t.Usages.push_back(usage("compose_build", "plain", ""));
  // One Compose usage of an unprotected project is enough to lift protection as well.
  EXPECT_FALSE(dockerUpdateTargetProtected(t, lookup));
}

}  // namespace
}  // namespace vorna::docker
