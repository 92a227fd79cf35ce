/*
 * Builds the error value for each sentinel kind and converts the per-application State record to
 * and from JSON. stateFromManifest creates a fresh record, stateJSON writes it, decodeState reads
 * it back and validateState then checks it. decodeState reports only type and timestamp errors, so
 * validateState must run after it. The file also holds the bounded file reader and the atomic JSON
 * writer used around the record.
 */
#include "vra/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "vra/manifest.h"

namespace vorna::vra {

Error ErrNotInstalled() { return Error("VRA application is not installed", kErrNotInstalled); }
Error ErrAppIDExists() { return Error("VRA application ID already exists", kErrAppIDExists); }
Error ErrManagerClosed() { return Error("VRA manager is closed", kErrManagerClosed); }
Error ErrUnsupportedRuntime() { return Error("unsupported VRA runtime", kErrUnsupportedRuntime); }
Error ErrIncompatibleArchitecture() {
  return Error("VRA package is incompatible with this device architecture", kErrIncompatibleArchitecture);
}
Error ErrMissingRequiredConfiguration() {
  return Error("missing required configuration", kErrMissingRequiredConfiguration);
}
Error ErrInvalidConfigurationValue() { return Error("invalid configuration value", kErrInvalidConfigurationValue); }
Error ErrStoppedByUser() { return Error("application was stopped by the user", kErrStoppedByUser); }
Error ErrStillStopping() { return Error("application is still stopping", kErrStillStopping); }

// The kind and system errno are copied, so Error::is still matches the sentinel after wrapping.
// For example, ErrNotInstalled() wrapped with "demo" reads "VRA application is not installed:
// demo".
Error wrapSentinel(const Error& sentinel, std::string_view detail) {
  return Error(fmt::format("{}: {}", sentinel.message(), detail), sentinel.kind(), sentinel.sysErrno());
}

Json stateJSON(const State& s) {
  Json j = Json::object();
  j["schema"] = s.Schema;
  j["id"] = s.ID;
  j["version"] = s.Version;
  j["name"] = s.Name;
  if (!s.Description.empty()) j["description"] = s.Description;
  j["runtime"] = s.Runtime;
  j["listen"] = s.Listen;
  j["openPath"] = s.OpenPath;
  j["healthPath"] = s.HealthPath;
  if (!s.OpenMode.empty()) j["openMode"] = s.OpenMode;
  // Zero means unset and the key is left out. Decoding a missing key leaves the field at 0, so the
  // record round-trips; the same holds for port and pid below.
  if (s.PreferredPort != 0) j["preferredPort"] = s.PreferredPort;
  if (s.Port != 0) j["port"] = s.Port;
  j["enabled"] = s.Enabled;
  j["status"] = s.Status;
  if (s.PID != 0) j["pid"] = s.PID;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  // Timestamps are always written. An empty one is written as a fixed placeholder text rather than
  // being omitted.
  j["installedAt"] = s.InstalledAt.empty() ? "0001-01-01T00:00:00Z" : s.InstalledAt;
  j["updatedAt"] = s.UpdatedAt.empty() ? "0001-01-01T00:00:00Z" : s.UpdatedAt;
  if (!s.ConfigFingerprint.empty()) j["configFingerprint"] = s.ConfigFingerprint;
  if (s.HasWizard) j["hasWizard"] = true;
  if (s.ManualStopped) j["manualStopped"] = true;
  if (s.PendingConfig) j["pendingConfig"] = true;
  return j;
}

namespace {

// An absent or null key leaves out unchanged. Otherwise the value must be a string that
// parseRFC3339Nanos accepts. The original text is stored, not a reformatted one, so stateJSON
// writes back exactly what was read.
Status readStateTime(const Json& j, std::string_view key, std::string& out) {
  std::string text;
  const Json* v = findMember(j, key);
  if (!v || v->is_null()) return {};
  if (auto st = readString(j, key, text); !st) return st;
  if (auto t = parseRFC3339Nanos(text); !t) return fail(t.error().wrap(fmt::format("parse {}", key)));
  out = text;
  return {};
}

}  // namespace

Result<State> decodeState(const Json& j) {
  if (!j.is_object()) return fail(fmt::format("json: cannot unmarshal {} into State", jsonTypeName(j)));
  State s;
  // Overrides the default of 1 so that a file with no "schema" key decodes as 0, which
  // validateState then rejects.
  s.Schema = 0;
  // st holds the first failure. Each helper below does nothing once st has failed, so the reported
  // error is from the first key, in this order, that has the wrong type.
  Status st;
  auto str = [&](std::string_view k, std::string& out) {
    if (st) st = readString(j, k, out);
  };
  auto num = [&](std::string_view k, int64_t& out) {
    if (st) st = readInt64(j, k, out);
  };
  auto flag = [&](std::string_view k, bool& out) {
    if (st) st = readBool(j, k, out);
  };
  num("schema", s.Schema);
  str("id", s.ID);
  str("version", s.Version);
  str("name", s.Name);
  str("description", s.Description);
  str("runtime", s.Runtime);
  str("listen", s.Listen);
  str("openPath", s.OpenPath);
  str("healthPath", s.HealthPath);
  str("openMode", s.OpenMode);
  num("preferredPort", s.PreferredPort);
  num("port", s.Port);
  flag("enabled", s.Enabled);
  str("status", s.Status);
  num("pid", s.PID);
  str("lastError", s.LastError);
  // Timestamps go through readStateTime, which also parses the text, instead of the plain string
  // reader.
  if (st) st = readStateTime(j, "installedAt", s.InstalledAt);
  if (st) st = readStateTime(j, "updatedAt", s.UpdatedAt);
  str("configFingerprint", s.ConfigFingerprint);
  flag("hasWizard", s.HasWizard);
  flag("manualStopped", s.ManualStopped);
  flag("pendingConfig", s.PendingConfig);
  if (!st) return fail(st.error());
  return s;
}

Status validateState(const State& s) {
  // Only schema 1 is accepted. Runtime and listen below are compared exactly, so case matters.
  if (s.Schema != 1) return fail(fmt::format("unsupported state schema {}", s.Schema));
  if (!ValidAppID(s.ID)) return fail("invalid application ID");
  if (s.Version.empty() || s.Name.empty()) return fail("application version and name are required");
  if (s.Runtime != "docker" && s.Runtime != "native") return fail(fmt::format("invalid runtime {}", quote(s.Runtime)));
  if (s.Listen != "port" && s.Listen != "socket") return fail(fmt::format("invalid listen mode {}", quote(s.Listen)));
  return {};
}

bool ValidAppID(std::string_view id) { return matchesAppID(id); }

std::string stateTime(WallTime t) { return formatRFC3339(t, TimeZoneForm::kUTC, true); }

State stateFromManifest(const Manifest& m, WallTime t) {
  State s;
  s.Schema = 1;
  s.ID = m.id;
  s.Version = m.version;
  s.Name = m.name;
  s.Description = m.description;
  s.Runtime = m.runtime;
  s.Listen = m.web.listen;
  s.OpenPath = m.web.openPath;
  s.HealthPath = m.web.healthPath;
  s.OpenMode = m.web.openMode;
  s.PreferredPort = m.web.preferredPort;
  s.Status = kStatusStopped;
  // Both timestamps get the same text. The record starts stopped, with Enabled false and no port
  // or PID.
  s.InstalledAt = s.UpdatedAt = stateTime(t);
  // This is true whenever the manifest has a wizard section, whatever that section holds.
  s.HasWizard = m.wizard.has_value();
  return s;
}

Result<std::string> readAtMost(const std::string& path, size_t limit) {
  // O_NONBLOCK: a FIFO planted in the file's place must not hang the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(sysError("open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Error e = S_ISREG(st.st_mode) ? sysError("stat " + path) : Error(fmt::format("{} is not a regular file", path));
    ::close(fd);
    return fail(e);
  }
  std::string out;
  char buf[16384];
  // Each read asks for no more than limit + 1 - out.size() bytes, so out never exceeds limit + 1.
  // For example, with limit 10 and a 20-byte file, the first read asks for 11 bytes and gets them;
  // 11 > 10 ends the loop, and the caller sees the file is too large. A 5-byte file ends on the
  // read that returns 0.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
    // A read interrupted by a signal is retried instead of being reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = sysError("read " + path);
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Status writeJSONAtomic(const std::string& path, const Json& value, mode_t mode) {
  std::string text = dumpIndentHTMLSafe(value);
  // The trailing line feed is added after indenting. The write is synced and missing parent
  // folders are created.
  text.push_back('\n');
  return writeFileAtomic(path, text, {.mode = mode, .sync = true, .createParents = true});
}

}  // namespace vorna::vra
