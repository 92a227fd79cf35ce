#include "docker/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/log.h"

namespace vorna::docker {
namespace {

TEST(DockerLogText, MasksCredentials) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"password": "a secret with spaces", "user": "x"})", R"({"password": ***, "user": "x"})"},
      {"Authorization: Bearer abc.def-123", "Authorization: ***"},
      {"header authorization=Basic dXNlcjpwYXNz; next", "header authorization=***; next"},
      {"failed with Bearer eyJhbGciOi.x.y while pulling", "failed with *** while pulling"},
      {"TOKEN=abc123,other", "TOKEN=***,other"},
      {R"("x-registry-auth":"eyJ1c2VyIjoi")", R"("x-registry-auth":***)"},
      {"key akiaABCDEFGHIJKLMNOP end", "key *** end"},
      {"  plain text  ", "plain text"},
      {"author: someone", "author: someone"},
      {"proxyconnect tcp: http://bob:s3cret@proxy.lan:3128 refused", "proxyconnect tcp: http://bob:***@proxy.lan:3128 refused"},
      {"http://proxy.lan:3128/x", "http://proxy.lan:3128/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeDockerLogText(c.in), c.out) << c.in;
}

TEST(DockerLogText, CutsAt600CodePoints) {
  std::string ascii(700, 'x');
  std::string want(600, 'x');
  want += "...";
  EXPECT_EQ(sanitizeDockerLogText(ascii), want);
  std::string chinese;
  for (int i = 0; i < 601; i++) chinese += "错";
  std::string cut = sanitizeDockerLogText(chinese);
  EXPECT_EQ(cut.size(), 600 * 3 + 3);
  EXPECT_EQ(cut.substr(cut.size() - 3), "...");
  const std::string exact(600, 'y');
  EXPECT_EQ(sanitizeDockerLogText(exact), exact);
}

TEST(DockerLogText, OneLinePerFailureWithMaskedText) {
  log::ScopedCapture cap;
  logDockerError("删除容器", "  web  ", "password=hunter2 failed");
  logDockerError("读取 Docker 容器列表", "   ", "boom");
  EXPECT_TRUE(cap.contains("[docker] 删除容器 web 失败: password=***"));
  EXPECT_TRUE(cap.contains("[docker] 读取 Docker 容器列表 失败: boom"));
  EXPECT_FALSE(cap.contains("hunter2"));
}

TEST(DockerMessages, Prefix) {
  EXPECT_EQ(dockerMessagePrefix("删除容器", " web "), "删除容器「web」");
  EXPECT_EQ(dockerMessagePrefix("删除容器", "   "), "删除容器");
}

TEST(DockerMessages, EngineReplies) {
  log::ScopedCapture cap;
  struct Case {
    int status;
    const char* engine;
    const char* tail;
  } cases[] = {
      {409, "conflict: unable to delete abc (cannot be forced) - image is being used by running container \"9f8e7d\".",
       "失败：该镜像正在被运行中的容器「9f8e7d」使用。请先停止并删除该容器，再重试删除镜像。"},
      {409, "Image is being used by running container", "失败：该镜像正在被运行中的容器使用。请先停止并删除对应容器，再重试删除镜像。"},
      {409, "conflict: image is referenced in multiple repositories",
       "失败：该镜像同时关联多个标签，无法按镜像 ID 直接删除。请改为仅删除指定标签，或确认后删除该镜像的全部标签。"},
      {409, "Conflict. The container name \"/web\" is already in use by container", "失败：该容器名称已被占用，请更换名称后重试。"},
      {409, "Bind for 0.0.0.0:80 failed: port is already allocated", "失败：端口已被其他容器占用，请更换端口后重试。"},
      {409, "error while removing network: network x id y has active endpoints",
       "失败：该网络仍有容器在使用，请先断开或删除相关容器后重试。"},
      {409, "something else", "失败：操作与当前资源状态冲突，请刷新列表并确认资源状态后重试。"},
      {404, "No such container: x", "失败：目标资源不存在，可能已被删除。请刷新列表后重试。"},
      {401, "", "失败：权限不足或认证失败，请检查 Docker 权限与镜像仓库登录状态。"},
      {403, "", "失败：权限不足或认证失败，请检查 Docker 权限与镜像仓库登录状态。"},
      {400, "bad", "失败：Docker 拒绝了本次请求参数，请检查配置后重试。"},
      {502, "bad gateway", "失败：Docker Engine 内部错误（HTTP 502），请检查 Docker 服务状态与后台日志。"},
      {418, "teapot", "失败：Docker 返回 HTTP 418，请检查 Docker 服务状态与后台日志。"},
      {304, "", "失败：Docker 返回 HTTP 304，请检查 Docker 服务状态与后台日志。"},
  };
  for (const auto& c : cases) {
    auto err = EngineError::api(c.status, c.engine);
    EXPECT_EQ(dockerOperationError(err, "删除镜像", "nginx"), std::string("删除镜像「nginx」") + c.tail) << c.engine;
  }
  EXPECT_TRUE(cap.contains("[docker] 删除镜像 nginx 失败: Docker API 404: No such container: x"));
}

