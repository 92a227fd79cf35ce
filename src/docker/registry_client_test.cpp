/*
 * Tests image-reference parsing, the registry client's manifest-digest lookup, tag paging and
 * bearer-token flow, the mapping of failures to codes and messages, and the order of update
 * sources. Client tests run against a FakeRegistry. They check behaviour by counting and
 * inspecting the requests the fake received, so the exact number and order of HTTP calls is part
 * of what they pin down. The parsing tables fix how references are normalised: default registry,
 * "library/" prefix, lowercase host, trimmed input and default tag. They also fix the exact
 * message returned for each kind of rejected input.
 */
#include "docker/registry_client.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "fake_registry.h"
#include "docker/image_ref.h"
#include "testing/temp_dir.h"

namespace vorna::docker {
namespace {

using test::FakeRegistry;

TEST(ImageReference, ParsesAsTheEngineWritesThem) {
  struct Case {
    const char* in;
    const char* registry;
    const char* repository;
    const char* display;
    const char* tag;
    const char* key;
  };
  // The rows also show that docker.io, index.docker.io and registry-1.docker.io all fold into
  // docker.io. An empty tag after the colon ("nginx:") becomes latest, and the stray slashes in
  // "/nginx/:1" are dropped.
  const Case cases[] = {
      {"nginx", "docker.io", "library/nginx", "nginx", "latest", "nginx:latest"},
      {" library/nginx:1.25 ", "docker.io", "library/nginx", "library/nginx", "1.25", "library/nginx:1.25"},
      {"team/app", "docker.io", "team/app", "team/app", "latest", "team/app:latest"},
      {"MyHost:5000/Team/App:2.0", "myhost:5000", "Team/App", "myhost:5000/Team/App", "2.0", "myhost:5000/Team/App:2.0"},
      {"MyHost:5000/Team/App", "myhost:5000", "Team/App", "myhost:5000/Team/App", "latest", "myhost:5000/Team/App:latest"},
      {"localhost/app", "localhost", "app", "localhost/app", "latest", "localhost/app:latest"},
      {"LOCALHOST/app", "docker.io", "LOCALHOST/app", "LOCALHOST/app", "latest", "LOCALHOST/app:latest"},
      {"docker.io/nginx", "docker.io", "library/nginx", "nginx", "latest", "nginx:latest"},
      {"index.docker.io/nginx:1", "docker.io", "library/nginx", "nginx", "1", "nginx:1"},
      {"registry-1.docker.io/library/nginx", "docker.io", "library/nginx", "library/nginx", "latest",
       "library/nginx:latest"},
      {"nginx:", "docker.io", "library/nginx", "nginx", "latest", "nginx:latest"},
      {"/nginx/:1", "docker.io", "library/nginx", "nginx", "1", "nginx:1"},
  };
  for (const auto& c : cases) {
    auto r = parseDockerImageReference(c.in);
    // ASSERT ends the case on a failed parse, so the r-> reads below never touch an error result.
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->Registry, c.registry) << c.in;
    EXPECT_EQ(r->Repository, c.repository) << c.in;
    EXPECT_EQ(r->Display, c.display) << c.in;
    EXPECT_EQ(r->Tag, c.tag) << c.in;
    EXPECT_EQ(r->key(), c.key) << c.in;
  }
  // With a digest the Tag field still reads latest, but the key carries the digest instead.
  // checkable() is false for this digest reference and for the myhost:5000 registry, and true for
  // a tagged docker.io name.
  const std::string sha = "sha256:" + std::string(64, 'a');
  auto digest = parseDockerImageReference("nginx@" + sha);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->Tag, "latest");
  EXPECT_EQ(digest->key(), "nginx@" + sha);
  EXPECT_FALSE(digest->checkable());
  EXPECT_TRUE(parseDockerImageReference("nginx:1")->checkable());
  EXPECT_FALSE(parseDockerImageReference("myhost:5000/app:1")->checkable());

  const std::pair<const char*, const char*> bad[] = {
      {"<none>:<none>", "无效的镜像引用"}, {":1", "镜像名称为空"}, {"   ", "镜像名称为空"},
      {"", "镜像名称为空"}, {"nginx:<none>", "无效的镜像标签"}};
  for (const auto& [in, msg] : bad) {
    auto r = parseDockerImageReference(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), msg) << in;
  }
}

