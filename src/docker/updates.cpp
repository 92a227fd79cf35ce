/*
 * Serves the Docker update HTTP API and carries out updates. DockerUpdates owns a cancellable
 * background context, a task runner, a ScanManager and a PlanManager, and attachDockerUpdates
 * creates it, registers route handlers that hold only a weak pointer, and stops it when the
 * service stops. Checks and scans read the engine's images together with stored Compose project
 * records. Plans built from a finished scan, or on the spot in apiApply, run on the runner through
 * runPlan. runPlan sends each action to a pull, a container recreation with rollback, a Compose
 * image rewrite with file restore, or a Compose build, then deletes replaced images no container
 * or Compose service still names.
 */
#include "docker/updates.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/reply.h"
#include "docker/compose_file.h"
#include "docker/compose_projects.h"
#include "docker/config_records.h"
#include "docker/errors.h"
#include "docker/json_decode.h"
#include "docker/pulls.h"
#include "docker/records.h"
#include "http/url.h"

namespace vorna::docker {

namespace {

// HostConfig fields copied from inspect output into the create request. Any field not listed here
// is not carried to the new container.
constexpr const char* kHostConfigKeys[] = {
    "Binds",        "Mounts",         "PortBindings",   "RestartPolicy", "NetworkMode",  "Privileged",
    "AutoRemove",   "CapAdd",         "CapDrop",        "CgroupParent",  "Devices",      "DeviceRequests",
    "Dns",          "DnsOptions",     "DnsSearch",      "ExtraHosts",    "GroupAdd",     "IpcMode",
    "Links",        "LogConfig",      "Memory",         "MemoryReservation", "MemorySwap", "NanoCpus",
    "OomKillDisable", "OomScoreAdj",  "PidMode",        "PublishAllPorts", "ReadonlyRootfs", "SecurityOpt",
    "ShmSize",      "StorageOpt",     "Sysctls",        "Tmpfs",         "UTSMode",      "UsernsMode",
    "Runtime",      "Init",           "Isolation",      "CgroupnsMode",  "CpuShares",    "CpuPeriod",
    "CpuQuota",     "CpusetCpus",     "CpusetMems",     "BlkioWeight",   "StopSignal",   "StopTimeout",
    "MaskedPaths",  "ReadonlyPaths"};

// Treats an explicit JSON null like a missing key, and gives nullptr for a non-object too.
const Json* presentMember(const Json& j, std::string_view k) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(k));
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Gives an empty string for an absent, null or non-string member.
std::string str(const Json& j, std::string_view k) {
  const Json* m = presentMember(j, k);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// Non-string elements are silently skipped, and nullptr or a non-array gives an empty list.
std::vector<std::string> strList(const Json* m) {
  std::vector<std::string> out;
  if (!m || !m->is_array()) return out;
  for (const auto& v : *m)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The destination of a bind text "src:dst[:opts]" (or "dst" alone).
std::string bindDestination(const std::string& bind) {
  // For example, "data:/var/lib:ro" gives "/var/lib" and "/cache" gives "/cache".
  auto parts = split(bind, ":");
  if (parts.size() >= 2) return parts[1];
  return parts.empty() ? std::string() : parts[0];
}

// Returns the first 12 characters, or the whole id when it is shorter.
std::string shortID(const std::string& id) { return id.substr(0, std::min<size_t>(12, id.size())); }

std::string containerPath(const std::string& id) { return "/containers/" + http::pathEscape(id); }

}  // namespace

// Percent-encodes every byte outside A–Z, a–z, 0–9 and "-._~", byte by byte for UTF-8, with a
// space becoming %20 rather than '+'. For example, "web app/1" gives "web%20app%2F1".
std::string urlQueryEscapeAll(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Gives null when HostConfig is absent or none of the listed keys is present, and an error when it
// is not an object. When a non-empty Mounts array was copied, Binds is dropped, so the request
// carries only Mounts.
Result<Json> dockerContainerHostConfigFromInspect(const Json& inspect) {
  const Json* raw = presentMember(inspect, "HostConfig");
  if (!raw) return Json(nullptr);
  if (!raw->is_object()) return fail("无法解析容器 HostConfig：not a JSON object");
  Json out = Json::object();
  for (const char* k : kHostConfigKeys)
    if (const Json* v = presentMember(*raw, k)) out[k] = *v;
  if (auto m = out.find("Mounts"); m != out.end() && m->is_array() && !m->empty()) out.erase("Binds");
  if (out.empty()) return Json(nullptr);
  return out;
}

// Only network names and their aliases carry over, and other endpoint settings are not copied.
// Networks with blank names are skipped, and the result is null when none remain.
Json dockerContainerNetworkingFromInspect(const Json& inspect) {
  const Json* ns = presentMember(inspect, "NetworkSettings");
  const Json* nets = ns ? presentMember(*ns, "Networks") : nullptr;
  if (!nets || !nets->is_object()) return nullptr;
  Json endpoints = Json::object();
  for (auto it = nets->begin(); it != nets->end(); ++it) {
    if (trimSpace(it.key()).empty()) continue;
    Json ep = Json::object();
    auto aliases = strList(presentMember(it.value(), "Aliases"));
    if (!aliases.empty()) ep["Aliases"] = aliases;
    endpoints[it.key()] = ep;
  }
  if (endpoints.empty()) return nullptr;
  return Json{{"EndpointsConfig", endpoints}};
}

// Config strings are copied only when non-empty and the three flags only when true. A missing
// Config acts as an empty object.
Result<Json> dockerContainerCreatePayloadFromInspect(const std::string& image, const Json& inspect,
                                                     const Json* imageDefaults) {
  Json p = Json::object();
  p["Image"] = image;
  const Json empty = Json::object();
  const Json* cfg = presentMember(inspect, "Config");
  if (!cfg) cfg = &empty;
  for (const char* k : {"Hostname", "Domainname", "User", "WorkingDir"})
    if (std::string v = str(*cfg, k); !v.empty()) p[k] = v;
  for (const char* k : {"Tty", "OpenStdin", "StdinOnce"})
    if (const Json* v = presentMember(*cfg, k); v && v->is_boolean() && v->get<bool>()) p[k] = true;
  const Json* defaults = imageDefaults && imageDefaults->is_object() ? imageDefaults : nullptr;
  // Environment entries that the old image set are left to the new image.
  auto env = strList(presentMember(*cfg, "Env"));
  if (defaults) {
    auto base = strList(presentMember(*defaults, "Env"));
    // Matching is on the whole "KEY=value" text, so a variable the container overrode is kept. For
    // example, with an image default "PATH=/usr/bin", that exact entry goes, but "PATH=/opt/bin"
    // stays.
    std::erase_if(env, [&](const std::string& e) { return std::find(base.begin(), base.end(), e) != base.end(); });
  }
  if (!env.empty()) p["Env"] = env;
  for (const char* k : {"Cmd", "Entrypoint"}) {
    auto v = strList(presentMember(*cfg, k));
    if (v.empty()) continue;
    // A Cmd or Entrypoint equal to the old image's default is left out so the new image's default
    // applies. Without defaults, as when the image inspect failed, both are copied as they are.
    if (defaults && v == strList(presentMember(*defaults, k))) continue;
    p[k] = v;
  }
  if (const Json* labels = presentMember(*cfg, "Labels"); labels && labels->is_object() && !labels->empty()) {
    Json carried = Json::object();
    const Json* base = defaults ? presentMember(*defaults, "Labels") : nullptr;
    for (auto it = labels->begin(); it != labels->end(); ++it) {
      // A label is dropped only when the old image has the same key with an equal value.
      if (base && base->is_object() && base->contains(it.key()) && (*base)[it.key()] == it.value()) continue;
      carried[it.key()] = it.value();
    }
    if (!carried.empty()) p["Labels"] = carried;
  }
  if (const Json* ports = presentMember(*cfg, "ExposedPorts"); ports && ports->is_object() && !ports->empty()) {
    Json e = Json::object();
    // Port values are reduced to empty objects, because only the port keys are carried over.
    for (auto it = ports->begin(); it != ports->end(); ++it) e[it.key()] = Json::object();
    p["ExposedPorts"] = e;
  }
  auto host = dockerContainerHostConfigFromInspect(inspect);
  if (!host) return fail(host.error());
  Json hc = host->is_null() ? Json::object() : *host;
  // Volumes without a Binds or Mounts entry (anonymous ones, or those an
  // image declares) are mounted again by name, so their data stays.
  std::set<std::string> covered;
  // covered collects every destination already mounted through Binds or Mounts, so those volumes
  // are not added twice.
  for (const auto& b : strList(presentMember(hc, "Binds"))) covered.insert(bindDestination(b));
  if (const Json* mounts = presentMember(hc, "Mounts"); mounts && mounts->is_array())
    for (const auto& m : *mounts) covered.insert(str(m, "Target"));
  // The extra volumes take the form the container already used: Mounts entries if it had a
  // non-empty Mounts array, else Binds strings. For example, a read-only volume "abc" at "/data"
  // becomes "abc:/data:ro".
  bool useMounts = presentMember(hc, "Mounts") && presentMember(hc, "Mounts")->is_array() && !presentMember(hc, "Mounts")->empty();
  if (const Json* mounts = presentMember(inspect, "Mounts"); mounts && mounts->is_array()) {
    for (const auto& m : *mounts) {
      std::string name = str(m, "Name"), dest = str(m, "Destination");
      if (str(m, "Type") != "volume" || name.empty() || dest.empty() || covered.count(dest)) continue;
      // An RW flag that is absent or not a boolean counts as writable.
      bool rw = !presentMember(m, "RW") || !m["RW"].is_boolean() || m["RW"].get<bool>();
      if (useMounts) {
        Json entry = {{"Type", "volume"}, {"Source", name}, {"Target", dest}};
        if (!rw) entry["ReadOnly"] = true;
        hc["Mounts"].push_back(entry);
      } else {
        if (!hc.contains("Binds") || !hc["Binds"].is_array()) hc["Binds"] = Json::array();
        hc["Binds"].push_back(name + ":" + dest + (rw ? "" : ":ro"));
      }
      // Recording the destination stops a second inspect mount at the same path from being added.
      covered.insert(dest);
    }
  }
  if (!hc.empty()) p["HostConfig"] = hc;
  Json net = dockerContainerNetworkingFromInspect(inspect);
  if (!net.is_null()) p["NetworkingConfig"] = net;
  return p;
}

// ------------------------------------------------------------------ object

DockerUpdates::DockerUpdates(Service& svc, core::Store& store, UpdatesOptions opts)
    : svc_(svc),
      store_(store),
      opts_(std::move(opts)),
      background_(Context::background().withCancel()),
      scans_(opts_.now, [this](std::function<void()> fn) { return spawn(std::move(fn)); }, background_),
      plans_(opts_.now, background_) {
  // newRegistryClient reads daemonConfig from here, and it falls back to the service settings when
  // the options leave it empty.
  if (opts_.sources.daemonConfig.empty()) opts_.sources.daemonConfig = svc_.settings().daemonConfig;
}

DockerUpdates::~DockerUpdates() { stop(); }

// background_ is cancelled before the runner stops, so scans and plans, whose contexts descend
// from it, see their contexts done.
void DockerUpdates::stop() {
  background_.cancel();
  runner_.stop();
}

bool DockerUpdates::spawn(std::function<void()> fn) { return runner_.spawn(std::move(fn)); }

// The handler keeps only a weak pointer, so registration does not keep this object alive, and
// after destruction the route answers 404. The matched id is path-unescaped when that succeeds,
// kept raw otherwise, then trimmed.
void DockerUpdates::route(Route r, Handler h) {
  std::weak_ptr<DockerUpdates> weak = weak_from_this();
  svc_.setRouteHandler(r, [weak, h](http::ResponseWriter& w, http::Request& req, const RouteMatch& m) {
    auto self = weak.lock();
    if (!self) return core::jsonError(w, kMsgNoRoute, 404);
    std::string id = m.id;
    if (auto d = http::pathUnescape(id)) id = *d;
    ((*self).*h)(w, req, trimSpace(id));
  });
}

void DockerUpdates::attachRoutes() {
  route(Route::kUpdateCheck, &DockerUpdates::apiCheck);
  route(Route::kUpdateScanStart, &DockerUpdates::apiScanStart);
  route(Route::kUpdateScanLatest, &DockerUpdates::apiScanLatest);
  route(Route::kUpdateScanCurrent, &DockerUpdates::apiScanGet);
  route(Route::kUpdateScanGet, &DockerUpdates::apiScanGet);
  route(Route::kUpdateScanCancel, &DockerUpdates::apiScanCancel);
  route(Route::kUpdateSettingsGet, &DockerUpdates::apiSettingsGet);
  route(Route::kUpdateSettingsSave, &DockerUpdates::apiSettingsSave);
  route(Route::kUpdatePlanCreate, &DockerUpdates::apiPlanCreate);
  route(Route::kUpdatePlanGet, &DockerUpdates::apiPlanGet);
  route(Route::kUpdatePlanCancel, &DockerUpdates::apiPlanCancel);
  route(Route::kUpdatePlanApply, &DockerUpdates::apiPlanApply);
  route(Route::kUpdateApply, &DockerUpdates::apiApply);
}

// Each call reads a fresh store snapshot, so record changes show up on the next call.
std::vector<ComposeProjectRecord> DockerUpdates::projects() const { return composeProjects(*store_.snapshot()); }

std::optional<ComposeProjectRecord> DockerUpdates::project(const std::string& name) const {
  return findComposeProject(*store_.snapshot(), name);
}

CheckOptions DockerUpdates::checkOptions() const {
  CheckOptions o;
  o.sources = opts_.sources;
  o.now = opts_.now;
  o.budget = opts_.checkBudget;
  return o;
}

// Each caller gets its own registry client built from the current daemonConfig.
std::unique_ptr<RegistryClient> DockerUpdates::newRegistryClient() const {
  RegistryClientOptions o;
  o.daemonConfig = opts_.sources.daemonConfig;
  return std::make_unique<RegistryClient>(o);
}

// ------------------------------------------------------------------ check

void DockerUpdates::apiCheck(http::ResponseWriter& w, http::Request& r, const std::string&) {
  // A project name takes precedence over key: with one, the project's images are checked together;
  // otherwise the single image key is checked.
  auto body = readJSONObjectBody(r);
  std::string key, proj;
  if (!body || !body->is_object() || !readString(*body, "key", key) || !readString(*body, "project", proj))
    return core::jsonError(w, "invalid check request", 400);
  key = trimSpace(key);
  proj = trimSpace(proj);
  if (key.empty() && proj.empty()) return core::jsonError(w, "missing image key", 400);
  auto client = svc_.dockerClientForRequest(w, r);
  if (!client) return;
  auto targets = dockerUpdateCollectTargets(r.ctx, *client, projects());
  if (!targets) return core::jsonError(w, dockerOperationError(targets.error(), "read docker images", ""), 502);
  auto registry = newRegistryClient();
  CheckOptions co = checkOptions();
  // A target is selected once even if several of the project's services use it, because the inner
  // loop breaks at the first match.
  if (!proj.empty()) {
    std::vector<const UpdateTarget*> selected;
    for (const auto& t : *targets)
      for (const auto& u : t.Usages)
        if (u.isCompose() && u.project == proj) {
          selected.push_back(&t);
          break;
        }
    if (selected.empty())
      return core::jsonError(w, "compose project not found or has no checkable image, refresh and retry", 404);
    // Combined status: any update or rebuild gives update_available, no conclusive answer gives
    // error, otherwise up_to_date. For example, results update/up_to_date/error give
    // update_available with a count of 1 plus a partial-failure note, while error/error/error
    // gives error with the first error's text and code.
    UpdateResult agg;
    agg.key = "compose:" + proj;
    agg.image = proj;
    agg.status = "unknown";
    agg.checked_at_unix = unixSeconds(opts_.now());
    int count = 0, conclusive = 0;
    std::string firstError, firstCode;
    for (const auto* t : selected) {
      UpdateResult res = dockerUpdateCheckTarget(r.ctx, *registry, *t, co);
      agg.usages.insert(agg.usages.end(), res.usages.begin(), res.usages.end());
      if (res.rebuild_available) agg.rebuild_available = true;
      if (res.status == "error" && firstError.empty()) {
        firstError = res.error;
        firstCode = res.error_code;
      }
      if (res.status == "update_available") {
        count++;
        if (!res.latest_tag.empty()) agg.latest_tag = res.latest_tag;
      }
      if (res.status == "update_available" || res.status == "up_to_date") conclusive++;
    }
    // A usage is labelled container, Compose, or otherwise local.
    for (const auto& u : agg.usages) {
      if (u.kind == "container") agg.from_container = true;
      else if (u.isCompose()) agg.from_compose = true;
      else agg.local = true;
    }
    if (count > 0 || agg.rebuild_available) {
      agg.status = "update_available";
      agg.reason = fmt::format("{} 个服务有新版本可用", count);
    } else if (conclusive == 0) {
      // No service gave a conclusive answer: that is never "up to date".
      agg.status = "error";
      agg.error_code = firstCode.empty() ? "registry_error" : firstCode;
      agg.error = firstError.empty() ? "没有服务得到明确的检测结果" : firstError;
      agg.reason = "没有服务得到明确的检测结果，无法判断是否有更新。";
    } else {
      agg.status = "up_to_date";
      agg.reason = "所有服务均为最新版本";
    }
    if (!firstError.empty()) agg.reason += "（部分镜像检测失败：" + firstError + "）";
    // Protection replaces the reason but leaves the computed status as it is.
    if (auto rec = project(proj); rec && dockerComposeProjectProtected(*rec)) {
      agg.protected_ = true;
      agg.reason = std::string(kReasonProtected);
    }
    return core::jsonOK(w, agg.toJSON());
  }
  auto it = std::find_if(targets->begin(), targets->end(), [&](const UpdateTarget& t) { return t.Ref.key() == key; });
  if (it == targets->end()) return core::jsonError(w, "image not found, refresh and retry", 404);
  UpdateResult res = dockerUpdateCheckTarget(r.ctx, *registry, *it, co);
  // The target counts as protected through the Compose projects named in its usages, resolved with
  // the same store lookup.
  if (dockerUpdateTargetProtected(*it, [this](const std::string& n) { return project(n); })) {
    res.protected_ = true;
    res.reason = std::string(kReasonProtected);
  }
  core::jsonOK(w, res.toJSON());
}

// ------------------------------------------------------------------ scans

std::pair<UpdateScan, bool> DockerUpdates::startScan(const std::string& trigger) {
  // The task holds a weak pointer and does nothing once the object is gone. Project records are
  // read once when the scan starts. The engine, registry and options captured by reference stay
  // valid because runDockerUpdateScan returns only after its workers join.
  std::weak_ptr<DockerUpdates> weak = weak_from_this();
  return scans_.start(trigger, [weak](const Context& ctx, const std::string& id) {
    auto self = weak.lock();
    if (!self) return;
    EngineClient engine = self->svc_.newDockerActionClient();
    auto registry = self->newRegistryClient();
    CheckOptions co = self->checkOptions();
    auto records = self->projects();
    runDockerUpdateScan(
        ctx, self->scans_, id,
        [&](const Context& c) { return dockerUpdateCollectTargets(c, engine, records); },
        [&](const Context& c, const UpdateTarget& t) { return dockerUpdateCheckTarget(c, *registry, t, co); });
  });
}

void DockerUpdates::apiScanStart(http::ResponseWriter& w, http::Request& r, const std::string&) {
  std::string trigger;
  // A missing or malformed body is accepted, and the trigger then defaults to "manual".
  if (auto body = readJSONObjectBody(r); body && body->is_object()) {
    if (!readString(*body, "trigger", trigger)) trigger.clear();
  }
  trigger = trimSpace(trigger);
  if (trigger.empty()) trigger = "manual";
  auto [scan, reused] = startScan(trigger);
  core::jsonOKStatus(w, 202, Json{{"scan", scan.toJSON()}, {"reused", reused}});
}

// get("") prefers the current scan, so while a scan runs this answers 404 even if an earlier scan
// finished. Only results with an update or rebuild available are listed.
void DockerUpdates::apiScanLatest(http::ResponseWriter& w, http::Request&, const std::string&) {
  auto scan = scans_.get("");
  if (!scan || !scan->final()) return core::jsonError(w, "no finished scan yet", 404);
  Json results = Json::array();
  for (const auto& res : scan->results)
    if (res.status == "update_available" || res.rebuild_available) results.push_back(res.toJSON());
  Json d = Json::object();
  d["finished_unix"] = scan->finished_unix;
  d["trigger"] = scan->trigger;
  d["results"] = results;
  core::jsonOK(w, d);
}

void DockerUpdates::apiScanGet(http::ResponseWriter& w, http::Request&, const std::string& id) {
  auto scan = scans_.get(id);
  if (!scan) return core::jsonError(w, "未找到镜像更新检测任务，可能已被清理。", 404);
  core::jsonOK(w, scan->toJSON());
}

// An empty id gives 404, because ScanManager::cancel never picks the current scan by itself.
void DockerUpdates::apiScanCancel(http::ResponseWriter& w, http::Request&, const std::string& id) {
  auto scan = scans_.cancel(id);
  if (!scan) return core::jsonError(w, "未找到可取消的镜像更新检测任务。", 404);
  core::jsonOK(w, scan->toJSON());
}

void DockerUpdates::apiSettingsGet(http::ResponseWriter& w, http::Request&, const std::string&) {
  Json d = Json::object();
  d["interval"] = dockerUpdateCheckInterval(*store_.snapshot());
  d["options"] = Json::array({"12", "24", "48", "72", "120", "168", "never"});
  core::jsonOK(w, d);
}

// The stored value is normalised first, and the reply reads the setting back from a new snapshot
// instead of echoing the input.
void DockerUpdates::apiSettingsSave(http::ResponseWriter& w, http::Request& r, const std::string&) {
  auto body = readJSONObjectBody(r);
  std::string interval;
  if (!body || !body->is_object() || !readString(*body, "interval", interval))
    return core::jsonError(w, "检测频率设置格式无效。", 400);
  std::string value = normalizeDockerUpdateInterval(interval);
  if (auto st = setDockerUpdateCheckInterval(store_, value); !st)
    return core::jsonError(w, "保存检测频率失败：" + st.error().message(), 500);
  core::jsonOK(w, Json{{"interval", dockerUpdateCheckInterval(*store_.snapshot())}});
}

// The interval is read from the store each time a tick reaches the due time, so a saved change
// applies from the next due check onward. Scheduled starts reuse a running scan instead of
// starting a second one.
void DockerUpdates::runScheduler(const Context& ctx, SchedulerTicker& ticker) {
  SchedulerHooks hooks;
  hooks.now = opts_.now;
  hooks.interval = [this] { return dockerUpdateCheckInterval(*store_.snapshot()); };
  hooks.startScheduledScan = [this] { startScan("scheduled"); };
  runDockerUpdateScheduler(ctx, ticker, hooks);
}

// ------------------------------------------------------------------ plans

namespace {

// A null or missing list gives an empty list, which the caller rejects. One non-object element or
// bad field fails the whole list.
Result<std::vector<UpdatePlanItem>> planItems(const Json& list) {
  std::vector<UpdatePlanItem> items;
  if (list.is_null()) return items;
  if (!list.is_array()) return fail("items: not a list");
  for (const auto& j : list) {
    if (!j.is_object()) return fail("item: not an object");
    UpdatePlanItem it;
    for (auto [k, out] : {std::pair{"key", &it.key}, {"tag", &it.tag}, {"scope", &it.scope}, {"project", &it.project}})
      if (auto st = readString(j, k, *out); !st) return fail(st.error());
    items.push_back(std::move(it));
  }
  return items;
}

}  // namespace

// A blank scan_id resolves to the current or last scan. Only a scan in state "success" can seed a
// plan, so failed, canceled or running scans get 409. Planning uses the usages recorded at scan
// time, not the live engine state.
void DockerUpdates::apiPlanCreate(http::ResponseWriter& w, http::Request& r, const std::string&) {
  auto body = readJSONObjectBody(r);
  std::string scanID;
  if (!body || !body->is_object() || !readString(*body, "scan_id", scanID))
    return core::jsonError(w, "更新计划请求格式无效。", 400);
  auto items = planItems(body->value("items", Json(nullptr)));
  if (!items) return core::jsonError(w, "更新计划请求格式无效。", 400);
  if (items->empty()) return core::jsonError(w, "请选择至少一个要更新的镜像。", 400);
  auto scan = scans_.get(trimSpace(scanID));
  if (!scan) return core::jsonError(w, "未找到对应的更新检测结果，请先重新检测。", 404);
  if (scan->state != "success") return core::jsonError(w, "更新检测尚未完成，暂时不能生成更新计划。", 409);
  auto [actions, skipped] = buildDockerUpdatePlan(*items, dockerUpdateResultIndex(scan->results),
                                                  [this](const std::string& n) { return project(n); });
  UpdatePlan plan = plans_.create(std::move(actions), std::move(skipped));
  core::jsonOKStatus(w, 201, plan.toJSON());
}

void DockerUpdates::apiPlanGet(http::ResponseWriter& w, http::Request&, const std::string& id) {
  auto plan = plans_.get(id);
  if (!plan) return core::jsonError(w, "未找到更新计划，可能已过期或已被清理。", 404);
  core::jsonOK(w, plan->toJSON());
}

void DockerUpdates::apiPlanCancel(http::ResponseWriter& w, http::Request&, const std::string& id) {
  auto plan = plans_.cancel(id);
  if (!plan) return core::jsonError(w, "未找到可取消的更新计划。", 404);
  core::jsonOK(w, plan->toJSON());
}

// 409 covers plans that exist but are not ready (applying or final), and 404 covers unknown or
// expired ones. If the runner refuses the task, the plan is finished as failed. The reply is the
// snapshot taken by begin, already in state "applying".
void DockerUpdates::apiPlanApply(http::ResponseWriter& w, http::Request&, const std::string& id) {
  bool stored = false;
  auto begun = plans_.begin(id, &stored);
  if (!begun) {
    if (stored) return core::jsonError(w, "该更新计划当前不可执行，可能已经开始、完成或取消。", 409);
    return core::jsonError(w, "未找到更新计划，可能已过期或已被清理。", 404);
  }
  std::weak_ptr<DockerUpdates> weak = weak_from_this();
  Context ctx = begun->ctx;
  if (!spawn([weak, id, ctx] {
        if (auto self = weak.lock()) self->runPlan(id, ctx);
      })) {
    plans_.finish(id, "failed", "更新任务无法启动", "");
    return core::jsonError(w, "failed to start the update plan", 409);
  }
  core::jsonOKStatus(w, 202, begun->snapshot.toJSON());
}

// Creates, begins and runs a plan in one request without a scan. In project mode, each target the
// project uses is checked live against the registry and planned with scope "compose". In key mode,
// the result is built from the target alone without a registry query, using the request's scope.
void DockerUpdates::apiApply(http::ResponseWriter& w, http::Request& r, const std::string&) {
  auto body = readJSONObjectBody(r);
  std::string key, tag, scope, proj;
  if (!body || !body->is_object() || !readString(*body, "key", key) || !readString(*body, "tag", tag) ||
      !readString(*body, "scope", scope) || !readString(*body, "project", proj))
    return core::jsonError(w, "invalid apply request", 400);
  key = trimSpace(key);
  proj = trimSpace(proj);
  if (key.empty() && proj.empty()) return core::jsonError(w, "missing image key", 400);
  auto client = svc_.dockerClientForRequest(w, r);
  if (!client) return;
  auto targets = dockerUpdateCollectTargets(r.ctx, *client, projects());
  if (!targets) return core::jsonError(w, dockerOperationError(targets.error(), "read docker images", ""), 502);
  ResultIndex index;
  std::vector<UpdatePlanItem> items;
  if (!proj.empty()) {
    auto registry = newRegistryClient();
    CheckOptions co = checkOptions();
    for (const auto& t : *targets) {
      bool uses = std::any_of(t.Usages.begin(), t.Usages.end(),
                              [&](const UpdateUsage& u) { return u.isCompose() && u.project == proj; });
      if (!uses) continue;
      index[t.Ref.key()] = dockerUpdateCheckTarget(r.ctx, *registry, t, co);
      items.push_back({t.Ref.key(), trimSpace(tag), "compose", proj});
    }
    if (items.empty())
      return core::jsonError(w, "compose project not found or has no updatable service, refresh and retry", 404);
  } else {
    auto it = std::find_if(targets->begin(), targets->end(), [&](const UpdateTarget& t) { return t.Ref.key() == key; });
    if (it == targets->end()) return core::jsonError(w, "image not found, refresh and retry", 404);
    index[key] = dockerUpdateResultFromTarget(*it, unixSeconds(opts_.now()));
    items.push_back({key, trimSpace(tag), trimSpace(scope), ""});
  }
  auto [actions, skipped] = buildDockerUpdatePlan(items, index, [this](const std::string& n) { return project(n); });
  // When nothing can run, the reply carries the first skip reason, or a generic text if there is
  // none.
  if (actions.empty()) {
    std::string msg = skipped.empty() ? std::string() : trimSpace(skipped[0].message);
    return core::jsonError(w, msg.empty() ? "no executable update action for this image" : msg, 409);
  }
  UpdatePlan plan = plans_.create(std::move(actions), std::move(skipped));
  // begin is called on the plan just created, so it is expected to be ready.
  auto begun = plans_.begin(plan.id);
  if (!begun) return core::jsonError(w, "failed to start the update plan", 409);
  std::weak_ptr<DockerUpdates> weak = weak_from_this();
  Context ctx = begun->ctx;
  std::string id = plan.id;
  if (!spawn([weak, id, ctx] {
        if (auto self = weak.lock()) self->runPlan(id, ctx);
      })) {
    plans_.finish(id, "failed", "更新任务无法启动", "");
    return core::jsonError(w, "failed to start the update plan", 409);
  }
  core::jsonOKStatus(w, 202, begun->snapshot.toJSON());
}

// ------------------------------------------------------------------ application

void DockerUpdates::runPlan(const std::string& id, const Context& ctx) {
  // The action list is copied once, and progress is written back by index. Cancellation is checked
  // only between actions, so a running action stops only where its own calls watch ctx. Once the
  // plan is final, the later update and finish calls here change nothing.
  EngineClient engine = svc_.newDockerActionClient();
  auto actions = plans_.actionsSnapshot(id);
  const size_t n = actions.size();
  int failures = 0;
  bool stoppedEarly = false;
  for (size_t i = 0; i < n; i++) {
    if (ctx.done()) {
      plans_.update(id, [](UpdatePlan& p) { p.log.push_back("已取消，未执行的动作保持原状。"); });
      plans_.finish(id, "canceled", "更新已取消", "");
      stoppedEarly = true;
      break;
    }
    const UpdatePlanAction& a = actions[i];
    plans_.update(id, [&](UpdatePlan& p) {
      // The index check guards against a plan whose action list differs from the copy taken at the
      // start.
      if (i < p.actions.size()) p.actions[i].status = "running";
      p.status = fmt::format("正在执行 {}/{}：{}", i + 1, n, a.next_image);
    });
    Outcome out = applyAction(ctx, engine, a);
    bool ok = !out.error;
    if (!ok) failures++;
    plans_.update(id, [&](UpdatePlan& p) {
      if (i < p.actions.size()) {
        p.actions[i].status = ok ? "success" : "failed";
        p.actions[i].message = out.text;
      }
      p.log.push_back(fmt::format("[{}] {}：{}", ok ? "成功" : "失败", a.next_image, out.text));
    });
  }
  if (!stoppedEarly) {
    if (failures == 0) plans_.finish(id, "done", "更新完成", "");
    else plans_.finish(id, "failed", fmt::format("更新完成，{} 个动作失败", failures), "");
  }
  // Old images go only after a run in which nothing failed.
  if (failures == 0) pruneOldImages(id, engine);
}

// An empty error in the outcome means success, and an unknown kind fails with a fixed message.
DockerUpdates::Outcome DockerUpdates::applyAction(const Context& ctx, const EngineClient& engine,
                                                  const UpdatePlanAction& a) {
  if (a.kind == "container") return applyContainer(ctx, engine, a);
  if (a.kind == "compose_build") return applyComposeBuild(ctx, a);
  if (a.kind == "compose_image") return applyComposeImage(ctx, a);
  if (a.kind == "image") return applyImage(ctx, a);
  return {"不支持的更新类型", "unsupported update action"};
}

// Returns nullopt on success or a user-facing message on failure. The pull uses the settings'
// header timeout, and when the total timeout is positive, an extra deadline on top of ctx. pctx is
// cancelled right after the pull to release its timer.
std::optional<std::string> DockerUpdates::pull(const Context& ctx, const UpdatePlanAction& a) {
  auto ref = normalizeDockerPullReference(a.image, a.tag);
  if (!ref) return "镜像名称或标签无效：" + ref.error().message();
  PullOptions po = dockerPullOptionsFromSettings(svc_.settings());
  EngineClient client = newDockerPullClient(svc_.socketPath(), po.headerTimeout);
  Context pctx = po.totalTimeout.count() > 0
                     ? ctx.withTimeout(std::chrono::duration_cast<Context::Clock::duration>(po.totalTimeout))
                     : ctx.withCancel();
  auto st = pullDockerImageStream(pctx, client, ref->repository, ref->tag, nullptr);
  pctx.cancel();
  if (st) return std::nullopt;
  logDockerError("拉取更新镜像", ref->repository + ":" + ref->tag, st.error().text());
  std::string msg = classifyDockerPullFailure(&st.error()).message;
  return msg.empty() ? std::string("拉取镜像失败") : msg;
}

DockerUpdates::Outcome DockerUpdates::applyImage(const Context& ctx, const UpdatePlanAction& a) {
  if (auto failed = pull(ctx, a)) return {*failed, "pull failed"};
  return {fmt::format("已拉取镜像 {}，未改动任何容器。", a.next_image), std::nullopt};
}

// The container is looked up by the id stored at planning time and must report exactly that Id.
// The pull happens before anything touches the container, so a failed pull leaves it running
// untouched.
DockerUpdates::Outcome DockerUpdates::applyContainer(const Context& ctx, const EngineClient& engine,
                                                     const UpdatePlanAction& a) {
  auto inspect = engine.getJSON(ctx, "GET", containerPath(a.container_id) + "/json");
  if (!inspect)
    return {"无法读取容器信息：" + dockerOperationError(inspect.error(), "读取容器", a.container), inspect.error().text()};
  std::string id = trimSpace(str(*inspect, "Id"));
  if (id.empty() || id != a.container_id) return {"容器已变化，请重新检测后再更新。", "container changed"};
  if (auto failed = pull(ctx, a)) return {*failed, "pull failed"};
  return recreateContainer(ctx, engine, a.next_image, *inspect);
}

// Order: build the payload, refuse auto-remove containers, rename the old one aside, stop it,
// create the new one under the old name, start it and wait for it to settle, then delete the old
// one. Any failure after the rename rolls back.
DockerUpdates::Outcome DockerUpdates::recreateContainer(const Context& ctx, const EngineClient& engine,
                                                        const std::string& image, const Json& inspect) {
  const std::string oldID = str(inspect, "Id");
  std::string name = str(inspect, "Name");
  // Inspect reports names with a leading '/', which the rename and create calls must not include.
  if (hasPrefix(name, "/")) name.erase(0, 1);
  const Json* state = presentMember(inspect, "State");
  const bool wasRunning = state && state->value("Running", false);

  // The old image's defaults decide what the new container inherits.
  std::optional<Json> imageConfig;
  // If the old image cannot be inspected, the payload is built without defaults, so Env, Cmd,
  // Entrypoint and labels are copied as they are.
  if (std::string oldImage = str(inspect, "Image"); !oldImage.empty()) {
    if (auto img = engine.getJSON(ctx, "GET", "/images/" + http::pathEscape(oldImage) + "/json"); img) {
      if (const Json* c = presentMember(*img, "Config")) imageConfig = *c;
    }
  }
  auto payload = dockerContainerCreatePayloadFromInspect(image, inspect, imageConfig ? &*imageConfig : nullptr);
  if (!payload) return {payload.error().message(), payload.error().message()};

  // A container the engine removes when it stops cannot be kept aside until
  // its successor runs.
  if (const Json* hc = presentMember(inspect, "HostConfig"); hc && hc->value("AutoRemove", false)) {
    return {dockerMessagePrefix("重建容器", name) + "失败：该容器设置了停止后自动删除（--rm），无法保留原容器以便失败时恢复，请手动重建。",
            "container removes itself when stopped"};
  }
  // Set the old container aside under another name and stop it; it stays
  // until its successor runs.
  const std::string asideName = name + "-vorna-old-" + shortID(oldID);
  if (!name.empty()) {
    auto st = engine.request(ctx, "POST", containerPath(oldID) + "/rename?name=" + urlQueryEscapeAll(asideName));
    if (!st) return {dockerOperationError(st.error(), "停止并删除旧容器", name), st.error().text()};
  }
  if (wasRunning) {
    auto st = engine.request(ctx, "POST", containerPath(oldID) + "/stop?t=10");
    // Status 304 means the container was already stopped and counts as success. On any other
    // failure, the old name and start are restored with restoreContext, because ctx may already be
    // done.
    if (!st && !(st.error().isAPI() && st.error().status() == 304)) {
      std::string text = dockerOperationError(st.error(), "停止并删除旧容器", name);
      if (!name.empty())
        (void)engine.request(restoreContext(), "POST", containerPath(oldID) + "/rename?name=" + urlQueryEscapeAll(name));
      (void)engine.request(restoreContext(), "POST", containerPath(oldID) + "/start");
      return {text, st.error().text()};
    }
  }

  std::string newID;
  std::optional<std::string> failureText, failureError;
  std::string createPath = "/containers/create";
  // The original name is free again after the rename, and a nameless container is created without
  // a name.
  if (!trimSpace(name).empty()) createPath += "?name=" + urlQueryEscapeAll(name);
  auto created = engine.getJSON(ctx, "POST", createPath, &*payload);
  if (!created) {
    failureText = dockerOperationError(created.error(), "重建容器", name);
    failureError = created.error().text();
  } else {
    newID = trimSpace(str(*created, "Id"));
    if (newID.empty()) {
      failureText = dockerMessagePrefix("重建容器", name) + "失败：Docker 未返回新建容器 ID";
      failureError = "Docker 未返回新建容器 ID";
    }
  }
  // A container that was stopped is recreated but left stopped, with no settle check.
  if (!failureText && wasRunning) {
    auto st = engine.request(ctx, "POST", containerPath(newID) + "/start");
    if (!st) {
      failureText = dockerOperationError(st.error(), "重建容器", name);
      failureError = st.error().text();
    } else {
      // A container whose command fails at once has "started" too: it must
      // keep running for a moment before the old one goes.
      auto until = Context::Clock::now() + opts_.startSettle;
      for (;;) {
        auto now = engine.getJSON(ctx, "GET", containerPath(newID) + "/json");
        if (!now) {
          failureText = dockerOperationError(now.error(), "重建容器", name);
          failureError = now.error().text();
          break;
        }
        const Json* s = presentMember(*now, "State");
        bool running = s && s->value("Running", false) && !s->value("Restarting", false);
        if (!running) {
          int64_t code = s ? s->value("ExitCode", int64_t(0)) : 0;
          failureText = dockerMessagePrefix("重建容器", name) + fmt::format("失败：新容器启动后立即退出（退出码 {}）", code);
          failureError = fmt::format("new container exited with code {}", code);
          break;
        }
        if (Context::Clock::now() >= until) break;
        if (ctx.waitFor(std::chrono::milliseconds(200))) {
          failureText = dockerMessagePrefix("重建容器", name) + "失败：更新已取消";
          failureError = "context canceled";
          break;
        }
      }
    }
  }

  if (!failureText) {
    // force=0 deletes only the stopped old container, and v=0 keeps its volumes. A failed delete
    // is only logged: the update still succeeds and the old container stays under the aside name.
    auto del = engine.request(ctx, "DELETE", containerPath(oldID) + "?force=0&v=0");
    if (!del) logDockerError("删除待更新容器", asideName, del.error().text());
    return {fmt::format("容器 {} 已用 {} 重建并启动", name, image), std::nullopt};
  }

  // Roll back: drop the new container (keeping every volume), give the old
  // one its name back and start it again.
  logDockerError("重建容器", name, *failureError);
  bool restored = true;
  // Each rollback step uses restoreContext so it still runs after ctx is cancelled, and each runs
  // only while the earlier ones succeeded. A 404 on deleting the new container means it is already
  // gone, and a 304 on start means it is already running.
  if (!newID.empty()) {
    auto del = engine.request(restoreContext(), "DELETE", containerPath(newID) + "?force=1&v=0");
    if (!del && !(del.error().isAPI() && del.error().status() == 404)) restored = false;
  }
  if (restored && !name.empty()) {
    auto st = engine.request(restoreContext(), "POST", containerPath(oldID) + "/rename?name=" + urlQueryEscapeAll(name));
    if (!st) restored = false;
  }
  if (restored && wasRunning) {
    auto st = engine.request(restoreContext(), "POST", containerPath(oldID) + "/start");
    if (!st && !(st.error().isAPI() && st.error().status() == 304)) restored = false;
  }
  if (!restored) {
    logDockerError("恢复原容器", name, "restore failed");
    return {*failureText + "；且原容器恢复失败，请到容器页面手动重新创建。", failureError};
  }
  return {*failureText + "；已用原镜像恢复原容器。", failureError};
}

// The record is normalised first. A record with no config files fails, and a missing compose
// command is reported as program-not-found. The working directory defaults to the folder of the
// first config file.
DockerUpdates::ComposeOutcome DockerUpdates::runCompose(const Context& ctx, const ComposeProjectRecord& raw,
                                                        const std::vector<std::string>& args) {
  ComposeProjectRecord rec = normalizeComposeProjectRecord(raw);
  ComposeOutcome out;
  if (rec.ConfigFiles.empty()) {
    out.failure = CommandFailure{"Compose project has no saved configuration file"};
    return out;
  }
  auto cmd = detectComposeCommand(ctx);
  if (!cmd) {
    CommandFailure f;
    f.text = "exec: \"docker\": executable file not found in $PATH";
    f.programNotFound = true;
    out.failure = f;
    return out;
  }
  std::string working = trimSpace(rec.WorkingDir);
  if (working.empty()) working = dirName(rec.ConfigFiles[0]);
  auto run = runDockerComposeFiles(ctx, *cmd, svc_.socketPath(), rec.Name, rec.ConfigFiles, working, args, size_t(1) << 20);
  out.output = std::move(run.output);
  out.failure = std::move(run.failure);
  return out;
}

// Returns an empty string when nothing was saved or the restore and restart both succeed, else a
// message for the user. The rewrite keeps the file's current permission bits, is atomic and
// creates no parent folders. The whole project is then brought up with restoreContext.
std::string DockerUpdates::restoreComposeFile(const std::string& path, const std::string& saved,
                                              const ComposeProjectRecord& record) {
  if (path.empty() || saved.empty()) return {};
  struct stat st {};
  Status written;
  if (::stat(path.c_str(), &st) != 0) {
    written = std::unexpected(sysError("stat " + path));
  } else {
    AtomicWriteOptions o;
    o.mode = st.st_mode & 07777;
    o.createParents = false;
    written = writeFileAtomic(path, saved, o);
  }
  if (!written) {
    log::printf("[docker] 恢复 Compose 文件 {} 失败: {}", path, written.error().message());
    return "恢复原 Compose 文件失败，请手动检查 " + path;
  }
  auto up = runCompose(restoreContext(), record, {"up", "-d"});
  if (up.failure) {
    logDockerError("恢复 Compose 服务", record.Name, up.failure->text + " " + up.output);
    return "原 YAML 已恢复，但重新启动原服务失败，请在 Compose 页面手动执行启动";
  }
  return {};
}

// The record and protection are checked again at run time, since the project may have changed
// after planning. The pull comes first so the YAML is edited only once the image is present. The
// rewrite reports the path and prior content used for the restore.
DockerUpdates::Outcome DockerUpdates::applyComposeImage(const Context& ctx, const UpdatePlanAction& a) {
  auto rec = project(a.project);
  if (!rec) return {"未找到 Compose 项目配置记录", "compose project not found"};
  if (dockerComposeProjectProtected(*rec)) return {std::string(kReasonProtected), "protected compose project"};
  if (auto failed = pull(ctx, a)) {
    logDockerError("拉取更新镜像", a.next_image, *failed);
    return {*failed, "pull failed"};
  }
  std::string previous;
  auto rewrite = replaceComposeServiceImage(a.service, a.next_image, *rec, &previous);
  if (!rewrite) {
    logDockerError("更新 Compose 服务镜像", a.project + "/" + a.service, rewrite.error().message());
    return {"修改 Compose 文件失败：" + rewrite.error().message(), rewrite.error().message()};
  }
  auto run = runCompose(ctx, *rec, {"up", "-d", "--force-recreate", a.service});
  if (!run.failure) return {fmt::format("已将 {} 更新为 {} 并重建服务", a.service, a.next_image), std::nullopt};
  logDockerError("重建 Compose 服务", a.project + "/" + a.service, run.failure->text);
  std::string problem = restoreComposeFile(rewrite->path, rewrite->previous, *rec);
  std::string text = dockerComposeCommandError(*run.failure, run.output, "重建 Compose 服务", a.project);
  text += problem.empty() ? std::string("（已恢复原 Compose 文件）") : "（" + problem + "）";
  return {text, run.failure->text};
}

// No file is changed here, so nothing is restored on failure. If up fails after a successful
// build, the newly built image stays.
DockerUpdates::Outcome DockerUpdates::applyComposeBuild(const Context& ctx, const UpdatePlanAction& a) {
  auto rec = project(a.project);
  if (!rec) return {"未找到 Compose 项目配置记录", "compose project not found"};
  if (dockerComposeProjectProtected(*rec)) return {std::string(kReasonProtected), "protected compose project"};
  auto build = runCompose(ctx, *rec, {"build", a.service});
  if (build.failure) {
    logDockerError("构建 Compose 服务", a.project + "/" + a.service, build.failure->text);
    return {dockerComposeCommandError(*build.failure, build.output, "构建 Compose 服务", a.project), build.failure->text};
  }
  auto up = runCompose(ctx, *rec, {"up", "-d", a.service});
  if (up.failure) {
    logDockerError("重建 Compose 服务", a.project + "/" + a.service, up.failure->text);
    return {dockerComposeCommandError(*up.failure, up.output, "重建 Compose 服务", a.project), up.failure->text};
  }
  return {fmt::format("已按项目 build 配置重新构建并启动服务 {}", a.service), std::nullopt};
}

// Candidates are the prev_image values of successful actions that differ from their next_image,
// listed without duplicates. A 120 s context from background_ is used because finish has already
// cancelled the plan's context. Images are compared by parsed reference key against every listed
// container and every Compose service image, and one still named anywhere is kept. Outcomes go to
// the plan log through appendLog, which works on final plans.
void DockerUpdates::pruneOldImages(const std::string& planID, const EngineClient& engine) {
  std::vector<std::string> candidates;
  for (const auto& a : plans_.actionsSnapshot(planID)) {
    if (a.status != "success") continue;
    std::string prev = trimSpace(a.prev_image);
    if (prev.empty() || prev == trimSpace(a.next_image)) continue;
    if (std::find(candidates.begin(), candidates.end(), prev) == candidates.end()) candidates.push_back(prev);
  }
  if (candidates.empty()) return;
  Context ctx = background_.withTimeout(std::chrono::seconds(120));
  std::set<std::string> inUse;
  auto note = [&](const std::string& text) {
    if (auto ref = parseDockerImageReference(text)) inUse.insert(ref->key());
  };
  if (auto list = listContainers(ctx, engine))
    for (const auto& c : *list) note(c.Image);
  for (const auto& rec : projects()) {
    auto services = composeProjectServiceConfigs(rec);
    if (!services) continue;
    for (const auto& s : *services) note(trimSpace(s.Image));
  }
  for (const auto& c : candidates) {
    auto ref = parseDockerImageReference(c);
    if (!ref || inUse.count(ref->key())) continue;
    auto del = engine.request(ctx, "DELETE", "/images/" + http::pathEscape(c));
    if (del) {
      log::printf("[docker] 更新完成，已清理空闲旧镜像 {}", c);
      plans_.appendLog(planID, fmt::format("[成功] 已清理空闲旧镜像 {}", c));
    } else {
      logDockerError("清理旧镜像", c, del.error().text());
      plans_.appendLog(planID, fmt::format("[提示] 旧镜像 {} 删除失败，已保留：{}", c, sanitizeDockerLogText(del.error().text())));
    }
  }
}

// Routes are attached only after make_shared, because route relies on weak_from_this, which needs
// shared ownership to exist. The stop hook holds a weak pointer so the service does not keep this
// object alive.
std::shared_ptr<DockerUpdates> attachDockerUpdates(Service& svc, core::Store& store, UpdatesOptions opts) {
  auto u = std::make_shared<DockerUpdates>(svc, store, std::move(opts));
  u->attachRoutes();
  std::weak_ptr<DockerUpdates> weak = u;
  svc.onStop([weak] {
    if (auto s = weak.lock()) s->stop();
  });
  return u;
}

}  // namespace vorna::docker
