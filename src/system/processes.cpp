/*
 * Builds the Linux process list and socket-ownership views that are served as JSON over HTTP, and
 * ends a process on request. linuxProcessSources wraps the platform readers for a /proc root in
 * lambdas, and ProcessCollector calls only those lambdas. The process list is cached under listMu_
 * for listTTL and the socket table under connMu_ for connectionTTL. Each list build compares CPU
 * time and disk counters with the previous build's samples, keyed by PID and start token, to get
 * rates, then attaches listening ports, sorts and summarizes. A successful terminate calls
 * invalidate(), which drops both caches and the samples.
 */
#include "system/processes.h"
#include "system/text_fields.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "base/strings.h"
#include "base/time_format.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "platform/sockets.h"
#include "system/collector.h"
#include "system/json_view.h"

namespace vorna::system {
namespace {

// Every process's network section reports this reason with all four counters null; no code path
// fills them.
constexpr const char* kNetworkReason = "Linux /proc 未提供可靠的进程级网络字节计数";
constexpr const char* kCriticalProcess = "系统关键进程受保护";
constexpr const char* kNoOwnerPID = "系统未返回关联进程 PID";
constexpr const char* kOwnerPermission = "当前权限无法读取套接字所属进程";
constexpr const char* kZombieReason = "进程已经退出，等待父进程回收";

// Static, so it is built once; each successful snapshot returns it, passed through
// systemUniqueStrings.
const std::vector<std::string>& processLimitations() {
  static const std::vector<std::string> l = {
      "Windows 与 Linux 通用接口不提供可靠的进程级网络字节计数，网络收发速率标记为不可用，不使用系统总流量或连接数代替。",
      "受保护进程、其他用户进程或权限受限进程的路径、用户和 I/O 信息可能不可读。",
      "结束进程通过 pidfd 发送 SIGTERM 普通结束请求，发送前重新核对进程启动令牌；内核线程与 Vorna 自身受保护。",
      "Linux /proc/<pid>/io read_bytes and write_bytes count storage I/O the process caused; page-cache hits are not "
      "included and delayed write-back may be counted differently, so these values are not exact disk throughput.",
      "进程与连接信息来自 Vorna 所在网络命名空间的 /proc/net；在容器中运行时看不到宿主机上的端口。",
  };
  return l;
}

// The affinity mask comes first, so a process confined to 2 of 8 CPUs divides CPU time by 2. It
// falls back to the online count and then to 1, so the per-process CPU percent never divides by
// zero.
int countCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

// readlink does not NUL-terminate, so the length it returns builds the string. An error or empty
// result gives "". The kernel's " (deleted)" suffix for a replaced binary is stripped so the path
// still matches the live one in systemProcessProtection.
std::string ownExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, size_t(n));
  constexpr std::string_view deleted = " (deleted)";
  if (hasSuffix(p, deleted)) p.resize(p.size() - deleted.size());
  return p;
}

// Splits on either slash style, so " /usr/bin/bash " and "C:\\bin\\bash" both reduce to "bash"; a
// name with no slash is returned trimmed.
std::string finalElement(const std::string& name) {
  std::string t = trimSpace(name);
  size_t cut = t.find_last_of("/\\");
  return cut == std::string::npos ? t : t.substr(cut + 1);
}

// Maps an empty optional to JSON null so absent metrics show as null rather than 0.
Json optU64(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json optDouble(const std::optional<double>& v) { return v ? jsonNumber(*v) : Json(nullptr); }

// A signed decimal (an optional sign, digits only).
template <class T>
bool parseDecimal(const std::string& text, T& out) {
  // One leading '+' is dropped because std::from_chars rejects it; a '-' is left for from_chars.
  // The whole text must be consumed, so "12abc" fails, and an out-of-range value fails through the
  // errc check.
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Pairs the message with platform::kErrProcessGone so callers that test for that code, such as
// statusOf in the terminate handler, can still classify it.
Error processNotFoundError() {
  return Error(kErrSystemProcessNotFound, std::string(platform::kErrProcessGone));
}

// The reason is appended after a full-width colon, matching the text style of the other messages.
Error processPermissionError(const std::string& reason) {
  return Error(std::string(kErrSystemProcessPermissionDenied) + "：" + reason,
               std::string(platform::kErrProcessPermission));
}

// Remote address and port are left out when empty or zero, as for listening sockets; pid is null
// when no owner was found.
Json connectionJson(const ConnectionView& c) {
  Json j = Json::object();
  j["protocol"] = c.protocol;
  j["local_address"] = c.localAddress;
  j["local_port"] = c.localPort;
  if (!c.remoteAddress.empty()) j["remote_address"] = c.remoteAddress;
  if (c.remotePort != 0) j["remote_port"] = c.remotePort;
  j["state"] = c.state;
  j["pid"] = c.pid ? Json(*c.pid) : Json(nullptr);
  j["pid_available"] = c.pidAvailable;
  if (!c.reason.empty()) j["reason"] = c.reason;
  return j;
}

// Trims first, then skips empty text and exact duplicates with a linear search, so insertion order
// is kept.
void appendUniqueSystemProcessString(std::vector<std::string>& list, const std::string& text) {
  std::string t = trimSpace(text);
  if (t.empty() || std::find(list.begin(), list.end(), t) != list.end()) return;
  list.push_back(std::move(t));
}

// Order-preserving de-duplication: ["a", " a ", "", "b"] becomes ["a", "b"].
std::vector<std::string> systemUniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) appendUniqueSystemProcessString(out, s);
  return out;
}


