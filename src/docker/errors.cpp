#include "docker/errors.h"

#include <re2/re2.h>

#include <cerrno>

#include "base/log.h"
#include "base/strings.h"

namespace vorna::docker {

namespace {

// Compiled once, read-only afterwards; used from any thread.
struct MaskPatterns {
  RE2 credentialPair{
      R"re((?i)("?(?:authorization|auth|x-registry-auth|password|passwd|token|secret|access_token|refresh_token|identitytoken|registrytoken)"?\s*[:=]\s*)(?:(?:bearer|basic|token)\s+)?("[^"]*"|[^\s,;]+))re"};
  RE2 schemeCredential{R"re((?i)\b(?:bearer|basic)\s+[A-Za-z0-9._~+/=-]+)re"};
  RE2 accessKeyID{R"re((?i)AKIA[A-Z0-9]{16})re"};
  // A password in a URL (proxy addresses in engine and registry errors).
  RE2 urlPassword{R"re(([A-Za-z][A-Za-z0-9+.-]*://[^/\s:@]*):[^@\s/]*@)re"};
};

const MaskPatterns& maskPatterns() {
  static const MaskPatterns p;
  return p;
}

constexpr size_t kMaxLogRunes = 600;

bool has(std::string_view text, std::string_view needle) { return contains(text, needle); }

}  // namespace

std::string sanitizeDockerLogText(std::string_view text) {
  std::string s = trimSpace(text);
  const auto& p = maskPatterns();
  RE2::GlobalReplace(&s, p.credentialPair, "\\1***");
  RE2::GlobalReplace(&s, p.schemeCredential, "***");
  RE2::GlobalReplace(&s, p.accessKeyID, "***");
  RE2::GlobalReplace(&s, p.urlPassword, "\\1:***@");
  size_t i = 0;
  size_t runes = 0;
  while (i < s.size() && runes < kMaxLogRunes) {
    decodeRune(s, i);
    runes++;
  }
  if (i < s.size()) s = s.substr(0, i) + "...";
  return s;
}

void logDockerError(std::string_view operation, std::string_view target, std::string_view errorText) {
  std::string masked = sanitizeDockerLogText(errorText);
  std::string t = trimSpace(target);
  if (t.empty()) log::printf("[docker] {} 失败: {}", operation, masked);
  else log::printf("[docker] {} {} 失败: {}", operation, t, masked);
}

std::string dockerMessagePrefix(std::string_view operation, std::string_view target) {
  std::string t = trimSpace(target);
  if (t.empty()) return std::string(operation);
  return std::string(operation) + "「" + t + "」";
}

std::string dockerOperationError(const EngineError& err, std::string_view operation, std::string_view target) {
  logDockerError(operation, target, err.text());
  std::string prefix = dockerMessagePrefix(operation, target);
  if (err.isAPI()) return dockerAPIErrorChineseMessage(err, prefix);
  return dockerTransportErrorChineseMessage(err, prefix);
}

std::string dockerRunningContainerIDFromConflict(std::string_view engineMessage) {
  static constexpr std::string_view kPhrase = "image is being used by running container ";
  std::string lower = toLower(engineMessage);
  auto pos = lower.find(kPhrase);
  if (pos == std::string::npos) return {};
  // ASCII lower-casing keeps byte positions, so the position holds in the original.
  std::string rest = trimSpace(engineMessage.substr(pos + kPhrase.size()));
  size_t end = 0;
  while (end < rest.size() && !(rest[end] == ' ' || rest[end] == '\t' || rest[end] == '\n' || rest[end] == '\r' ||
                                rest[end] == '\v' || rest[end] == '\f'))
    end++;
  return trim(rest.substr(0, end), ".\"',");
}

std::string dockerAPIErrorChineseMessage(const EngineError& err, std::string_view prefix) {
  std::string p(prefix);
  std::string m = toLower(trimSpace(err.message()));
  int status = err.status();
  if (status == 409) {
    if (has(m, "image is being used by running container")) {
      std::string id = dockerRunningContainerIDFromConflict(err.message());
      if (!id.empty())
        return p + "失败：该镜像正在被运行中的容器「" + id + "」使用。请先停止并删除该容器，再重试删除镜像。";
      return p + "失败：该镜像正在被运行中的容器使用。请先停止并删除对应容器，再重试删除镜像。";
    }
    if (has(m, "image is referenced in multiple repositories"))
      return p + "失败：该镜像同时关联多个标签，无法按镜像 ID 直接删除。请改为仅删除指定标签，或确认后删除该镜像的全部标签。";
    if (has(m, "container name") && has(m, "already in use"))
      return p + "失败：该容器名称已被占用，请更换名称后重试。";
    if (has(m, "port is already allocated") || has(m, "address already in use"))
      return p + "失败：端口已被其他容器占用，请更换端口后重试。";
    if (has(m, "network") && has(m, "has active endpoints"))
      return p + "失败：该网络仍有容器在使用，请先断开或删除相关容器后重试。";
  }
  if (status == 404) return p + "失败：目标资源不存在，可能已被删除。请刷新列表后重试。";
  if (status == 401 || status == 403) return p + "失败：权限不足或认证失败，请检查 Docker 权限与镜像仓库登录状态。";
  if (status == 400) return p + "失败：Docker 拒绝了本次请求参数，请检查配置后重试。";
  if (status >= 500)
    return p + fmt::format("失败：Docker Engine 内部错误（HTTP {}），请检查 Docker 服务状态与后台日志。", status);
  if (status == 409) return p + "失败：操作与当前资源状态冲突，请刷新列表并确认资源状态后重试。";
  return p + fmt::format("失败：Docker 返回 HTTP {}，请检查 Docker 服务状态与后台日志。", status);
}

std::string dockerTransportErrorChineseMessage(const EngineError& err, std::string_view prefix) {
  std::string p(prefix);
  std::string t = toLower(err.text());
  if (err.canceled()) return p + "已取消。";
  if (err.deadlineExceeded() || has(t, "client.timeout exceeded") || has(t, "timeout awaiting response headers"))
    return p + "失败：等待 Docker Engine 响应超时，请检查 Docker 服务负载与运行状态后重试。";
  if (has(t, "cannot connect to the docker daemon") || has(t, "connection refused") ||
      (has(t, "dial unix") && (has(t, "no such file") || has(t, "permission denied"))))
    return p + "失败：Docker Engine 不可用或 Socket 连接失败，请确认 Docker 服务正在运行。";
  if (has(t, "permission denied") || has(t, "access is denied"))
    return p + "失败：当前进程没有访问 Docker Socket 的权限，请为运行 Vorna 的用户授予 docker.sock 读写权限。";
  if (err.endOfInput() || has(t, "connection reset") || has(t, "broken pipe"))
    return p + "失败：与 Docker Engine 的连接中断，请稍后重试。";
  return p + "失败：请求未能完成，请检查 Docker 服务状态和后台日志后重试。";
}

std::string dockerRegistryNetworkError(const EngineError& err) {
  logDockerError("连接镜像仓库", "", err.text());
  std::string t = toLower(err.text());
  if (err.deadlineExceeded() || has(t, "timeout") || has(t, "deadline exceeded"))
    return "连接镜像仓库失败：请求超时，请检查宿主机网络、DNS 和 Docker 镜像加速器后重试。";
  if (has(t, "no such host") || has(t, "server misbehaving") || has(t, "name resolution") || has(t, "dns"))
    return "连接镜像仓库失败：无法解析仓库域名，请检查 DNS 配置后重试。";
  if (has(t, "connection refused") || has(t, "connection reset") || has(t, "broken pipe") || err.endOfInput())
    return "连接镜像仓库失败：网络连接被拒绝或中断，请检查网络与代理设置后重试。";
  if (has(t, "certificate") || has(t, "x509")) return "连接镜像仓库失败：TLS 证书校验不通过，请检查代理证书和系统时间后重试。";
  return "连接镜像仓库失败，请检查宿主机网络与代理设置后重试；详细原因已记录到后台日志。";
}

std::string dockerHostFileError(const Error& err, std::string_view operation, std::string_view target) {
  logDockerError(operation, target, err.message());
  std::string p = dockerMessagePrefix(operation, target);
  std::string t = toLower(err.message());
  int e = err.sysErrno();
  if (e == EACCES || e == EPERM || has(t, "permission denied") || has(t, "access is denied"))
    return p + "失败：权限不足，请检查运行 Vorna 的用户对该路径的读写权限。";
  if (e == ENOENT || has(t, "no such file or directory")) return p + "失败：文件或目录不存在，请确认宿主机路径是否正确。";
  if (has(t, "no space left on device") || has(t, "disk quota exceeded"))
    return p + "失败：宿主机磁盘空间不足，请清理空间后重试。";
  return p + "失败：宿主机文件操作未完成，请检查权限、磁盘状态和后台日志后重试。";
}

std::string dockerDaemonFriendlyError(const Error& err, std::string_view configPath) {
  logDockerError("读写 Docker daemon 配置", configPath, err.message());
  std::string t = toLower(err.message());
  int e = err.sysErrno();
  if (e == EACCES || e == EPERM || has(t, "permission denied") || has(t, "access is denied"))
    return "权限不足，当前进程无法读写 Docker daemon 配置文件。请检查 /etc/docker/daemon.json 的读写权限。";
  if (e == ENOENT) return "Docker daemon 配置文件不存在，请确认宿主机路径是否可访问。";
  if (err.is(kJSONSyntaxKind)) return "daemon.json 内容格式无效，请先修复文件后再保存 Docker 配置。";
  return "读写 Docker daemon 配置失败：请检查文件权限、磁盘空间和文件内容后重试；详细原因已记录到后台日志。";
}

std::string dockerComposeCommandError(const CommandFailure& err, std::string_view output, std::string_view operation,
                                      std::string_view target) {
  std::string detail = trimSpace(output);
  if (detail.empty()) detail = err.text;
  logDockerError(operation, target, sanitizeDockerLogText(detail));
  std::string p = dockerMessagePrefix(operation, target);
  std::string t = toLower(detail);
  if (err.deadlineExceeded) return p + "失败：命令执行超时，请检查 Docker 服务状态后重试。";
  if (err.canceled) return p + "已取消。";
  if (has(t, "cannot connect to the docker daemon") || has(t, "is the docker daemon running"))
    return p + "失败：无法连接 Docker Engine，请确认 Docker 服务正在运行。";
  if (has(t, "port is already allocated") || has(t, "address already in use"))
    return p + "失败：端口已被其他容器占用，请先释放端口后重试。";
  if (err.programNotFound || has(t, "executable file not found"))
    return p + "失败：宿主机未安装 docker compose 命令，请先安装 Docker Compose 插件。";
  if (has(t, "pull access denied") || has(t, "unauthorized") || has(t, "denied"))
    return p + "失败：镜像仓库认证失败或没有权限，请检查仓库登录状态。";
  return p + "失败：命令执行未完成，请检查 Docker 服务状态和后台日志后重试。";
}

}  // namespace vorna::docker