// Rejected inputs include control bytes, CR/LF, a NUL byte and non-ASCII bytes. The NUL case is
// built with an explicit length of 7 so the byte survives. Also rejected are ".." and empty path
// segments, separators in bad positions, malformed registry hosts, short or non-hex digests and a
// 256-character name. Only bad tags ("." or "-" first, 129 characters, "!") get the tag message;
// "nginx:1 2" gets the general message.
TEST(ImageReference, RefusesWhatTheEnginesGrammarRefuses) {
  const std::string hex64(64, 'a');
  const std::pair<std::string, const char*> bad[] = {
      {"ngi nx", "无效的镜像引用"},
      {"nginx\r\n:1", "无效的镜像引用"},
      {"nginx:1\nx", "无效的镜像引用"},
      {std::string("nginx\0x", 7), "无效的镜像引用"},
      {"ngin\x01x", "无效的镜像引用"},
      {"ngin\tx", "无效的镜像引用"},
      {"nginx\x7f", "无效的镜像引用"},
      {"nginx\xc3\xa9", "无效的镜像引用"},
      {"team/../app", "无效的镜像引用"},
      {"team//app", "无效的镜像引用"},
      {"registry.test/../../v2", "无效的镜像引用"},
      {"team/app..x", "无效的镜像引用"},
      {"team/-app", "无效的镜像引用"},
      {"team/app_", "无效的镜像引用"},
      {"team/a___b", "无效的镜像引用"},
      {"te?am/app", "无效的镜像引用"},
      {"team/app#x", "无效的镜像引用"},
      {"reg_istry.test/app", "无效的镜像引用"},
      {"registry.test:port/app", "无效的镜像引用"},
      {"-registry.test/app", "无效的镜像引用"},
      {"[::1/app", "无效的镜像引用"},
      {"nginx@sha256:abc", "无效的镜像引用"},
      {"nginx@sha256:" + hex64 + "x", "无效的镜像引用"},
      {"nginx@" + hex64, "无效的镜像引用"},
      {"nginx@@sha256:" + hex64, "无效的镜像引用"},
      {std::string(256, 'a'), "无效的镜像引用"},
      {"nginx:1 2", "无效的镜像引用"},
      {"nginx:.1", "无效的镜像标签"},
      {"nginx:-1", "无效的镜像标签"},
      {"nginx:" + std::string(129, '1'), "无效的镜像标签"},
      {"nginx:a!", "无效的镜像标签"},
  };
  for (const auto& [in, msg] : bad) {
    auto r = parseDockerImageReference(in);
    // PrintToString shows control bytes and the NUL escaped in failure output.
    ASSERT_FALSE(r) << ::testing::PrintToString(in);
    EXPECT_EQ(r.error().message(), msg) << ::testing::PrintToString(in);
  }
  // Only parsed: no registry here is ever dialled or resolved.
  const std::string good[] = {
      "a__b/c--d/e.f_g:v1.2-rc_3", "[::1]:5000/app:1", "192.168.1.2:5000/team/app", "nginx@sha256:" + hex64,
      "nginx:1.25@sha256:" + hex64, "my-registry.test/app", std::string(255, 'a'), "nginx:" + std::string(128, '1'),
      "x@sha512+b64.v2:" + std::string(32, 'F'),
  };
  // Accepted inputs mark the other side of each limit: a 255-character name against 256, a
  // 128-character tag against 129, and a bracketed IPv6 host with a port. They also include a tag
  // together with a digest, and a digest algorithm other than sha256.
  for (const auto& in : good) EXPECT_TRUE(parseDockerImageReference(in)) << in;
}