// Drops the directory and a case-insensitive ".exe" suffix: "C:\\Win\\Notepad.EXE" gives
// "Notepad", while "/usr/bin/bash" stays "bash".
std::string systemProcessComparableName(const std::string& name) {
  std::string base = finalElement(name);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && equalFold(base.substr(dot), ".exe")) base.resize(dot);
  return base;
}

// Both sides are normalized before a case-insensitive compare, so "/bin/bash" equals "BASH.exe".
bool systemProcessNamesEqual(const std::string& a, const std::string& b) {
  return equalFold(systemProcessComparableName(a), systemProcessComparableName(b));
}

// Checks are made in a fixed order: this process's PID, PIDs below 5 (0 to 4), kernel threads, a
// fixed list of base names, and finally this process's executable path. The first match returns
// protected with its reason; an empty verdict means not protected.
ProtectionVerdict systemProcessProtection(int32_t ownPID, const std::string& ownExecutable, int32_t pid,
                                          const std::string& name, const std::string& executablePath,
                                          bool kernelThread) {
  if (pid == ownPID) return {true, "不能结束 Vorna 当前进程"};
  if (pid < 5) return {true, kCriticalProcess};
  if (kernelThread) return {true, kCriticalProcess};
  std::string base = finalElement(name);
  // The size guard stops a name shorter than four characters from being shrunk; the suffix is
  // tested before lowercasing.
  if (base.size() > 3 && hasSuffix(base, ".exe")) base.resize(base.size() - 4);
  base = toLower(base);
  static const char* critical[] = {"init",     "smss",     "csrss",    "lsass",    "lsaiso",  "system",
                                   "systemd",  "wininit",  "services", "kthreadd", "winlogon", "registry"};
  for (const char* c : critical)
    if (base == c) return {true, kCriticalProcess};
  // Paths on Linux are case-sensitive: the same file has one spelling.
  std::string own = trimSpace(ownExecutable), theirs = trimSpace(executablePath);
  // cleanPath normalizes both paths, so "/opt/v/../v/bin" matches "/opt/v/bin". An empty path on
  // either side skips this check.
  if (!own.empty() && !theirs.empty() && cleanPath(own) == cleanPath(theirs)) return {true, "不能结束 Vorna 自身进程"};
  return {};
}

// Converts one platform record, adding a label to Unavailable for each missing field. A zombie or
// dead state ('Z', 'X', 'x') makes termination unavailable before signal permission is considered.
// CPUTimeRead stays false when stat was unreadable, which build reports as an unreadable CPU time.
ProcessRaw linuxProcessRaw(const platform::ProcessInfo& p) {
  ProcessRaw r;
  r.PID = p.pid;
  r.Name = trimSpace(p.name);
  // An empty name becomes a label such as "PID 42", so every row has a displayable name.
  if (r.Name.empty()) r.Name = "PID " + std::to_string(p.pid);
  r.KernelThread = p.kernelThread;
  if (!p.statRead) {
    r.Status = "unknown";
    r.Unavailable.push_back("进程状态");
  } else {
    r.Status = platform::processStateWord(p.state);
  }
  if (p.exePath.empty()) r.Unavailable.push_back("可执行文件路径");
  r.ExecutablePath = p.exePath;
  // Both labels are added when stat could not be read or the start time is missing, since either
  // one leaves CPU usage and start time unreported.
  if (!p.statRead || !p.startNs) {
    r.Unavailable.push_back("CPU 使用率");
    r.Unavailable.push_back("启动时间");
  }
  if (p.statRead) {
    r.CPUTime = p.cpuTimeNs;
    r.CPUTimeRead = true;
  }
  if (p.startNs) {
    // startNs is counted as nanoseconds from the clock's epoch and converted to WallTime's tick.
    r.StartTime = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(*p.startNs)));
    r.StartToken = p.startToken;
  }
  r.MemoryBytes = p.rssBytes;
  if (!p.rssBytes) r.Unavailable.push_back("内存");
  r.DiskReadBytes = p.readBytes;
  r.DiskWriteBytes = p.writeBytes;
  // Disk I/O counts as unavailable if either counter is missing; build requires both before it
  // reports bytes or rates.
  if (!p.readBytes || !p.writeBytes) r.Unavailable.push_back("磁盘 I/O");
  r.User = p.user;
  if (r.User.empty()) r.Unavailable.push_back("用户");
  bool may = platform::maySignal(p);
  if (p.state == 'Z' || p.state == 'X' || p.state == 'x') {
    r.Permission = {false, kZombieReason};
  } else if (!may) {
    r.Permission = {false, kPermissionReason};
  } else {
    r.Permission = {true, ""};
  }
  // PermissionReason copies the reason so build can fall back to it when Permission.reason is
  // empty.
  r.PermissionReason = r.Permission.reason;
  return r;
}

