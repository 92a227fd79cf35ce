/*
 * Lists the processes of a /proc-style directory, reads one process's identity, and sends a
 * guarded SIGTERM. readProcesses walks the numeric entries and hands each PID to readOne. readOne
 * reads stat, status, the exe link and io separately, so a failed piece only leaves its own fields
 * unset; ENOENT or ESRCH on stat or status drops the process. The boot time comes from
 * bootSeconds, cached per proc root under a mutex, and is combined with stat's starttime into the
 * start token. terminateProcess opens a pidfd before it re-reads that token, so the signal can
 * reach only the instance that was checked.
 */
#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <map>
#include <mutex>

#include "base/strings.h"
#include "platform/proc_read.h"

namespace vorna::platform {
namespace {

constexpr uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

// Reads a small /proc file whole; 0 or the errno.
int readSmall(const std::string& path, std::string& out) { return readProcFile(path, out, size_t(1) << 20); }

// Accepts plain decimal digits only. The 20-character cap and the divide-back check catch a
// wrapped multiply: for 18446744073709551616 the last step wraps to 0, and 0 / 10 differs from the
// previous value, so it fails.
bool parseU64(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t next = v * 10 + uint64_t(c - '0');
    if (next / 10 != v) return false;
    v = next;
  }
  out = v;
  return true;
}

// The value after "<key>" at the start of a line of a "Key:\tvalue" file.
std::optional<std::string_view> lineValue(std::string_view text, std::string_view key) {
  // The key matches only at a line start, and the first matching line wins. Blanks and tabs after
  // the key are dropped, so "VmRSS:\t  1234 kB" gives "1234 kB".
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.substr(0, key.size()) == key) {
      line.remove_prefix(key.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      return line;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// Cuts a unit off values such as "1234 kB".
std::string_view firstWord(std::string_view s) {
  size_t end = s.find_first_of(" \t");
  return end == std::string_view::npos ? s : s.substr(0, end);
}

// Computed once per run; a non-positive sysconf result falls back to 100 ticks per second.
long ticksPerSecond() {
  static const long t = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  return t;
}

// The boot time, read once per run (see the header).
std::optional<int64_t> bootSeconds(const std::string& proc) {
  // Keyed by the proc root, so another directory gets its own boot time. A failed read is not
  // cached, so a later call tries again.
  static std::mutex mu;
  static std::map<std::string, int64_t> cache;
  std::lock_guard lock(mu);
  if (auto it = cache.find(proc); it != cache.end()) return it->second;
  std::string text;
  if (readSmall(proc + "/stat", text) != 0) return std::nullopt;
  auto v = lineValue(text, "btime");
  uint64_t secs = 0;
  if (!v || !parseU64(firstWord(*v), secs)) return std::nullopt;
  cache[proc] = int64_t(secs);
  return int64_t(secs);
}

// Grows the buffer fourfold on ERANGE, for at most four attempts with the last at 262144 bytes.
// Any failure falls back to the decimal uid. Both outcomes are stored in the caller's map, so each
// uid is looked up once per listing.
std::string userName(uint32_t uid, std::map<uint32_t, std::string>& cache) {
  if (auto it = cache.find(uid); it != cache.end()) return it->second;
  std::string name;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  for (int tries = 0; tries < 4; tries++) {
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 4);
      continue;
    }
    break;
  }
  name = found && found->pw_name ? std::string(found->pw_name) : std::to_string(uid);
  cache[uid] = name;
  return name;
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads one process; false when it does not exist (any more).
bool readOne(const std::string& proc, int32_t pid, std::optional<int64_t> boot,
             std::map<uint32_t, std::string>& users, ProcessInfo& p) {
  std::string dir = proc + "/" + std::to_string(pid);
  std::string text;
  p.pid = pid;
  int err = readSmall(dir + "/stat", text);
  if (err == ENOENT || err == ESRCH) return false;
  StatFields st;
  // Other stat errors, such as EACCES, or an unparsable line only leave the stat fields unset;
  // reading goes on.
  if (err == 0 && parseStatLine(text, st)) {
    p.statRead = true;
    p.state = st.state;
    p.kernelThread = (st.flags & kKernelThreadFlag) != 0;
    long tck = ticksPerSecond();
    // A zero boot time turns processStartNs into a plain tick-to-nanosecond conversion of utime +
    // stime.
    p.cpuTimeNs = uint64_t(processStartNs(0, st.utime + st.stime, tck));
    // Without a boot time, startNs stays unset and startToken empty; readProcessIdentity reports
    // that as an error.
    if (boot) {
      p.startNs = processStartNs(*boot, st.starttime, tck);
      p.startToken = processStartToken(pid, *boot, st.starttime, tck);
    }
  }
  err = readSmall(dir + "/status", text);
  // The status read is a second chance to notice that the process ended between reads.
  if (err == ENOENT || err == ESRCH) return false;
  std::string statusName;
  if (err == 0) {
    if (auto v = lineValue(text, "Name:")) statusName = trimSpace(*v);
    // The Uid: line holds tab-separated real, effective, saved and filesystem ids. The first three
    // must all parse, or none is stored.
    if (auto v = lineValue(text, "Uid:")) {
      auto f = split(std::string(*v), "\t");
      uint64_t ids[3] = {0, 0, 0};
      if (f.size() >= 3 && parseU64(trimSpace(f[0]), ids[0]) && parseU64(trimSpace(f[1]), ids[1]) &&
          parseU64(trimSpace(f[2]), ids[2])) {
        p.realUid = uint32_t(ids[0]);
        p.effectiveUid = uint32_t(ids[1]);
        p.savedUid = uint32_t(ids[2]);
        p.user = userName(*p.realUid, users);
      }
    }
    if (auto v = lineValue(text, "VmRSS:")) {
      uint64_t kb = 0;
      // status reports kB, so 1234 becomes 1263616 bytes.
      if (parseU64(firstWord(*v), kb)) p.rssBytes = kb * 1024;
    }
  }
  char link[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), link, sizeof link - 1);
  if (n > 0) {
    std::string_view path(link, size_t(n));
    constexpr std::string_view deleted = " (deleted)";
    // The " (deleted)" suffix is stripped only when a path precedes it.
    if (path.size() > deleted.size() && path.substr(path.size() - deleted.size()) == deleted)
      path.remove_suffix(deleted.size());
    p.exePath = trimSpace(path);
  } else {
    // A zero-length result sets no errno, so it is recorded as ENOENT.
    p.exeErrno = n < 0 ? errno : ENOENT;
  }
  p.name = !p.exePath.empty() ? baseName(p.exePath) : statusName;
  err = readSmall(dir + "/io", text);
  if (err == 0) {
    uint64_t r = 0, w = 0;
    auto rv = lineValue(text, "read_bytes:");
    auto wv = lineValue(text, "write_bytes:");
    // Both counters must parse or neither is set.
    if (rv && wv && parseU64(firstWord(*rv), r) && parseU64(firstWord(*wv), w)) {
      p.readBytes = r;
      p.writeBytes = w;
    }
  } else {
    p.ioErrno = err;
  }
  return true;
}

bool numericName(const char* s, int32_t& pid) {
  uint64_t v = 0;
  // Rejects 0 and anything above INT32_MAX so the int32_t cast keeps the value; "." and ".." fail
  // parseU64.
  if (!parseU64(s, v) || v == 0 || v > 0x7fffffff) return false;
  pid = int32_t(v);
  return true;
}

Error processError(std::string_view kind, int err) {
  // Every kind other than kErrProcessGone gets the permission message.
  if (kind == kErrProcessGone) return Error("进程不存在或已经退出", std::string(kind), err);
  return Error("当前权限不足", std::string(kind), err);
}

int pidfdOpen(int32_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int fd, int sig) { return int(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

}  // namespace

std::string processStateWord(char state) {
  switch (state) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk_sleep";
    case 'Z': return "zombie";
    case 'T': return "stopped";
    case 't': return "tracing_stop";
    case 'X':
    case 'x': return "dead";
    case 'I': return "idle";
    case 'P': return "parked";
    default: return "unknown";
  }
}

bool parseStatLine(std::string_view text, StatFields& out) {
  // Searches from the end because the command name may itself hold ')'. Tokens are split on spaces
  // and newlines, and at most 20 are kept. flags (field 9) is f[6], utime and stime (fields 14 and
  // 15) are f[11] and f[12], and starttime (field 22) is f[19].
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < rest.size() && f.size() < 20) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) i++;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') i++;
    if (i > start) f.push_back(rest.substr(start, i - start));
  }
  // f[0] is field 3 (state); field n is f[n - 3].
  if (f.size() < 20 || f[0].size() != 1) return false;
  StatFields st;
  st.state = f[0][0];
  if (!parseU64(f[6], st.flags) || !parseU64(f[11], st.utime) || !parseU64(f[12], st.stime) ||
      !parseU64(f[19], st.starttime))
    return false;
  // out is written only after every field has parsed.
  out = st;
  return true;
}