// Checks that key() is a canonical form: parsing a key again must give back the same registry,
// repository, display name and digest.
TEST(ImageReference, KeysParseBackToTheSameReference) {
  const std::string sha = "sha256:" + std::string(64, 'b');
  // A name on the default registry whose first part reads as a registry
  // keeps the registry in its display name and key.
  const std::pair<const char*, const char*> spelled[] = {
      {"docker.io/x.y/app:1", "docker.io/x.y/app:1"},
      {"index.docker.io/localhost/app", "docker.io/localhost/app:latest"},
      {"docker.io/team/app", "team/app:latest"},
  };
  for (const auto& [in, key] : spelled) {
    auto r = parseDockerImageReference(in);
    ASSERT_TRUE(r) << in;
    // "docker.io/team/app" loses its registry prefix because "team" does not read as a host. "x.y"
    // and "localhost" do read as hosts, so the "docker.io/" prefix stays.
    EXPECT_EQ(r->key(), key) << in;
  }
  for (std::string in : {"nginx", "library/nginx:1", "MyHost:5000/Team/App:2", "docker.io/x.y/app", "/nginx/:",
                         "localhost/app", "[::1]:5000/a/b", "docker.io/localhost/app"}) {
    for (std::string form : {in, in + "@" + sha}) {
      auto r = parseDockerImageReference(form);
      ASSERT_TRUE(r) << form;
      auto again = parseDockerImageReference(r->key());
      ASSERT_TRUE(again) << r->key();
      EXPECT_EQ(again->Registry, r->Registry) << form;
      EXPECT_EQ(again->Repository, r->Repository) << form;
      EXPECT_EQ(again->Display, r->Display) << form;
      EXPECT_EQ(again->Digest, r->Digest) << form;
      // The tag is compared only for references without a digest, since a digest reference's key
      // carries the digest rather than the tag.
      if (r->Digest.empty()) {
        EXPECT_EQ(again->Tag, r->Tag) << form;
      }
    }
  }
}

// The fake demands a token, so the first call must follow the challenge: an anonymous request,
// then the token endpoint, then the same request with the bearer token.
TEST(RegistryClient, BearerFlowFetchesOneTokenAndReusesIt) {
  FakeRegistry reg;
  reg.requireToken(true);
  reg.addTag("library/nginx", "1.25", "sha256:" + std::string(64, 'A'));
  RegistryClient client;
  auto d = client.manifestDigest(Context::background(), reg.base() + "/", "library/nginx", "1.25");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, "sha256:" + std::string(64, 'A')) << "the header's digest is kept as sent";
  EXPECT_EQ(reg.tokenRequests(), 1);
  auto got = reg.received();
  ASSERT_EQ(got.size(), 3u);  // anonymous attempt, token, repeat with the token
  EXPECT_FALSE(got[0].hasHeader("Authorization"));
  EXPECT_EQ(got[1].target.substr(0, 6), "/token");
  // The scope is sent URL-encoded; decoded it reads repository:library/nginx:pull, built from the
  // repository name. The service value comes from the challenge.
  EXPECT_NE(got[1].target.find("scope=repository%3Alibrary%2Fnginx%3Apull"), std::string::npos) << got[1].target;
  EXPECT_NE(got[1].target.find("service=fake"), std::string::npos);
  EXPECT_EQ(got[2].header("Authorization"), "Bearer tok-1");
  // The fixed User-Agent is expected on every request, including the one to the token endpoint.
  for (const auto& r : got) EXPECT_EQ(r.header("User-Agent"), "Vorna-Docker-Update/1.0");
  EXPECT_NE(got[0].header("Accept").find("application/vnd.docker.distribution.manifest.list.v2+json"),
            std::string::npos);

  // The next call on the same repository: anonymous attempt, then the cached token.
  ASSERT_TRUE(client.manifestDigest(Context::background(), reg.base(), "library/nginx", "1.25"));
  // The cached token removes the token round trip. The second call adds only two requests, an
  // anonymous attempt and a retry with the cached token: 3 + 2 = 5.
  EXPECT_EQ(reg.tokenRequests(), 1);
  EXPECT_EQ(reg.received().size(), 5u);

  // A cached token the registry no longer takes is dropped and fetched once more.
  reg.rotateToken("tok-2");
  ASSERT_TRUE(client.manifestDigest(Context::background(), reg.base(), "library/nginx", "1.25"));
  // After rotation the old token is refused, a second token is fetched, and the final request
  // carries the new one.
  EXPECT_EQ(reg.tokenRequests(), 2);
  EXPECT_EQ(reg.received().back().header("Authorization"), "Bearer tok-2");
}