// Each lambda captures the /proc root by value and the collector's shared_ptr, so they stay usable
// after this call returns. A null collector yields an empty metrics object and a failing
// memoryTotal.
ProcessSources linuxProcessSources(std::shared_ptr<Collector> collector, std::string proc) {
  ProcessSources s;
  s.processes = [proc]() -> Result<std::vector<ProcessRaw>> {
    auto list = platform::readProcesses(proc);
    // Only the list read itself is fatal; records with missing fields still convert, with labels.
    if (!list) return fail(list.error().wrap("读取 Linux 进程列表失败"));
    std::vector<ProcessRaw> out;
    out.reserve(list->size());
    for (const auto& p : *list) out.push_back(linuxProcessRaw(p));
    return out;
  };
  s.connections = [proc]() -> Result<ConnectionRead> {
    // A failure reading the socket tables fails the whole read. The owner scan is not checked for
    // failure; its per-table failures pass through in out.failures.
    auto tables = platform::readSocketTables(proc);
    if (!tables) return fail(tables.error());
    auto owners = platform::readSocketOwners(proc);
    ConnectionRead out;
    out.failures = tables->failures;
    out.rows.reserve(tables->rows.size());
    for (auto& row : tables->rows) {
      ConnectionView c;
      c.protocol = row.protocol;
      c.localAddress = row.localAddress;
      c.localPort = row.localPort;
      c.remoteAddress = row.remoteAddress;
      c.remotePort = row.remotePort;
      c.state = row.state;
      // An inode of 0 is never looked up, so such sockets always get the generic no-PID reason.
      auto it = row.inode ? owners.byInode.find(row.inode) : owners.byInode.end();
      if (it == owners.byInode.end() || it->second.empty()) {
        // The permission reason is used only when the inode was known and the owner scan reported
        // a permission denial; every other miss gets the no-owner reason.
        c.reason = row.inode && owners.permissionDenied ? kOwnerPermission : kNoOwnerPID;
        out.rows.push_back(std::move(c));
        continue;
      }
      // A socket shared by several processes (inherited) is one row per owner.
      for (int32_t pid : it->second) {
        // Copies the unowned row and sets its pid, so for an inode owned by PIDs 10 and 11 two
        // rows differ only in pid.
        ConnectionView owned = c;
        owned.pid = pid;
        owned.pidAvailable = true;
        out.rows.push_back(std::move(owned));
      }
    }
    return out;
  };
  s.metrics = [collector]() { return collector ? collector->metricsSnapshot() : Json::object(); };
  s.memoryTotal = [collector]() -> Result<uint64_t> {
    if (!collector) return fail("内存信息不可用");
    auto m = collector->readMemorySnapshot();
    if (!m) return fail(m.error());
    return m->total;
  };
  // The platform's process-gone error is mapped to processNotFoundError; other errors pass through
  // unchanged.
  s.identity = [proc](int32_t pid) -> Result<ProcessIdentity> {
    auto id = platform::readProcessIdentity(pid, proc);
    if (!id) {
      if (id.error().is(platform::kErrProcessGone)) return fail(processNotFoundError());
      return fail(id.error());
    }
    return ProcessIdentity{id->pid, id->name, id->startToken, id->exePath, id->kernelThread};
  };
  // The start token is passed down so the platform layer can recheck the instance before
  // signalling. Gone and permission errors are rewritten into this module's errors.
  s.terminate = [proc](int32_t pid, const std::string& token) -> Status {
    auto st = platform::terminateProcess(pid, token, proc);
    if (st) return {};
    if (st.error().is(platform::kErrProcessGone)) return fail(processNotFoundError());
    if (st.error().is(platform::kErrProcessPermission)) return fail(processPermissionError(kPermissionReason));
    return fail(st.error());
  };
  return s;
}

// ---------------------------------------------------------------------------

