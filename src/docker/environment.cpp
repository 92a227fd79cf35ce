#include "docker/environment.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/strings.h"

namespace vorna::docker {

namespace {

constexpr const char* kMsgTCP =
    "当前仅支持通过 Unix Socket 管理宿主机 Docker，暂不支持 DOCKER_HOST 的 TCP 配置。";
constexpr const char* kMsgNotSocket = "Docker Socket 路径存在，但它不是可用的 Unix Socket 文件。";
constexpr const char* kMsgPermission =
    "当前进程没有访问 Docker Socket 的权限，请为运行 Vorna 的用户授予 docker.sock 读写权限。";
constexpr const char* kMsgMissing = "当前宿主机未检测到 Docker Socket，请确认 Docker 服务已安装并启动。";
constexpr const char* kMsgUnsupported = "当前运行环境不支持通过 Unix Socket 连接 Docker。";
constexpr const char* kMsgRefused = "Docker Socket 暂时无法连接，请确认 Docker 服务正在运行。";
constexpr const char* kMsgUnreachable = "无法连接 Docker 环境，请检查 Docker 服务状态和 Socket 权限。";

}  // namespace

Json EnvStatus::toJSON() const {
  Json j = Json::object();
  j["available"] = Available;
  j["state"] = State;
  j["message"] = Message;
  j["socket"] = Socket;
  if (!Version.empty()) j["version"] = Version;
  if (!APIVersion.empty()) j["api_version"] = APIVersion;
  if (!OS.empty()) j["os"] = OS;
  if (!Arch.empty()) j["arch"] = Arch;
  return j;
}

std::pair<std::string, std::string> classifyDockerError(const EngineError* err) {
  if (!err) return {kStateReady, ""};
  std::string text = toLower(err->text());
  if (err->permission() || contains(text, "permission denied") || contains(text, "access is denied"))
    return {"permission_denied", kMsgPermission};
  if (err->notFound() || contains(text, "no such file") || contains(text, "cannot find the file"))
    return {"missing_socket", kMsgMissing};
  if (contains(text, "not supported") || contains(text, "unknown network unix") || contains(text, "unsupported"))
    return {"unsupported", kMsgUnsupported};
  if (contains(text, "connection refused") || contains(text, "connection reset") || contains(text, "no such host"))
    return {"unreachable", kMsgRefused};
  return {"unreachable", kMsgUnreachable};
}

EnvStatus dockerEnvironmentStatus(const Context& ctx, const Settings& settings) {
  EnvStatus st;
  st.Socket = dockerSocketPath(settings);
  auto set = [&](std::pair<std::string, std::string> sm) {
    st.State = std::move(sm.first);
    st.Message = std::move(sm.second);
    return st;
  };
  std::string host = trimSpace(settings.dockerHost);
  if (!host.empty() && !hasPrefix(host, "unix://")) return set({"unsupported", kMsgTCP});
  // The default socket path is probed like any other: on Linux it is the
  // normal place of the engine.
  struct stat sb {};
  if (::stat(st.Socket.c_str(), &sb) != 0) {
    int e = errno;
    auto err = EngineError::transport(sysError("stat " + st.Socket, e));
    return set(classifyDockerError(&err));
  }
  if (!S_ISSOCK(sb.st_mode)) return set({"not_socket", kMsgNotSocket});
  EngineClient client(st.Socket, EngineClient::Kind::kShort);
  auto reply = client.getJSON(ctx, "GET", "/version");
  if (!reply) return set(classifyDockerError(&reply.error()));
  // A reply of another shape is a failed probe like any other.
  std::string version, apiVersion, os, arch;
  Status decoded;
  if (!reply->is_null()) {
    if (!reply->is_object()) decoded = fail("json: cannot unmarshal " + jsonTypeName(*reply) + " into version");
    if (decoded) decoded = readString(*reply, "Version", version);
    if (decoded) decoded = readString(*reply, "ApiVersion", apiVersion);
    if (decoded) decoded = readString(*reply, "Os", os);
    if (decoded) decoded = readString(*reply, "Arch", arch);
  }
  if (!decoded) {
    auto err = EngineError::transport(Error(decoded.error().message(), kDecodeKind));
    return set(classifyDockerError(&err));
  }
  st.Available = true;
  st.State = kStateReady;
  st.Message = kMsgReady;
  st.Version = std::move(version);
  st.APIVersion = std::move(apiVersion);
  st.OS = std::move(os);
  st.Arch = std::move(arch);
  return st;
}

}  // namespace vorna::docker