// When the digest header is not a usable digest, or is missing, the client hashes the manifest
// body itself and returns "sha256:" plus the hex hash.
TEST(RegistryClient, DigestFallsBackToTheBodyHash) {
  FakeRegistry reg;
  reg.addTag("library/nginx", "1", "not-a-digest");
  RegistryClient client;
  auto d = client.manifestDigest(Context::background(), reg.base(), "library/nginx", "1");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "sha256:" + sha256Hex(FakeRegistry::manifestBody("library/nginx", "1")));
  reg.omitDigestHeader(true);
  reg.addTag("library/nginx", "2");
  d = client.manifestDigest(Context::background(), reg.base(), "library/nginx", "2");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "sha256:" + sha256Hex(FakeRegistry::manifestBody("library/nginx", "2")));
}

// The fake holds 3501 tags in pages of 1000. The client stops after three pages, so it receives
// 3000 entries; one of them repeats, leaving 2999 unique tags.
TEST(RegistryClient, TagPagesFollowLinksUpToThreePages) {
  FakeRegistry reg;
  std::vector<std::string> tags;
  for (int i = 0; i < 3500; i++) tags.push_back("t" + std::to_string(i));
  // Index 1000 is the first entry of page two, so this extra "t5" repeats a tag from page one and
  // must be listed only once.
  tags.insert(tags.begin() + 1000, "t5");  // a repeat at the start of page two
  reg.setTags("library/app", tags);
  reg.linkPages(true);
  RegistryClient client;
  auto got = client.listTags(Context::background(), reg.base(), "library/app", "");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 2999u) << "three pages of 1000, one repeat listed once";
  EXPECT_EQ(got->front(), "t0");
  auto pages = reg.received();
  ASSERT_EQ(pages.size(), 3u);
  // Page one holds indices 0 to 999, ending at t999, so the second request asks for entries after
  // t999 with n=1000.
  EXPECT_EQ(pages[1].target, "/v2/library/app/tags/list?n=1000&last=t999");

  // 999 entries: one page. Without a Link the next page starts after the last tag.
  reg.linkPages(false);
  // With 999 entries, a page shorter than 1000 ends the listing after a single request.
  reg.setTags("library/small", std::vector<std::string>(tags.begin(), tags.begin() + 999));
  got = client.listTags(Context::background(), reg.base(), "library/small", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 999u);
  reg.setTags("library/two", std::vector<std::string>(tags.begin(), tags.begin() + 1500));
  // Listing starts after the caller's "t9", so the first page is indices 10 to 1009. Index 1000
  // holds the inserted t5, which makes index 1009 hold t1008, so the next request asks for entries
  // after t1008.
  got = client.listTags(Context::background(), reg.base(), "library/two", "t9");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->front(), "t10");
  EXPECT_EQ(reg.received().back().target, "/v2/library/two/tags/list?n=1000&last=t1008");
}

