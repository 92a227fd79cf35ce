/*
 * Tests the hostname rule and HostnameAPI against HostnameFake, whose service closures share the
 * fake's fields. ReadHostname pads the name so trimming is exercised, and RenameHostname records
 * every request. It can return an error or leave the name unchanged. Each test drives the handler
 * through a recorded HTTP request and reads code plus JSON body back.
 */
#include "system/hostname.h"

#include <gtest/gtest.h>

#include "system/monitor.h"
#include "testing/request.h"

namespace vorna::system {
namespace {

struct HostnameFake {
  std::string name = "old-name";
  bool readFails = false, supported = true, renameApplies = true;
  std::optional<Error> renameError;
  std::vector<std::string> renames;

  HostnameService service() {
    HostnameService s;
    s.ReadHostname = [this]() -> Result<std::string> {
      if (readFails) return fail("boom");
      // Leading space and trailing newline must be trimmed by the handler.
      return " " + name + "\n";
    };
    s.DetectCapability = [this] {
      HostnameCapability c;
      c.Supported = supported;
      c.Reason = supported ? "" : "Vorna must run as root to change the host name";
      return c;
    };
    s.RenameHostname = [this](const Context&, const std::string& n) -> Status {
      renames.push_back(n);
      if (renameError) return fail(*renameError);
      // With renameApplies false the rename reports success but the name stays, which the handler
      // must detect on read-back.
      if (renameApplies) name = n;
      return {};
    };
    return s;
  }
};

// Builds a request to the handler's path with an optional JSON body and returns the recorded
// response.
testkit::ResponseRecorder hostnameCall(HostnameAPI& api, const std::string& method,
                                       std::optional<std::string> body = {}) {
  testkit::ResponseRecorder w;
  auto b = testkit::request(method, "/@admin/api/system/hostname");
  if (body) b.body(*body, "application/json");
  http::Request r = b.build();
  api.apiSystemHostname(w, r);
  return w;
}

// Replies put success data under "data" and error text under "msg".
std::pair<int, Json> hostnameReply(const testkit::ResponseRecorder& w) { return {w.code, Json::parse(w.body)}; }

TEST(HostnameRule, Table) {
  const char* pattern =
      "hostname must contain only ASCII letters, digits, and hyphens, and must begin and end with a letter or digit";
  struct Case {
    std::string name;
    int max;
    std::string msg;
  };
  const Case cases[] = {
      {"", 63, "hostname is required"},
      {"a", 63, ""},
      {"vorna-test", 63, ""},
      {"A1-b2", 63, ""},
      {"-abc", 63, pattern},
      {"abc-", 63, pattern},
      {"a_b", 63, pattern},
      {"a.b", 63, pattern},
      {"a b", 63, pattern},
      {"h\xc3\xa9", 63, pattern},
      {std::string(63, 'a'), 63, ""},
      {std::string(64, 'a'), 63, "hostname is too long"},
      {std::string(16, 'a'), 15, "hostname is too long"},
      {"$(reboot)", 63, pattern},
  };
  for (const auto& c : cases) EXPECT_EQ(validateSystemHostname(c.name, c.max), c.msg) << c.name;
}

TEST(HostnameAPI, GetAndMethods) {
  HostnameFake fake;
  HostnameAPI api(fake.service(), nullptr, nullptr);
  auto [code, j] = hostnameReply(hostnameCall(api, "GET"));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(j["data"].dump(),
            R"({"hostname":"old-name","supported":true,"reason":"","requires_restart":false,"max_length":63})");
  std::tie(code, j) = hostnameReply(hostnameCall(api, "PUT", R"({"hostname":"x"})"));
  EXPECT_EQ(code, 405);
  EXPECT_EQ(j["msg"], "hostname API only supports GET and POST");
  fake.readFails = true;
  std::tie(code, j) = hostnameReply(hostnameCall(api, "GET"));
  EXPECT_EQ(code, 500);
  EXPECT_EQ(j["msg"], "failed to read the system hostname");

  // An empty service reports the struct defaults, an empty name, and refuses POST with 501.
  HostnameAPI bare(HostnameService{}, nullptr, nullptr);
  std::tie(code, j) = hostnameReply(hostnameCall(bare, "GET"));
  EXPECT_EQ(j["data"]["supported"], false);
  EXPECT_EQ(j["data"]["reason"], "changing the system hostname is not supported on this platform");
  EXPECT_EQ(j["data"]["hostname"], "");
  std::tie(code, j) = hostnameReply(hostnameCall(bare, "POST", R"({"hostname":"abc"})"));
  EXPECT_EQ(code, 501);
}

TEST(HostnameAPI, PostRefusals) {
  HostnameFake fake;
  HostnameAPI api(fake.service(), nullptr, nullptr);
  struct Case {
    std::string body;
    int code;
    std::string msg;
  };
  const Case cases[] = {
      {R"({"hostname":"a","x":1})", 400, "invalid hostname request"},
      {R"({"hostname":5})", 400, "invalid hostname request"},
      {"not json", 400, "invalid hostname request"},
      {R"({"hostname":"a"} {})", 400, "invalid hostname request"},
      {R"({"hostname":")" + std::string(5000, 'a') + R"("})", 400, "invalid hostname request"},
      {R"({"hostname":"   "})", 400, "hostname is required"},
      {R"({"hostname":"-abc"})", 400,
       "hostname must contain only ASCII letters, digits, and hyphens, and must begin and end with a letter or digit"},
      {R"({"hostname":")" + std::string(64, 'a') + R"("})", 400, "hostname is too long"},
  };
  for (const auto& c : cases) {
    auto [code, j] = hostnameReply(hostnameCall(api, "POST", c.body));
    EXPECT_EQ(code, c.code) << c.body.substr(0, 40);
    EXPECT_EQ(j["msg"], c.msg) << c.body.substr(0, 40);
  }
  // No refused request reached the rename.
  EXPECT_TRUE(fake.renames.empty());

  fake.supported = false;
  // Unsupported is checked before the body, so even a valid name gets 501 and no rename.
  auto [code, j] = hostnameReply(hostnameCall(api, "POST", R"({"hostname":"abc"})"));
  EXPECT_EQ(code, 501);
  EXPECT_EQ(j["msg"], "Vorna must run as root to change the host name");
  EXPECT_TRUE(fake.renames.empty());
}

TEST(HostnameAPI, RenameOutcomes) {
  struct Case {
    std::optional<Error> err;
    bool applies, readFails;
    int code;
    std::string msg;
  };
  const Case cases[] = {
      {Error("hostname change requires elevated permission: Operation not permitted", kErrHostnameElevation), true,
       false, 403, "hostname change requires elevated permission: Operation not permitted"},
      {Error("command deadline exceeded", "x"), true, false, 500, "command deadline exceeded"},
      {std::nullopt, false, false, 500, "hostname change did not take effect"},
      {std::nullopt, true, true, 500, "hostname changed, but the system value could not be verified"},
  };
  for (const auto& c : cases) {
    HostnameFake fake;
    fake.renameError = c.err;
    fake.renameApplies = c.applies;
    HostnameService svc = fake.service();
    // Fails only once a rename has been recorded, so only the read-back after the rename fails.
    svc.ReadHostname = [&fake, &c]() -> Result<std::string> {
      if (c.readFails && !fake.renames.empty()) return fail("gone");
      return fake.name;
    };
    HostnameAPI api(svc, nullptr, nullptr);
    auto [code, j] = hostnameReply(hostnameCall(api, "POST", R"({"hostname":"new-name"})"));
    EXPECT_EQ(code, c.code) << c.msg;
    EXPECT_EQ(j["msg"], c.msg);
  }
}

TEST(HostnameAPI, SuccessRefreshesTheMonitor) {
  HostnameFake fake;
  MonitorCollector mc;
  mc.platformSnapshot = [] {
    PlatformSnapshot p;
    p.Hostname = "stale-cache";
    return p;
  };
  auto monitor = std::make_shared<MonitorScheduler>(mc);
  // Takes a snapshot first so the monitor caches the stale platform name.
  monitor->snapshot("collapsed");
  HostnameAPI api(fake.service(), nullptr, monitor);
  // The padded name is trimmed before the rename, and the monitor then reports the new name rather
  // than the cached one.
  auto [code, j] = hostnameReply(hostnameCall(api, "POST", R"({"hostname":" Vorna-Test "})"));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(j["data"].dump(),
            R"({"hostname":"Vorna-Test","supported":true,"reason":"","requires_restart":false,"max_length":63})");
  EXPECT_EQ(fake.renames, std::vector<std::string>{"Vorna-Test"});
  EXPECT_EQ(monitor->snapshot("collapsed")["hostname"], "Vorna-Test");
}

}  // namespace
}  // namespace vorna::system
