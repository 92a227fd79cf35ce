/*
 * Lists, inspects and changes systemd services by running the systemctl program. List merges the
 * service names from list-units and list-unit-files, drops templates and duplicates, and reads
 * their properties through batched show calls. Each property block becomes a SystemServiceRecord;
 * Get does the same for a single unit. Every failed systemctl call goes through mapSystemctlError,
 * which turns the command's output text into permission, conflict, not-found or unsupported
 * errors. LinuxServiceManager asks once whether systemd is running and caches the answer under a
 * lock. It then forwards each call either to the systemd manager or to one that refuses
 * everything.
 */
#include "system/systemd.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "base/strings.h"
#include "platform/command.h"
#include "system/text_fields.h"

namespace vorna::system {
namespace {

// Passed to show -p. systemdServiceRecord reads exactly these keys, so any key it starts to use
// must be added here too.
constexpr const char* kShowProperties =
    "Id,Description,LoadState,ActiveState,SubState,MainPID,UnitFileState,FragmentPath,User,ExecStart,"
    "WorkingDirectory,Requires,Wants,RequiredBy,WantedBy";
// A listing's output is capped: a host cannot make the program hold more.
constexpr size_t kListOutputLimit = size_t(64) << 20;
// Unit names per `show` child, counted in bytes of arguments (far below the
// kernel's limit for one command line).
constexpr size_t kShowBatchBytes = size_t(96) << 10;
// Byte cap on the output summary that detailOf builds for error messages.
constexpr size_t kDetailLimit = 400;

// The rest of a line after `n` fields.
std::string restAfterFields(std::string_view line, size_t n) {
  // Skips n runs of blanks plus a word each. For "a.service loaded active running My daemon" with
  // n = 4 this gives "My daemon". With fewer than n fields the result is empty.
  size_t i = 0;
  for (size_t f = 0; f < n; f++) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
  }
  return trimSpace(line.substr(std::min(i, line.size())));
}

// Splits on '\n' and drops one trailing '\r'. Empty lines are kept, so "a\n" gives {"a", ""} and
// "" gives {""}. The result is never empty, which lets callers use front().
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

// Leading status markers that some systemctl versions print even with --plain.
std::string_view dropMarker(std::string_view line) {
  // Removes at most one marker, and only one that sits after leading blanks. The markers are tried
  // in order.
  for (std::string_view m : {"\xE2\x97\x8F", "*", "\xC3\x97"}) {  // ●, *, ×
    size_t at = line.find_first_not_of(" \t");
    if (at != std::string_view::npos && line.substr(at, m.size()) == m) return line.substr(at + m.size());
  }
  return line;
}

// The length check rejects the bare ".service", which is exactly 8 bytes.
bool serviceUnit(std::string_view unit) { return hasSuffix(unit, ".service") && unit.size() > 8; }
// "getty@.service": a template, not a unit that can run.
bool templateUnit(std::string_view unit) { return hasSuffix(unit, "@.service"); }

std::vector<std::string> words(const std::string& s) { return fields(s); }

// A missing key yields an empty string, which callers treat as unknown.
std::string get(const SystemdProperties& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

// Joins the trimmed non-blank lines with "; " and stops once the text passes 400 bytes. It then
// cuts at byte 400, stepping back over UTF-8 continuation bytes so no character is split, and adds
// an ellipsis.
std::string detailOf(std::string_view output) {
  std::string text;
  for (auto l : lines(output)) {
    std::string t = trimSpace(l);
    if (t.empty()) continue;
    if (!text.empty()) text += "; ";
    text += t;
    if (text.size() > kDetailLimit) break;
  }
  if (text.size() > kDetailLimit) {
    size_t cut = kDetailLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
    text = text.substr(0, cut) + "…";
  }
  return text;
}

}  // namespace

// Keeps the unit, load, active and sub columns plus the rest of the line as the description. Blank
// lines, short lines and non-service units are skipped.
std::vector<SystemdUnitRow> parseSystemdListUnits(std::string_view text) {
  std::vector<SystemdUnitRow> out;
  for (auto raw : lines(text)) {
    std::string_view line = dropMarker(raw);
    auto f = fields(line);
    if (f.size() < 4 || !serviceUnit(f[0])) continue;
    out.push_back({f[0], f[1], f[2], f[3], restAfterFields(line, 4)});
  }
  return out;
}

std::vector<SystemdUnitFileRow> parseSystemdListUnitFiles(std::string_view text) {
  std::vector<SystemdUnitFileRow> out;
  for (auto line : lines(text)) {
    auto f = fields(line);
    if (f.size() < 2 || !serviceUnit(f[0])) continue;
    out.push_back({f[0], f[1]});
  }
  return out;
}

// Blocks are separated by blank lines. A line with no '=' or with '=' first is dropped. The value
// is everything after the first '=', so it may contain '='. A repeated key keeps its last value.
std::vector<SystemdProperties> parseSystemdShow(std::string_view text) {
  std::vector<SystemdProperties> out;
  SystemdProperties cur;
  for (auto line : lines(text)) {
    if (trimSpace(line).empty()) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur = {};
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    cur[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string systemdServiceStatus(std::string_view active, std::string_view sub) {
  // "active" with sub "exited" counts as stopped, while "active" with "running" counts as running.
  // Any unlisted state maps to "unknown".
  if (active == "active" || active == "reloading") return sub == "exited" ? "stopped" : "running";
  if (active == "inactive") return "stopped";
  if (active == "activating") return "starting";
  if (active == "deactivating") return "stopping";
  if (active == "failed") return "failed";
  return "unknown";
}

std::string systemdStartupType(std::string_view s) {
  if (s == "enabled" || s == "enabled-runtime") return "automatic";
  if (s == "disabled" || s == "static" || s == "indirect") return "manual";
  if (s == "masked" || s == "masked-runtime") return "disabled";
  return "unknown";
}

// Empty means the start type can be changed. Any unlisted state, an empty one included, gets the
// generic reason.
std::string systemdStartupBlockedReason(std::string_view s) {
  if (s == "enabled" || s == "enabled-runtime" || s == "disabled" || s == "masked" || s == "masked-runtime") return "";
  if (s == "static") return "静态单元没有安装信息，只能由其他单元拉起或手动启动，无法修改启动类型";
  if (s == "indirect") return "间接单元由其他单元的安装信息启用，无法直接修改启动类型";
  if (s == "generated") return "由生成器动态创建的单元无法修改启动类型";
  if (s == "transient") return "临时单元无法修改启动类型";
  if (s == "alias") return "别名单元的启动类型随其目标单元，请修改目标单元";
  if (s == "linked" || s == "linked-runtime") return "链接到其他位置的单元无法在这里修改启动类型";
  return "无法读取单元文件状态，无法修改启动类型";
}

// For example, a fragment under /etc/systemd/system counts as third_party, and an empty fragment
// counts as unknown.
std::string systemdServiceSource(std::string_view fragment) {
  std::string p = trimSpace(fragment);
  if (p.empty()) return "unknown";
  for (std::string_view vendor : {"/usr/lib/systemd/", "/lib/systemd/", "/run/systemd/generator"})
    if (hasPrefix(p, vendor)) return "system";
  return "third_party";
}

// For "{ path=/usr/bin/foo ; argv[]=/usr/bin/foo -x ; ignore_errors=no }" this returns
// ("/usr/bin/foo", "/usr/bin/foo -x"). argv ends at " ; ignore_errors=", or else at " ;" or " }".
// An empty argv falls back to the path.
std::pair<std::string, std::string> parseSystemdExecStart(std::string_view v) {
  std::string path, argv;
  if (size_t at = v.find("path="); at != std::string_view::npos) {
    size_t start = at + 5;
    size_t end = v.find(" ;", start);
    path = trimSpace(v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  }
  if (size_t at = v.find("argv[]="); at != std::string_view::npos) {
    size_t start = at + 7;
    size_t end = v.find(" ; ignore_errors=", start);
    if (end == std::string_view::npos) end = v.find(" ;", start);
    if (end == std::string_view::npos) end = v.find(" }", start);
    argv = trimSpace(v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  }
  if (argv.empty()) argv = path;
  return {path, argv};
}

SystemServiceRecord systemdServiceRecord(const SystemdProperties& p) {
  SystemServiceRecord r;
  r.ID = r.Name = get(p, "Id");
  r.Description = trimSpace(get(p, "Description"));
  r.Source = systemdServiceSource(get(p, "FragmentPath"));
  std::string active = get(p, "ActiveState"), sub = get(p, "SubState");
  r.Status = systemdServiceStatus(active, sub);
  // Gives, for example, "active (running)". It is "active" alone when sub is empty and "unknown"
  // when active is empty.
  r.RawStatus = active.empty() ? "unknown" : sub.empty() ? active : active + " (" + sub + ")";
  std::string fileState = trimSpace(get(p, "UnitFileState"));
  std::string load = get(p, "LoadState");
  // An empty UnitFileState with LoadState "masked" is treated as masked, so the unit reads as
  // disabled.
  if (fileState.empty() && load == "masked") fileState = "masked";
  r.StartupType = systemdStartupType(fileState);
  r.RawStartupType = fileState.empty() ? "unknown" : fileState;
  r.EnabledKnown = !fileState.empty();
  // Enabled is false when the file state is unknown or masked. Static, indirect and disabled
  // states all count as enabled.
  r.Enabled = r.EnabledKnown && r.StartupType != "disabled";
  std::string pid = trimSpace(get(p, "MainPID"));
  // At most 10 characters, all digits, so stoll can neither throw nor overflow. Zero leaves PID
  // unset, and so does anything above INT32_MAX.
  if (!pid.empty() && pid.size() < 11) {
    long long v = 0;
    bool digits = std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) v = std::stoll(pid);
    if (v > 0 && v <= INT32_MAX) r.PID = int32_t(v);
  }
  r.RunAs = trimSpace(get(p, "User"));
  if (r.RunAs.empty()) r.RunAs = "root";
  auto [path, command] = parseSystemdExecStart(get(p, "ExecStart"));
  r.ExecutablePath = path;
  r.ExecutableCommand = command;
  r.WorkingDirectory = trimSpace(get(p, "WorkingDirectory"));
  // Requires and Wants merge into one list, and RequiredBy and WantedBy into another, without
  // repeats.
  appendUniqueSystemServiceStrings(r.Dependencies, words(get(p, "Requires")));
  appendUniqueSystemServiceStrings(r.Dependencies, words(get(p, "Wants")));
  appendUniqueSystemServiceStrings(r.Dependents, words(get(p, "RequiredBy")));
  appendUniqueSystemServiceStrings(r.Dependents, words(get(p, "WantedBy")));
  r.StartupTypes = {"automatic", "manual", "disabled"};
  r.ManagementAvailable = true;
  std::string blocked = systemdStartupBlockedReason(fileState);
  r.SetStartupBlocked = !blocked.empty();
  r.SetStartupReason = blocked;
  if (load == "error" || load == "bad-setting")
    r.Limitations.push_back("单元文件加载失败（" + load + "），部分信息可能不完整");
  return r;
}

Error mapSystemctlError(const Error& err, std::string_view output, std::string_view verb) {
  // A deadline or cancellation is returned unchanged, so callers can still recognise it.
  if (err.is(platform::kErrCommandDeadline) || err.is(platform::kErrCommandCanceled)) return err;
  if (err.is(platform::kErrProgramNotFound)) return systemServiceWrappedError(kErrServiceUnsupported, err.message());
  // The phrases are checked in order: permission, then conflict, then not found. A text holding
  // both "permission denied" and "not found" is therefore a permission error. Anything else names
  // the verb and, if the output was empty, carries the original message.
  std::string detail = detailOf(output);
  std::string low = toLower(detail);
  auto has = [&](std::string_view s) { return contains(low, s); };
  if (has("access denied") || has("interactive authentication required") || has("permission denied") ||
      has("not permitted"))
    return systemServiceWrappedError(kErrServicePermission, detail);
  if (has("is masked") || has("transaction") || has("not applicable") || has("job for") || has("refusing"))
    return systemServiceWrappedError(kErrServiceConflict, detail);
  if (has("not found") || has("not loaded") || has("does not exist") || has("no such file") ||
      has("invalid unit name") || has("not a valid unit name"))
    return systemServiceWrappedError(kErrServiceNotFound, detail);
  return Error("systemctl " + std::string(verb) + ": " + (detail.empty() ? err.message() : detail));
}

// ---- SystemdServiceManager ----

SystemdServiceManager::SystemdServiceManager(SystemdOptions opts) : opts_(std::move(opts)) {}

Result<std::string> SystemdServiceManager::run(const Context& ctx, std::vector<std::string> args, size_t maxOutput) {
  platform::CommandSpec spec;
  spec.program = opts_.program;
  spec.args = std::move(args);
  spec.separateErrors = true;
  spec.maxOutput = maxOutput;
  // The verb is the first argument without a leading '-'. For {"--no-block", "start", "--",
  // "x.service"} it is "start".
  std::string verb;
  for (const auto& a : spec.args)
    if (!hasPrefix(a, "-")) {
      verb = a;
      break;
    }
  platform::CommandOutput out;
  auto st = platform::runCommand(ctx, spec, out);
  // The error stream is placed before the standard output, so error text leads the summary.
  if (!st) return fail(mapSystemctlError(st.error(), out.errors + "\n" + out.output, verb));
  // Output cut at maxOutput is an error, never partial data.
  if (out.truncated) return fail("systemctl " + verb + ": 服务枚举数据超过安全上限");
  return std::move(out.output);
}

Status SystemdServiceManager::runUnitVerb(const Context& ctx, std::vector<std::string> verb, const std::string& id) {
  // "--" stops an id that starts with '-' from being read as an option.
  verb.push_back("--");
  verb.push_back(id);
  auto out = run(ctx, std::move(verb));
  if (!out) return fail(out.error());
  return {};
}

Result<std::vector<SystemdProperties>> SystemdServiceManager::show(const Context& ctx,
                                                                    const std::vector<std::string>& units) {
  std::vector<SystemdProperties> all;
  size_t i = 0;
  while (i < units.size()) {
    std::vector<std::string> args = {"show", "-p", kShowProperties, "--"};
    size_t bytes = 0;
    // Each name counts its length plus one, and every batch takes at least one name even if that
    // name alone is over the limit. With 3000 names of 40 bytes, 2397 * 41 = 98277 fits in 98304,
    // so two children run, with 2397 and 603 names. Any failing batch fails the whole call.
    while (i < units.size() && (bytes == 0 || bytes + units[i].size() + 1 <= kShowBatchBytes)) {
      bytes += units[i].size() + 1;
      args.push_back(units[i++]);
    }
    auto out = run(ctx, std::move(args), kListOutputLimit);
    if (!out) return fail(out.error());
    for (auto& block : parseSystemdShow(*out)) all.push_back(std::move(block));
  }
  return all;
}

Result<std::vector<SystemServiceRecord>> SystemdServiceManager::List(const Context& ctx) {
  if (ctx.done()) return fail(*ctx.err());
  auto loaded = run(ctx, {"list-units", "--all", "--type=service", "--plain", "--no-legend"}, kListOutputLimit);
  if (!loaded) return fail(loaded.error());
  auto files = run(ctx, {"list-unit-files", "--type=service", "--plain", "--no-legend"}, kListOutputLimit);
  if (!files) return fail(files.error());
  std::vector<std::string> names;
  std::set<std::string> seen;
  auto add = [&](const std::string& unit) {
    if (templateUnit(unit) || !seen.insert(unit).second) return;
    names.push_back(unit);
  };
  for (const auto& row : parseSystemdListUnits(*loaded))
    if (row.load != "not-found") add(row.unit);
  for (const auto& row : parseSystemdListUnitFiles(*files)) add(row.unit);
  std::sort(names.begin(), names.end());
  std::vector<SystemServiceRecord> out;
  // With no names, no show child is run.
  if (names.empty()) return out;
  auto blocks = show(ctx, names);
  if (!blocks) return fail(blocks.error());
  std::set<std::string> ids;
  for (const auto& block : *blocks) {
    auto rec = systemdServiceRecord(block);
    // An alias shows its target's block again; a unit that vanished
    // between the two listings shows "not-found".
    if (rec.ID.empty() || get(block, "LoadState") == "not-found" || !ids.insert(rec.ID).second) continue;
    out.push_back(std::move(rec));
  }
  // Sorted again by ID because a block's Id can differ from the name asked for.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

Result<SystemServiceRecord> SystemdServiceManager::Get(const Context& ctx, const std::string& id) {
  if (ctx.done()) return fail(*ctx.err());
  // Only services: systemctl would take any unit type, or add ".service"
  // to a bare name itself.
  if (!serviceUnit(id) || templateUnit(id)) return fail(systemServiceError(kErrServiceNotFound));
  auto blocks = show(ctx, {id});
  if (!blocks) return fail(blocks.error());
  // An empty reply, a not-found load state or a missing Id all read as not found.
  if (blocks->empty() || get(blocks->front(), "LoadState") == "not-found" || get(blocks->front(), "Id").empty())
    return fail(systemServiceError(kErrServiceNotFound));
  return systemdServiceRecord(blocks->front());
}

Status SystemdServiceManager::Start(const Context& ctx, const std::string& id) {
  if (ctx.done()) return fail(*ctx.err());
  // With --no-block, systemctl returns once the job is queued, without waiting for it to finish.
  return runUnitVerb(ctx, {"--no-block", "start"}, id);
}

Status SystemdServiceManager::Stop(const Context& ctx, const std::string& id) {
  if (ctx.done()) return fail(*ctx.err());
  return runUnitVerb(ctx, {"--no-block", "stop"}, id);
}

Status SystemdServiceManager::Restart(const Context& ctx, const std::string& id) {
  if (ctx.done()) return fail(*ctx.err());
  return restartSystemServiceSafely(ctx, *this, id, opts_.poll);
}

Status SystemdServiceManager::SetStartup(const Context& ctx, const std::string& id, const std::string& type) {
  if (ctx.done()) return fail(*ctx.err());
  if (type != "automatic" && type != "manual" && type != "disabled")
    return fail(systemServiceWrappedError(kErrServiceUnsupported, "不支持的启动类型: " + type));
  // Get rejects ids that are not services and supplies the current start type and the block
  // reason.
  auto rec = Get(ctx, id);
  if (!rec) return fail(rec.error());
  if (rec->SetStartupBlocked) return fail(systemServiceWrappedError(kErrServiceConflict, rec->SetStartupReason));
  bool masked = rec->StartupType == "disabled";
  // Disabled means mask, and it is a no-op when the unit is already masked. Otherwise automatic
  // maps to enable and manual to disable.
  if (type == "disabled") return masked ? Status{} : runUnitVerb(ctx, {"mask"}, id);
  std::string second = type == "automatic" ? "enable" : "disable";
  if (!masked) return runUnitVerb(ctx, {second}, id);
  // Two steps. The first alone already changed the start type, so a failed
  // second step is undone rather than reported over a half-made change.
  if (auto st = runUnitVerb(ctx, {"unmask"}, id); !st) return st;
  auto st = runUnitVerb(ctx, {second}, id);
  if (st) return st;
  // The undo runs on a fresh context with its own timeout. The request context may be the very
  // reason the second step failed. If the undo succeeds, the second step's error is returned.
  Context undoCtx = Context::background().withTimeout(opts_.undoTimeout);
  auto undone = runUnitVerb(undoCtx, {"mask"}, id);
  if (undone) return st;
  return fail(Error("服务启动类型只修改了一部分: 已解除禁用，但" + std::string(type == "automatic" ? "设为自动" : "设为手动") +
                    "失败（" + st.error().message() + "），恢复禁用也失败（" + undone.error().message() +
                    "），请检查该服务当前的启动类型"));
}

// ---- UnsupportedServiceManager ----

namespace {
std::unexpected<Error> unsupported() { return fail(systemServiceError(kErrServiceUnsupported)); }
}  // namespace

Result<SystemServiceRecord> UnsupportedServiceManager::Get(const Context&, const std::string&) { return unsupported(); }
Result<std::vector<SystemServiceRecord>> UnsupportedServiceManager::List(const Context&) { return unsupported(); }
Status UnsupportedServiceManager::Restart(const Context&, const std::string&) { return unsupported(); }
Status UnsupportedServiceManager::SetStartup(const Context&, const std::string&, const std::string&) {
  return unsupported();
}
Status UnsupportedServiceManager::Start(const Context&, const std::string&) { return unsupported(); }
Status UnsupportedServiceManager::Stop(const Context&, const std::string&) { return unsupported(); }

// ---- LinuxServiceManager ----

LinuxServiceManager::LinuxServiceManager(SystemdOptions opts) : opts_(opts), systemd_(opts) {}

// A positive answer is kept for good. A negative one is reused until absentRecheck has passed
// since checkedAt_. The lock is not held while the command runs, so callers at the same moment may
// each run the check, and the last one to finish is stored.
bool LinuxServiceManager::systemdPresent(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (present_ && (*present_ || opts_.monoNow() - checkedAt_ < opts_.absentRecheck)) return *present_;
  }
  platform::CommandSpec spec;
  spec.program = opts_.program;
  spec.args = {"is-system-running"};
  spec.separateErrors = true;
  spec.maxOutput = 4096;
  platform::CommandOutput out;
  Context checkCtx = ctx.withTimeout(opts_.presenceTimeout);
  // The state is printed whatever the exit status ("degraded" exits 1).
  auto st = platform::runCommand(checkCtx, spec, out);
  // A timeout or cancellation is not cached, so the next call asks again.
  if (!st && (st.error().is(platform::kErrCommandDeadline) || st.error().is(platform::kErrCommandCanceled)))
    return false;  // not known; asked again next time
  std::string state = trimSpace(lines(out.output).front());
  // A failing exit still counts as present unless the program is missing. An empty first line or
  // "offline" counts as absent.
  bool present = st.has_value() || !st.error().is(platform::kErrProgramNotFound);
  present = present && !state.empty() && state != "offline";
  std::lock_guard lk(mu_);
  present_ = present;
  checkedAt_ = opts_.monoNow();
  return present;
}

// Every public method goes through this choice, so each call may rerun the presence check.
SystemServiceManager& LinuxServiceManager::pick(const Context& ctx) {
  if (systemdPresent(ctx)) return systemd_;
  return unsupported_;
}

Result<SystemServiceRecord> LinuxServiceManager::Get(const Context& ctx, const std::string& id) {
  return pick(ctx).Get(ctx, id);
}
Result<std::vector<SystemServiceRecord>> LinuxServiceManager::List(const Context& ctx) { return pick(ctx).List(ctx); }
Status LinuxServiceManager::Restart(const Context& ctx, const std::string& id) { return pick(ctx).Restart(ctx, id); }
Status LinuxServiceManager::SetStartup(const Context& ctx, const std::string& id, const std::string& type) {
  return pick(ctx).SetStartup(ctx, id, type);
}
Status LinuxServiceManager::Start(const Context& ctx, const std::string& id) { return pick(ctx).Start(ctx, id); }
Status LinuxServiceManager::Stop(const Context& ctx, const std::string& id) { return pick(ctx).Stop(ctx, id); }

}  // namespace vorna::system
