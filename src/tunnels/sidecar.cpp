/*
 * Reads and writes the lock, lock-state and child-state records of a sidecar guard, and decides
 * whether a recorded process is still the one recorded. All paths derive from dataDir/app/locks or
 * dataDir/app/run plus the sanitized runtime key. Records are JSON written whole with mode 0600
 * and read back as absent on any fault. The matchers compare the live executable path and, where
 * recorded, the process start token; stopSidecarChildProcess builds on a matcher to kill and wait,
 * and every wait passes through SidecarTiming::real so tests can shorten it.
 */
#include "tunnels/sidecar.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "platform/process_identity.h"
#include "tunnels/records.h"

namespace vorna::tunnels {

// Rounds the scaled wait to whole milliseconds but never to 0 for a positive input: 200 ms at
// scale 0.001 is 0.2, which rounds to 0 and is raised to 1 ms, so poll loops still sleep instead
// of spinning. A zero or negative input gives 0.
std::chrono::milliseconds SidecarTiming::real(std::chrono::milliseconds logical) const {
  auto ms = std::llround(double(logical.count()) * scale);
  return std::chrono::milliseconds(std::max<long long>(ms, logical.count() > 0 ? 1 : 0));
}

// Only a whole string that parses to a number in (0, 1] is taken, so waits can shrink but never
// grow: "0.01" gives scale 0.01, while "2", "0", "abc" or "0.5x" keep 1.
SidecarTiming SidecarTiming::scaled(std::string_view scaleText) {
  SidecarTiming t;
  std::string s = trimSpace(scaleText);
  if (s.empty()) return t;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end && *end == 0 && v > 0 && v <= 1) t.scale = v;
  return t;
}

namespace {

std::string appFolder(const std::string& dataDir, const char* sub) { return joinPath(joinPath(dataDir, "app"), sub); }

// Mode 0600 keeps the record readable by its owner only; the atomic write means a reader sees the
// old or the new file, never a mix.
Status writeRecord(const std::string& path, const Json& j) {
  AtomicWriteOptions o;
  o.mode = 0600;
  return writeFileAtomic(path, dumpIndent(j), o);
}

// runtime_key is written only when set; a reader then falls back to the name through keyOf.
Json encodeLock(const SidecarLockState& s) {
  Json j = Json::object();
  j["pid"] = s.pid;
  j["started_at"] = s.startedAt;
  j["name"] = s.name;
  if (!s.runtimeKey.empty()) j["runtime_key"] = s.runtimeKey;
  j["version"] = s.version;
  j["config_path"] = s.configPath;
  j["config_sha256"] = s.configSHA256;
  j["binary_path"] = s.binaryPath;
  j["guard_path"] = s.guardPath;
  j["guard_start_token"] = s.guardStartToken;
  return j;
}

// runtime_key and image_path are written only when set; a blank image_path makes the matchers
// compare binaryPath instead.
Json encodeChild(const SidecarChildState& s) {
  Json j = Json::object();
  j["pid"] = s.pid;
  j["started_at"] = s.startedAt;
  j["name"] = s.name;
  if (!s.runtimeKey.empty()) j["runtime_key"] = s.runtimeKey;
  j["version"] = s.version;
  j["config_path"] = s.configPath;
  j["config_sha256"] = s.configSHA256;
  j["binary_path"] = s.binaryPath;
  j["process_start_token"] = s.processStartToken;
  if (!s.imagePath.empty()) j["image_path"] = s.imagePath;
  return j;
}

// Accepts 0 through INT32_MAX so the cast to pid_t cannot wrap; callers reject 0 separately.
Status readPID(const Json& j, pid_t& out) {
  int64_t v = 0;
  if (auto st = readInt64(j, "pid", v); !st) return st;
  if (v < 0 || v > INT32_MAX) return fail("pid out of range");
  out = pid_t(v);
  return {};
}

// The effective key: the trimmed runtime key, or the name when it is blank.
std::string keyOf(const std::string& runtimeKey, const std::string& name) {
  std::string k = trimSpace(runtimeKey);
  return k.empty() ? name : k;
}

}  // namespace

