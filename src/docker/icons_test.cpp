/*
 * Tests the Docker icon resolver through a scripted DockerIconEnv. Recorder fills the probe,
 * identity and label callbacks and logs every URL they receive, so each test can check which
 * addresses were tried, in what order, and how cache, label and limit answers shape the returned
 * items. Port ranking, target addresses, route contexts and the label URL policy are also called
 * directly. The IconRoute fixture drives the HTTP route against a fake engine that has canned
 * container and image lists. No state is shared between tests beyond each test's own Recorder.
 */
#include "docker/icons.h"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "docker/icon_env.h"
#include "docker/test_support.h"
#include "icons/url_policy.h"

namespace vorna::docker {
namespace {

// The name gets the leading "/" that engine container names carry, and the image is fixed to
// "app:1". ImageID stays empty unless given, so a container only matches an image when a test sets
// it up that way.
ContainerRaw container(std::string id, std::string name, std::vector<PortRaw> ports = {}, LabelMap labels = {},
                       std::string imageID = "") {
  ContainerRaw c;
  c.ID = std::move(id);
  c.Names = {"/" + name};
  c.Image = "app:1";
  c.ImageID = std::move(imageID);
  c.Ports = std::move(ports);
  c.Labels = std::move(labels);
  return c;
}

// Records every probe and answers each with an error unless told otherwise.
struct Recorder {
  // mu guards every member below, because the probes of one port run side by side and the
  // callbacks may push from several threads at once.
  std::mutex mu;
  std::vector<std::string> probes;
  std::vector<PortIconTarget> targets;
  // Each labels call appends its whole URL list, so tests can count batches as well as check their
  // contents.
  std::vector<std::vector<std::string>> labelBatches;
  std::map<std::string, std::string> assets;  // probe or label URL -> asset

  DockerIconEnv env() {
    DockerIconEnv e;
    // A URL listed in assets answers as a page hit with Web set; any other URL fails with a
    // connection error, which is the error the tests expect when nothing matches.
    e.probe = [this](const Context&, bool, const std::string& url, const std::string&, const std::string&, bool) {
      std::lock_guard lk(mu);
      probes.push_back(url);
      DockerIconResult r;
      r.URL = url;
      if (assets.count(url)) {
        r.Asset = assets[url];
        r.Source = "page";
        r.Web = true;
      } else {
        r.Error = "connection refused";
      }
      return r;
    };
    // Identity never finds a local icon, so any asset in these tests comes from a probe, the cache
    // or a label URL.
    e.identity = [](const Context&, const std::string&, const std::string&, const PortIconTarget&) {
      DockerIconResult r;
      r.Error = "no matching local application icon";
      return r;
    };
    // Resolves a whole batch in one call and returns one result per URL, keyed by that URL;
    // unknown URLs get "not found".
    e.labels = [this](const Context&, const std::vector<std::string>& urls, bool) {
      std::lock_guard lk(mu);
      labelBatches.push_back(urls);
      std::map<std::string, DockerIconResult> out;
      for (const auto& u : urls) {
        DockerIconResult r;
        r.URL = u;
        if (assets.count(u)) r.Asset = assets[u], r.Source = "page";
        else r.Error = "not found";
        out[u] = r;
      }
      return out;
    };
    return e;
  }
};

// Asset name returned by the stubs and compared verbatim in results.
const std::string kAsset = std::string(64, 'a') + ".png";

TEST(DockerIcons, PublishedPortsProbedByRankOnceEach) {
  // There are five published ports: 8080 twice with different host IPs and protocol case, 22 with
  // an empty host IP, a UDP 9999, and an exact duplicate of the first. The expected {8080, 22}
  // shows that public ports are reported, "TCP" counts as tcp, UDP is dropped and duplicates
  // collapse.
  auto c = container("c1", "web", {{"10.0.0.5", 80, 8080, "tcp"}, {"10.0.0.6", 80, 8080, "TCP"}, {"", 22, 22, "tcp"},
                                   {"", 9999, 9999, "udp"}, {"10.0.0.5", 80, 8080, "tcp"}});
  EXPECT_EQ(dockerIconContainerPorts(c), (std::vector<int>{8080, 22}));
  auto t = dockerIconContainerTargetForPort(c, 8080, {});
  ASSERT_TRUE(t);
  // The distinct host IPs come first in order, then loopback is appended.
  EXPECT_EQ(t->Addresses, (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "127.0.0.1"}));
  EXPECT_EQ(t->ContainerName, "web");

