// A host with the desktop and VRA subsystems installed over a temporary data
// directory, an admin session, and packages of the test program built by
// Build: the fixture of the admin API and application proxy tests. Linked
// only into tests (header only).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "desktop/install.h"
#include "testing/host_fixture.h"
#include "testing/request.h"
#include "testing/temp_dir.h"
#include "vra/admin_api.h"
#include "vra/install.h"
#include "vra/manager.h"
#include "vra/test_kit.h"

namespace vorna::vra::hosttest {

using namespace std::chrono_literals;
namespace hostkit = ::vorna::testkit;

// How a test package differs from the plain socket application.
struct PackageSpec {
  // Null means no wizard; package() writes wizard/install.json only when this is set.
  Json form = nullptr;  // install form items
  // Replaces the test program with a shell script that exits with status 3.
  bool exitAtOnce = false;
  std::vector<std::string> archs;
  // A file name inside the package, written as an empty SVG element and named in the manifest.
  std::string icon;
  // Copied into the manifest's web.listen; onPort switches it to "port".
  std::string listen = "socket";

  // Setters return *this so specs chain, as in PackageSpec().exits().withIcon("i.svg").
  PackageSpec& formItems(Json items) { form = std::move(items); return *this; }
  PackageSpec& exits() { exitAtOnce = true; return *this; }
  PackageSpec& forArchs(std::vector<std::string> a) { archs = std::move(a); return *this; }
  PackageSpec& withIcon(std::string name) { icon = std::move(name); return *this; }
  PackageSpec& onPort() { listen = "port"; return *this; }
};

// One multipart form part; a set fileName adds the filename attribute.
struct Part {
  std::string name;
  std::optional<std::string> fileName;
  std::string content;
};

inline constexpr const char* kBoundary = "vra-test-boundary-7f3a";
// The boundary here must equal kBoundary, because multipartBody delimits parts with kBoundary.
inline constexpr const char* kContentType = "multipart/form-data; boundary=vra-test-boundary-7f3a";

// Each part becomes "--boundary", a Content-Disposition header, a blank line, then the content and
// CRLF. A closing "--boundary--" follows, and content is inserted unescaped.
inline std::string multipartBody(const std::vector<Part>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", kBoundary, p.name);
    if (p.fileName) out += fmt::format("; filename=\"{}\"", *p.fileName);
    out += fmt::format("\r\n\r\n{}\r\n", p.content);
  }
  out += fmt::format("--{}--\r\n", kBoundary);
  return out;
}

// body is the response text parsed as JSON, or null when that text is not JSON.
struct Answer {
  int status = 0;
  Json body;
  std::string text;
  http::Header header;
};

