/*
 * Serves the system services endpoints over a SystemServiceManager: the list, one service's
 * detail, and start, stop, restart or set-startup actions. Records from the manager become JSON
 * views with per-action capabilities whose rules match systemServiceActionConflict. Each request
 * runs under its own budget from SystemServicesOptions, errors map to HTTP statuses by kind, and a
 * cancellation at an exhausted budget is answered as a time-out. Actions on one service are
 * serialized by a per-ID gate in a table guarded by gatesMu_, so one action's read, check, submit
 * and confirm steps never interleave with another action on the same service.
 */
#include "system/services.h"
#include "system/text_fields.h"

#include <algorithm>

#include "base/strings.h"
#include "base/time_format.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "platform/command.h"

namespace vorna::system {
namespace {

// Action bodies are small JSON objects, and readJSONBody rejects anything larger than this.
constexpr size_t kActionBodyLimit = 4096;
// Upper bound on a service ID after trimming; longer IDs are invalid.
constexpr size_t kMaxServiceIDBytes = 1024;

// Maps an error kind to its user-facing text; any kind not listed gets the conflict text.
const char* conditionText(std::string_view kind) {
  if (kind == kErrServiceNotFound) return kServiceNotFoundText;
  if (kind == kErrServicePermission) return kServicePermissionText;
  if (kind == kErrServiceUnsupported) return kServiceUnsupportedText;
  return kServiceConflictText;
}

std::string orUnknown(const std::string& s) { return s.empty() ? "unknown" : s; }


// Empty lists are sent as JSON null, not as [].
Json listOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return Json(v);
}

// A capability cell; the reason is attached only when the action is unavailable and a reason
// exists.
Json value(bool available, const std::string& reason = {}) {
  Json j = Json::object();
  j["available"] = available;
  if (!available && !reason.empty()) j["reason"] = reason;
  return j;
}

// Start and restart are refused on a disabled service unless the record allows starting it anyway.
bool disabledBlocked(const SystemServiceRecord& rec) {
  return rec.StartupType == "disabled" && !rec.AllowStartWhenDisabled;
}

// Used when a record lists no startup types, both for capabilities and for checking set-startup.
const std::vector<std::string>& defaultStartupTypes() {
  static const std::vector<std::string> types = {"automatic", "manual", "disabled"};
  return types;
}

// Waits up to `poll` or until the context ends; true when it ended.
bool pause(const Context& ctx, std::chrono::milliseconds poll) { return ctx.waitFor(poll) || ctx.done(); }

// Falls back to a cancellation error when the context has recorded none.
Error contextError(const Context& ctx) { return ctx.err().value_or(Error(Context::kCanceled, Context::kCanceled)); }

// A request's context that is cancelled after its budget ran out reports the
// cancellation; the caller still waited the whole budget, so it is answered
// as the time-out it was.
Error withinBudget(const Context& ctx, Error e) {
  // Only a budget with exactly zero left turns a cancellation into a deadline error; a
  // cancellation with time remaining is kept as it is.
  auto left = ctx.remaining();
  if ((e.is(Context::kCanceled) || e.is(platform::kErrCommandCanceled)) && left &&
      *left == Context::Clock::duration::zero())
    return Error(Context::kDeadlineExceeded, Context::kDeadlineExceeded);
  return e;
}

}  // namespace

// The message is the user-facing text and the kind is the one passed in, so err.is(kind) matches
// the result.
Error systemServiceError(std::string_view kind) { return Error(conditionText(kind), std::string(kind)); }

// Trimmed detail is appended after the text: kind conflict with detail " x " gives "<conflict
// text>: x", and blank detail gives the bare text.
Error systemServiceWrappedError(std::string_view kind, std::string_view detail) {
  std::string d = trimSpace(detail);
  if (d.empty()) return systemServiceError(kind);
  return Error(std::string(conditionText(kind)) + ": " + d, std::string(kind));
}

// Both the context deadline and a command deadline count, so either one is answered with 504.
bool isDeadlineError(const Error& e) {
  return e.is(Context::kDeadlineExceeded) || e.is(platform::kErrCommandDeadline);
}