  // Each case pairs published ports with the order expected back: 80 ahead of 5432, 5432 ahead of
  // 22, and 443 and 3000 ahead of 22.
  struct Case {
    std::vector<uint16_t> ports;
    std::vector<int> order;
  } cases[] = {{{5432, 80}, {80, 5432}}, {{22, 5432}, {5432, 22}}, {{443, 22, 3000}, {443, 3000, 22}}};
  for (const auto& cs : cases) {
    std::vector<PortRaw> ports;
    for (auto p : cs.ports) ports.push_back({"0.0.0.0", p, p, "tcp"});
    EXPECT_EQ(dockerIconContainerPorts(container("x", "x", ports)), cs.order);
  }
  auto any = dockerIconContainerTargetForPort(container("x", "x", {{"0.0.0.0", 1, 80, "tcp"}, {"::", 1, 80, "tcp"}}), 80, {});
  EXPECT_EQ(any->Addresses, (std::vector<std::string>{"127.0.0.1"}));
  // Port 0 yields no target at all.
  EXPECT_FALSE(dockerIconContainerTargetForPort(c, 0, {}));

  Recorder rec;
  // The arguments are the context, env, containers, images, container ids, image ids, projects and
  // the refresh flag.
  auto items = resolveDockerIcons(Context::background(), rec.env(), {c}, {}, {"c1"}, {}, {}, false);
  // The three probes of 8080 run side by side, then the one of 22.
  ASSERT_EQ(rec.probes.size(), 4u);
  EXPECT_EQ(rec.probes.back(), "http://127.0.0.1:22/");
  std::sort(rec.probes.begin(), rec.probes.end());
  EXPECT_EQ(rec.probes, (std::vector<std::string>{"http://10.0.0.5:8080/", "http://10.0.0.6:8080/",
                                                  "http://127.0.0.1:22/", "http://127.0.0.1:8080/"}));
  // Every probe failed, so the item carries the probe error and web is false.
  EXPECT_EQ(items[0]["error"], "connection refused");
  EXPECT_EQ(items[0]["web"], false);
}

TEST(DockerIcons, BackendDomainsProbedFirstAndHTTPSPortsUseHTTPS) {
  // The scheme is padded and upper case, and the base path has a trailing slash. The route list
  // keeps one of the two identical enabled backends, drops the disabled copy, and normalises the
  // scheme to "https" and the path to "/app".
  proxy::Backend b;
  b.Enabled = true;
  b.Type = "tcp";
  b.Scheme = " HTTPS ";
  b.Address = "127.0.0.1:8443";
  b.BasePath = "/app/";
  b.Domains = {"app.example.test"};
  proxy::Backend off = b;
  off.Enabled = false;
  auto routes = portIconRouteContexts(8443, {b, b, off});
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].Scheme, "https");
  EXPECT_EQ(routes[0].BasePath, "/app");

  Recorder rec;
  auto env = rec.env();
  // The backend reaches the resolver through env.backends, which adds the route domain with its
  // base path to the probes. With container port 443 and the route's https scheme, both URLs use
  // https.
  env.backends = [b] { return std::vector<proxy::Backend>{b}; };
  resolveDockerIcons(Context::background(), env, {container("c1", "x", {{"", 443, 8443, "tcp"}})}, {}, {"c1"}, {},
                     {}, false);
  std::sort(rec.probes.begin(), rec.probes.end());
  EXPECT_EQ(rec.probes, (std::vector<std::string>{"https://127.0.0.1:8443/", "https://app.example.test/app/"}));
}

TEST(DockerIcons, CachedProbeAnswersWithoutProbing) {
  Recorder rec;
  auto env = rec.env();
  // The cache knows only the loopback 8080 URL and returns the asset with an empty second string.
  env.cached = [](const std::string& url) -> std::optional<std::pair<std::string, std::string>> {
    if (url == "http://127.0.0.1:8080/") return std::make_pair(kAsset, std::string());
    return std::nullopt;
  };
  auto c = container("c1", "x", {{"", 80, 8080, "tcp"}});
  auto items = resolveDockerIcons(Context::background(), env, {c}, {}, {"c1"}, {}, {}, false);
  // A cache hit gives source "cache", protocol "http" and web true, with no error key.
  EXPECT_EQ(items[0], Json({{"kind", "container"}, {"id", "c1"}, {"asset", kAsset}, {"source", "cache"},
                            {"protocol", "http"}, {"web", true}}));
  EXPECT_TRUE(rec.probes.empty());
  // Refresh skips the cache.
  resolveDockerIcons(Context::background(), env, {c}, {}, {"c1"}, {}, {}, true);
  EXPECT_EQ(rec.probes.size(), 1u);
}

