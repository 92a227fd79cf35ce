/*
 * Drives the /vra-apps admin API through a test host and checks status codes, reply envelopes and
 * side effects. The fixture supplies request builders, multipart uploads of generated packages,
 * the manager, the uninstall hooks and `uploadsLeft`, which lists any temporary upload file still
 * on disk. Tests cover routing, upload refusals, inspect with masked passwords, and install,
 * configure, upgrade and run control. They also cover uninstall with its link stores and desktop
 * shortcut, icon headers, and how manager errors map to statuses. Most upload tests end by
 * asserting that no temporary file remains.
 */
#include "vra/admin_api.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "desktop/store.h"
#include "vra/host_test_kit.h"

namespace vorna::vra {
namespace {

namespace hostkit = ::vorna::testkit;
using hostkit::ResponseRecorder;

// A link store double that records every application ID it is asked to forget, then either fails
// or reports a removal, as chosen at construction.
class RecordingLinks : public InstallLinkStore {
 public:
  explicit RecordingLinks(bool failing) : failing_(failing) {}
  // The ID is recorded before the failure check, so a failing store still shows that uninstall
  // reached it.
  Result<bool> DeleteByAppID(const std::string& id) override {
    asked.push_back(id);
    if (failing_) return fail("link store is read-only");
    return true;
  }
  std::vector<std::string> asked;