struct ProcessCollector::View {
  int32_t pid = 0;
  std::string name, user, status;
  // Empty on a process's first build, because a rate needs a previous sample.
  std::optional<double> cpuPercent;
  std::string cpuReason;
  std::optional<uint64_t> memoryBytes;
  std::optional<double> memoryPercent;
  std::string memoryReason;
  std::optional<uint64_t> readBytes, writeBytes;
  std::optional<double> readSpeed, writeSpeed;
  // True only once read and write rates are computed; counters alone leave it false.
  bool diskAvailable = false;
  std::string diskReason;
  // Sorted and de-duplicated local ports in LISTEN state for this PID.
  std::vector<int> ports;
  // portsIncomplete is set when the socket read failed or some tables reported failures.
  bool portsAvailable = false, portsIncomplete = false;
  std::string portsReason;
  std::optional<WallTime> startTime;
  std::string startToken, executablePath, executableReason;
  bool isProtected = false;
  std::string protectedReason;
  bool terminationAvailable = false;
  std::string terminationReason;
  std::vector<std::string> unavailable;

  // Availability flags are derived from the optionals rather than stored. The network section is
  // always marked unavailable. Port lookup is reported unavailable for a PID of 0 or below.
  Json json() const {
    Json j = Json::object();
    j["pid"] = pid;
    j["name"] = name;
    j["user"] = user;
    j["status"] = status;
    j["cpu_percent"] = optDouble(cpuPercent);
    j["cpu_available"] = cpuPercent.has_value();
    if (!cpuReason.empty()) j["cpu_reason"] = cpuReason;
    j["memory_bytes"] = optU64(memoryBytes);
    j["memory_percent"] = optDouble(memoryPercent);
    j["memory_available"] = memoryBytes.has_value();
    if (!memoryReason.empty()) j["memory_reason"] = memoryReason;
    Json net = section(false, kNetworkReason);
    net["rx_bytes"] = nullptr;
    net["tx_bytes"] = nullptr;
    net["rx_speed"] = nullptr;
    net["tx_speed"] = nullptr;
    j["network"] = std::move(net);
    Json disk = section(diskAvailable, diskReason);
    disk["read_bytes"] = optU64(readBytes);
    disk["write_bytes"] = optU64(writeBytes);
    disk["read_speed"] = optDouble(readSpeed);
    disk["write_speed"] = optDouble(writeSpeed);
    j["disk"] = std::move(disk);
    j["port_lookup_available"] = pid > 0;
    if (pid <= 0) j["port_lookup_reason"] = "PID 0 或无效 PID 不支持端口反查";
    j["listening_ports"] = ports;
    j["listening_ports_available"] = portsAvailable;
    if (portsIncomplete) j["listening_ports_incomplete"] = true;
    if (!portsReason.empty()) j["listening_ports_reason"] = portsReason;
    j["start_time"] = startTime ? Json(formatRFC3339(*startTime)) : Json(nullptr);
    j["start_token"] = startToken;
    if (!executablePath.empty()) j["executable_path"] = executablePath;
    j["executable_available"] = !executablePath.empty();
    if (!executableReason.empty()) j["executable_reason"] = executableReason;
    j["protected"] = isProtected;
    if (!protectedReason.empty()) j["protected_reason"] = protectedReason;
    j["termination_available"] = terminationAvailable;
    if (!terminationReason.empty()) j["termination_reason"] = terminationReason;
    j["unavailable"] = unavailable;
    return j;
  }
};

// Zero or empty options are filled from the running process. conns_ starts as an empty vector so
// it is never null, even before the first socket read.
ProcessCollector::ProcessCollector(ProcessSources sources, ProcessCollectorOptions opts)
    : sources_(std::move(sources)), opts_(std::move(opts)) {
  if (opts_.ownPID == 0) opts_.ownPID = int32_t(::getpid());
  if (opts_.ownExecutable.empty()) opts_.ownExecutable = ownExecutable();
  if (opts_.cpuCount <= 0) opts_.cpuCount = countCPUs();
  conns_ = std::make_shared<const std::vector<ConnectionView>>();
}

// Timestamps use the local time zone, unlike the start times in each view.
std::string ProcessCollector::nowText() const { return formatRFC3339(opts_.now(), TimeZoneForm::kLocal, true); }

// listMu_ is held through build, so concurrent callers wait and then reuse the fresh cache instead
// of sampling twice. The returned pointer stays valid after invalidate resets cached_.
std::shared_ptr<const Json> ProcessCollector::snapshot() {
  std::lock_guard lock(listMu_);
  MonoTime now = opts_.monoNow();
  if (cached_ && cacheFresh(cachedAt_, now, opts_.listTTL)) return cached_;
  return build(now);
}