TEST(DockerIcons, EntriesLimitsAndMatching) {
  Recorder rec;
  std::vector<ContainerRaw> cs{container("abcdef0123456789", "named")};
  ImageRaw img;
  img.ID = "sha256:feedface";
  std::vector<std::string> many;
  // There are 130 container ids; the first is a padded 12-character prefix of the container's full
  // id.
  for (int i = 0; i < 130; i++) many.push_back("zz" + std::to_string(i));
  many[0] = "  abcdef012345  ";
  auto items = resolveDockerIcons(Context::background(), rec.env(), cs, {img}, many,
                                  {"feedface", "sha256:feed", " ", ""}, {}, false);
  // The 130 container items are followed by two image items, because the blank and empty image ids
  // are dropped.
  ASSERT_EQ(items.size(), 132u);
  // The prefix matches the container, and the id is echoed trimmed.
  EXPECT_EQ(items[0]["id"], "abcdef012345");
  EXPECT_EQ(items[0]["error"], "no matching local application icon");
  EXPECT_EQ(items[1]["error"], "container not found");
  EXPECT_EQ(items[127]["error"], "container not found");
  // Ids past the first 128 are not looked up; they get kIconTooMany.
  EXPECT_EQ(items[128]["error"], kIconTooMany);
  EXPECT_EQ(items[129]["error"], kIconTooMany);
  EXPECT_EQ(items[130]["error"], "image not found");  // bare hex without "sha256:"
  // "sha256:feed" matches the image, but with no containers or labels nothing usable is found.
  EXPECT_EQ(items[131]["error"], "no usable website icon found");
  // Container names are not matched, only ids.
  EXPECT_EQ(resolveDockerIcons(Context::background(), rec.env(), cs, {}, {"named"}, {}, {}, false)[0]["error"],
            "container not found");
  EXPECT_EQ(resolveDockerIcons(Context::background(), rec.env(), cs, {}, {}, {}, {}, false), Json::array());
}

TEST(DockerIcons, LabelURLsAreTheLastResortFetchedOnce) {
  Recorder rec;
  ImageRaw img;
  img.ID = "sha256:1";
  img.RepoTags = {"app:1"};
  img.Labels = {{"org.opencontainers.image.documentation", "https://docs.example.test/"}};
  LabelMap own{{"org.opencontainers.image.url", " https://app.example.test/ "}};
  // c1 carries its own label URL (padded) and image sha256:1. c2's ImageID "1" matches no image.
  std::vector<ContainerRaw> cs{container("c1", "one", {}, own, "sha256:1"), container("c2", "two", {}, {}, "1")};
  rec.assets["https://app.example.test/"] = kAsset;
  auto items = resolveDockerIcons(Context::background(), rec.env(), cs, {img}, {"c1", "c2"}, {"sha256:1"}, {}, false);
  // There is one label batch for the whole call: c1's trimmed URL, then the image's documentation
  // URL, each only once.
  ASSERT_EQ(rec.labelBatches.size(), 1u);
  EXPECT_EQ(rec.labelBatches[0],
            (std::vector<std::string>{"https://app.example.test/", "https://docs.example.test/"}));
  EXPECT_EQ(items[0]["asset"], kAsset);
  EXPECT_EQ(items[0]["web"], true);
  EXPECT_FALSE(items[0].contains("error"));
  // c2 has no label URL, so it keeps the identity error.
  EXPECT_EQ(items[1]["error"], "no matching local application icon");
  // The image collects the URLs of both its containers and its own label.
  EXPECT_EQ(items[2]["asset"], kAsset);
}