// Rejects empty or oversized IDs and any ASCII control character, including tab and newline; all
// other bytes, UTF-8 included, pass.
bool validSystemServiceID(std::string_view id) {
  if (id.empty() || id.size() > kMaxServiceIDBytes) return false;
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Keeps first-seen order and drops entries that are blank or already present after trimming.
void appendUniqueSystemServiceStrings(std::vector<std::string>& list, const std::vector<std::string>& add) {
  for (const auto& raw : add) {
    std::string t = trimSpace(raw);
    if (t.empty() || std::find(list.begin(), list.end(), t) != list.end()) continue;
    list.push_back(std::move(t));
  }
}

// The start, stop, restart and set_startup rules mirror systemServiceActionConflict, while pause,
// resume, logs and startup_types are reported even when management is unavailable.
Json systemServiceCapabilities(const SystemServiceRecord& rec) {
  Json caps = Json::object();
  const std::string& st = rec.Status;
  if (!rec.ManagementAvailable) {
    std::string reason = firstNonEmpty({rec.ManagementReason, "当前服务不允许管理操作"});
    for (const char* k : {"start", "stop", "restart", "set_startup"}) caps[k] = value(false, reason);
  } else {
    bool blocked = disabledBlocked(rec);
    // Start is offered only from stopped or failed, so a running service gets the state reason
    // whatever its startup type; a startable service that is disabled-blocked gets the
    // startup-type reason.
    bool startable = st == "stopped" || st == "failed";
    caps["start"] = startable && !blocked ? value(true)
                    : !startable          ? value(false, "只有已停止或异常状态的服务可以启动")
                                          : value(false, "服务启动类型已禁用，请先修改启动类型");
    caps["stop"] = st == "running" || st == "paused" ? value(true) : value(false, "只有运行中或暂停状态的服务可以停止");
    caps["restart"] = st == "running" && !blocked ? value(true)
                      : st != "running"           ? value(false, "只有运行中的服务可以重启")
                                                  : value(false, "服务启动类型已禁用，请先修改启动类型");
    caps["set_startup"] = !rec.SetStartupBlocked
                              ? value(true)
                              : value(false, firstNonEmpty({rec.SetStartupReason, "当前服务不允许修改启动类型"}));
  }
  caps["pause"] = rec.PauseAvailable ? value(true) : value(false, "当前版本未开放暂停操作");
  caps["resume"] = rec.ResumeAvailable ? value(true) : value(false, "当前版本未开放恢复操作");
  caps["logs"] = rec.LogsAvailable ? value(true) : value(false, "当前版本未开放服务日志读取");
  caps["startup_types"] = rec.StartupTypes.empty() ? defaultStartupTypes() : rec.StartupTypes;
  return caps;
}

Json systemServiceViewFromRecord(const std::string& timeText, const SystemServiceRecord& rec,
                                 const std::string& platform) {
  Json v = Json::object();
  // Missing names fall back in order: display name, then name, then ID.
  std::string name = firstNonEmpty({rec.Name, rec.ID});
  std::string display = firstNonEmpty({rec.DisplayName, rec.Name, rec.ID});
  v["id"] = rec.ID;
  v["name"] = name;
  v["display_name"] = display.empty() ? name : display;
  v["description"] = trimSpace(rec.Description);
  v["source"] = orUnknown(rec.Source);
  v["status"] = orUnknown(rec.Status);
  v["raw_status"] = orUnknown(rec.RawStatus);
  v["startup_type"] = orUnknown(rec.StartupType);
  v["raw_startup_type"] = orUnknown(rec.RawStartupType);
  v["enabled"] = rec.Enabled;
  v["enabled_known"] = rec.EnabledKnown;
  // A PID that is absent, zero or negative is sent as null.
  v["pid"] = rec.PID && *rec.PID > 0 ? Json(*rec.PID) : Json(nullptr);
  v["run_as"] = trimSpace(rec.RunAs);
  // An empty platform name is reported as "windows".
  v["platform"] = platform.empty() ? "windows" : platform;
  v["executable_path"] = trimSpace(rec.ExecutablePath);
  v["executable_command"] = trimSpace(rec.ExecutableCommand);
  v["working_directory"] = trimSpace(rec.WorkingDirectory);
  v["dependencies"] = listOrNull(rec.Dependencies);
  v["dependents"] = listOrNull(rec.Dependents);
  v["capabilities"] = systemServiceCapabilities(rec);
  v["last_updated"] = timeText;
  v["limitations"] = listOrNull(rec.Limitations);
  return v;
}

// Returns an empty string when the action may proceed, otherwise the 409 text; any action not
// listed returns empty. set-startup requires the type to be among the record's types, or the
// defaults when it lists none.
std::string systemServiceActionConflict(const std::string& action, const std::string& startupType,
                                        const SystemServiceRecord& rec) {
  if (!rec.ManagementAvailable) return firstNonEmpty({rec.ManagementReason, "当前服务不允许管理操作"});
  const std::string& st = rec.Status;
  if (action == "stop") return st == "running" || st == "paused" ? "" : "服务当前状态不允许停止";
  if (action == "start") {
    if (st != "stopped" && st != "failed") return "服务当前状态不允许启动";
    return disabledBlocked(rec) ? "服务启动类型已禁用，请先修改启动类型" : "";
  }
  if (action == "restart") {
    if (st != "running") return "只有运行中的服务可以重启";
    return disabledBlocked(rec) ? "服务启动类型已禁用，请先修改启动类型" : "";
  }
  if (action == "set-startup") {
    if (rec.SetStartupBlocked) return firstNonEmpty({rec.SetStartupReason, "当前服务不允许修改启动类型"});
    const auto& types = rec.StartupTypes.empty() ? defaultStartupTypes() : rec.StartupTypes;
    if (std::find(types.begin(), types.end(), startupType) == types.end()) return "当前平台不支持该启动类型";
  }
  return "";
}

// Status by kind: not found 404, permission 403, unsupported 501, conflict 409 with its own
// message, deadline 504, and anything else 500 with its message or a default text.
void writeSystemServiceError(http::ResponseWriter& w, const Error& err) {
  if (err.is(kErrServiceNotFound)) return core::jsonError(w, kServiceNotFoundText, 404);
  if (err.is(kErrServicePermission)) return core::jsonError(w, kServicePermissionText, 403);
  if (err.is(kErrServiceUnsupported)) return core::jsonError(w, kServiceUnsupportedText, 501);
  if (err.is(kErrServiceConflict)) {
    std::string text = trimSpace(err.message());
    return core::jsonError(w, text.empty() ? kServiceConflictText : text, 409);
  }
  if (isDeadlineError(err)) return core::jsonError(w, kServiceTimeoutText, 504);
  std::string text = trimSpace(err.message());
  core::jsonError(w, text.empty() ? "服务管理操作失败" : text, 500);
}

// Stops the service, then polls Get until it reports stopped before calling Start, so Start never
// runs over a service that has not stopped; a failed status, an ended budget or a Get error aborts
// before Start.
Status restartSystemServiceSafely(const Context& ctx, SystemServiceManager& m, const std::string& id,
                                  std::chrono::milliseconds poll) {
  if (auto st = m.Stop(ctx, id); !st) return st;
  for (;;) {
    auto rec = m.Get(ctx, id);
    // A budget that ends while the backend is being asked is the same
    // unconfirmed stop as one that ends between two reads.
    if (!rec && ctx.done())
      return fail(systemServiceWrappedError(kErrServiceConflict, "未能确认服务已停止，已在启动前中止重启"));
    // A Get failure while the budget still runs is returned unchanged.
    if (!rec) return fail(rec.error());
    if (rec->Status == "failed")
      return fail(systemServiceWrappedError(kErrServiceConflict, "服务停止失败，已在启动前中止重启"));
    if (rec->Status == "stopped") return m.Start(ctx, id);
    // Any other status, such as stopping, waits one poll interval and reads again; if the budget
    // ends first, the result is a conflict.
    if (pause(ctx, poll))
      return fail(systemServiceWrappedError(kErrServiceConflict, "未能确认服务已停止，已在启动前中止重启"));
  }
}

// Polls Get until the record matches both targets, where an empty target matches anything, or
// until the context ends; out.last holds the latest record read, and failed reads are retried.
WaitResult waitForSystemService(const Context& ctx, SystemServiceManager& m, const std::string& id,
                                const std::string& targetStatus, const std::string& targetStartup,
                                std::chrono::milliseconds poll) {
  WaitResult out;
  for (;;) {
    if (auto rec = m.Get(ctx, id)) {
      out.last = std::move(*rec);
      if ((targetStatus.empty() || targetStatus == out.last.Status) &&
          (targetStartup.empty() || targetStartup == out.last.StartupType)) {
        out.confirmed = true;
        return out;
      }
    }
    if (pause(ctx, poll)) return out;
  }
}

SystemServicesAPI::SystemServicesAPI(std::shared_ptr<SystemServiceManager> manager, SystemServicesOptions opts)
    : manager_(std::move(manager)), opts_(std::move(opts)) {}

// Formatted in local time from the clock in opts_.now.
std::string SystemServicesAPI::timeText() const { return formatRFC3339(opts_.now(), TimeZoneForm::kLocal); }

// Counts the services that have a live gate; an entry leaves the table when its last reference
// goes.
size_t SystemServicesAPI::gateCount() const {
  std::lock_guard lk(gatesMu_);
  return gates_.size();
}

void SystemServicesAPI::apiSystemServices(http::ResponseWriter& w, http::Request& r) {
  // The list runs under its own budget, derived from the request's context.
  Context ctx = r.ctx.withTimeout(opts_.listBudget);
  auto records = manager_->List(ctx);
  if (!records) return writeSystemServiceError(w, withinBudget(ctx, records.error()));
  std::string now = timeText();
  std::string platform = manager_->Platform();
  int total = 0, running = 0, stopped = 0, failed = 0, abnormal = 0, bootEnabled = 0, unknown = 0;
  Json services = Json::array();
  std::vector<std::string> limitations;
  for (const auto& rec : *records) {
    total++;
    const std::string& st = rec.Status;
    // The counters overlap: running covers paused, starting and stopping, and abnormal is failed
    // plus unknown. For example, statuses running, paused and failed give running 2, failed 1 and
    // abnormal 1.
    if (st == "running" || st == "paused" || st == "starting" || st == "stopping") running++;
    if (st == "stopped") stopped++;
    if (st == "failed") failed++, abnormal++;
    if (st == "unknown") unknown++, abnormal++;
    // automatic-delayed also counts as boot-enabled.
    if (rec.StartupType == "automatic" || rec.StartupType == "automatic-delayed") bootEnabled++;
    services.push_back(systemServiceViewFromRecord(now, rec, platform));
    appendUniqueSystemServiceStrings(limitations, rec.Limitations);
  }
  Json out = Json::object();
  out["generated_at"] = now;
  out["platform"] = platform.empty() ? "windows" : platform;
  out["summary"] = {{"total", total},   {"running", running},         {"stopped", stopped}, {"failed", failed},
                    {"abnormal", abnormal}, {"boot_enabled", bootEnabled}, {"unknown", unknown}};
  out["services"] = std::move(services);
  // Unlike the per-service fields, the merged limitations are sent as an array even when empty.
  out["limitations"] = limitations;
  core::jsonOK(w, out);
}

void SystemServicesAPI::apiSystemServiceDetail(http::ResponseWriter& w, http::Request& r) {
  // The ID is trimmed before it is checked, so " a " looks up "a".
  std::string id = trimSpace(r.query("id"));
  if (!validSystemServiceID(id)) return core::jsonError(w, "服务标识无效", 400);
  Context ctx = r.ctx.withTimeout(opts_.detailBudget);
  auto rec = manager_->Get(ctx, id);
  if (!rec) return writeSystemServiceError(w, withinBudget(ctx, rec.error()));
  std::string now = timeText();
  std::string platform = manager_->Platform();
  Json out = Json::object();
  out["generated_at"] = now;
  out["platform"] = platform.empty() ? "windows" : platform;
  out["service"] = systemServiceViewFromRecord(now, *rec, platform);
  out["limitations"] = listOrNull(rec->Limitations);
  core::jsonOK(w, out);
}

Result<std::function<void()>> SystemServicesAPI::acquireSystemServiceAction(const Context& ctx,
                                                                             const std::string& id) {
  // A context that has already ended is refused before the table is touched.
  if (ctx.done()) return fail(contextError(ctx));
  // Gates are keyed by the lower-cased ID, so IDs that differ only in case share one gate, even
  // though the action looks services up by exact ID.
  std::string key = toLower(trimSpace(id));
  std::shared_ptr<Gate> gate;
  std::unique_lock lk(gatesMu_);
  auto& slot = gates_[key];
  if (!slot) slot = std::make_shared<Gate>();
  gate = slot;
  // The reference is taken under the lock before waiting, so the entry cannot be erased while this
  // caller waits on it.
  gate->references++;
  // The wait gives the table lock up; it wakes on a release and looks at
  // the context at least every 50 ms (a client that goes away cancels it).
  while (gate->held && !ctx.done()) {
    auto slice = std::chrono::milliseconds(50);
    // Near the deadline the slice shrinks to the time left plus 1 ms (20 ms left waits 21 ms), so
    // the loop sees the context end promptly.
    if (auto left = ctx.remaining(); left && *left < slice)
      slice = std::chrono::duration_cast<std::chrono::milliseconds>(*left) + std::chrono::milliseconds(1);
    gate->released.wait_for(lk, slice);
  }
  // Giving up still drops the reference, which erases the entry when no one else uses it.
  if (gate->held || ctx.done()) {
    lk.unlock();
    releaseSystemServiceActionReference(key, gate);
    return fail(contextError(ctx));
  }
  gate->held = true;
  lk.unlock();
  // The once flag makes the returned release run only once, so a second call cannot decrement
  // references again.
  auto once = std::make_shared<std::once_flag>();
  // The closure captures this, so it has to run while the API object still exists.
  return std::function<void()>([this, key, gate, once] {
    std::call_once(*once, [&] {
      {
        std::lock_guard g(gatesMu_);
        // held is cleared under the table lock, so a waiter cannot miss the change between its
        // check and its wait.
        gate->held = false;
      }
      // Wakes one waiter, which checks held again and then takes the gate.
      gate->released.notify_one();
      releaseSystemServiceActionReference(key, gate);
    });
  });
}

void SystemServicesAPI::releaseSystemServiceActionReference(const std::string& key,
                                                            const std::shared_ptr<Gate>& gate) {
  std::lock_guard lk(gatesMu_);
  // Only the last reference erases the entry, and only if the table still maps the key to this
  // same gate.
  if (--gate->references > 0) return;
  auto it = gates_.find(key);
  if (it != gates_.end() && it->second == gate) gates_.erase(it);
}

void SystemServicesAPI::apiSystemServiceAction(http::ResponseWriter& w, http::Request& r) {
  // The body is limited to 4096 bytes and to the members id, action and startup_type.
  auto body = core::readJSONBody(r, {.limit = kActionBodyLimit,
                                     .strict = true,
                                     .nullIsEmpty = true,
                                     .known = {"id", "action", "startup_type"},
                                     .stringMembers = true});
  if (!body) return core::replyBodyError(w, body.error(), "请求格式无效");
  std::string id, action, startupType;
  if (!readString(*body, "id", id) || !readString(*body, "action", action) ||
      !readString(*body, "startup_type", startupType))
    return core::jsonError(w, "请求格式无效", 400);
  id = trimSpace(id);
  // Action and startup type are compared in lower case, so "Stop" is accepted.
  action = toLower(trimSpace(action));
  startupType = toLower(trimSpace(startupType));
  if (!validSystemServiceID(id)) return core::jsonError(w, "服务标识无效", 400);
  if (action != "start" && action != "stop" && action != "restart" && action != "set-startup")
    return core::jsonError(w, "不支持的服务操作", 400);
  // startup_type is accepted only with set-startup, which takes one of four fixed types; that type
  // is checked against the record's types later.
  if (action != "set-startup" && !startupType.empty()) return core::jsonError(w, "该操作不接受启动类型参数", 400);
  if (action == "set-startup" && startupType != "manual" && startupType != "disabled" && startupType != "automatic" &&
      startupType != "automatic-delayed")
    return core::jsonError(w, "启动类型无效", 400);

  Context ctx = r.ctx.withTimeout(opts_.actionBudget);
  // Waits for this service's gate within the action budget; running out of budget here is answered
  // as a time-out.
  auto release = acquireSystemServiceAction(ctx, id);
  if (!release) return writeSystemServiceError(w, withinBudget(ctx, release.error()));
  // The Releaser frees the gate on every return path below, error replies included.
  struct Releaser {
    std::function<void()> fn;
    ~Releaser() { fn(); }
  } releaser{*release};

  // The record is found by exact ID in a full List, not through Get.
  auto records = manager_->List(ctx);
  if (!records) return writeSystemServiceError(w, withinBudget(ctx, records.error()));
  auto found = std::find_if(records->begin(), records->end(), [&](const auto& rec) { return rec.ID == id; });
  if (found == records->end()) return core::jsonError(w, kServiceNotFoundText, 404);
  const SystemServiceRecord& rec = *found;
  std::string platform = manager_->Platform();

  auto answer = [&](bool submitted, bool verified, const std::string& status, const std::string& message,
                    const SystemServiceRecord* view) {
    Json out = Json::object();
    out["id"] = id;
    out["action"] = action;
    out["submitted"] = submitted;
    out["verified"] = verified;
    out["timed_out"] = submitted && !verified;
    out["status"] = status;
    out["message"] = message;
    if (view) out["service"] = systemServiceViewFromRecord(timeText(), *view, platform);
    core::jsonOK(w, out);
  };

  // No-op actions answer 200 with submitted false and verified true and never call the manager;
  // restart is never treated as a no-op.
  std::string already;
  if (action == "start" && rec.Status == "running") already = "服务已经处于运行中状态";
  if (action == "stop" && rec.Status == "stopped") already = "服务已经处于已停止状态";
  if (action == "set-startup" && !rec.SetStartupBlocked && rec.StartupType == startupType)
    already = "服务已经使用该启动类型";
  if (!already.empty()) return answer(false, true, rec.Status, already, &rec);

  // Conflicts are checked after the no-op case, so stopping a stopped service reports success
  // rather than 409.
  if (std::string conflict = systemServiceActionConflict(action, startupType, rec); !conflict.empty())
    return core::jsonError(w, conflict, 409);

  Status submitted = action == "stop"      ? manager_->Stop(ctx, id)
                     : action == "start"   ? manager_->Start(ctx, id)
                     : action == "restart" ? manager_->Restart(ctx, id)
                                           : manager_->SetStartup(ctx, id, startupType);
  if (!submitted) return writeSystemServiceError(w, withinBudget(ctx, submitted.error()));

  // stop waits for stopped, start and restart wait for running, and set-startup waits only for the
  // new startup type.
  std::string targetStatus = action == "stop" ? "stopped" : action == "set-startup" ? "" : "running";
  auto waited = waitForSystemService(ctx, *manager_, id, targetStatus, action == "set-startup" ? startupType : "",
                                     opts_.poll);
  // This is the text when the wait ends unconfirmed; the answer then sets timed_out to true.
  std::string message = "操作请求已提交，但在等待时间内未能确认目标状态";
  if (waited.confirmed) {
    message = action == "stop"      ? "服务已停止并确认处于已停止状态"
              : action == "start"   ? "服务已启动并确认处于运行中状态"
              : action == "restart" ? "服务已完成重启并确认处于运行中状态"
                                    : "服务启动类型已修改并重新读取确认";
  }
  // The service view is left out when no record was read during the wait.
  answer(true, waited.confirmed, waited.last.Status, message, waited.last.ID.empty() ? nullptr : &waited.last);
}

}  // namespace vorna::system
