// A host with the proxy and sharing subsystems installed over a temporary
// data directory, and a folder tree to share (tests of this folder only).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/host.h"
#include "proxy/install.h"
#include "sharing/install.h"
#include "testing/host_fixture.h"
#include "testing/temp_dir.h"

namespace vorna::sharing::testing {

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    proxySub = proxy::install(*f.host);
    sub = install(*f.host);
  }

  std::string mkdir(const std::string& rel) {
    std::string p = files.file(rel);
    std::filesystem::create_directories(p);
    return p;
  }
  std::string write(const std::string& rel, const std::string& text) {
    std::string p = files.file(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    EXPECT_TRUE(files.write(rel, text));
    return p;
  }

  // The admin API without the session check.
  testkit::ResponseRecorder api(const std::string& method, const std::string& path, const Json* body = nullptr) {
    auto b = testkit::request(method, "/@admin/api" + path);
    if (body) b.body(dumpCompact(*body), "application/json");
    auto r = b.build();
    testkit::ResponseRecorder w;
    f.host->api().serve(w, r, core::kAdminAPIRoot);
    return w;
  }
  Json apiJSON(const std::string& method, const std::string& path, const Json& body, int status = 200) {
    auto w = api(method, path, &body);
    EXPECT_EQ(w.code, status) << path << " " << w.body;
    return parseJSON(w.body).value_or(Json());
  }

  // The whole handler chain, as a visitor reaches it.
  testkit::ResponseRecorder visit(testkit::RequestBuilder b) {
    auto r = b.build();
    testkit::ResponseRecorder w;
    f.serve(w, r);
    return w;
  }
  testkit::ResponseRecorder get(const std::string& target) { return visit(testkit::request("GET", target)); }

  testkit::HostFixture f;
  TempDir files{"vorna-share"};
  std::unique_ptr<core::Subsystem> proxySub;
  std::unique_ptr<core::Subsystem> sub;
};

}  // namespace vorna::sharing::testing
