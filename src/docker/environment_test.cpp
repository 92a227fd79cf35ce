#include "docker/environment.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/file.h"
#include "docker/test_support.h"

namespace vorna::docker {
namespace {

constexpr const char* kMissing = "当前宿主机未检测到 Docker Socket，请确认 Docker 服务已安装并启动。";
constexpr const char* kTCP = "当前仅支持通过 Unix Socket 管理宿主机 Docker，暂不支持 DOCKER_HOST 的 TCP 配置。";

Settings socketAt(std::string path) {
  Settings s;
  s.dockerSocket = std::move(path);
  return s;
}

Settings hostAndSocket(std::string socket, std::string host) {
  Settings s;
  s.dockerSocket = std::move(socket);
  s.dockerHost = std::move(host);
  return s;
}

TEST(DockerSocketPath, Sources) {
  struct Case {
    const char* socket;
    const char* host;
    const char* want;
  } cases[] = {
      {"", "", "/var/run/docker.sock"},
      {"  /run/a.sock ", "", "/run/a.sock"},
      {"   ", "unix:///run/b.sock", "/run/b.sock"},
      {"", " unix:///run/c.sock ", "/run/c.sock"},
      {"/run/a.sock", "unix:///run/b.sock", "/run/a.sock"},
      {"", "tcp://10.0.0.1:2375", "tcp://10.0.0.1:2375"},
      {"", "unix://", ""},
  };
  for (const auto& c : cases) {
    Settings s;
    s.dockerSocket = c.socket;
    s.dockerHost = c.host;
    EXPECT_EQ(dockerSocketPath(s), c.want) << c.socket << "|" << c.host;
  }
}

TEST(DockerSocketPath, SettingsFromLookup) {
  std::map<std::string, std::string> env{{"DOCKER_HOST", "unix:///x"}, {"VORNA_DOCKER_PULL_RETRIES", "4"}};
  auto s = Settings::fromLookup([&](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(std::string(k));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(s.dockerHost, "unix:///x");
  EXPECT_EQ(s.pullRetries, "4");
  EXPECT_EQ(s.dockerSocket, "");
}

class EnvironmentTest : public test::FakeEngineFixture {};

TEST_F(EnvironmentTest, ReadyWithTheEnginesVersion) {
  auto st = dockerEnvironmentStatus(Context::background(), socketAt(engine->socketPath()));
  EXPECT_TRUE(st.Available);
  EXPECT_EQ(st.State, "ready");
  EXPECT_EQ(st.Message, "Docker 环境已就绪");
  EXPECT_EQ(st.Version, "20.10.99-fake");
  EXPECT_EQ(st.APIVersion, "1.41");
  EXPECT_EQ(st.OS, "linux");
  EXPECT_EQ(st.Arch, "amd64");
  auto reply = call("GET", "/docker/status");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.data()["state"], "ready");
  EXPECT_EQ(reply.data()["available"], true);
  EXPECT_EQ(reply.data()["socket"], engine->socketPath());
  EXPECT_EQ(reply.data()["api_version"], "1.41");
  auto req = engine->requests().back();
  EXPECT_EQ(req.target, "/version");
  EXPECT_EQ(req.header("Accept"), "application/json");
}

TEST_F(EnvironmentTest, StatesOfAnUnusableEngine) {
  std::string file = dir.file("plain");
  ASSERT_TRUE(writeFile(file, "x", 0644));
  // A socket file nobody listens on.
  std::string dead = dir.file("dead.sock");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, dead.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  struct Case {
    Settings s;
    const char* state;
    const char* message;
  } cases[] = {
      {socketAt(dir.file("missing.sock")), "missing_socket", kMissing},
      {socketAt(file), "not_socket", "Docker Socket 路径存在，但它不是可用的 Unix Socket 文件。"},
      {socketAt(dead), "unreachable", "Docker Socket 暂时无法连接，请确认 Docker 服务正在运行。"},
      {hostAndSocket(engine->socketPath(), "tcp://127.0.0.1:2375"), "unsupported", kTCP},
      {hostAndSocket("", "UNIX://" + engine->socketPath()), "unsupported", kTCP},
      {hostAndSocket("", "unix://" + engine->socketPath()), "ready", "Docker 环境已就绪"},
  };
  for (auto& c : cases) {
    auto st = dockerEnvironmentStatus(Context::background(), c.s);
    EXPECT_EQ(st.State, c.state) << dockerSocketPath(c.s);
    EXPECT_EQ(st.Message, c.message) << dockerSocketPath(c.s);
    EXPECT_EQ(st.Available, std::string(c.state) == "ready");
    EXPECT_EQ(st.Socket, dockerSocketPath(c.s));
  }
}

TEST_F(EnvironmentTest, AnEngineThatFailsVersionIsUnreachable) {
  engine->reply("GET", "/version", 500, R"({"message":"boom"})");
  auto st = dockerEnvironmentStatus(Context::background(), socketAt(engine->socketPath()));
  EXPECT_EQ(st.State, "unreachable");
  EXPECT_EQ(st.Message, "无法连接 Docker 环境，请检查 Docker 服务状态和 Socket 权限。");
  EXPECT_TRUE(st.Version.empty());
  // A version reply of another shape fails the probe too.
  engine->reply("GET", "/version", 200, R"({"Version":5})");
  EXPECT_EQ(dockerEnvironmentStatus(Context::background(), socketAt(engine->socketPath())).State, "unreachable");
}

TEST_F(EnvironmentTest, EveryRouteNeedingTheEngineAnswers503) {
  engine->reply("GET", "/version", 500, "");
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/docker/containers"}, {"GET", "/docker/overview"}, {"POST", "/docker/containers/x/stop"},
           {"GET", "/docker/images"}, {"GET", "/docker/networks"}, {"GET", "/docker/containers/x/logs"}}) {
    auto r = call(method, path, "{}");
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.msg(), "无法连接 Docker 环境，请检查 Docker 服务状态和 Socket 权限。") << path;
  }
  auto status = call("GET", "/docker/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.data()["state"], "unreachable");
  EXPECT_FALSE(status.data().contains("version"));
}

// A process without the rights to the socket (run as "nobody" in a child).
TEST_F(EnvironmentTest, PermissionDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to probe as another user";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(engine->socketPath().c_str(), 0600), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto st = dockerEnvironmentStatus(Context::background(), socketAt(engine->socketPath()));
    std::string out = st.State + "\n" + st.Message;
    ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == ssize_t(out.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got,
            "permission_denied\n当前进程没有访问 Docker Socket 的权限，请为运行 Vorna 的用户授予 docker.sock 读写权限。");
}

}  // namespace
}  // namespace vorna::docker
