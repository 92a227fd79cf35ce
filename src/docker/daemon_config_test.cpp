#include "docker/daemon_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "docker/errors.h"
#include "docker/host_settings.h"
#include "docker/test_support.h"
#include "platform/command.h"
#include "testing/temp_dir.h"

namespace vorna::docker {
namespace {

TEST(DaemonConfig, ProxyAddresses) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused with `err`
    const char* err;
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"  127.0.0.1:7890 ", "http://127.0.0.1:7890", nullptr},
      {"HTTPS://proxy.example:443", "https://proxy.example:443", nullptr},
      {"socks5h://u:p@proxy:1080/x", "socks5h://u:p@proxy:1080/x", nullptr},
      {"ftp://proxy:21", nullptr, "代理地址仅支持 http、https、socks5 或 socks5h"},
      {"http://:8080", nullptr, "代理地址缺少主机名"},
  };
  for (const auto& c : cases) {
    auto r = normalizeDockerProxyURL(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
  EXPECT_EQ(maskProxyURL("http://user:secret@proxy:8080/p"), "http://user:******@proxy:8080/p");
  EXPECT_EQ(maskProxyURL("http://user@proxy:8080"), "http://user@proxy:8080");
  EXPECT_EQ(maskProxyURL("http://proxy:8080/a@b"), "http://proxy:8080/a@b");
}

TEST(DaemonConfig, NoProxyListsAndMatching) {
  EXPECT_EQ(normalizeDockerNoProxy("localhost;EXAMPLE.com，example.COM 10.0.0.0/8\n\t.corp ,, "),
            "localhost, EXAMPLE.com, 10.0.0.0/8, .corp");
  struct Case {
    const char* list;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},   {"example.com", "a.example.com", true},
      {".example.com", "example.com", true},  {"*.example.com", "b.a.example.com", true},
      {"example.com", "example.com.", true},  {"example.com", "badexample.com", false},
      {"10.0.0.0/8", "10.2.3.4", true},       {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "ten.example", false},   {"*", "anything.example", true},
      {"registry:5000", "registry", true},    {"[::1]:5000", "::1", true},
      {" , example.org", "EXAMPLE.ORG", true}, {"example.org", "", false},
      {"fd00::/8", "fd12::1", true},          {"fd00::/8", "10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dockerNoProxyMatches(c.list, c.host), c.direct) << c.list << " / " << c.host;
}

TEST(DaemonConfig, ReadsWhatTheFileHolds) {
  TempDir dir("vorna-daemon");
  std::string path = dir.file("daemon.json");
  auto missing = readDockerDaemonConfig(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  for (const char* blank : {"  \n", "null"}) {
    ASSERT_TRUE(dir.write("daemon.json", blank));
    auto r = readDockerDaemonConfig(path);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->exists);
    EXPECT_TRUE(r->config.empty());
  }
  ASSERT_TRUE(dir.write("daemon.json", R"({"registry-mirrors":[" https://a ",3,"","https://a"]})"));
  EXPECT_EQ(dockerDaemonMirrors(readDockerDaemonConfig(path)->config), (std::vector<std::string>{"https://a", "https://a"}));
  ASSERT_TRUE(dir.write("daemon.json", R"({"registry-mirrors":" https://one "})"));
  EXPECT_EQ(dockerDaemonMirrors(readDockerDaemonConfig(path)->config), (std::vector<std::string>{"https://one"}));
  for (const char* bad : {"{", "[1]"}) {
    ASSERT_TRUE(dir.write("daemon.json", bad));
    auto r = readDockerDaemonConfig(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kJSONSyntaxKind));
  }
}

TEST(DaemonConfig, ProxyChoiceForRegistryRequests) {
  TempDir dir("vorna-daemon");
  std::string path = dir.file("daemon.json");
  ASSERT_TRUE(dir.write("daemon.json", R"({"proxies":{"http-proxy":"http://p:1","no-proxy":"internal.example"}})"));
  EXPECT_EQ(*dockerDaemonProxyForRequest(path, "https://registry-1.example/v2/"), "http://p:1");
  EXPECT_EQ(*dockerDaemonProxyForRequest(path, "https://internal.example/v2/"), "");
  ASSERT_TRUE(dir.write("daemon.json", R"({"proxies":{"https-proxy":"p:2"}})"));
  EXPECT_EQ(*dockerDaemonProxyForRequest(path, "http://r.example/"), "http://p:2");
}

class HostSettingsTest : public test::FakeEngineFixture {
 protected:
  void SetUp() override {
    FakeEngineFixture::SetUp();
    path = dir.file("etc/docker/daemon.json");
    HostSettingsOptions o;
    o.daemonConfig = path;
    o.findProgram = [this](const std::string& name) -> Result<std::string> {
      auto it = programs.find(name);
      if (it == programs.end()) return fail(Error("not found", platform::kErrProgramNotFound));
      return it->second;
    };
    attachHostSettings(*service, o);
  }
  std::string file() const { return dir.read("etc/docker/daemon.json"); }
  // A service manager that prints `output` and exits with `status`.
  void fakeProgram(const std::string& name, const std::string& output, int status) {
    std::string p = dir.file("bin-" + name);
    ASSERT_TRUE(writeFile(p, "#!/bin/sh\necho \"$@\" >> " + dir.file("calls") + "\necho '" + output + "'\nexit " +
                                 std::to_string(status) + "\n",
                          0755));
    programs[name] = p;
  }
  std::string path;
  std::map<std::string, std::string> programs;
};

TEST_F(HostSettingsTest, SavingKeepsOtherKeysAndSortsThem) {
  auto r = call("GET", "/docker/daemon/config");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data(), Json::parse(R"({"path":")" + path +
                                  R"(","mirrors":[],"http_proxy":"","https_proxy":"","no_proxy":"","exists":false})"));
  r = call("POST", "/docker/daemon/config", R"({"mirrors":[]})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(file(), "{\n  \"registry-mirrors\": []\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(writeFile(path, R"({"zeta":{"b":1,"a":[true]},"proxies":{"keep":"x"},"registry-mirrors":["m"],"alpha":2})", 0644));
  r = call("POST", "/docker/daemon/config", R"({"http_proxy":"127.0.0.1:7890","ignored":1})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(file(),
            "{\n  \"alpha\": 2,\n  \"proxies\": {\n    \"http-proxy\": \"http://127.0.0.1:7890\",\n    \"keep\": \"x\"\n  },\n"
            "  \"registry-mirrors\": [\n    \"m\"\n  ],\n  \"zeta\": {\n    \"a\": [\n      true\n    ],\n    \"b\": 1\n  }\n}\n");
  EXPECT_EQ(r.data()["ok"], true);
  EXPECT_EQ(r.data()["restart_required"], true);
  EXPECT_FALSE(r.data().contains("exists"));

  r = call("POST", "/docker/daemon/config", R"({"mirrors":[" https://b ","https://a","https://b",""],"no_proxy":"a;A b"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["mirrors"], Json::parse(R"(["https://b","https://a"])"));
  EXPECT_EQ(r.data()["no_proxy"], "a, b");
}

TEST_F(HostSettingsTest, RefusalsLeaveTheFileAsItWas) {
  const std::string before = "{\"registry-mirrors\": [\"m\"]}";
  ASSERT_TRUE(mkdirAll(dirName(path)));
  ASSERT_TRUE(writeFile(path, before, 0644));
  struct Case {
    const char* body;
    int status;
    const char* msg;
  };
  const Case cases[] = {
      {R"({"mirrors":["x"],"http_proxy":"ftp://p:21"})", 400, "HTTP 代理地址无效：代理地址仅支持 http、https、socks5 或 socks5h"},
      {R"({"https_proxy":"http://:1"})", 400, "HTTPS 代理地址无效：代理地址缺少主机名"},
      {R"({"mirrors":"x"})", 400, "Docker 配置格式错误"},
      {"", 400, "Docker 配置格式错误"},
      {"[1]", 400, "Docker 配置格式错误"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/docker/daemon/config", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.msg(), c.msg) << c.body;
    EXPECT_EQ(file(), before) << c.body;
  }
  ASSERT_TRUE(writeFile(path, "{not json", 0644));
  for (const char* method : {"GET", "POST"}) {
    auto r = call(method, "/docker/daemon/config", R"({"mirrors":[]})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.msg(), "daemon.json 内容格式无效，请先修复文件后再保存 Docker 配置。");
  }
  EXPECT_EQ(file(), "{not json");
}

TEST_F(HostSettingsTest, ProxyPasswordsStayOnTheHost) {
  log::ScopedCapture logs;
  auto r = call("POST", "/docker/daemon/config", R"({"http_proxy":"http://alice:s3cret@proxy:3128"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.data()["http_proxy"], "http://alice:******@proxy:3128");
  EXPECT_EQ(call("GET", "/docker/daemon/config").data()["http_proxy"], "http://alice:******@proxy:3128");
  EXPECT_FALSE(logs.contains("s3cret"));
  EXPECT_TRUE(logs.contains("http://alice:******@proxy:3128"));
  // The form sends back what it was shown: the password stays.
  r = call("POST", "/docker/daemon/config", R"({"http_proxy":"http://alice:******@proxy:3128","no_proxy":"x"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(file().find("http://alice:s3cret@proxy:3128"), std::string::npos);
  EXPECT_EQ(r.raw.find("s3cret"), std::string::npos);
  // All three blank: the proxies go.
  r = call("POST", "/docker/daemon/config", R"({"http_proxy":"","https_proxy":" ","no_proxy":""})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(file(), "{}\n");
}

TEST_F(HostSettingsTest, RestartThroughTheServiceManager) {
  auto r = call("POST", "/docker/daemon/restart");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.msg(), "当前环境不支持自动重启 Docker 服务，请在宿主机手动重启 Docker。");

  fakeProgram("systemctl", "", 0);
  r = call("POST", "/docker/daemon/restart");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.data()["restarting"], false);
  EXPECT_EQ(r.data()["message"], "Docker 服务已重启。");
  EXPECT_TRUE(r.data().contains("version"));
  EXPECT_EQ(dir.read("calls"), "restart docker\n");

  // A denial ends the attempts: the next manager is not tried.
  fakeProgram("systemctl", "Failed to restart docker.service: Interactive authentication required.", 1);
  fakeProgram("service", "", 0);
  ASSERT_TRUE(writeFile(dir.file("calls"), "", 0644));
  r = call("POST", "/docker/daemon/restart");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.msg(), "权限不足，无法重启 Docker 服务。请确保运行 Vorna 的用户具有管理 Docker 服务的权限。");
  EXPECT_EQ(dir.read("calls"), "restart docker\n");

  fakeProgram("systemctl", "Failed to restart docker.service: Unit docker.service not found.", 5);
  fakeProgram("service", "docker: unrecognized service", 1);
  r = call("POST", "/docker/daemon/restart");
  EXPECT_EQ(r.msg(), "未找到 Docker 服务单元，请确认 Docker 服务已安装并由宿主机服务管理器管理。");
}

TEST(DaemonRestart, FriendlyTexts) {
  EXPECT_EQ(dockerRestartFriendlyError(Error("x", platform::kErrCommandDeadline), ""),
            "重启 Docker 服务超时，请检查宿主机 Docker 服务状态。");
  EXPECT_EQ(dockerRestartFriendlyError(Error("exec: \"systemctl\": executable file not found in $PATH"), ""),
            "未找到可用的 Docker 服务管理命令，请在宿主机手动重启 Docker 服务。");
  EXPECT_EQ(dockerRestartFriendlyError(Error("exit status 3"), "boom"),
            "重启 Docker 服务失败，请检查宿主机 Docker 服务管理方式和后台日志。");
  EXPECT_TRUE(dockerRestartPermissionDenied(Error("exit status 1"), "Access is denied"));
  auto none = runDockerServiceRestart(Context::background(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error.message(), "未找到可用的 Docker 服务管理命令");
}

}  // namespace
}  // namespace vorna::docker