// On a failed process read, an error snapshot is returned without caching it or touching samples_,
// so the next call tries again and rates still compare with the last good build.
std::shared_ptr<const Json> ProcessCollector::build(MonoTime now) {
  auto raws = sources_.processes();
  if (!raws) {
    std::string text = raws.error().message();
    Json summary = Json::object();
    summary["total"] = 0;
    summary["total_available"] = false;
    summary["total_reason"] = text;
    summary["cpu_percent"] = nullptr;
    summary["cpu_available"] = false;
    summary["cpu_reason"] = text;
    summary["memory_used"] = nullptr;
    summary["memory_total"] = nullptr;
    summary["memory_percent"] = nullptr;
    summary["memory_available"] = false;
    summary["memory_reason"] = text;
    Json out = Json::object();
    out["generated_at"] = nowText();
    out["platform"] = "linux";
    out["summary"] = std::move(summary);
    out["processes"] = Json::array();
    out["limitations"] = Json::array({text});
    return std::make_shared<const Json>(std::move(out));
  }
  auto memTotal = sources_.memoryTotal();
  // A total of zero counts as unusable, so memory percentages are never divided by zero.
  bool totalUsable = memTotal && *memTotal != 0;
  double total = totalUsable ? double(*memTotal) : 0;

  // A new map replaces samples_ after the loop, so processes that exited drop out of the next
  // comparison.
  std::unordered_map<std::string, Sample> samples;
  samples.reserve(raws->size());
  std::vector<View> views;
  views.reserve(raws->size());
  // samplesAt_ is zero before any build, so elapsed is 0, havePrev is false, and every process
  // reports the first-sample reason.
  std::chrono::nanoseconds elapsed = samplesAt_ == MonoTime{} ? std::chrono::nanoseconds(0) : now - samplesAt_;
  double seconds = std::chrono::duration<double>(elapsed).count();
  std::string firstCPUReason;
  uint64_t rssSum = 0;
  bool anyRSS = false;
  for (const auto& raw : *raws) {
    // The start token is part of the key, so a reused PID 42 with a new start token gets a new key
    // and starts with a first sample.
    std::string key = std::to_string(raw.PID) + ":" + raw.StartToken;
    // Missing disk counters are stored as 0; they are only used when bothIO holds.
    samples[key] = Sample{raw.CPUTime, raw.DiskReadBytes.value_or(0), raw.DiskWriteBytes.value_or(0)};
    View v;
    v.pid = raw.PID;
    v.name = trimSpace(raw.Name);
    if (v.name.empty()) v.name = "PID " + std::to_string(raw.PID);
    v.user = trimSpace(raw.User);
    if (v.user.empty()) v.user = "不可用";
    v.status = trimSpace(raw.Status);
    if (v.status.empty()) v.status = "unknown";
    v.memoryBytes = raw.MemoryBytes;
    bool bothIO = raw.DiskReadBytes && raw.DiskWriteBytes;
    if (bothIO) {
      v.diskReason = kFirstSample;
      v.readBytes = raw.DiskReadBytes;
      v.writeBytes = raw.DiskWriteBytes;
    } else {
      v.diskReason = "进程磁盘 I/O 计数器不可用或权限不足";
    }
    v.startTime = raw.StartTime;
    v.startToken = raw.StartToken;
    v.executablePath = trimSpace(raw.ExecutablePath);
    v.terminationAvailable = raw.Permission.available;
    // The reason in Permission is preferred; PermissionReason is the fallback.
    v.terminationReason = !raw.Permission.reason.empty() ? raw.Permission.reason : raw.PermissionReason;
    v.unavailable = raw.Unavailable;
    if (!v.memoryBytes) {
      v.memoryReason = "内存信息不可用";
      appendUniqueSystemProcessString(v.unavailable, "内存");
    }
    if (v.executablePath.empty()) {
      v.executableReason = "可执行文件路径不可用";
      appendUniqueSystemProcessString(v.unavailable, "可执行文件路径");
    }
    auto prev = samples_.find(key);
    // Both a previous sample and a positive elapsed time are required, so the rate divisions below
    // never divide by zero.
    bool havePrev = prev != samples_.end() && elapsed.count() > 0;
    if (!raw.CPUTimeRead) {
      // Without a CPU time there is nothing to compare, however many builds pass.
      v.cpuReason = "进程 CPU 时间不可读";
    } else if (havePrev) {
      // A CPU time lower than the stored one means the counter went back; no rate is given until
      // the next build.
      if (raw.CPUTime < prev->second.cpu) {
        v.cpuReason = "CPU 计数器重置，等待下一次采样";
      } else {
        // Example: 500,000,000 ns of CPU over 1,000,000,000 ns elapsed on 4 CPUs gives 0.5 / 4 ×
        // 100 = 12.5%; the result is clamped to 0–100.
        double pct = double(raw.CPUTime - prev->second.cpu) / double(elapsed.count()) / opts_.cpuCount * 100.0;
        v.cpuPercent = std::clamp(pct, 0.0, 100.0);
      }
    } else {
      v.cpuReason = kFirstSample;
    }
    if (!v.cpuPercent) {
      appendUniqueSystemProcessString(v.unavailable, "CPU 使用率");
      // The first process lacking a CPU value supplies the summary's fallback reason.
      if (firstCPUReason.empty()) firstCPUReason = v.cpuReason;
    }
    if (v.memoryBytes) {
      if (totalUsable) v.memoryPercent = std::clamp(double(*v.memoryBytes) / total * 100.0, 0.0, 100.0);
      anyRSS = true;
      rssSum += *v.memoryBytes;
    }
    if (havePrev && bothIO) {
      // A counter that went back counts its current value as the whole delta: old 900, current 100
      // gives 100 bytes.
      auto delta = [](uint64_t cur, uint64_t old) { return cur >= old ? cur - old : cur; };
      v.readSpeed = double(delta(*raw.DiskReadBytes, prev->second.read)) / seconds;
      v.writeSpeed = double(delta(*raw.DiskWriteBytes, prev->second.write)) / seconds;
      v.diskAvailable = true;
      v.diskReason.clear();
    }
    // Protection is evaluated after permission and overrides it, so a protected process is never
    // offered for termination.
    auto verdict = systemProcessProtection(opts_.ownPID, opts_.ownExecutable, v.pid, v.name, v.executablePath,
                                           raw.KernelThread);
    v.isProtected = verdict.isProtected;
    v.protectedReason = verdict.reason;
    if (v.isProtected) {
      v.terminationAvailable = false;
      v.terminationReason = verdict.reason;
    }
    // Guarantees a reason whenever termination is unavailable.
    if (!v.terminationAvailable && v.terminationReason.empty())
      v.terminationReason = "当前权限或进程状态不允许结束";
    // Labels added here can repeat ones copied from raw.Unavailable; this removes the repeats.
    v.unavailable = systemUniqueStrings(v.unavailable);
    views.push_back(std::move(v));
  }
  // Samples are replaced only after a successful read, together with their timestamp.
  samples_ = std::move(samples);
  samplesAt_ = now;

  applyListeningPorts(views);

  // Indices are sorted instead of views, with lowercase names computed once. Order: CPU known
  // first, higher CPU, memory known, larger memory, then name. Stable sorting keeps read order for
  // full ties.
  std::vector<size_t> order(views.size());
  std::vector<std::string> lowerNames(views.size());
  for (size_t i = 0; i < views.size(); i++) {
    order[i] = i;
    lowerNames[i] = toLower(views[i].name);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t ia, size_t ib) {
    const View& a = views[ia];
    const View& b = views[ib];
    if (a.cpuPercent.has_value() != b.cpuPercent.has_value()) return a.cpuPercent.has_value();
    if (a.cpuPercent && b.cpuPercent && *a.cpuPercent != *b.cpuPercent) return *a.cpuPercent > *b.cpuPercent;
    if (a.memoryBytes.has_value() != b.memoryBytes.has_value()) return a.memoryBytes.has_value();
    if (a.memoryBytes && b.memoryBytes && *a.memoryBytes != *b.memoryBytes) return *a.memoryBytes > *b.memoryBytes;
    return lowerNames[ia] < lowerNames[ib];
  });

  Json summary = Json::object();
  summary["total"] = views.size();
  summary["total_available"] = true;
  // The collector's system-wide figures come first; the per-process RSS sum is only a fallback
  // when system memory is unavailable.
  Json metrics = sources_.metrics();
  const Json cpu = metrics.is_object() && metrics.contains("cpu") ? metrics["cpu"] : Json::object();
  const Json mem = metrics.is_object() && metrics.contains("memory") ? metrics["memory"] : Json::object();
  auto text = [](const Json& j, const char* k) {
    return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  auto flag = [](const Json& j, const char* k) { return j.is_object() && j.contains(k) && j[k].is_boolean() && j[k].get<bool>(); };
  auto number = [](const Json& j, const char* k) { return j.is_object() && j.contains(k) && j[k].is_number(); };
  if (flag(cpu, "available") && number(cpu, "percent")) {
    summary["cpu_percent"] = cpu["percent"];
    summary["cpu_available"] = true;
    summary["cpu_scope"] = "system";
  } else {
    summary["cpu_percent"] = nullptr;
    summary["cpu_available"] = false;
    // firstNonEmpty takes the collector's reason, then the first per-process reason, then a fixed
    // text.
    summary["cpu_reason"] = firstNonEmpty({text(cpu, "reason"), firstCPUReason, "系统 CPU 使用率暂不可用"});
  }
  if (flag(mem, "available") && number(mem, "used") && number(mem, "total")) {
    summary["memory_used"] = mem["used"];
    summary["memory_total"] = mem["total"];
    summary["memory_percent"] = number(mem, "percent") ? mem["percent"] : Json(nullptr);
    summary["memory_available"] = true;
    summary["memory_scope"] = "system";
  } else if (anyRSS) {
    summary["memory_used"] = rssSum;
    summary["memory_total"] = totalUsable ? Json(*memTotal) : Json(nullptr);
    summary["memory_percent"] =
        totalUsable ? jsonNumber(std::clamp(double(rssSum) / total * 100.0, 0.0, 100.0)) : Json(nullptr);
    summary["memory_available"] = true;
    summary["memory_reason"] = "系统内存指标不可用，当前显示进程 RSS 合计；共享内存可能重复计算";
    summary["memory_scope"] = "process_rss_sum";
  } else {
    summary["memory_used"] = nullptr;
    summary["memory_total"] = nullptr;
    summary["memory_percent"] = nullptr;
    summary["memory_available"] = false;
    summary["memory_reason"] =
        firstNonEmpty({text(mem, "reason"), memTotal ? std::string() : memTotal.error().message(), "内存信息不可用"});
  }
  // Keys in the record's order.
  Json ordered = Json::object();
  // Keys absent from summary, such as cpu_scope after a CPU failure, are skipped rather than
  // written as null.
  for (const char* k : {"total", "total_available", "total_reason", "cpu_percent", "cpu_available", "cpu_reason",
                        "cpu_scope", "memory_used", "memory_total", "memory_percent", "memory_available",
                        "memory_reason", "memory_scope"})
    if (summary.contains(k)) ordered[k] = summary[k];

  Json list = Json::array();
  for (size_t i : order) list.push_back(views[i].json());
  Json out = Json::object();
  out["generated_at"] = nowText();
  out["platform"] = "linux";
  out["summary"] = std::move(ordered);
  out["processes"] = std::move(list);
  out["limitations"] = systemUniqueStrings(processLimitations());
  // Only a successful build is cached, with the same monotonic time used for rates.
  cached_ = std::make_shared<const Json>(std::move(out));
  cachedAt_ = now;
  return cached_;
}