 private:
  bool failing_;
};

using VRAAdminAPITest = hosttest::VRAHostTest;
using hosttest::Part;
using hosttest::PackageSpec;
using hosttest::kBoundary;
using hosttest::kContentType;

// Wrong methods answer 405 and unknown paths answer 404. Some 404s come as the plain router text
// and others as a JSON envelope, so the loop compares different fields per case.
TEST_F(VRAAdminAPITest, RoutingAnswersByPathAndMethod) {
  struct Case {
    std::string method, path;
    int status;
    std::string msg;  // JSON msg, or the plain body
  };
  // An empty `msg` means a JSON 404 whose envelope `code` is 404. A 404 with a message expects
  // that exact plain body. Any other case compares the JSON `msg`.
  const Case cases[] = {
      {"GET", "/", 400, "application ID is required"},
      {"DELETE", "/some-app", 405, "method not allowed"},
      {"POST", "/some-app/start/now", 405, "method not allowed"},
      {"POST", "/some-app/launch", 405, "method not allowed"},
      {"GET", "/some-app/config", 405, "method not allowed"},
      {"PUT", "", 404, "404 page not found\n"},
      {"GET", "/install", 404, ""},
      {"GET", "/some-app", 404, ""},
      {"GET", "/Bad..ID", 404, ""},
      {"POST", "/some-app/stop", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = send(admin(c.method, c.path));
    EXPECT_EQ(a.status, c.status);
    if (c.status == 404 && !c.msg.empty()) {
      EXPECT_EQ(a.text, c.msg);
    } else if (!c.msg.empty()) {
      EXPECT_EQ(a.body["msg"], c.msg);
    } else {
      EXPECT_EQ(a.body["code"], 404);
    }
  }
  // With nothing installed, the list route answers an empty array rather than null.
  auto list = send(admin("GET", ""));
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["data"], Json::array());
  // Without a session nothing below is reached.
  EXPECT_EQ(send(hostkit::request("GET", "/@admin/api/vra-apps")).status, 401);
}

// Every refused multipart upload answers 400 and removes its temporary file. The cases show which
// part names count: "package" and "file" both carry the package, and "config" carries the wizard
// values.
TEST_F(VRAAdminAPITest, UploadRefusalsLeaveNoTemporaryFile) {
  std::string pkg = package("up-app", "1.0.0");
  std::string bytes = *readFile(pkg);
  struct Case {
    std::string name;
    std::vector<Part> parts;
    std::string msg;
  };
  // The values block of 262,145 bytes is one byte over kMaxVRAConfigBytes. Messages are matched by
  // prefix, so the JSON decoder's detail after "invalid wizard values: " may vary.
  const Case cases[] = {
      {"file part with another name", {{"upload", "app.vra", bytes}}, "VRA package is required"},
      {"package without file name", {{"package", std::nullopt, bytes}}, "VRA package is required"},
      {"package with an empty file name", {{"package", "", bytes}}, "VRA package is required"},
      {"two packages", {{"package", "a.vra", bytes}, {"file", "b.vra", bytes}}, "only one VRA package can be uploaded at a time"},
      {"two value blocks", {{"config", std::nullopt, "{}"}, {"config", std::nullopt, "{\"a\":1}"}, {"package", "a.vra", bytes}},
       "only one wizard value block can be uploaded at a time"},
      {"values too large", {{"config", std::nullopt, std::string(262145, ' ')}, {"package", "a.vra", bytes}},
       "wizard values are too large"},
      {"values a list", {{"config", std::nullopt, "[1]"}, {"package", "a.vra", bytes}},
       "invalid wizard values: json: cannot unmarshal array into an object"},
      {"values followed by text", {{"config", std::nullopt, "{} x"}, {"package", "a.vra", bytes}}, "invalid wizard values: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = upload("/inspect", c.parts);
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(hasPrefix(a.body["msg"].get<std::string>(), c.msg)) << a.body["msg"];
    EXPECT_EQ(uploadsLeft(), std::vector<std::string>{});
  }
  // A body of another content type is refused before any part is read.
  auto notMultipart = send(admin("POST", "/install").body(bytes, "application/octet-stream"));
  EXPECT_EQ(notMultipart.status, 400);
  EXPECT_EQ(notMultipart.body["msg"], "request must be multipart/form-data");

  // A body announced past the cap is refused before a byte is stored.
  auto big = admin("POST", "/install").body(hosttest::multipartBody({{"package", "a.vra", bytes}}),
                                            kContentType).build();
  // The announced length is one byte over kMaxVRAUploadBytes, so the refusal comes from the length
  // alone and the manager stays empty.
  big.contentLength = kMaxVRAUploadBytes + 1;
  auto tooBig = send(std::move(big));
  EXPECT_EQ(tooBig.status, 400);
  EXPECT_TRUE(contains(tooBig.body["msg"].get<std::string>(), "http: request body too large"));
  EXPECT_EQ(uploadsLeft(), std::vector<std::string>{});
  EXPECT_TRUE(manager->List().empty());
}

// Without a Content-Length, the cap has to trip while the body is being read.
TEST(VRAUpload, BodyPastTheCapFailsWhileReading) {
  // A chunked body (no length) that goes on past the cap: the reader stops it.
  class Endless : public http::RequestBody {
   public:
    // Fills every request with the multipart header first and then 'x' bytes. It always returns
    // `n`, so the body never ends and never reaches a closing delimiter.
    Result<size_t> read(char* buf, size_t n) override {
      size_t i = 0;
      for (; i < n && pos_ < head_.size(); i++) buf[i] = head_[pos_++];
      for (; i < n; i++) buf[i] = 'x';
      return n;
    }

   private:
    std::string head_ =
        fmt::format("--{}\r\nContent-Disposition: form-data; name=\"package\"; filename=\"a.vra\"\r\n\r\n", kBoundary);
    size_t pos_ = 0;
  };
  TempDir t{"vra-upload"};
  http::Request r = hostkit::request("POST", "/@admin/api/vra-apps/inspect").header("Content-Type", kContentType).build();
  // A length of -1 announces no length. With the cap at 1 << 20 = 1,048,576 bytes, the read loop
  // hits it partway through the endless package part.
  r.contentLength = -1;
  r.setBody(std::make_shared<Endless>());
  auto up = receiveVRAUpload(r, t.file("uploads"), 1 << 20);
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().is(http::kRequestBodyTooLargeKind));
  EXPECT_EQ(up.error().message(), "http: request body too large");
  // `is_empty` would throw on a missing path, so this also proves that the upload folder was
  // created and then left empty.
  EXPECT_TRUE(std::filesystem::is_empty(t.file("uploads")));
}

// Inspect reports package facts without installing anything. Any password initial value in the
// wizard comes back as kMaskedValue.
TEST_F(VRAAdminAPITest, InspectShowsThePackageWithPasswordsMasked) {
  // The password item goes after the token form's items, which is why the check below looks at
  // item index 2.
  Json items = tokenForm(true);
  items.push_back({{"type", "password"}, {"field", "admin_pw"}, {"label", "Admin"}, {"initValue", "s3cret-in-pkg"}});
  std::string pkg = package("insp-app", "1.2.0", PackageSpec().formItems(items).forArchs({"amd64"}));
  // Exactly 262,144 bytes of values are accepted (and not used).
  std::string values = "{\"nick\":\"" + std::string(262144 - 11, 'n') + "\"}";
  ASSERT_EQ(values.size(), 262144u);
  auto a = uploadPackage("/inspect", pkg, values);
  ASSERT_EQ(a.status, 200) << a.text;
  const Json& d = a.body["data"];
  EXPECT_EQ(d["id"], "insp-app");
  EXPECT_EQ(d["version"], "1.2.0");
  EXPECT_EQ(d["listen"], "socket");
  EXPECT_EQ(d["architectures"], Json::array({"amd64"}));
  EXPECT_GT(d["fileCount"].get<int>(), 0);
  EXPECT_EQ(d["requiresConfig"], true);
  EXPECT_EQ(d["wizard"]["install"], true);
  EXPECT_EQ(d["wizard"]["config"], false);
  EXPECT_EQ(d["wizard"]["missingFields"], Json::array({"token"}));
  EXPECT_EQ(d["wizard"]["steps"][0]["items"][2]["initValue"], kMaskedValue);
  // The secret must not appear anywhere in the raw response, not merely in the checked field.
  EXPECT_EQ(a.text.find("s3cret-in-pkg"), std::string::npos);
  // The data object's keys must come in this exact order. For a package with a wizard, "wizard" is
  // the last key.
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "name", "runtime", "listen", "architectures", "fileCount",
                                            "requiresConfig", "wizard"}));

  // A package without form items reports requiresConfig false and has no "wizard" key at all.
  auto plain = uploadPackage("/inspect", package("plain-app", "1.0.0"));
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body["data"]["requiresConfig"], false);
  EXPECT_FALSE(plain.body["data"].contains("wizard"));

  // Bytes that are not a package are refused at inspect with 400. The same bytes sent to install
  // answer 500 further down.
  auto junk = upload("/inspect", {{"package", "a.vra", "not a package"}});
  EXPECT_EQ(junk.status, 400);
  EXPECT_TRUE(hasPrefix(junk.body["msg"].get<std::string>(), "invalid VRA package: ")) << junk.body["msg"];
  EXPECT_EQ(uploadsLeft(), std::vector<std::string>{});
  EXPECT_TRUE(manager->List().empty());
}

