#include "docker/host_settings.h"

#include "base/log.h"
#include "core/reply.h"
#include "docker/errors.h"
#include "docker/json_decode.h"
#include "platform/command.h"

namespace vorna::docker {
namespace {

constexpr const char* kMsgBadBody = "Docker 配置格式错误";

Json settingsJSON(const DaemonConfig& c) {
  Json d = Json::object();
  d["path"] = c.path;
  Json mirrors = Json::array();
  for (auto& m : dockerDaemonMirrors(c.config)) mirrors.push_back(std::move(m));
  d["mirrors"] = std::move(mirrors);
  DaemonProxies p = dockerDaemonProxyConfig(c.config);
  // Stored passwords never leave the host.
  d["http_proxy"] = maskProxyURL(p.httpProxy);
  d["https_proxy"] = maskProxyURL(p.httpsProxy);
  d["no_proxy"] = p.noProxy;
  return d;
}

// A member that is absent or null leaves the setting as it is.
Status optionalText(const Json& body, const char* name, std::optional<std::string>& out) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) return fail("wrong type");
  out = it->get<std::string>();
  return {};
}

Result<DaemonConfigChange> decodeChange(const Json& body) {
  DaemonConfigChange c;
  if (!body.is_object()) return fail("not an object");
  if (auto it = body.find("mirrors"); it != body.end() && !it->is_null()) {
    std::vector<std::string> list;
    if (auto st = readStringList(body, "mirrors", list); !st) return fail(st.error());
    c.mirrors = std::move(list);
  }
  if (auto st = optionalText(body, "http_proxy", c.httpProxy); !st) return fail(st.error());
  if (auto st = optionalText(body, "https_proxy", c.httpsProxy); !st) return fail(st.error());
  if (auto st = optionalText(body, "no_proxy", c.noProxy); !st) return fail(st.error());
  return c;
}

class HostSettings {
 public:
  HostSettings(Service& svc, HostSettingsOptions opts) : svc_(svc), opts_(std::move(opts)) {
    if (!opts_.findProgram) opts_.findProgram = [](const std::string& name) { return platform::findProgram(name); };
  }

  void configGet(http::ResponseWriter& w, http::Request&) {
    std::string path = dockerDaemonConfigPath(opts_.daemonConfig);
    auto cfg = readDockerDaemonConfig(path);
    if (!cfg) return core::jsonError(w, dockerDaemonFriendlyError(cfg.error(), path), 500);
    Json d = settingsJSON(*cfg);
    d["exists"] = cfg->exists;
    core::jsonOK(w, d);
  }

  void configSave(http::ResponseWriter& w, http::Request& r) {
    auto body = readJSONObjectBody(r);
    if (!body) return core::jsonError(w, kMsgBadBody, 400);
    auto change = decodeChange(*body);
    if (!change) return core::jsonError(w, kMsgBadBody, 400);
    std::string path = dockerDaemonConfigPath(opts_.daemonConfig);
    if (auto st = writeDockerDaemonConfig(path, *change); !st) {
      if (st.error().is(kDaemonConfigValidationKind)) return core::jsonError(w, st.error().message(), 400);
      return core::jsonError(w, dockerDaemonFriendlyError(st.error(), path), 500);
    }
    auto cfg = readDockerDaemonConfig(path);
    if (!cfg) return core::jsonError(w, dockerDaemonFriendlyError(cfg.error(), path), 500);
    Json d = settingsJSON(*cfg);
    log::printf("[docker] Docker daemon 配置已保存: {} (镜像加速器 {} 个, HTTP 代理 \"{}\", HTTPS 代理 \"{}\")", path,
                d["mirrors"].size(), d["http_proxy"].get<std::string>(), d["https_proxy"].get<std::string>());
    d["ok"] = true;
    d["restart_required"] = true;
    core::jsonOK(w, d);
  }

  void restart(http::ResponseWriter& w, http::Request& r) {
    if (!svc_.dockerClientForRequest(w, r)) return;
    auto commands = dockerServiceRestartCandidates(opts_.findProgram);
    if (commands.empty())
      return core::jsonError(w, "当前环境不支持自动重启 Docker 服务，请在宿主机手动重启 Docker。", 501);
    // A browser that goes away does not stop a restart half way.
    Context deadline = Context::background().withTimeout(opts_.restartDeadline);
    auto ran = runDockerServiceRestart(deadline, commands);
    if (!ran) return core::jsonError(w, dockerRestartFriendlyError(ran.error().error, ran.error().output), 500);
    EnvStatus st = dockerEnvironmentStatus(deadline, svc_.settings());
    Json d = Json::object();
    d["ok"] = true;
    if (st.Available) {
      d["restarting"] = false;
      d["message"] = "Docker 服务已重启。";
      d["version"] = st.Version;
    } else {
      d["restarting"] = true;
      d["message"] = "Docker 服务重启命令已执行，正在等待服务恢复。";
    }
    log::printf("[docker] Docker 服务重启命令已执行 ({})", commands.size());
    core::jsonOK(w, d);
  }

 private:
  Service& svc_;
  HostSettingsOptions opts_;
};

}  // namespace

void attachHostSettings(Service& svc, HostSettingsOptions opts) {
  auto hs = std::make_shared<HostSettings>(svc, std::move(opts));
  svc.setRouteHandler(Route::kDaemonConfigGet,
                      [hs](http::ResponseWriter& w, http::Request& r, const RouteMatch&) { hs->configGet(w, r); });
  svc.setRouteHandler(Route::kDaemonConfigSave,
                      [hs](http::ResponseWriter& w, http::Request& r, const RouteMatch&) { hs->configSave(w, r); });
  svc.setRouteHandler(Route::kDaemonRestart,
                      [hs](http::ResponseWriter& w, http::Request& r, const RouteMatch&) { hs->restart(w, r); });
}

}  // namespace vorna::docker
