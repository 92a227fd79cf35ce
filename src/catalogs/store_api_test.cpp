/*
 * Tests the store admin API end to end through a host fixture that logs in and sends requests with
 * the admin session cookie. listOnlineApps and writeStoreError are also called directly. StubKind
 * stands in for a catalogue with a canned list, a failure or a hang, and stubWith builds one from
 * app names. Other tests use own-format catalogues and a fake CasaOS mirror from the test kits.
 * StoreAPITest adds the routes with serveWith, which must run before send, and decodes each answer
 * into status, JSON, text and headers.
 */
#include "catalogs/store_api.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "catalogs/casaos_test_client.h"
#include "catalogs/casaos_test_images.h"
#include "catalogs/store_casaos.h"
#include "catalogs/store_test_kit.h"
#include "core/reply.h"
#include "testing/host_fixture.h"
#include "testing/request.h"

namespace vorna::catalogs::store {
namespace {

using namespace std::chrono_literals;
using storetest::OwnCatalogues;
using storetest::ownApp;
using vornaapps::SourceSpec;

// A kind that answers what the test set, or waits for its context to end.
class StubKind final : public CatalogKind {
 public:
  // The list answer. list dereferences it, so a stub that neither hangs nor fails must have it
  // set.
  std::optional<OnlineAppList> listed;
  // Makes list block until its context ends and then fail with that context's error, like a source
  // that answers only when its deadline cuts it off.
  bool hang = false;
  // When set, every call fails with this error.
  std::optional<Error> failure;
  OnlineIcon iconFile;

  Result<OnlineAppList> list(const Context& ctx, bool) override {
    if (hang) {
      ctx.wait();
      return fail(*ctx.err());
    }
    if (failure) return fail(*failure);
    return *listed;
  }
  // Echoes the trimmed ID as sourceId, so a test can see which ID reached the kind.
  Result<OnlineApp> get(const Context&, const std::string& id) override {
    if (failure) return fail(*failure);
    OnlineApp a;
    a.sourceId = trimSpace(id);
    a.name = "Stub";
    return a;
  }
  Result<OnlineInstall> install(const Context& ctx, const std::string& id) override {
    auto a = get(ctx, id);
    if (!a) return fail(a.error());
    // A fixed warning lets tests check that install warnings reach the answer.
    return OnlineInstall{*a, {}, "started badly", {}};
  }
  Result<OnlineIcon> icon(const Context&, const std::string&) override {
    if (failure) return fail(*failure);
    return iconFile;
  }
};

// Each name becomes an app whose sourceId is the lower-cased name: "Alpha" gives "alpha".
std::shared_ptr<StubKind> stubWith(std::vector<std::string> names, std::string refreshedAt = "2026-01-01T00:00:00Z",
                                   bool fromCache = true, std::string warning = "") {
  auto k = std::make_shared<StubKind>();
  OnlineAppList l;
  l.refreshedAt = std::move(refreshedAt);
  l.fromCache = fromCache;
  l.refreshWarning = std::move(warning);
  for (const auto& n : names) {
    OnlineApp a;
    a.sourceId = toLower(n);
    a.name = n;
    l.apps.push_back(a);
  }
  k->listed = l;
  return k;
}

struct Answer {
  int status = 0;
  Json body;
  std::string text;
  http::Header header;
};

class StoreAPITest : public ::testing::Test {
 protected:
  // The deps stay reachable here after the routes are added, so a test can inspect them later. The
  // login comes after the routes.
  void serveWith(StoreDeps d) {
    deps = std::make_shared<StoreDeps>(std::move(d));
    addStoreAdminAPI(*f.host, deps);
    token = f.login();
  }
  // Requests go under the admin API prefix with the session cookie. unsized drops the declared
  // length, as a chunked body would.
  Answer send(std::string method, const std::string& apiPath, std::optional<std::string> body = {},
              std::string type = "application/json", bool unsized = false) {
    auto b = testkit::request(std::move(method), "/@admin/api" + apiPath);
    b.cookie("proxy_admin_session_http", token);
    if (body) b.body(*body, type);
    testkit::ResponseRecorder w;
    auto r = b.build();
    // As a chunked body: no declared length to refuse up front.
    if (unsized) r.contentLength = -1;
    f.serve(w, r);
    Answer a{w.code, nullptr, w.body, w.result()};
    if (auto j = parseJSON(w.body)) a.body = std::move(*j);
    return a;
  }
  // Empty when the answer is not an object or has no msg.
  std::string msg(const Answer& a) { return a.body.is_object() && a.body.contains("msg") ? a.body["msg"].get<std::string>() : ""; }
  std::vector<std::string> ids(const Answer& a) {
    std::vector<std::string> out;
    // Reads the merged list's source IDs in answer order.
    for (const auto& app : a.body["data"]["apps"]) out.push_back(app["sourceId"].get<std::string>());
    return out;
  }

