/*
 * Reports Linux swap status and serves the swap admin endpoint. Status comes from /proc/swaps,
 * with its totals replaced by /proc/meminfo when both swap lines there parse; every file is read
 * beneath a configurable root. SwapAPI takes the capability first and then merges in a fresh read.
 * A POST is checked completely before the service's SetEnabled runs, after which the collector's
 * swap caches are dropped and the status is read again. linuxSwapService sets no SetEnabled, so a
 * POST that passes the capability and body checks ends in 501.
 */
#include "system/swap.h"

#include "base/file.h"
#include "base/strings.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "system/collector.h"
#include "system/text_fields.h"

namespace vorna::system {
namespace {

// Byte limit of a POST body, passed to readJSONBody.
constexpr size_t kSwapBodyLimit = 4096;

// Accepts digits only, with no sign or blank. The 19-digit cap keeps v below 10^19, which fits in
// uint64_t, so the loop cannot overflow; longer values are refused even if they would fit.
bool parseU64(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  out = v;
  return true;
}

// The kernel writes blanks, tabs, new lines and backslashes of a swap path
// as octal escapes ("\040").
std::string unescapeOctal(std::string_view s) {
  // "\040" gives 4*8+0 = 32, a blank. Three octal digits can reach 511, so the v < 256 check
  // leaves "\400" to "\777" as literal text; a backslash without three octal digits after it is
  // copied as it is.
  std::string out;
  auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      if (v < 256) {
        out += char(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Values are in kB from the second field, and the unit is ignored. If either line is missing or
// unparsable, the result is nullopt and the /proc/swaps sums stay.
std::optional<MeminfoSwap> parseMeminfoSwap(std::string_view text) {
  MeminfoSwap m;
  bool total = false, free = false;
  for (const auto& line : split(text, "\n")) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    if (f[0] == "SwapTotal:") total = parseU64(f[1], m.totalKB);
    if (f[0] == "SwapFree:") free = parseU64(f[1], m.freeKB);
  }
  if (!total || !free) return std::nullopt;
  return m;
}

// Plain substring search; a file that cannot be read counts as containing none of the texts.
bool fileContainsAny(const std::string& path, std::initializer_list<std::string_view> needles) {
  auto text = readFile(path);
  if (!text) return false;
  for (auto n : needles)
    if (contains(*text, n)) return true;
  return false;
}

}  // namespace

// reason, type and paths are omitted when empty; every other field is always present.
Json SwapStatus::toJson() const {
  Json j = Json::object();
  j["supported"] = supported;
  j["can_toggle"] = canToggle;
  j["can_resize"] = canResize;
  j["configured"] = configured;
  if (!reason.empty()) j["reason"] = reason;
  j["enabled"] = enabled;
  j["total"] = total;
  j["used"] = used;
  j["size_mb"] = sizeMB;
  j["path"] = path;
  if (!type.empty()) j["type"] = type;
  if (!paths.empty()) j["paths"] = paths;
  j["min_size_mb"] = minSizeMB;
  j["max_size_mb"] = maxSizeMB;
  return j;
}

// The read supplies every measurement, while the capability flags are ANDed, so a read can only
// narrow them. Path, type and paths replace the base only when not blank. The read's reason fills
// in only a blank base reason: base "" with read "x" gives "x", but base "y" keeps "y".
SwapStatus mergeSystemSwapStatus(const SwapStatus& base, const SwapStatus& read) {
  SwapStatus out = base;
  out.enabled = read.enabled;
  out.configured = read.configured;
  out.total = read.total;
  out.used = read.used;
  out.sizeMB = read.sizeMB;
  out.canToggle = base.canToggle && read.canToggle;
  out.canResize = base.canResize && read.canResize;
  if (!trimSpace(read.path).empty()) out.path = read.path;
  if (!trimSpace(read.type).empty()) out.type = read.type;
  if (!read.paths.empty()) out.paths = read.paths;
  if (!trimSpace(read.reason).empty() && trimSpace(base.reason).empty()) out.reason = read.reason;
  return out;
}

// Clearing path leaves it empty when no device line parses.
SwapStatus parseProcSwaps(std::string_view text, const std::optional<MeminfoSwap>& meminfo) {
  SwapStatus s;
  s.path.clear();
  uint64_t sizeKB = 0, usedKB = 0;
  for (const auto& line : split(text, "\n")) {
    auto f = fields(line);
    uint64_t size = 0, used = 0;
    // The header ("Filename Type Size Used Priority") has no numbers.
    if (f.size() < 4 || !parseU64(f[2], size) || !parseU64(f[3], used)) continue;
    // Only the first device sets path and type; every device is listed in paths, and its kB values
    // are summed.
    std::string path = unescapeOctal(f[0]);
    if (s.paths.empty()) {
      s.path = path;
      s.type = f[1];
    }
    s.paths.push_back(path);
    sizeKB += size;
    usedKB += used;
  }
  // Example: total 2097152 kB and free 1048576 kB give total 2147483648 bytes, used 1073741824 and
  // size_mb 2048. A free value above the total gives used 0. enabled still depends only on the
  // device lines.
  if (meminfo) {
    sizeKB = meminfo->totalKB;
    usedKB = meminfo->totalKB >= meminfo->freeKB ? meminfo->totalKB - meminfo->freeKB : 0;
  }
  s.enabled = s.configured = !s.paths.empty();
  s.total = sizeKB * 1024;
  s.used = usedKB * 1024;
  s.sizeMB = s.total / (1024 * 1024);
  return s;
}

// Any one marker is enough: a marker file, a container runtime name in init's cgroup, or
// "container=" in init's environment.
bool runsInContainer(const std::string& root) {
  auto at = [&](std::string_view p) { return joinPath(root, p); };
  if (pathExists(at("/.dockerenv")) || pathExists(at("/run/.containerenv"))) return true;
  if (fileContainsAny(at("/proc/1/cgroup"), {"docker", "kubepods", "lxc", "libpod", "containerd"})) return true;
  return fileContainsAny(at("/proc/1/environ"), {std::string_view("container=", 10)});
}

SwapService linuxSwapService(LinuxSwapOptions opts) {
  SwapService s;
  s.DetectCapability = [opts] {
    SwapCapability c;
    c.Supported = true;
    // Supported is always true, and only the reason changes, checked in this order: running in a
    // container, then lacking root, then the generic not-supported text.
    c.Reason = runsInContainer(opts.root) ? kSwapInContainer : !opts.isRoot ? kErrSwapPermission : kSwapNotSupportedHere;
    return c;
  };
  // A missing /proc/swaps fails the read; a missing or unusable /proc/meminfo only leaves the
  // device sums in place.
  s.ReadStatus = [opts]() -> Result<SwapStatus> {
    auto swaps = readFile(joinPath(opts.root, "/proc/swaps"));
    if (!swaps) return fail("read /proc/swaps: " + swaps.error().message());
    std::optional<MeminfoSwap> mem;
    if (auto text = readFile(joinPath(opts.root, "/proc/meminfo"))) mem = parseMeminfoSwap(*text);
    return parseProcSwaps(*swaps, mem);
  };
  // No SetEnabled: nothing here switches or resizes swap.
  return s;
}

SwapAPI::SwapAPI(SwapService service, std::shared_ptr<Collector> collector)
    : service_(std::move(service)), collector_(std::move(collector)) {}

// Without a detector, every flag is false and the reason explains why.
SwapCapability SwapAPI::capability() const {
  if (!service_.DetectCapability) return SwapCapability{false, false, false, "swap management is unavailable"};
  return service_.DetectCapability();
}

void SwapAPI::apiSystemSwap(http::ResponseWriter& w, http::Request& r) {
  // One lock covers reads and changes alike, so a GET never sees a change half done; any method
  // other than POST is served as a GET.
  std::lock_guard lk(swapMu_);
  if (r.method == "POST") return setSystemSwap(w, r);
  getSystemSwap(w);
}

void SwapAPI::getSystemSwap(http::ResponseWriter& w) {
  SwapCapability cap = capability();
  SwapStatus st;
  st.supported = cap.Supported;
  st.canToggle = cap.CanChange;
  // Resizing is offered only when changes are allowed at all.
  st.canResize = cap.CanChange && cap.CanResize;
  st.reason = cap.Reason;
  // Status is read only when swap is supported; otherwise the answer carries the capability alone.
  // A failed read is a 500 rather than a partial status.
  if (st.supported && service_.ReadStatus) {
    auto read = service_.ReadStatus();
    if (!read) return core::jsonError(w, "failed to read swap status: " + read.error().message(), 500);
    st = mergeSystemSwapStatus(st, *read);
  }
  core::jsonOK(w, st.toJson());
}

void SwapAPI::setSystemSwap(http::ResponseWriter& w, http::Request& r) {
  SwapCapability cap = capability();
  if (!cap.Supported) {
    std::string reason = trimSpace(cap.Reason);
    // Capability is checked before the body is read, so an unsupported host answers the same
    // whatever is sent.
    return core::jsonError(w, reason.empty() ? kErrSwapUnsupported : reason, 501);
  }
  if (!cap.CanChange) {
    std::string reason = trimSpace(cap.Reason);
    return core::jsonError(w, reason.empty() ? "swap changes are unavailable" : reason,
                           contains(toLower(cap.Reason), "root") ? 403 : 501);
  }
  auto body = core::readJSONBody(
      r, {.limit = kSwapBodyLimit, .strict = true, .nullIsEmpty = true, .known = {"enabled", "size_mb"}});
  if (!body) return core::replyBodyError(w, body.error(), "invalid swap request");
  const Json* enabled = findMember(*body, "enabled");
  const Json* size = findMember(*body, "size_mb");
  // Types are checked before presence: "enabled": "yes" or a negative or fractional size_mb gives
  // the generic message, while a missing or null enabled gives its own message. A null body is
  // read as an empty object and so hits the second check.
  if ((enabled && !enabled->is_null() && !enabled->is_boolean()) ||
      (size && !size->is_null() && !size->is_number_unsigned()))
    return core::jsonError(w, "invalid swap request", 400);
  if (!enabled || enabled->is_null()) return core::jsonError(w, "enabled is required", 400);
  uint64_t sizeMB = 0;
  // Bounds apply only when size_mb is given; without it, 0 is passed to SetEnabled.
  if (size && !size->is_null()) {
    sizeMB = size->get<uint64_t>();
    if (sizeMB < kSwapMinSizeMB) return core::jsonError(w, "swap size must be at least 64 MB", 400);
    if (sizeMB > kSwapMaxSizeMB) return core::jsonError(w, "swap size must not exceed 1048576 MB", 400);
  }
  if (!service_.SetEnabled) return core::jsonError(w, "swap management is unavailable", 501);
  if (auto st = service_.SetEnabled(r.ctx, enabled->get<bool>(), sizeMB); !st) {
    const Error& e = st.error();
    // Known error kinds map to 403, 409 and 501; anything else is 500 with the error's text.
    int status = e.is(kErrSwapPermission) ? 403 : e.is(kErrSwapResizeUnsafe) ? 409 : e.is(kErrSwapUnsupported) ? 501 : 500;
    return core::jsonError(w, e.message(), status);
  }
  // Caches are dropped before the re-read, so later collector readings do not reuse pre-change
  // values.
  if (collector_) collector_->invalidateSwapCaches();
  SwapStatus out;
  out.supported = true;
  out.canToggle = true;
  out.canResize = cap.CanResize;
  out.reason = cap.Reason;
  if (service_.ReadStatus) {
    auto read = service_.ReadStatus();
    // The change has already happened at this point, so a failed re-read reports that in its
    // message rather than as a failed change.
    if (!read)
      return core::jsonError(w, "swap changed, but the new status could not be read: " + read.error().message(), 500);
    out = mergeSystemSwapStatus(out, *read);
  }
  core::jsonOK(w, out.toJson());
}

}  // namespace vorna::system