int64_t processStartNs(int64_t bootSeconds, uint64_t startTicks, long ticksPerSecond) {
  uint64_t tck = uint64_t(ticksPerSecond > 0 ? ticksPerSecond : 100);
  // Splits the ticks into whole seconds and a remainder before scaling, so the fraction is rounded
  // down without a large product. 250 ticks at 100/s give 2 s plus 50 × 1e9 / 100, which is 2.5e9
  // ns. 1 tick at 3/s gives 333333333.
  uint64_t whole = startTicks / tck, part = startTicks % tck;
  return bootSeconds * 1000000000LL + int64_t(whole * 1000000000ULL + part * 1000000000ULL / tck);
}

std::string processStartToken(int32_t pid, int64_t bootSeconds, uint64_t startTicks, long ticksPerSecond) {
  // For example, pid 7, boot 1700000000 and 250 ticks at 100/s give "7:1700000002500000000".
  return std::to_string(pid) + ":" + std::to_string(processStartNs(bootSeconds, startTicks, ticksPerSecond));
}

bool maySignal(const ProcessInfo& p) {
  uid_t euid = ::geteuid(), ruid = ::getuid();
  // Target uids that could not be read count as not permitted.
  if (euid == 0) return true;
  if (!p.realUid || !p.savedUid) return false;
  for (uid_t mine : {ruid, euid})
    if (mine == *p.realUid || mine == *p.savedUid) return true;
  return false;
}