TEST_F(VRAAdminAPITest, InstallConfigureUpgradeAndRunControl) {
  std::string v1 = package("life-app", "1.0.0", PackageSpec().formItems(tokenForm(true)));
  // Only "true" or "false" style values pass, so "yes" is refused. Later tests show that "1"
  // starts the app and a single space leaves it stopped.
  EXPECT_EQ(uploadPackage("/install?start=yes", v1).body["msg"], "start must be true or false");
  auto installed = uploadPackage("/install?start=true", v1, R"({"token":"t-1","nick":null})");
  ASSERT_EQ(installed.status, 200) << installed.text;
  EXPECT_EQ(installed.body["data"]["status"], kStatusRunning);
  auto again = uploadPackage("/install?start=true", v1);
  EXPECT_EQ(again.status, 409);
  // A duplicate ID answers 409 with the fixed message that writeVRAAPIError substitutes for
  // kErrAppIDExists.
  EXPECT_EQ(again.body["msg"], "应用标识已经重复存在，请先删除原来的应用再安装");
  auto arch = uploadPackage("/install", package("arch-app", "1.0.0", PackageSpec().forArchs({"arm64"})));
  EXPECT_EQ(arch.status, 422);
  EXPECT_EQ(arch.body["msg"], "VRA package is incompatible with this device architecture: 当前设备架构为 amd64，应用仅支持 arm64");
  auto junk = upload("/install", {{"package", "a.vra", "junk"}});
  EXPECT_EQ(junk.status, 500);

  // Configuration.
  auto missing = send(admin("PUT", "/life-app/config").json({{"fields", {{"token", nullptr}}}, {"restart", false}}));
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body["msg"], "missing required configuration: token");
  // A second JSON value after the body is refused with 400. A non-JSON content type is refused
  // with 415 before decoding.
  auto trailing = send(admin("PUT", "/life-app/config").body(R"({"fields":{}} {})", "application/json"));
  EXPECT_EQ(trailing.status, 400);
  EXPECT_EQ(trailing.body["msg"], "request contains trailing JSON data");
  auto notJSON = send(admin("PUT", "/life-app/config").body(R"({"fields":{}})", "text/plain"));
  EXPECT_EQ(notJSON.status, 415);
  // An unknown top-level field is ignored. Saving while the app runs reports restartRequired
  // without restarting it.
  auto saved = send(admin("PUT", "/life-app/config").json({{"fields", {{"nick", "n2"}}}, {"unknown", 1}}));
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.body["data"]["id"], "life-app");
  EXPECT_EQ(saved.body["data"]["saved"], true);
  EXPECT_EQ(saved.body["data"]["restartRequired"], true);
  EXPECT_EQ(saved.body["data"]["state"]["status"], kStatusRunning);
  auto view = send(admin("GET", "/life-app/wizard?view=config"));
  ASSERT_EQ(view.status, 200) << view.text;
  EXPECT_EQ(view.body["data"]["values"]["token"], kMaskedValue);

  // Upgrade: the same version, a version that cannot start, a good one.
  std::string config = *readFile(file("vra/apps/life-app/config.json"));
  auto same = uploadPackage("/upgrade", v1);
  EXPECT_EQ(same.status, 500);
  EXPECT_EQ(same.body["msg"], "the same application version is already installed");
  // A version whose process exits cannot start, so the upgrade is rolled back. The app stays on
  // 1.0.0, keeps running and keeps its configuration.
  auto broken = uploadPackage("/upgrade", package("life-app", "2.0.0", PackageSpec().formItems(tokenForm(true)).exits()));
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(hasPrefix(broken.body["msg"].get<std::string>(), "upgrade failed and old version was restored: "))
      << broken.body["msg"];
  auto after = send(admin("GET", "/life-app"));
  EXPECT_EQ(after.body["data"]["version"], "1.0.0");
  EXPECT_EQ(after.body["data"]["status"], kStatusRunning);
  EXPECT_EQ(*readFile(file("vra/apps/life-app/config.json")), config);
  // The new version has the same form, so no reconfiguration is needed.
  auto good = uploadPackage("/upgrade", package("life-app", "2.0.0", PackageSpec().formItems(tokenForm(true))));
  ASSERT_EQ(good.status, 200) << good.text;
  EXPECT_EQ(good.body["data"]["version"], "2.0.0");
  EXPECT_EQ(good.body["data"]["requiresReconfig"], false);

  // Run control: a user stop is not undone by ensure-running.
  auto stopped = send(admin("POST", "/life-app/stop"));
  ASSERT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body["data"]["status"], kStatusStopped);
  auto ensured = send(admin("POST", "/life-app/ensure-running"));
  ASSERT_EQ(ensured.status, 200) << ensured.text;
  EXPECT_EQ(ensured.body["data"]["manualStopped"], true);
  EXPECT_EQ(ensured.body["data"]["state"]["status"], kStatusStopped);
  EXPECT_EQ(send(admin("POST", "/life-app/start")).body["data"]["status"], kStatusRunning);
  EXPECT_EQ(send(admin("POST", "/life-app/restart")).body["data"]["status"], kStatusRunning);
  auto ensuredRunning = send(admin("POST", "/life-app/ensure-running"));
  EXPECT_EQ(ensuredRunning.body["data"]["manualStopped"], false);
  EXPECT_EQ(uploadsLeft(), std::vector<std::string>{});
}