  testkit::HostFixture f;
  std::shared_ptr<StoreDeps> deps;
  std::string token;
};

// The only source is disabled, so none counts. Every route, known or not, gets 503 before any path
// check.
TEST_F(StoreAPITest, WithoutAnySourceEveryStoreRouteAnswers503) {
  OwnCatalogues c;
  StoreDeps d;
  d.sources = c.registry();
  ASSERT_TRUE(d.sources->SetSpecs({SourceSpec{"off", "Off", c.sourceURL("off"), false}}));
  serveWith(std::move(d));
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/casaos/apps"}, {"POST", "/casaos/refresh"}, {"GET", "/casaos/apps/x/icon"}, {"PUT", "/casaos"}}) {
    auto a = send(method, path);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(msg(a), "暂无可用的在线应用来源") << path;
  }
}

// Only the official kind exists. Well-formed CasaOS and 1Panel IDs reach chooseKind and get 503,
// malformed ones stop at 400, and a valid ID with a wrong method or extra segment gets 405.
TEST_F(StoreAPITest, RoutesMethodsAndIDs) {
  StoreDeps d;
  d.official = stubWith({"Alpha"});
  serveWith(std::move(d));
  struct Case {
    std::string method, path;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "/casaos/refresh", 405, "method not allowed"},
      {"POST", "/casaos/apps", 405, "method not allowed"},
      {"PUT", "/casaos/apps/vorna.a", 405, "method not allowed"},
      {"GET", "/casaos/apps/x/install", 405, "method not allowed"},
      {"POST", "/casaos/apps/x/icon", 405, "method not allowed"},
      {"GET", "/casaos/apps/x/other", 405, "method not allowed"},
      {"GET", "/casaos/apps/x/icon/extra", 405, "method not allowed"},
      {"GET", "/casaos/other", 404, "接口不存在"},
      {"GET", "/casaos", 404, "接口不存在"},
      {"GET", "/casaos/apps/", 400, "缺少应用标识"},
      {"GET", "/casaos/apps/vorna.-x", 400, "应用标识无效"},
      {"GET", "/casaos/apps/1panel.!x", 400, "应用标识无效"},
      {"GET", "/casaos/apps/.x", 400, "应用标识无效"},
      // Kinds without a service: no source for them.
      {"GET", "/casaos/apps/jellyfin", 503, "暂无可用的在线应用来源"},
      {"GET", "/casaos/apps/1panel.wordpress", 503, "暂无可用的在线应用来源"},
  };
  for (const auto& c : cases) {
    auto a = send(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(msg(a), c.message) << c.method << " " << c.path;
  }
  auto detail = send("GET", "/casaos/apps/vorna.alpha");
  ASSERT_EQ(detail.status, 200) << detail.text;
  EXPECT_EQ(detail.body["data"]["sourceId"], "vorna.alpha");
  // The official kind has no key, so the detail carries no sourceKey.
  EXPECT_FALSE(detail.body["data"].contains("sourceKey"));
  // The install route ignores its body, so a text body is accepted.
  auto installed = send("POST", "/casaos/apps/vorna.alpha/install", "ignored", "text/plain");
  ASSERT_EQ(installed.status, 200) << installed.text;
  EXPECT_EQ(installed.body["data"]["warning"], "started badly");
  EXPECT_EQ(installed.body["data"]["app"]["name"], "Stub");
}

// Calls writeStoreError directly with a background context, so only the error kind picks the
// answer. The markup in the last message checks that generic failures never echo their text.
TEST_F(StoreAPITest, ErrorKindsBecomeFixedAnswers) {
  struct Case {
    Error err;
    int status;
    std::string message;
  } cases[] = {
      {onlineAppExists("VRA application ID already exists"), 409, "应用标识已经存在，请先删除原应用再安装"},
      {onlineUnavailable(), 503, "暂无可用的在线应用来源"},
      {Error("file does not exist", "", ENOENT), 404, "未找到在线应用"},
      {Error(Context::kDeadlineExceeded, Context::kDeadlineExceeded), 504, "在线应用请求超时或已取消"},
      {onlinePublic("当前应用不支持 amd64 架构"), 422, "当前应用不支持 amd64 架构"},
      {Error("connection reset by <script>"), 502, "在线应用服务请求失败"},
  };
  for (const auto& c : cases) {
    testkit::ResponseRecorder w;
    writeStoreError(w, Context::background(), c.err);
    EXPECT_EQ(w.code, c.status) << c.err.message();
    EXPECT_EQ((*parseJSON(w.body))["msg"], c.message);
  }
}

// Combines the official catalogue, a subscribed source with no published index and a fake CasaOS
// mirror. It checks the merged list, routing by ID form and the partial-failure notice.
TEST_F(StoreAPITest, MergedListKeepsAnsweringWhenSourcesFail) {
  OwnCatalogues c;
  c.publish("VRA", {ownApp("alpha", "Alpha"), ownApp("zeta", "<img src=x onerror=alert(1)>")});
  // A subscribed source whose index does not exist.
  auto reg = c.registry();
  ASSERT_TRUE(reg->SetSpecs({SourceSpec{"acme", "Acme", c.sourceURL("acme"), true}}));

  casaos::test::FakeCasaOS fake;
  fake.setFile("index.json", R"([{"id":"alpha","title":"alpha","architectures":["amd64"],"icon":"Apps/alpha/icon.png",
      "compose_url":"Apps/alpha/docker-compose.yml","content_hash":"a1"}])");
  fake.setFile("Apps/alpha/icon.png", casaos::test::pngHeaderBytes(64, 64));
  std::string compose = casaos::test::kWebCompose;
  compose = replaceAll(compose, "zh-CN: 乙", "zh-CN: alpha");
  compose = replaceAll(compose, "en_US: Web", "en_US: alpha");
  fake.setFile("Apps/alpha/docker-compose.yml", compose);
  casaos::ClientOptions co;
  co.mirrorHost = casaos::test::kFakeMirrorHost;
  co.rawHost = casaos::test::kFakeRawHost;
  co.connectTo = fake.connectTo();
  co.caFile = fake.caFile();
  auto service = casaos::Service::NewService(c.t.file("casaos-data"), c.manager, {.client = co, .links = {}});
  ASSERT_TRUE(service) << service.error().message();

  StoreDeps d;
  d.official = ownFormatKind(c.official());
  d.sources = reg;
  d.casaos = std::make_shared<CasaOSServiceCatalog>(*service, "amd64");
  serveWith(std::move(d));

  auto a = send("GET", "/casaos/apps");
  ASSERT_EQ(a.status, 200) << a.text;
  const Json& data = a.body["data"];
  EXPECT_EQ(data["source"], "Online application source");
  EXPECT_EQ(data["refreshWarning"], "部分在线应用来源暂时不可用，已显示其余来源。");
  // At least one answering source fetched fresh, so the merged list is not from cache.
  EXPECT_FALSE(data["fromCache"].get<bool>());
  // Equal names by lower case: the source ID decides, so CasaOS's "alpha" comes first.
  EXPECT_EQ(ids(a), (std::vector<std::string>{"vorna.zeta", "alpha", "vorna.alpha"}));
  // Markup in a catalogue's text stays text in the answer.
  EXPECT_EQ(data["apps"][0]["name"], "<img src=x onerror=alert(1)>");
  // The parsed name holds the markup but the raw answer has no literal "<img", so the JSON output
  // escapes '<'.
  EXPECT_FALSE(contains(a.text, "<img"));

  // Once the subscribed source answers, the notice goes.
  c.publish("acme", {ownApp("notes", "Notes")});
  // The refresh asks every source again, and the newly published acme index now answers.
  auto b = send("POST", "/casaos/refresh");
  ASSERT_EQ(b.status, 200) << b.text;
  EXPECT_FALSE(b.body["data"].contains("refreshWarning"));
  // "acme.notes" sorts last because "notes" follows every other lower-cased name.
  EXPECT_EQ(ids(b), (std::vector<std::string>{"vorna.zeta", "alpha", "vorna.alpha", "acme.notes"}));
  EXPECT_EQ(b.body["data"]["apps"][3]["sourceKey"], "acme");
  EXPECT_EQ(b.body["data"]["apps"][3]["sourceName"], "Acme");

  auto detail = send("GET", "/casaos/apps/acme.notes");
  ASSERT_EQ(detail.status, 200) << detail.text;
  EXPECT_EQ(detail.body["data"]["sourceKey"], "acme");
  EXPECT_EQ(detail.body["data"]["sourceName"], "Acme");
  EXPECT_EQ(detail.body["data"]["summary"], "The Notes application");
  auto official = send("GET", "/casaos/apps/vorna.alpha");
  ASSERT_EQ(official.status, 200) << official.text;
  EXPECT_FALSE(official.body["data"].contains("sourceKey"));
  // An unknown own-format ID is a not-found error, answered 404.
  EXPECT_EQ(send("GET", "/casaos/apps/vorna.nothing").status, 404);
  auto icon = send("GET", "/casaos/apps/alpha/icon");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header.get("Content-Type"), "image/png");
  // The fake mirror lists no "beta", so its icon is 404.
  EXPECT_EQ(send("GET", "/casaos/apps/beta/icon").status, 404);
  auto casaDetail = send("GET", "/casaos/apps/alpha");
  ASSERT_EQ(casaDetail.status, 200) << casaDetail.text;
  EXPECT_EQ(casaDetail.body["data"]["name"], "alpha");
  EXPECT_FALSE(casaDetail.body["data"]["installed"].get<bool>());
  // The CasaOS install goes through its store service: once installed, the
  // list shows it as the store's, and a second install is refused.
  auto inst = send("POST", "/casaos/apps/alpha/install");
  ASSERT_EQ(inst.status, 200) << inst.text;
  EXPECT_EQ(inst.body["data"]["app"]["sourceId"], "alpha");
  EXPECT_TRUE(inst.body["data"]["app"]["managedByStore"].get<bool>()) << inst.text;
  // The second install hits the app-exists error and is answered 409.
  auto again = send("POST", "/casaos/apps/alpha/install");
  EXPECT_EQ(again.status, 409) << again.text;
  EXPECT_EQ(again.body["msg"], "应用标识已经存在，请先删除原应用再安装") << again.text;

  // A disabled source's IDs fall through to the CasaOS kind.
  ASSERT_TRUE(reg->SetSpecs({SourceSpec{"acme", "Acme", c.sourceURL("acme"), false}}));
  EXPECT_EQ(onlineAppSourceKind(*deps, "acme.notes"), "casaos");
  // The ID now goes to CasaOS, whose catalogue has no such app, so the answer is 404.
  EXPECT_EQ(send("GET", "/casaos/apps/acme.notes").status, 404);
}