// A key is sanitized before use, e.g. "frpc:main" gives <dataDir>/app/locks/frpc_main.lock; the
// lock state sits beside it as ".lock.json" and the child state goes under app/run as
// "-child.json".
std::string sidecarLockPath(const std::string& dataDir, std::string_view key) {
  return joinPath(appFolder(dataDir, "locks"), safePathComponent(key) + ".lock");
}
std::string sidecarLockStatePath(const std::string& dataDir, std::string_view key) {
  return joinPath(appFolder(dataDir, "locks"), safePathComponent(key) + ".lock.json");
}
std::string sidecarChildStatePath(const std::string& dataDir, std::string_view key) {
  return joinPath(appFolder(dataDir, "run"), safePathComponent(key) + "-child.json");
}
std::string sidecarSpecRuntimeKey(const ManagedToolSpec& spec) {
  std::string k = trimSpace(spec.runtimeKey);
  return k.empty() ? spec.name : k;
}

std::string sidecarNowText() {
  return formatRFC3339(std::chrono::system_clock::now(), TimeZoneForm::kLocal, true);
}

Status writeSidecarLockState(const std::string& path, const SidecarLockState& s) {
  return writeRecord(path, encodeLock(s));
}
Status writeSidecarChildState(const std::string& path, const SidecarChildState& s) {
  return writeRecord(path, encodeChild(s));
}

// Read faults other than not-found are logged; a nesting bound of 4, a non-object, a bad pid, a
// failed string field, pid 0 or a blank name all give nullopt without a log line.
std::optional<SidecarLockState> readSidecarLockState(const std::string& path) {
  auto text = readFile(path);
  if (!text) {
    if (!text.error().notFound()) log::printf("read sidecar lock state {}: {}", path, text.error().message());
    return std::nullopt;
  }
  auto j = parseJSONBounded(*text, 4);
  if (!j || !j->is_object()) return std::nullopt;
  SidecarLockState s;
  if (!readPID(*j, s.pid)) return std::nullopt;
  for (auto [key, field] : {std::pair{"started_at", &s.startedAt}, {"name", &s.name}, {"runtime_key", &s.runtimeKey},
                            {"version", &s.version}, {"config_path", &s.configPath},
                            {"config_sha256", &s.configSHA256}, {"binary_path", &s.binaryPath},
                            {"guard_path", &s.guardPath}, {"guard_start_token", &s.guardStartToken}})
    if (!readString(*j, key, *field)) return std::nullopt;
  if (s.pid <= 0 || trimSpace(s.name).empty()) return std::nullopt;
  return s;
}

// Same shape as the lock reader but logs each parse failure, and requires binary_path instead of
// name.
std::optional<SidecarChildState> readSidecarChildState(const std::string& path) {
  auto text = readFile(path);
  if (!text) {
    if (!text.error().notFound()) log::printf("read child state {}: {}", path, text.error().message());
    return std::nullopt;
  }
  auto j = parseJSONBounded(*text, 4);
  if (!j || !j->is_object()) {
    log::printf("parse child state {}: {}", path, j ? "json: not an object" : j.error().message());
    return std::nullopt;
  }
  SidecarChildState s;
  if (auto st = readPID(*j, s.pid); !st) {
    log::printf("parse child state {}: {}", path, st.error().message());
    return std::nullopt;
  }
  for (auto [key, field] : {std::pair{"started_at", &s.startedAt}, {"name", &s.name}, {"runtime_key", &s.runtimeKey},
                            {"version", &s.version}, {"config_path", &s.configPath},
                            {"config_sha256", &s.configSHA256}, {"binary_path", &s.binaryPath},
                            {"process_start_token", &s.processStartToken}, {"image_path", &s.imagePath}}) {
    if (auto st = readString(*j, key, *field); !st) {
      log::printf("parse child state {}: {}", path, st.error().message());
      return std::nullopt;
    }
  }
  if (s.pid <= 0 || trimSpace(s.binaryPath).empty()) return std::nullopt;
  return s;
}

// A held lock becomes the typed kErrAlreadyRunning so the admin API can map it; other errors pass
// through. The descriptor must stay open as long as the lock is wanted and end in
// releaseSidecarLock.
Result<int> acquireSidecarLock(const std::string& lockPath) {
  auto fd = platform::tryLockFirstByte(lockPath);
  if (!fd) {
    if (fd.error().is(platform::kErrLockHeld)) return fail(Error(kErrAlreadyRunning, kErrAlreadyRunning));
    return fail(fd.error());
  }
  return *fd;
}

void releaseSidecarLock(int fd) { platform::unlockAndClose(fd); }

// Trims and cleans lexically only, so two links to one binary do not compare equal.
bool sameSidecarPath(std::string_view a, std::string_view b) {
  return cleanPath(trimSpace(a)) == cleanPath(trimSpace(b));
}