Result<std::vector<ProcessInfo>> readProcesses(const std::string& proc) {
  DIR* d = ::opendir(proc.c_str());
  if (!d) return fail(sysError("读取进程目录失败"));
  // Read once for the whole listing; without it the tokens stay empty but the listing still
  // succeeds.
  auto boot = bootSeconds(proc);
  std::map<uint32_t, std::string> users;
  std::vector<ProcessInfo> out;
  out.reserve(256);
  while (dirent* e = ::readdir(d)) {
    int32_t pid = 0;
    if (!numericName(e->d_name, pid)) continue;
    ProcessInfo p;
    // A process that vanishes between readdir and readOne is dropped.
    if (readOne(proc, pid, boot, users, p)) out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

std::optional<ProcessInfo> readProcess(const std::string& proc, int32_t pid) {
  std::map<uint32_t, std::string> users;
  ProcessInfo p;
  // A non-positive pid is refused before anything is read.
  if (pid <= 0 || !readOne(proc, pid, bootSeconds(proc), users, p)) return std::nullopt;
  return p;
}

Result<ProcessIdentity> readProcessIdentity(int32_t pid, const std::string& proc) {
  auto p = readProcess(proc, pid);
  if (!p) return fail(processError(kErrProcessGone, ESRCH));
  // An empty token means either the boot time or the stat line could not be read.
  if (p->startToken.empty()) return fail("无法读取进程启动令牌：/proc 未提供启动时间");
  ProcessIdentity id;
  id.pid = pid;
  id.name = p->name;
  id.startToken = p->startToken;
  id.exePath = p->exePath;
  id.kernelThread = p->kernelThread;
  return id;
}

Status terminateProcess(int32_t pid, const std::string& startToken, const std::string& proc) {
  if (pid <= 0) return fail(processError(kErrProcessGone, ESRCH));
  int fd = pidfdOpen(pid);
  if (fd < 0) {
    int err = errno;
    // Only ESRCH maps to kErrProcessGone; other pidfd_open failures become plain system errors.
    if (err == ESRCH) return fail(processError(kErrProcessGone, err));
    return fail(sysError("pidfd_open", err));
  }
  // The pidfd pins this instance: if the PID was reused before the token
  // read, the signal below reaches nobody (ESRCH) rather than the newcomer.
  auto p = readProcess(proc, pid);
  if (!p) {
    ::close(fd);
    return fail(processError(kErrProcessGone, ESRCH));
  }
  // Each return after the pidfd was opened closes it first.
  if (p->startToken != startToken) {
    ::close(fd);
    return fail(Error("进程实例已经变化，未执行结束操作", std::string(kErrProcessChanged)));
  }
  int rc = pidfdSignal(fd, SIGTERM);
  // errno is saved before close can overwrite it.
  int err = errno;
  ::close(fd);
  if (rc == 0) return {};
  if (err == ESRCH) return fail(processError(kErrProcessGone, err));
  if (err == EPERM) return fail(processError(kErrProcessPermission, err));
  return fail(sysError("pidfd_send_signal", err));
}

}  // namespace vorna::platform