TEST(DockerIcons, ImageTriesItsWebContainerFirstAndProjectsMatchExactly) {
  Recorder rec;
  ImageRaw img;
  img.ID = "sha256:1";
  // Both containers belong to compose project "Shop"; only c2 publishes a port.
  LabelMap proj{{"com.docker.compose.project", "Shop"}};
  std::vector<ContainerRaw> cs{container("c1", "a-noports", {}, proj, "sha256:1"),
                               container("c2", "b-web", {{"", 80, 8080, "tcp"}}, proj, "sha256:1")};
  rec.assets["http://127.0.0.1:8080/"] = kAsset;
  // With no container ids, items[0] is the image, items[1] project "Shop" and items[2] project
  // "shop". The "shop" entry finds nothing, so project names match only with exact case.
  auto items = resolveDockerIcons(Context::background(), rec.env(), cs, {img}, {}, {"sha256:1"}, {"Shop", "shop"},
                                  false);
  // The container with a published port is probed first, even though the portless one is listed
  // first.
  EXPECT_EQ(rec.probes.front(), "http://127.0.0.1:8080/");
  EXPECT_EQ(items[0]["asset"], kAsset);
  EXPECT_EQ(items[1]["asset"], kAsset);
  EXPECT_EQ(items[2]["error"], kIconNoUsable);
}

TEST(DockerIcons, PipelineWithoutResolverOrProbes) {
  DockerIconEnv none;
  PortIconTarget t;
  t.Port = 80;
  t.Addresses = {"127.0.0.1"};
  // A default DockerIconEnv has no callbacks, so resolution stops with the unavailable error
  // before any probe.
  EXPECT_EQ(resolvePortIconTarget(Context::background(), none, false, t).Error, "icon resolver is unavailable");
  Recorder rec;
  PortIconTarget empty;
  empty.Port = 80;
  // A target with no addresses has nothing to probe and ends as kIconNoUsable.
  EXPECT_EQ(resolvePortIconTarget(Context::background(), rec.env(), false, empty).Error, kIconNoUsable);
}

TEST(DockerIcons, LabelPolicyIsPublicOnly) {
  auto policy = dockerIconLabelPolicy();
  // Loopback, private IPv4 and IPv6 loopback hosts are all refused for label URLs.
  for (const char* url : {"http://127.0.0.1:8080/", "http://10.1.2.3/", "http://[::1]/", "http://192.168.1.1/"})
    EXPECT_FALSE(icons::normalizeIconURL(url, policy)) << url;
  EXPECT_TRUE(icons::normalizeIconURL("https://93.184.216.34/", policy));
  // A public address passes, and the policy checks TLS.
  EXPECT_TRUE(policy.verifyTLS());
}

class IconRoute : public test::FakeEngineFixture {
 protected:
  void SetUp() override {
    FakeEngineFixture::SetUp();
    // The engine lists one container "c1" and no images, so most requested ids are not found.
    attachDockerIcons(*service, dockerIconEnv(nullptr, *store));
    engine->reply("GET", "/containers/json", 200, R"([{"Id":"c1","Names":["/one"],"Image":"x","Ports":[]}])");
    engine->reply("GET", "/images/json", 200, R"([])");
  }
};

TEST_F(IconRoute, LimitsAndBodies) {
  Json ids = Json::array();
  for (int i = 0; i < 130; i++) ids.push_back("c" + std::to_string(i));
  // 130 ids plus one project give 131 items: ids past 128 get kIconTooMany, and the project finds
  // nothing.
  auto r = call("POST", "/docker/icons", Json{{"containers", ids}, {"projects", {"p"}}}.dump());
  ASSERT_EQ(r.status, 200) << r.raw;
  auto icons = r.data()["icons"];
  ASSERT_EQ(icons.size(), 131u);
  EXPECT_EQ(icons[128]["error"], kIconTooMany);
  EXPECT_EQ(icons[129]["error"], kIconTooMany);
  EXPECT_NE(icons[127]["error"], kIconTooMany);
  EXPECT_EQ(icons[130]["error"], kIconNoUsable);

  EXPECT_EQ(call("POST", "/docker/icons", "{}").data()["icons"], Json::array());
  // A body of over 33 KiB, non-JSON text and a non-array "containers" are all refused with the
  // same 400 message.
  std::string big = R"({"containers":[")" + std::string(33 * 1024, 'a') + R"("]})";
  for (const std::string& bad : {big, std::string("not json"), std::string(R"({"containers":"c1"})")}) {
    auto b = call("POST", "/docker/icons", bad);
    EXPECT_EQ(b.status, 400);
    EXPECT_EQ(b.msg(), "invalid request body");
  }
  // A failing image list turns the whole request into a 502 whose message names the image-list
  // operation.
  engine->reply("GET", "/images/json", 500, R"({"message":"boom"})");
  auto failed = call("POST", "/docker/icons", "{}");
  EXPECT_EQ(failed.status, 502);
  EXPECT_NE(failed.msg().find("读取 Docker 镜像列表"), std::string::npos) << failed.msg();
}

}  // namespace
}  // namespace vorna::docker