// Compares the pid's live executable with imagePath when recorded (the interpreter for a script),
// else with binaryPath; a gone pid or unreadable executable gives false.
bool sidecarChildProcessMatches(const SidecarChildState& s) {
  if (s.pid <= 0 || trimSpace(s.binaryPath).empty()) return false;
  auto exe = platform::processExecutable(s.pid);
  return exe && sameSidecarPath(*exe, trimSpace(s.imagePath).empty() ? s.binaryPath : s.imagePath);
}

// Also needs a recorded start token equal to the live one, so a reused pid running the same binary
// fails; a record without a token never matches.
bool sidecarChildMatches(const SidecarChildState& s) {
  if (trimSpace(s.processStartToken).empty() || !sidecarChildProcessMatches(s)) return false;
  auto token = platform::processStartToken(s.pid);
  return token && *token == s.processStartToken;
}

// A record without guardPath is compared with this program's own executable, and a record without
// a start token matches on the path alone.
bool sidecarGuardProcessMatches(const SidecarLockState& s) {
  if (s.pid <= 0) return false;
  std::string expected = trimSpace(s.guardPath);
  if (expected.empty()) {
    auto own = platform::ownExecutable();
    if (!own) return false;
    expected = *own;
  }
  auto exe = platform::processExecutable(s.pid);
  if (!exe || !sameSidecarPath(*exe, expected)) return false;
  if (trimSpace(s.guardStartToken).empty()) return true;
  auto token = platform::processStartToken(s.pid);
  return token && *token == s.guardStartToken;
}

// A recorded start token is required as well as every field; the runtime key is compared only when
// the caller passes one, with a blank recorded key standing for its name.
bool sameSidecarRun(std::string_view name, std::string_view version, std::string_view configPath,
                    std::string_view configSHA256, const SidecarChildState& s, std::string_view binaryPath,
                    std::string_view runtimeKey) {
  if (s.name != name || s.version != version || !sameSidecarPath(s.configPath, configPath) ||
      s.configSHA256 != configSHA256 || !sameSidecarPath(s.binaryPath, binaryPath) ||
      trimSpace(s.processStartToken).empty())
    return false;
  std::string want = trimSpace(runtimeKey);
  return want.empty() || keyOf(s.runtimeKey, s.name) == want;
}

// The runtime key is always compared here, both sides falling back to the name.
bool sameSidecarLockRun(std::string_view binaryPath, const SidecarLockState& s, const ManagedToolSpec& spec) {
  return keyOf(s.runtimeKey, s.name) == sidecarSpecRuntimeKey(spec) && s.name == spec.name &&
         s.version == spec.version && sameSidecarPath(s.configPath, spec.configPath) &&
         s.configSHA256 == spec.configSHA256 && sameSidecarPath(s.binaryPath, binaryPath);
}

// Streams the file in 64 KiB reads, retrying on EINTR, so a large binary is never held whole in
// memory.
Result<std::string> sidecarFileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = sysError("read " + path);
      EVP_MD_CTX_free(md);
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf, size_t(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

Status stopSidecarChildProcess(const Context& ctx, const ChildMatcher& matches, const SidecarChildState& s,
                               const SidecarTiming& timing) {
  auto still = [&] { return matches(s); };
  if (!still()) return {};
  // The full wait, never shortened: it ends as soon as the process has exited,
  // and only then are its descriptors (a guard's lock) released.
  if (auto st = platform::killIfStillSame(s.pid, still, timing.killWait); !st) return st;
  // This second deadline runs after the kill wait; polls re-run the caller's matcher, so the loop
  // ends once the pid exits or is reused. Past it one last kill is tried and failure is returned,
  // and a cancelled ctx returns its error.
  auto deadline = std::chrono::steady_clock::now() + timing.real(timing.killWait);
  for (;;) {
    if (!still()) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      (void)platform::killIfStillSame(s.pid, still);
      return fail(fmt::format("existing child pid {} did not stop", s.pid));
    }
    if (!waitContext(ctx, timing.real(timing.killPoll))) return fail(*ctx.err());
  }
}

// False at once when ctx is already done; otherwise false when ctx ends during the wait.
bool waitContext(const Context& ctx, std::chrono::milliseconds d) {
  if (ctx.done()) return false;
  return !ctx.waitFor(d) ;
}

// 30000 gives "30s", 1500 gives "1.5s", 500 gives "500ms", and 0 gives "0s".
std::string formatWait(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  if (d.count() > 1000) return fmt::format("{}s", double(d.count()) / 1000.0);
  return fmt::format("{}ms", d.count());
}

}  // namespace vorna::tunnels