// A start that fails does not fail the install: the answer is 200 with the failed state and a
// non-empty lastError.
TEST_F(VRAAdminAPITest, InstallWhoseStartFailsAnswersTheState) {
  auto a = uploadPackage("/install?start=1", package("bad-app", "1.0.0", PackageSpec().exits()));
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["data"]["id"], "bad-app");
  EXPECT_EQ(a.body["data"]["status"], kStatusFailed);
  EXPECT_FALSE(a.body["data"]["lastError"].get<std::string>().empty());
  auto blank = uploadPackage("/install?start=%20", package("idle-app", "1.0.0"));
  ASSERT_EQ(blank.status, 200) << blank.text;
  EXPECT_EQ(blank.body["data"]["status"], kStatusStopped);
  // The list holds both apps, with bad-app first.
  auto list = send(admin("GET", ""));
  ASSERT_EQ(list.body["data"].size(), 2u);
  EXPECT_EQ(list.body["data"][0]["id"], "bad-app");
}

// Uninstall asks every registered link store and removes the desktop shortcut. It keeps the app's
// data unless removeData is true.
TEST_F(VRAAdminAPITest, UninstallForgetsLinksAndTheDesktopShortcut) {
  // The first store fails and the second succeeds. Both still being asked shows that a failing
  // store stops neither the next store nor the 200 answer.
  auto casaos = std::make_shared<RecordingLinks>(true);
  auto onepanel = std::make_shared<RecordingLinks>(false);
  hooks->addLinkStore("CasaOS", casaos);
  hooks->addLinkStore("1Panel", onepanel);
  auto desk = f.host->find<desktop::DesktopStore>();
  ASSERT_TRUE(desk);
  ASSERT_EQ(uploadPackage("/install", package("gone-app", "1.0.0")).status, 200);
  // A shortcut item with the ID form "custom-icon:vra:<id>", also listed in the root order, gives
  // uninstall something to remove.
  ASSERT_TRUE(desk->update([](desktop::DesktopConfig& c) {
    desktop::DesktopItem item;
    item.id = "custom-icon:vra:gone-app";
    item.type = "custom-icon";
    item.name = "gone";
    c.items[item.id] = item;
    c.order["root"].push_back(item.id);
    return true;
  }));
  // A user file under data/ shows that a plain uninstall keeps the data folder.
  ASSERT_TRUE(writeFile(file("vra/apps/gone-app/data/keep.txt"), "user data", 0644));

  // Trailing JSON is refused before anything is removed, so the app is still installed afterwards.
  auto trailing = send(admin("POST", "/gone-app/uninstall").body(R"({"removeData":true} {"removeData":false})", "application/json"));
  EXPECT_EQ(trailing.status, 400);
  EXPECT_EQ(trailing.body["msg"], "request contains trailing JSON data");
  EXPECT_TRUE(manager->Get("gone-app"));

  // With no body, uninstall uses its defaults and data is kept.
  auto removed = send(admin("POST", "/gone-app/uninstall"));
  ASSERT_EQ(removed.status, 200) << removed.text;
  EXPECT_EQ(removed.body["data"], (Json{{"removed", true}}));
  EXPECT_EQ(casaos->asked, std::vector<std::string>{"gone-app"});
  EXPECT_EQ(onepanel->asked, std::vector<std::string>{"gone-app"});
  EXPECT_FALSE(desk->get().items.contains("custom-icon:vra:gone-app"));
  EXPECT_EQ(*readFile(file("vra/apps/gone-app/data/keep.txt")), "user data");
  // A second uninstall finds nothing and answers 404.
  EXPECT_EQ(send(admin("POST", "/gone-app/uninstall")).status, 404);

  ASSERT_EQ(uploadPackage("/install", package("gone-app", "1.0.0")).status, 200);
  // removeData true deletes the whole app folder, and the unknown field is ignored.
  auto all = send(admin("POST", "/gone-app/uninstall").json({{"removeData", true}, {"other", "ignored"}}));
  ASSERT_EQ(all.status, 200) << all.text;
  EXPECT_FALSE(pathExists(file("vra/apps/gone-app")));
}