// Each forced status must map to a code and a message. 429 and 500 become registry_error. 401 and
// 403 become auth_failed with the response body appended. 404 becomes image_not_found and carries
// only the body.
TEST(RegistryClient, FailuresAreClassified) {
  FakeRegistry reg;
  reg.addTag("library/nginx", "1");
  RegistryClient client;
  struct Case {
    int status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {429, "registry_error", "仓库限流（HTTP 429）"},
      {500, "registry_error", "仓库返回 HTTP 500"},
      {403, "auth_failed", "仓库认证或权限不足：{\"errors\":[{\"message\":\"boom\"}]}"},
      {401, "auth_failed", "仓库认证或权限不足：{\"errors\":[{\"message\":\"boom\"}]}"},
      {404, "image_not_found", "{\"errors\":[{\"message\":\"boom\"}]}"},
  };
  for (const auto& c : cases) {
    reg.failAll(c.status);
    auto d = client.manifestDigest(Context::background(), reg.base(), "library/nginx", "1");
    ASSERT_FALSE(d);
    auto k = classifyDockerUpdateError(d.error());
    EXPECT_EQ(k.code, c.code) << c.status;
    EXPECT_EQ(k.message, c.message) << c.status;
  }
  // failAll(0) turns off the forced status, so an unknown repository's own not-found reply is what
  // gets classified here.
  reg.failAll(0);
  auto missing = client.manifestDigest(Context::background(), reg.base(), "library/none", "1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(classifyDockerUpdateError(missing.error()).code, "image_not_found");

  // Nothing listens on port 1.
  auto refused = client.manifestDigest(Context::background(), "http://127.0.0.1:1", "library/nginx", "1");
  ASSERT_FALSE(refused);
  auto k = classifyDockerUpdateError(refused.error());
  EXPECT_EQ(k.code, "registry_unreachable");
  EXPECT_EQ(k.message, "连接被拒绝") << refused.error().text();

  // Transport errors are classified by their text: a null error gets the generic connection
  // message, a deadline error gets the timeout message, and an x509 error gets the certificate
  // message.
  EXPECT_EQ(dockerUpdateTransportMessage(nullptr), "仓库连接失败");
  Error dl("context deadline exceeded");
  EXPECT_EQ(dockerUpdateTransportMessage(&dl), "连接仓库超时");
  Error x509("x509: certificate signed by unknown authority");
  EXPECT_EQ(dockerUpdateTransportMessage(&x509), "HTTPS 证书校验失败");
}

// The scheme is matched without regard to case, and spaces around commas are tolerated. With two
// realms the later one wins, and a bare token without "=" is ignored. A Basic challenge, or a
// Bearer challenge without a realm, yields no challenge.
TEST(RegistryClient, TokenRepliesAndChallenges) {
  auto c = parseDockerRegistryAuthChallenge(
      R"(BEARER realm="https://auth.example/token", service="reg" ,scope="a:b:pull",realm="https://x/t",junk)");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->realm, "https://x/t");
  EXPECT_EQ(c->service, "reg");
  EXPECT_EQ(c->scope, "a:b:pull");
  EXPECT_FALSE(parseDockerRegistryAuthChallenge("Basic realm=x"));
  EXPECT_FALSE(parseDockerRegistryAuthChallenge("Bearer service=x"));

  std::string body;
  ::vorna::testing::LoopbackServer tokens([&](const ::vorna::testing::TestRequest&) {
    return ::vorna::testing::rawResponse(200, body);
  });
  RegistryClient client;
  // The realm already carries service=old. The request must replace it with the challenge's
  // service and keep x=1. The scope is empty and does not appear in the target at all.
  AuthChallenge ch{tokens.url("/t?service=old&x=1"), "svc", ""};
  // The token is trimmed before it is returned.
  body = R"({"access_token":" at "})";
  auto t = client.token(Context::background(), ch);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "at");
  EXPECT_EQ(tokens.received().back().target, "/t?service=svc&x=1");
  // An empty token is an error, as is a body that is not JSON; each has its own message.
  body = R"({"token":""})";
  ch.scope = "other";
  t = client.token(Context::background(), ch);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "仓库未返回访问令牌");
  body = "not json";
  ch.scope = "third";
  t = client.token(Context::background(), ch);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "令牌响应无法解析");
}

TEST(UpdateSources, BuiltinsThenDaemonMirrorsThenOfficial) {
  TempDir dir("vorna-sources");
  dir.write("daemon.json",
            R"({"registry-mirrors":["https://mirror.example/","mirror.two","https://a.example"]})");
  UpdateSourceSettings s;
  s.builtinMirrors = {"a.example", "https://b.example/"};
  s.officialURL = "https://registry.example";
  s.daemonConfig = dir.file("daemon.json");
  auto got = dockerUpdateSources(s);
  std::vector<std::pair<std::string, std::string>> flat;
  for (const auto& g : got) flat.emplace_back(g.Label, g.Base);
  std::vector<std::pair<std::string, std::string>> want = {
      {"a.example", "https://a.example"},
      {"https://b.example/", "https://b.example"},
      {"Docker 守护进程镜像 mirror.example", "https://mirror.example"},
      {"Docker 守护进程镜像 mirror.two", "https://mirror.two"},
      {"Docker Hub 官方", "https://registry.example"},
  };
  EXPECT_EQ(flat, want);
  s.daemonConfig = dir.file("missing.json");
  // When the daemon file is missing, only the two built-ins and the official source remain: 2 + 1
  // = 3.
  EXPECT_EQ(dockerUpdateSources(s).size(), 3u);
  EXPECT_EQ(normalizeDockerUpdateSourceURL("  "), "");
  // CR and LF each become a space and the ends are trimmed, so " a\r\nb " becomes "a  b"; the
  // result is cut to 200 characters.
  EXPECT_EQ(dockerUpdateShortBody(" a\r\nb "), "a  b");
  EXPECT_EQ(dockerUpdateShortBody(std::string(300, 'x')).size(), 200u);
}

}  // namespace
}  // namespace vorna::docker