TEST(DockerMessages, RunningContainerFromConflict) {
  EXPECT_EQ(dockerRunningContainerIDFromConflict("image is being used by running container ABCdef."), "ABCdef");
  EXPECT_EQ(dockerRunningContainerIDFromConflict("IMAGE IS BEING USED BY RUNNING CONTAINER 'x1', more"), "x1");
  EXPECT_EQ(dockerRunningContainerIDFromConflict("image is being used by running container"), "");
  EXPECT_EQ(dockerRunningContainerIDFromConflict("other"), "");
}

TEST(DockerMessages, TransportFailures) {
  log::ScopedCapture cap;
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto canceled = EngineError::transport(Error("context canceled", "context canceled"), &ctx);
  EXPECT_EQ(dockerOperationError(canceled, "读取容器日志", "web"), "读取容器日志「web」已取消。");
  auto expired = Context::background().withTimeout(std::chrono::nanoseconds(1));
  expired.waitFor(std::chrono::milliseconds(5));
  auto deadline = EngineError::transport(Error("context deadline exceeded", "timeout"), &expired);
  struct Case {
    EngineError err;
    const char* tail;
  } cases[] = {
      {deadline, "失败：等待 Docker Engine 响应超时，请检查 Docker 服务负载与运行状态后重试。"},
      {EngineError::transport(Error("Get \"http://docker/x\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)")),
       "失败：等待 Docker Engine 响应超时，请检查 Docker 服务负载与运行状态后重试。"},
      {EngineError::transport(Error("Get \"http://docker/x\": dial unix /run/d.sock: connect: no such file or directory", "", ENOENT)),
       "失败：Docker Engine 不可用或 Socket 连接失败，请确认 Docker 服务正在运行。"},
      {EngineError::transport(Error("dial unix /s: connect: connection refused")),
       "失败：Docker Engine 不可用或 Socket 连接失败，请确认 Docker 服务正在运行。"},
      {EngineError::transport(Error("open /x: permission denied")),
       "失败：当前进程没有访问 Docker Socket 的权限，请为运行 Vorna 的用户授予 docker.sock 读写权限。"},
      {EngineError::transport(Error("Get \"http://docker/x\": unexpected EOF")), "失败：与 Docker Engine 的连接中断，请稍后重试。"},
      {EngineError::transport(Error("short", kEndOfInputKind)), "失败：与 Docker Engine 的连接中断，请稍后重试。"},
      {EngineError::transport(Error("read: connection reset by peer")), "失败：与 Docker Engine 的连接中断，请稍后重试。"},
      {EngineError::transport(Error("invalid JSON", kDecodeKind)), "失败：请求未能完成，请检查 Docker 服务状态和后台日志后重试。"},
  };
  for (const auto& c : cases) EXPECT_EQ(dockerOperationError(c.err, "读取", ""), std::string("读取") + c.tail) << c.err.text();
}

TEST(DockerMessages, RegistryConnections) {
  log::ScopedCapture cap;
  EXPECT_EQ(dockerRegistryNetworkError(EngineError::transport(Error("net/http: timeout awaiting response headers"))),
            "连接镜像仓库失败：请求超时，请检查宿主机网络、DNS 和 Docker 镜像加速器后重试。");
  EXPECT_EQ(dockerRegistryNetworkError(EngineError::transport(Error("dial tcp: lookup r.example: no such host"))),
            "连接镜像仓库失败：无法解析仓库域名，请检查 DNS 配置后重试。");
  EXPECT_EQ(dockerRegistryNetworkError(EngineError::transport(Error("Get \"x\": EOF"))),
            "连接镜像仓库失败：网络连接被拒绝或中断，请检查网络与代理设置后重试。");
  EXPECT_EQ(dockerRegistryNetworkError(EngineError::transport(Error("tls: failed to verify certificate: x509: unknown authority"))),
            "连接镜像仓库失败：TLS 证书校验不通过，请检查代理证书和系统时间后重试。");
  EXPECT_EQ(dockerRegistryNetworkError(EngineError::transport(Error("weird"))),
            "连接镜像仓库失败，请检查宿主机网络与代理设置后重试；详细原因已记录到后台日志。");
  EXPECT_TRUE(cap.contains("[docker] 连接镜像仓库 失败: weird"));
}

