/*
 * Tests the store start-up through the admin API. A helper starts the application manager, the
 * official catalogue and the store, in that order, on a host fixture and logs in; the tests then
 * send requests with the admin session cookie. One test checks that a source saved through the API
 * is read again by a second start on the same data folder. The other checks that no CasaOS kind
 * appears without a CasaOS service.
 */
#include "catalogs/store_startup.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "catalogs/vornaapps_startup.h"
#include "testing/host_fixture.h"
#include "testing/temp_dir.h"
#include "vra/install.h"

namespace vorna::catalogs::store {
namespace {

struct Started {
  testkit::HostFixture& f;
  std::unique_ptr<core::Subsystem> vraSub;
  std::string token;

  Started(testkit::HostFixture& fixture, StoreOptions opts = {}) : f(fixture) {
    auto v = vra::install(*f.host);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    if (v) vraSub = std::move(*v);
    EXPECT_TRUE(vornaapps::installOfficial(*f.host, {.baseURL = "", .service = {}}));
    EXPECT_TRUE(installStore(*f.host, std::move(opts)));
    token = f.login();
  }
  ~Started() {
    // Stops the manager subsystem with a ten-second limit, so its work ends before the fixture
    // goes away.
    if (vraSub) vraSub->stop(Context::background().withTimeout(std::chrono::seconds(10)));
  }
  std::pair<int, Json> send(std::string method, const std::string& path, std::optional<std::string> body = {}) {
    auto b = testkit::request(std::move(method), "/@admin/api" + path);
    b.cookie("proxy_admin_session_http", token);
    if (body) b.body(*body, "application/json");
    testkit::ResponseRecorder w;
    auto r = b.build();
    f.serve(w, r);
    // A body that is not JSON comes back as an empty Json, so checks on the status still run.
    auto j = parseJSON(w.body);
    return {w.code, j ? *j : Json()};
  }
};

TEST(StoreStartup, RegistryIsReadOnceAndRoutesAreServed) {
  TempDir keep{"store-start"};
  std::string data = keep.file("data");
  {
    testkit::HostFixture f(data, {});
    log::ScopedCapture logs;
    Started s(f);
    EXPECT_NE(f.host->find<vornaapps::SourceRegistry>(), nullptr);
    auto [status, body] = s.send("GET", "/casaos/apps");
    EXPECT_EQ(status, 503);
    EXPECT_EQ(body["msg"], "暂无可用的在线应用来源");
    auto [set, payload] = s.send(
        "POST", "/app-sources",
        R"({"sources":[{"key":"Acme","name":"Acme","url":"http://127.0.0.1:9/acme/","enabled":true}]})");
    ASSERT_EQ(set, 200) << payload.dump();
    EXPECT_EQ(payload["data"]["sources"][0]["status"], "unreachable");
    // The source exists now, so the store answers (its host is down: no source answered).
    EXPECT_EQ(s.send("GET", "/casaos/apps").first, 503);
    EXPECT_FALSE(logs.contains("[casaos]")) << logs.text();
  }
  // A second host on the same data folder shows that the source was written to disk and read back.
  // The key, given as Acme, is listed as acme.
  testkit::HostFixture again(data, {});
  Started s(again);
  auto [status, body] = s.send("GET", "/app-sources");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(body["data"]["sources"].size(), 1u);
  EXPECT_EQ(body["data"]["sources"][0]["key"], "acme");
}

TEST(StoreStartup, WithoutACasaOSServiceThereIsNoCasaOSKind) {
  // The CasaOS service is made (or logged as off) by its own start-up; the
  // store only takes what was offered.
  testkit::HostFixture f;
  log::ScopedCapture logs;
  Started s(f);
  EXPECT_FALSE(logs.contains("[casaos]")) << logs.text();
  // With no CasaOS kind at all, the CasaOS list answers 503, just as it does when no source is
  // available.
  EXPECT_EQ(s.send("GET", "/casaos/apps").first, 503);
}

}  // namespace
}  // namespace vorna::catalogs::store