// An SVG icon, even one named in upper case, gets a sandboxing Content-Security-Policy. Every icon
// gets no-store and the other protective headers.
TEST_F(VRAAdminAPITest, IconsCarryTheirHeaders) {
  ASSERT_EQ(uploadPackage("/install", package("svg-app", "1.0.0", PackageSpec().withIcon("ICON.SVG"))).status, 200);
  auto svg = send(admin("GET", "/svg-app/icon"));
  ASSERT_EQ(svg.status, 200) << svg.text;
  EXPECT_EQ(svg.header.get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(svg.header.get("Content-Security-Policy"),
            "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:");
  EXPECT_EQ(svg.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(svg.header.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(svg.header.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(svg.header.get("Cross-Origin-Resource-Policy"), "same-origin");

  ASSERT_EQ(uploadPackage("/install", package("png-app", "1.0.0", PackageSpec().withIcon("icon.png"))).status, 200);
  auto png = send(admin("GET", "/png-app/icon"));
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.header.get("Content-Type"), "image/png");
  EXPECT_FALSE(contains(png.header.get("Content-Security-Policy"), "sandbox"));
  EXPECT_EQ(png.header.get("Cache-Control"), "no-store");

  // An installed app without an icon answers the plain router 404. An unknown app answers a JSON
  // 404 envelope.
  ASSERT_EQ(uploadPackage("/install", package("bare-app", "1.0.0")).status, 200);
  auto none = send(admin("GET", "/bare-app/icon"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.text, "404 page not found\n");
  auto unknown = send(admin("GET", "/nobody/icon"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["code"], 404);
}

// The sentinel is found through a wrap, and the message joins the outer and inner text as "outer:
// inner". An empty kind and kErrStoppedByUser both fall back to 500.
TEST(VRAAdminAPIErrors, SentinelsMapToStatusesAlsoWhenWrapped) {
  const std::pair<const char*, int> cases[] = {
      {kErrNotInstalled, 404},
      {kErrManagerClosed, 503},
      {kErrIncompatibleArchitecture, 422},
      {kErrMissingRequiredConfiguration, 422},
      {kErrInvalidConfigurationValue, 400},
      {kErrStoppedByUser, 500},
      {"", 500},
  };
  for (auto [kind, status] : cases) {
    SCOPED_TRACE(kind);
    ResponseRecorder w;
    writeVRAAPIError(w, Error("inner", kind).wrap("outer"));
    EXPECT_EQ(w.code, status);
    EXPECT_EQ(parseJSON(w.body)->at("msg"), "outer: inner");
  }
  ResponseRecorder w;
  // For a duplicate ID, the fixed message replaces the wrapped text entirely.
  writeVRAAPIError(w, Error("x", kErrAppIDExists).wrap("install"));
  EXPECT_EQ(w.code, 409);
  EXPECT_EQ(parseJSON(w.body)->at("msg"), "应用标识已经重复存在，请先删除原来的应用再安装");

  // Empty deps leave the manager null, so the route answers 503 before any routing happens.
  http::Request r = hostkit::request("GET", "/@admin/api/vra-apps").build();
  ResponseRecorder none;
  handleVRAAdminAPI({}, none, r, "/vra-apps");
  EXPECT_EQ(none.code, 503);
  EXPECT_EQ(parseJSON(none.body)->at("msg"), "VRA application manager is unavailable");
}

}  // namespace
}  // namespace vorna::vra