TEST(DockerMessages, HostFilesAndDaemonConfig) {
  log::ScopedCapture cap;
  EXPECT_EQ(dockerHostFileError(Error("open /srv/a: permission denied", "", EACCES), "保存 Compose 项目配置", "demo"),
            "保存 Compose 项目配置「demo」失败：权限不足，请检查运行 Vorna 的用户对该路径的读写权限。");
  EXPECT_EQ(dockerHostFileError(Error("open x", "", ENOENT), "写入", ""), "写入失败：文件或目录不存在，请确认宿主机路径是否正确。");
  EXPECT_EQ(dockerHostFileError(Error("write x: no space left on device"), "写入", ""),
            "写入失败：宿主机磁盘空间不足，请清理空间后重试。");
  EXPECT_EQ(dockerHostFileError(Error("odd"), "写入", ""), "写入失败：宿主机文件操作未完成，请检查权限、磁盘状态和后台日志后重试。");
  EXPECT_EQ(dockerDaemonFriendlyError(Error("open", "", EACCES), "/srv/daemon.json"),
            "权限不足，当前进程无法读写 Docker daemon 配置文件。请检查 /etc/docker/daemon.json 的读写权限。");
  EXPECT_EQ(dockerDaemonFriendlyError(Error("open", "", ENOENT), "/srv/daemon.json"),
            "Docker daemon 配置文件不存在，请确认宿主机路径是否可访问。");
  EXPECT_EQ(dockerDaemonFriendlyError(Error("invalid character", kJSONSyntaxKind), "/srv/daemon.json"),
            "daemon.json 内容格式无效，请先修复文件后再保存 Docker 配置。");
  EXPECT_EQ(dockerDaemonFriendlyError(Error("x"), "/srv/daemon.json"),
            "读写 Docker daemon 配置失败：请检查文件权限、磁盘空间和文件内容后重试；详细原因已记录到后台日志。");
  EXPECT_TRUE(cap.contains("[docker] 读写 Docker daemon 配置 /srv/daemon.json 失败: x"));
}

TEST(DockerMessages, ComposeCommands) {
  log::ScopedCapture cap;
  auto msg = [](CommandFailure f, std::string_view out) { return dockerComposeCommandError(f, out, "启动项目", "demo"); };
  EXPECT_EQ(msg({"signal: killed", true, false, false}, ""), "启动项目「demo」失败：命令执行超时，请检查 Docker 服务状态后重试。");
  EXPECT_EQ(msg({"context canceled", false, true, false}, ""), "启动项目「demo」已取消。");
  EXPECT_EQ(msg({"exit status 1", false, false, false}, "Cannot connect to the Docker daemon at unix:///x"),
            "启动项目「demo」失败：无法连接 Docker Engine，请确认 Docker 服务正在运行。");
  EXPECT_EQ(msg({"exit status 1", false, false, false}, "Bind: port is already allocated"),
            "启动项目「demo」失败：端口已被其他容器占用，请先释放端口后重试。");
  EXPECT_EQ(msg({"exec: \"docker\": executable file not found in $PATH", false, false, false}, ""),
            "启动项目「demo」失败：宿主机未安装 docker compose 命令，请先安装 Docker Compose 插件。");
  EXPECT_EQ(msg({"no docker", false, false, true}, ""), "启动项目「demo」失败：宿主机未安装 docker compose 命令，请先安装 Docker Compose 插件。");
  EXPECT_EQ(msg({"exit status 1", false, false, false}, "pull access denied for x"),
            "启动项目「demo」失败：镜像仓库认证失败或没有权限，请检查仓库登录状态。");
  EXPECT_EQ(msg({"exit status 1", false, false, false}, "  "), "启动项目「demo」失败：命令执行未完成，请检查 Docker 服务状态和后台日志后重试。");
  EXPECT_TRUE(cap.contains("[docker] 启动项目 demo 失败: exit status 1"));
}

}  // namespace
}  // namespace vorna::docker