// If the socket read failed, every view gets an empty, unavailable, incomplete port list.
// Otherwise LISTEN rows with a known PID and positive port are grouped per PID, and each view gets
// its list, empty if none, marked available.
void ProcessCollector::applyListeningPorts(std::vector<View>& views) {
  auto c = cachedConnections();
  if (!c.available) {
    for (auto& v : views) {
      v.ports.clear();
      v.portsAvailable = false;
      v.portsIncomplete = true;
      v.portsReason = firstNonEmpty({c.reason, "监听端口不可用"});
    }
    return;
  }
  std::unordered_map<int32_t, std::vector<int>> byPID;
  for (const auto& row : *c.rows) {
    if (!row.pidAvailable || !row.pid || row.localPort <= 0) continue;
    // The state is trimmed and compared without regard to case, so "LISTEN" and " listen " both
    // match.
    if (!equalFold(trimSpace(row.state), "listen")) continue;
    byPID[*row.pid].push_back(row.localPort);
  }
  for (auto& [pid, ports] : byPID) {
    std::sort(ports.begin(), ports.end());
    // Sorting then unique removes repeats, so PID 7 listening on 80 over IPv4 and IPv6 gets [80].
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  }
  for (auto& v : views) {
    auto it = byPID.find(v.pid);
    v.ports = it == byPID.end() ? std::vector<int>{} : it->second;
    v.portsAvailable = true;
    v.portsIncomplete = !c.reason.empty();
    v.portsReason = c.reason;
  }
}