class VRAHostTest : public ::testing::Test {
 protected:
  // The desktop subsystem is installed first so VRA's admin API can find the DesktopStore. A short
  // readyTick keeps readiness polling quick, and token is the admin session cookie used by
  // admin().
  VRAHostTest() {
    desktopSub = desktop::install(*f.host, {});
    InstallOptions o;
    o.manager.readyTick = 20ms;
    o.manager.readyTimeout = 10s;
    o.manager.stopGrace = 5s;
    o.manager.baseEnvironment = {"PATH=/usr/bin:/bin"};
    auto s = install(*f.host, std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (s) sub = std::move(*s);
    manager = f.host->find<Manager>();
    hooks = f.host->find<UninstallHooks>();
    token = f.login();
  }
  ~VRAHostTest() override {
    // Stops only a subsystem whose install succeeded, within ten seconds.
    if (sub) sub->stop(Context::background().withTimeout(10s));
  }

  std::string file(const std::string& rel) { return joinPath(f.dataDir(), rel); }

  // A package of the test program (or of a script that exits at once).
  std::string package(const std::string& id, const std::string& version, const PackageSpec& spec = PackageSpec()) {
    const Json& formItems = spec.form;
    const std::string& icon = spec.icon;
    bool exitAtOnce = spec.exitAtOnce;
    std::string name = id + "-" + version + (exitAtOnce ? "-x" : "") + icon + spec.listen + ".vra";
    if (pathExists(pkgs.file(name))) return pkgs.file(name);
    std::string src = pkgs.file("src-" + name);
    EXPECT_TRUE(mkdirAll(joinPath(src, "bin")));
    if (exitAtOnce)
      EXPECT_TRUE(writeFile(joinPath(src, "bin/app"), "#!/bin/sh\nexit 3\n", 0755));
    else
      std::filesystem::copy_file(VORNA_VRA_TESTAPP, joinPath(src, "bin/app"), std::filesystem::copy_options::overwrite_existing);
    Json m = {{"schema", 1},
              {"id", id},
              {"version", version},
              {"name", id},
              {"runtime", "native"},
              {"web", {{"listen", spec.listen}, {"healthPath", "/health"}}},
              {"native", {{"executable", "bin/app"}}}};
    if (!spec.archs.empty()) m["architectures"] = spec.archs;
    if (!icon.empty()) {
      m["icon"] = icon;
      // XML namespace names below are identifiers only: never fetched or resolved.
      EXPECT_TRUE(writeFile(joinPath(src, icon), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", 0644));
    }
    if (!formItems.is_null()) {
      EXPECT_TRUE(mkdirAll(joinPath(src, "wizard")));
      m["wizard"] = {{"install", "wizard/install.json"}};
      Json form = {{"steps", {{{"items", formItems}}}}};
      EXPECT_TRUE(writeFile(joinPath(src, "wizard/install.json"), form.dump(), 0644));
    }
    EXPECT_TRUE(writeFile(joinPath(src, "manifest.json"), m.dump(), 0644));
    // buildPackage writes into pkgs; failure yields "" after the expectation fails.
    auto p = testkit::buildPackage(src, pkgs.path(), name);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : "";
  }

  // Two form items; required sets whether the token field must be filled.
  static Json tokenForm(bool required) {
    return Json::array({{{"type", "text"}, {"field", "nick"}, {"label", "Nick"}},
                        {{"type", "password"}, {"field", "token"}, {"label", "Token"}, {"required", required}}});
  }

  // Serves the request through the fixture in process and records the response.
  Answer send(http::Request r) {
    hostkit::ResponseRecorder w;
    f.serve(w, r);
    Answer a{w.code, nullptr, w.body, w.result()};
    if (auto j = parseJSON(w.body)) a.body = std::move(*j);
    return a;
  }
  // Prefixes the VRA admin API path and attaches the admin session cookie.
  hostkit::RequestBuilder admin(std::string method, const std::string& apiPath) {
    auto b = hostkit::request(std::move(method), "/@admin/api/vra-apps" + apiPath);
    b.cookie("proxy_admin_session_http", token);
    return b;
  }
  Answer upload(const std::string& route, const std::vector<Part>& parts) {
    return send(admin("POST", route).body(multipartBody(parts), kContentType));
  }
  // The package goes as a file part named "package"; config is added only when values are given.
  Answer uploadPackage(const std::string& route, const std::string& pkg, std::optional<std::string> values = {}) {
    auto bytes = readFile(pkg);
    EXPECT_TRUE(bytes);
    std::vector<Part> parts{{"package", "app.vra", bytes ? *bytes : ""}};
    if (values) parts.push_back({"config", std::nullopt, *values});
    return upload(route, parts);
  }
  std::vector<std::string> uploadsLeft() {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code form makes a missing uploads folder yield an empty list instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(file("vra/uploads"), ec)) out.push_back(e.path().filename().string());
    return out;
  }

  // Members are destroyed in reverse order, after the destructor has stopped sub, so the manager
  // and subsystems go before the host fixture f, with the package folder last.
  TempDir pkgs{"vra-api-pkgs"};
  hostkit::HostFixture f;
  std::unique_ptr<core::Subsystem> desktopSub;
  std::unique_ptr<core::Subsystem> sub;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<UninstallHooks> hooks;
  std::string token;
};

}  // namespace vorna::vra::hosttest