// The hung CasaOS stub ends when its 200 ms sub-context expires and delivers that error. The wait
// therefore ends without the extra two seconds, and the list carries the official apps with the
// notice.
TEST_F(StoreAPITest, EachSourceHasItsOwnDeadline) {
  auto hung = std::make_shared<StubKind>();
  hung->hang = true;
  StoreDeps d;
  d.official = stubWith({"beta", "Alpha"}, "2026-01-02T00:00:00Z", false);
  d.casaos = hung;
  d.sourceDeadline = 200ms;
  serveWith(std::move(d));
  auto a = send("GET", "/casaos/apps");
  ASSERT_EQ(a.status, 200) << a.text;
  // Sorted case-insensitively, "Alpha" comes before "beta".
  EXPECT_EQ(ids(a), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(a.body["data"]["refreshWarning"], kPartialFailureWarning);
  // refreshedAt comes from the only source that answered.
  EXPECT_EQ(a.body["data"]["refreshedAt"], "2026-01-02T00:00:00Z");
}

// Calls listOnlineApps without the HTTP layer. Two empty lists still make a successful answer, and
// two failing kinds make the unavailable error.
TEST(StoreMerge, WarningsTimesAndEmptyLists) {
  BackgroundService background;
  StoreDeps d;
  d.official = stubWith({}, "2026-01-01T00:00:00Z", true, "own warning");
  d.casaos = stubWith({}, "2026-03-01T00:00:00Z", true);
  auto l = listOnlineApps(d, background, Context::background(), false);
  ASSERT_TRUE(l);
  Json j = onlineAppListJSON(*l);
  EXPECT_TRUE(j["apps"].is_array());
  EXPECT_TRUE(j["apps"].empty());
  // Both stubs report cached lists, so the merged list stays from cache.
  EXPECT_TRUE(j["fromCache"].get<bool>());
  // The later of the two times wins.
  EXPECT_EQ(j["refreshedAt"], "2026-03-01T00:00:00Z");
  // A source's own warning turns into the fixed notice.
  EXPECT_EQ(j["refreshWarning"], kPartialFailureWarning);

  auto broken = std::make_shared<StubKind>();
  broken->failure = Error("down");
  // One failing stub serves both kinds, so no source answers.
  d.official = broken;
  d.casaos = broken;
  auto none = listOnlineApps(d, background, Context::background(), false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kErrOnlineUnavailable));
}