// connMu_ is separate from listMu_. build takes it while holding listMu_, and invalidate never
// holds both at once. On a failed read, an empty unavailable result is returned and connAt_ is
// left unchanged, so the next call reads again. Per-table failures are joined with a full-width
// semicolon.
ProcessCollector::Connections ProcessCollector::cachedConnections() {
  std::lock_guard lock(connMu_);
  MonoTime now = opts_.monoNow();
  if (!cacheFresh(connAt_, now, opts_.connectionTTL)) {
    auto read = sources_.connections();
    if (!read) return {std::make_shared<const std::vector<ConnectionView>>(), false, read.error().message()};
    conns_ = std::make_shared<const std::vector<ConnectionView>>(std::move(read->rows));
    connFailures_ = systemUniqueStrings(read->failures);
    connAt_ = now;
  }
  return {conns_, true, join(connFailures_, "；")};
}

// Filters apply together. Rows without a PID are dropped when a PID is given; a port matches
// either the local or the remote side.
Json ProcessCollector::connections(std::optional<int32_t> pid, std::optional<int> port) {
  std::string generated = nowText();
  auto c = cachedConnections();
  Json out = Json::object();
  out["generated_at"] = generated;
  if (pid) out["query_pid"] = *pid;
  if (port) out["query_port"] = *port;
  Json rows = Json::array();
  if (c.available) {
    for (const auto& row : *c.rows) {
      if (pid && (!row.pid || *row.pid != *pid)) continue;
      if (port && row.localPort != *port && row.remotePort != *port) continue;
      rows.push_back(connectionJson(row));
    }
  }
  out["connections"] = std::move(rows);
  out["incomplete"] = !c.available || !c.reason.empty();
  if (!c.reason.empty()) out["reason"] = c.reason;
  return out;
}

// Locks are taken in separate scopes. Clearing samples_ means the next build reports the
// first-sample reason instead of a rate across the termination.
void ProcessCollector::invalidate() {
  {
    std::lock_guard lock(listMu_);
    cached_.reset();
    cachedAt_ = {};
    samples_.clear();
    samplesAt_ = {};
  }
  std::lock_guard lock(connMu_);
  conns_ = std::make_shared<const std::vector<ConnectionView>>();
  connFailures_.clear();
  connAt_ = {};
}

void ProcessCollector::apiSystemProcesses(http::ResponseWriter& w, http::Request&) { core::jsonOK(w, *snapshot()); }

// Either filter alone is enough. "+80" is accepted, while "0", "-3", "70000" or "8a" return 400.
// Both filters given means both must match.
void ProcessCollector::apiSystemProcessPorts(http::ResponseWriter& w, http::Request& r) {
  std::optional<int32_t> pid;
  std::optional<int> port;
  std::string pidText = trimSpace(r.query("pid"));
  if (!pidText.empty()) {
    int32_t v = 0;
    if (!parseDecimal(pidText, v) || v <= 0) return core::jsonError(w, "PID 参数无效", 400);
    pid = v;
  }
  std::string portText = trimSpace(r.query("port"));
  if (!portText.empty()) {
    int v = 0;
    if (!parseDecimal(portText, v) || v < 1 || v > 65535) return core::jsonError(w, "端口参数无效", 400);
    port = v;
  }
  if (!pid && !port) return core::jsonError(w, "请提供 PID 或端口参数", 400);
  core::jsonOK(w, connections(pid, port));
}

void ProcessCollector::apiSystemProcessTerminate(http::ResponseWriter& w, http::Request& r) {
  constexpr const char* kMalformed = "请求格式错误";
  // The body is limited to 4096 bytes, strictly parsed, and only pid, start_token and name are
  // allowed.
  auto body = core::readJSONBody(r, {.limit = 4096, .strict = true, .known = {"pid", "start_token", "name"}});
  if (!body) return core::replyBodyError(w, body.error(), kMalformed);
  int64_t pid64 = 0;
  std::string token, name;
  const Json* pidMember = findMember(*body, "pid");
  // This rejects a pid of 12.5 or "12" outright; a null pid passes here and is left for readInt64
  // to judge.
  if (pidMember && !pidMember->is_null() && !pidMember->is_number_integer()) return core::jsonError(w, kMalformed, 400);
  if (!readInt64(*body, "pid", pid64) || !readString(*body, "start_token", token) || !readString(*body, "name", name))
    return core::jsonError(w, kMalformed, 400);
  // The range is checked before the narrowing cast, so 4294967297 is rejected rather than wrapped.
  if (pid64 < INT32_MIN || pid64 > INT32_MAX) return core::jsonError(w, kMalformed, 400);
  int32_t pid = int32_t(pid64);
  name = trimSpace(name);
  token = trimSpace(token);
  if (pid <= 0 || name.empty() || token.empty()) return core::jsonError(w, "PID、进程名称和启动令牌不能为空", 400);

  // Gone or changed processes give 409 and permission errors 403; anything else takes the caller's
  // default, 400 for identity and 500 for terminate.
  auto statusOf = [](const Error& e, int other) {
    if (e.is(platform::kErrProcessGone) || e.is(platform::kErrProcessChanged)) return 409;
    if (e.is(platform::kErrProcessPermission)) return 403;
    return other;
  };
  auto id = sources_.identity(pid);
  if (!id) return core::jsonError(w, id.error().message(), statusOf(id.error(), 400));
  // The client's token must match a fresh identity read, so a PID reused since the list was shown
  // is not signalled.
  if (id->StartToken != token) return core::jsonError(w, "进程实例已经变化，未执行结束操作", 409);
  if (!systemProcessNamesEqual(id->Name, name))
    return core::jsonError(w, "进程名称与当前实例不一致，未执行结束操作", 409);
  auto verdict =
      systemProcessProtection(opts_.ownPID, opts_.ownExecutable, id->PID, id->Name, id->ExecutablePath, id->KernelThread);
  if (verdict.isProtected) return core::jsonError(w, verdict.reason, 403);
  auto st = sources_.terminate(pid, token);
  if (!st) return core::jsonError(w, st.error().message(), statusOf(st.error(), 500));
  // Both caches and samples are dropped so the next list no longer shows the stale entry; the
  // callback runs after that.
  invalidate();
  if (onTerminated_) onTerminated_();
  Json out = Json::object();
  out["pid"] = pid;
  out["name"] = name;
  out["status"] = "terminated";
  out["message"] = "已发送普通结束请求，进程可能正在退出。";
  core::jsonOK(w, out);
}

}  // namespace vorna::system