// The stub's icon path is swapped between requests to check headers per content type. It also
// checks the 404 for a directory, a symbolic link to a valid PNG and a missing file.
TEST_F(StoreAPITest, IconsAreServedFromRegularFilesWithTheirPolicies) {
  OwnCatalogues c;
  std::string svg = c.t.file("icon.svg"), png = c.t.file("icon.png");
  // The namespace name is only compared by XML readers, never fetched.
  ASSERT_TRUE(writeFile(svg, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", 0600));
  ASSERT_TRUE(writeFile(png, "\x89PNG", 0600));
  // The link targets a regular file, but lstat sees the link itself, so the route must refuse it.
  ASSERT_EQ(::symlink(png.c_str(), c.t.file("link.png").c_str()), 0);
  auto k = std::make_shared<StubKind>();
  StoreDeps d;
  d.official = k;
  serveWith(std::move(d));

  k->iconFile = {svg, "image/svg+xml"};
  auto a = send("GET", "/casaos/apps/vorna.alpha/icon");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header.get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(a.header.get("Content-Security-Policy"),
            "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:");
  EXPECT_EQ(a.header.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(a.header.get("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(a.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(a.header.get("X-Content-Type-Options"), "nosniff");

  k->iconFile = {png, "image/png"};
  auto p = send("GET", "/casaos/apps/vorna.alpha/icon");
  ASSERT_EQ(p.status, 200);
  EXPECT_EQ(p.header.get("Content-Type"), "image/png");
  // The SVG-only headers are absent for PNG.
  EXPECT_FALSE(contains(p.header.get("Content-Security-Policy"), "sandbox"));
  EXPECT_NE(p.header.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(p.header.get("Cache-Control"), "no-store");

  for (std::string path : {c.t.path(), c.t.file("link.png"), c.t.file("missing.png")}) {
    k->iconFile = {path, "image/png"};
    auto n = send("GET", "/casaos/apps/vorna.alpha/icon");
    EXPECT_EQ(n.status, 404) << path;
    EXPECT_EQ(n.text, "404 page not found\n") << path;
  }
}

// Reads, replaces and refuses source configurations through /app-sources. Keys are lower-cased,
// names trimmed and unknown members ignored, and a refused body leaves the list unchanged.
TEST_F(StoreAPITest, SourcesAPI) {
  OwnCatalogues c;
  c.publish("acme", {ownApp("notes", "Notes"), ownApp("todo", "Todo")});
  StoreDeps d;
  d.sources = c.registry();
  serveWith(std::move(d));

  auto empty = send("GET", "/app-sources");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body["data"], Json::parse(R"({"sources":[],"limit":20})"));

  Json list = Json::array({{{"key", "MySrc"}, {"name", " Mine "}, {"url", c.sourceURL("acme")}, {"enabled", true}},
                           {{"key", "off"}, {"name", "Off"}, {"url", c.sourceURL("off")}, {"enabled", false}}});
  auto set = send("POST", "/app-sources", Json{{"sources", list}, {"other", 1}}.dump());
  ASSERT_EQ(set.status, 200) << set.text;
  const Json& rows = set.body["data"]["sources"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], Json::parse(R"({"key":"mysrc","name":"Mine","url":")" + c.sourceURL("acme") +
                                 R"(","enabled":true,"status":"unreachable","appCount":0})"));
  EXPECT_EQ(rows[1]["status"], "disabled");
  EXPECT_EQ(rows[1]["appCount"], 0);

  // After the store has listed the source it is "ok" with its count.
  ASSERT_TRUE(deps->sources->Entries()[0].service->List(Context::background(), false));
  auto ok = send("GET", "/app-sources");
  EXPECT_EQ(ok.body["data"]["sources"][0]["status"], "ok");
  EXPECT_EQ(ok.body["data"]["sources"][0]["appCount"], 2);
  EXPECT_TRUE(ok.body["data"]["sources"][0].contains("refreshedAt"));

  Json many = Json::array();
  for (int i = 0; i < 21; i++)
    many.push_back({{"key", "src" + std::to_string(i)}, {"name", "S"}, {"url", c.sourceURL("x")}, {"enabled", true}});
  struct Refusal {
    std::string body;
    int status;
    std::string message;
  } refusals[] = {
      {Json{{"sources", many}}.dump(), 400,
       "invalid application source configuration: at most 20 application sources are supported"},
      {R"({"sources":[{"key":"1panel","name":"x","url":"https://a.test/","enabled":true}]})", 400,
       "invalid application source configuration: source 1 has an invalid key \"1panel\"; use 2-24 lowercase "
       "letters, digits or dashes, and no dots"},
      {R"({"sources":[{"key":"ext","name":"x","url":"http://apps.example.test/","enabled":false}]})", 400,
       "invalid application source configuration: source 1: non-loopback Vorna application sources must use HTTPS"},
      {R"({"sources":"all"})", 400, "请求格式错误"},
      {R"({"sources":[{"key":1}]})", 400, "请求格式错误"},
      {"{", 400, "请求格式错误"},
      {R"({"sources":[],"pad":")" + std::string(70000, 'x') + "\"}", 413, "请求体过大"},
  };
  // Each refusal is sent once with a declared length and once without. The padded body of over 70
  // 000 bytes exceeds the 65 536-byte limit either way: the up-front check catches the first and
  // the reading limit the second.
  for (const auto& r : refusals) {
    for (bool unsized : {false, true}) {
      auto a = send("POST", "/app-sources", r.body, "application/json", unsized);
      EXPECT_EQ(a.status, r.status) << r.body.substr(0, 80) << " unsized " << unsized;
      EXPECT_EQ(msg(a), r.message);
    }
  }
  // Every refusal left the previous list in force.
  auto kept = send("GET", "/app-sources");
  ASSERT_EQ(kept.body["data"]["sources"].size(), 2u);
  EXPECT_EQ(kept.body["data"]["sources"][0]["key"], "mysrc");

  // No member (or null): every source removed.
  auto cleared = send("POST", "/app-sources", "{}");
  ASSERT_EQ(cleared.status, 200);
  EXPECT_TRUE(cleared.body["data"]["sources"].empty());
}

TEST_F(StoreAPITest, EveryRouteNeedsTheAdminSession) {
  StoreDeps d;
  d.official = stubWith({"Alpha"});
  serveWith(std::move(d));
  // A token that is no session makes the host refuse each route with 401 before the store code
  // runs.
  token = "not-a-session";
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/casaos/apps"}, {"GET", "/casaos/apps/vorna.alpha/icon"}, {"GET", "/app-sources"}}) {
    EXPECT_EQ(send(method, path).status, 401) << path;
  }
  EXPECT_EQ(send("POST", "/app-sources", "{}").status, 401);
}

TEST_F(StoreAPITest, SourcesAPIWithoutRegistry) {
  // Empty deps mean no registry. Reading still answers an empty list with the limit, while writing
  // answers 503.
  serveWith({});
  auto get = send("GET", "/app-sources");
  EXPECT_EQ(get.body["data"], Json::parse(R"({"sources":[],"limit":20})"));
  auto set = send("POST", "/app-sources", "{}");
  EXPECT_EQ(set.status, 503);
  EXPECT_EQ(msg(set), "应用源配置不可用");
}

}  // namespace
}  // namespace vorna::catalogs::store
