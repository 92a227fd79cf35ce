/*
 * Reads Linux host state from procfs, sysfs and /etc text files under a configurable root and
 * parses it into the collector's snapshot records. These cover platform facts, CPU and memory
 * counters, load, per-interface traffic and routes, disk counters, mounted filesystems, and
 * physical disks with their partitions. File paths go through path(), so a fixture tree can stand
 * in for "/", while uname, CPU affinity, getifaddrs and lsblk describe the live host. Lines that
 * do not parse are mostly skipped rather than failing the read. The lsblk model and serial cache
 * is changed from const methods under a mutex, and linuxSources binds one shared reader into the
 * collector's callbacks.
 */
#include "system/linux_readers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/file.h"
#include "base/strings.h"
#include "system/collector.h"
#include "system/interfaces.h"
#include "system/query.h"
#include "system/text_fields.h"

namespace vorna::system {
namespace {

// A file of the host trimmed, or nothing when it cannot be read.
std::optional<std::string> readTrimmed(const std::string& path) {
  auto t = readFile(path);
  if (!t) return std::nullopt;
  return trimSpace(*t);
}

// An unreadable file and an empty one both become "", which callers treat as absent.
std::string readOr(const std::string& path) { return readTrimmed(path).value_or(""); }

// Accepts only decimal digits, so signs, blanks and units fail; 20 digits is the width of the
// largest uint64_t. The division check catches wrap-around: for "18446744073709551616" the last
// step wraps to 0, 0/10 differs from the previous value, and the parse fails.
std::optional<uint64_t> parseU64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t next = v * 10 + uint64_t(c - '0');
    if (next / 10 != v) return std::nullopt;
    v = next;
  }
  return v;
}

// Splitting on "\n" can leave an empty last piece; the parsers skip lines with too few fields.
std::vector<std::string> lines(std::string_view text) { return split(text, "\n"); }

// Entry names of a folder, sorted in byte order; empty when unreadable.
Result<std::vector<std::string>> listDir(const std::string& path) {
  // A folder that cannot be opened gives an error result. The byte-order sort makes the output
  // independent of readdir order, so thermal_zone10 comes before thermal_zone2.
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail(sysError("open " + path));
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Firmware fields that vendors leave with a placeholder say nothing.
std::string firmwareText(const std::string& path) {
  // A value is blanked only when the whole trimmed text exactly matches a placeholder.
  std::string v = readOr(path);
  static const char* placeholders[] = {"To Be Filled By O.E.M.", "To be filled by O.E.M.", "Default string",
                                       "Not Specified", "Not Applicable", "System Product Name"};
  for (const char* p : placeholders)
    if (v == p) return "";
  return v;
}

// A value of os-release: quotes removed, backslash escapes resolved.
std::string osReleaseValue(std::string_view v) {
  // Quotes are stripped only when the first and last characters are the same quote character.
  // Inside, each backslash is dropped and the character after it kept, so "a\"b", with its outer
  // quotes, becomes a"b. Unquoted values keep their backslashes.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
      if (v[i] == '\\' && i + 1 < v.size()) i++;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

// Octal escapes of mountinfo (\040 for a blank and the like).
std::string unescapeMount(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Needs a backslash followed by three octal digits; anything else is copied as is, backslash
    // included. Example: \040 is 4*8 = 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

bool excludedBlockDevice(std::string_view name) {
  for (std::string_view p : {"loop", "ram", "zram", "dm-", "md"})
    if (hasPrefix(name, p)) return true;
  return false;
}

// Any length other than 8 yields "". Example on a little-endian host: "0102A8C0" lands in s_addr
// as bytes C0 A8 02 01 and prints as 192.168.2.1.
std::string ipv4FromHexLE(std::string_view hex) {
  if (hex.size() != 8) return "";
  uint32_t v = uint32_t(std::strtoul(std::string(hex).c_str(), nullptr, 16));
  in_addr a{};
  a.s_addr = v;  // /proc/net/route prints the address in memory order
  char buf[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// Each pair of hex digits is one address byte, taken in order with no byte swap; any other length
// gives "".
std::string ipv6FromHex(std::string_view hex) {
  if (hex.size() != 32) return "";
  in6_addr a{};
  for (int i = 0; i < 16; i++) {
    auto byte = std::strtoul(std::string(hex.substr(size_t(i) * 2, 2)).c_str(), nullptr, 16);
    a.s6_addr[i] = uint8_t(byte);
  }
  char buf[INET6_ADDRSTRLEN];
  return ::inet_ntop(AF_INET6, &a, buf, sizeof buf) ? buf : "";
}

Result<StatvfsResult> realStatvfs(const std::string& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return fail(sysError("statvfs " + path));
  // Sizes are block counts times the fragment size, falling back to the block size when that is
  // zero. f_bfree includes space reserved for root, while f_bavail does not.
  uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
  return StatvfsResult{uint64_t(s.f_blocks) * unit, uint64_t(s.f_bfree) * unit, uint64_t(s.f_bavail) * unit};
}

}  // namespace

// Examples: "X86_64" gives "amd64", "i686" gives "386" (four characters: i, any character, then
// 86), and "armv7l" gives "arm". Anything else comes back trimmed and lower-cased.
std::string foldArchitecture(std::string_view machine) {
  std::string m = toLower(trimSpace(machine));
  if (m == "x86_64" || m == "amd64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") return "386";
  if (hasPrefix(m, "armv")) return "arm";
  return m;
}

LinuxReaders::LinuxReaders(LinuxReaderOptions opts) : opts_(std::move(opts)) {
  // Trailing slashes are removed so that path() joins with exactly one slash: root "/tmp/fx/" and
  // "/proc/stat" give "/tmp/fx/proc/stat". An empty root means the live host.
  root_ = opts_.root.empty() ? "/" : opts_.root;
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (!opts_.statvfs) opts_.statvfs = realStatvfs;
  // queryLsblk takes no root and so describes the live host, which is why a fixture root turns it
  // off.
  if (root_ != "/") opts_.useLsblk = false;
}

// hostPath must start with "/", since it is appended to the root unchanged.
std::string LinuxReaders::path(std::string_view hostPath) const {
  if (root_ == "/") return std::string(hostPath);
  return root_ + std::string(hostPath);
}

PlatformSnapshot LinuxReaders::readPlatformSnapshot() const {
  PlatformSnapshot p;
  utsname u{};
  // uname reports the running kernel whatever the root is. It is therefore only a fallback for the
  // host name and kernel release, and the sole source of the architecture.
  bool haveUname = ::uname(&u) == 0;
  p.Hostname = readOr(path("/proc/sys/kernel/hostname"));
  if (p.Hostname.empty() && haveUname) p.Hostname = u.nodename;
  p.DeviceName = p.Hostname;
  p.OSName = "linux";
  p.KernelVersion = readOr(path("/proc/sys/kernel/osrelease"));
  if (p.KernelVersion.empty() && haveUname) p.KernelVersion = u.release;
  p.Architecture = haveUname ? foldArchitecture(u.machine) : "";

  auto osRelease = readFile(path("/etc/os-release"));
  // /etc/os-release wins; the /usr/lib copy is read only when the first cannot be read.
  if (!osRelease) osRelease = readFile(path("/usr/lib/os-release"));
  if (osRelease) {
    std::string name, version, pretty, versionID;
    for (const auto& line : lines(*osRelease)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = trimSpace(line.substr(0, eq));
      std::string value = osReleaseValue(trimSpace(line.substr(eq + 1)));
      if (key == "PRETTY_NAME") pretty = value;
      else if (key == "NAME") name = value;
      else if (key == "VERSION") version = value;
      else if (key == "VERSION_ID") versionID = value;
    }
    // Uses PRETTY_NAME when it has text, else NAME and VERSION joined; the trim drops the blank
    // when VERSION is missing. A later duplicate key overrides an earlier one.
    p.OSVersion = !trimSpace(pretty).empty() ? trimSpace(pretty) : trimSpace(name + " " + version);
    p.BuildVersion = versionID;
  }

  if (auto stat = readFile(path("/proc/stat"))) {
    for (const auto& line : lines(*stat)) {
      auto f = fields(line);
      // The btime value is the boot time in seconds since the epoch.
      if (f.size() == 2 && f[0] == "btime")
        if (auto v = parseU64(f[1])) p.BootTime = WallTime(std::chrono::seconds(*v));
    }
  }

  if (auto info = readFile(path("/proc/cpuinfo"))) {
    // Physical cores are distinct (physical id, core id) pairs, so two hyperthreads on one core
    // share a pair and count once. A line without a colon ends the current processor block. Blocks
    // without a core id add nothing, so PhysicalCores stays unset when no block has one.
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical, core;
    std::string mhz;
    for (const auto& line : lines(*info)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) {
        if (!core.empty()) cores.emplace(physical, core);
        physical.clear();
        core.clear();
        continue;
      }
      std::string key = trimSpace(line.substr(0, colon));
      std::string value = trimSpace(line.substr(colon + 1));
      if (key == "model name" && p.CPUModel.empty()) p.CPUModel = value;
      else if (key == "vendor_id" && p.CPUVendor.empty()) p.CPUVendor = value;
      else if (key == "physical id") physical = value;
      else if (key == "core id") core = value;
      else if (key == "cpu MHz" && mhz.empty()) mhz = value;
    }
    // The last processor block may not be followed by a line without a colon.
    if (!core.empty()) cores.emplace(physical, core);
    if (!cores.empty()) p.PhysicalCores = int(cores.size());
    // cpuinfo_max_freq is in kHz (3600000 gives 3600 MHz) and takes precedence over the first
    // processor's "cpu MHz" line.
    if (auto khz = parseU64(readOr(path("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"))); khz && *khz > 0)
      p.CPUFrequencyMHz = double(*khz) / 1000.0;
    else if (auto f = parseOptionalFloat(mhz); f && *f > 0)
      p.CPUFrequencyMHz = *f;
  }

  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, not every online CPU; a failed call or a zero count
  // still yields 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) p.LogicalCores = CPU_COUNT(&set);
  if (p.LogicalCores < 1) p.LogicalCores = 1;

  p.DeviceModel = firmwareText(path("/sys/class/dmi/id/product_name"));
  p.BIOSVersion = firmwareText(path("/sys/class/dmi/id/bios_version"));
  p.BoardModel = firmwareText(path("/sys/class/dmi/id/board_name"));
  if (auto mem = readMemorySnapshot(); mem && mem->total > 0) p.MemoryTotal = mem->total;

  // The processor's zone when one names itself so, else the first readable.
  if (auto zones = listDir(path("/sys/class/thermal"))) {
    std::optional<double> first, cpu;
    for (const auto& z : *zones) {
      if (!hasPrefix(z, "thermal_zone")) continue;
      std::string base = path("/sys/class/thermal/" + z);
      std::string t = readOr(base + "/temp");
      // Zone readings are millidegrees and may be negative. parseU64 rejects a sign, so the sign
      // is removed and applied afterwards: "-5000" gives -5.0.
      bool negative = hasPrefix(t, "-");
      auto milli = parseU64(negative ? std::string_view(t).substr(1) : std::string_view(t));
      if (!milli) continue;
      double c = double(*milli) / 1000.0 * (negative ? -1 : 1);
      if (!first) first = c;
      std::string type = toLower(readOr(base + "/type"));
      // Matches substrings of the lower-cased type name; the first matching zone in sorted order
      // wins.
      if (!cpu && (contains(type, "pkg") || contains(type, "cpu") || contains(type, "soc") || contains(type, "package")))
        cpu = c;
    }
    p.TemperatureC = cpu ? cpu : first;
  }
  return p;
}

Result<CPUCounters> LinuxReaders::readCPUCounters() const {
  auto text = readFile(path("/proc/stat"));
  if (!text) return fail("读取 /proc/stat 失败: " + text.error().message());
  CPUCounters out;
  bool total = false;
  // Missing trailing columns count as 0. Example: user 100, nice 10, system 50, idle 800, iowait
  // 20, irq 5, softirq 5, steal 0 give User 110, System 60, Idle 820 and Total 990. Iowait sits
  // inside Idle, so Total counts it once.
  auto times = [](const std::vector<std::string>& f, CPUTimes& t) {
    uint64_t v[8] = {};
    for (size_t i = 0; i < 8; i++) v[i] = i + 1 < f.size() ? parseU64(f[i + 1]).value_or(0) : 0;
    // user nice system idle iowait irq softirq steal; guest time is already
    // inside user.
    t.User = v[0] + v[1];
    t.System = v[2] + v[5] + v[6] + v[7];
    t.IOwait = v[4];
    t.Idle = v[3] + v[4];
    t.Total = t.User + t.System + t.Idle;
  };
  for (const auto& line : lines(*text)) {
    auto f = fields(line);
    // A line needs its name plus at least four counters.
    if (f.size() < 5 || !hasPrefix(f[0], "cpu")) continue;
    if (f[0] == "cpu") {
      times(f, out);
      total = true;
    } else if (parseU64(f[0].substr(3))) {
      CoreCounters c;
      times(f, c);
      c.Name = "CPU " + f[0].substr(3);
      out.PerCore.push_back(std::move(c));
    }
  }
  // Per-core lines alone are not enough; without the aggregate line the read fails.
  if (!total) return fail("系统未提供 CPU 计数器");
  return out;
}

Result<MemorySnapshot> LinuxReaders::readMemorySnapshot() const {
  auto text = readFile(path("/proc/meminfo"));
  if (!text) return fail("读取 /proc/meminfo 失败: " + text.error().message());
  std::map<std::string, uint64_t, std::less<>> kb;
  for (const auto& line : lines(*text)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto f = fields(std::string_view(line).substr(colon + 1));
    if (f.empty()) continue;
    // Keys are the text before the colon. Values are in kB, and get() turns them into bytes.
    if (auto v = parseU64(f[0])) kb[line.substr(0, colon)] = *v;
  }
  auto get = [&](std::string_view k) -> std::optional<uint64_t> {
    auto it = kb.find(k);
    if (it == kb.end()) return std::nullopt;
    return it->second * 1024;
  };
  MemorySnapshot m;
  m.total = get("MemTotal").value_or(0);
  m.free = get("MemFree").value_or(0);
  m.cached = get("Cached").value_or(0);
  m.buffers = get("Buffers").value_or(0);
  // Kernels before 3.14 lack MemAvailable: free plus the page cache is the
  // closest figure they give.
  m.available = get("MemAvailable").value_or(m.free + m.cached + m.buffers);
  // Clamping keeps used from wrapping when the reported available exceeds total.
  if (m.available > m.total) m.available = m.total;
  m.used = m.total - m.available;
  m.swapTotal = get("SwapTotal").value_or(0);
  uint64_t swapFree = get("SwapFree").value_or(0);
  // Guards the subtraction when SwapFree exceeds SwapTotal.
  m.swapUsed = swapFree < m.swapTotal ? m.swapTotal - swapFree : 0;
  return m;
}

Result<LoadAverage> LinuxReaders::readLoadAverage() const {
  auto text = readFile(path("/proc/loadavg"));
  if (!text) return fail("读取 /proc/loadavg 失败: " + text.error().message());
  auto f = fields(*text);
  LoadAverage l;
  std::optional<double> v[3];
  // Only the first three fields are read; a missing or non-numeric one fails the read.
  for (size_t i = 0; i < 3 && i < f.size(); i++) v[i] = parseOptionalFloat(f[i]);
  if (!v[0] || !v[1] || !v[2]) return fail("系统负载均值格式无法识别");
  l.load1 = *v[0];
  l.load5 = *v[1];
  l.load15 = *v[2];
  return l;
}

Result<NetworkCounterTable> LinuxReaders::readNetworkCounters() const {
  auto text = readFile(path("/proc/net/dev"));
  if (!text) return fail("读取 /proc/net/dev 失败: " + text.error().message());
  NetworkCounterTable t;
  for (const auto& line : lines(*text)) {
    auto colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    std::string name = trimSpace(line.substr(0, colon));
    auto f = fields(std::string_view(line).substr(colon + 1));
    if (name.empty() || f.size() < 9) continue;
    // After the colon, field 0 is received bytes and field 8 is transmitted bytes, because eight
    // receive columns come first.
    auto rx = parseU64(f[0]), tx = parseU64(f[8]);
    if (!rx || !tx) continue;
    t[name] = NetworkCounters{*rx, *tx};
  }
  if (t.empty()) return fail("系统未提供网络接口计数器");
  return t;
}

NetworkDetailsTable LinuxReaders::readNetworkPlatformDetails() const {
  NetworkDetailsTable t;
  if (auto names = listDir(path("/sys/class/net"))) {
    for (const auto& n : *names) {
      NetworkDetails d;
      std::string speed = readOr(path("/sys/class/net/" + n + "/speed"));
      // Only a positive speed is kept; a negative value fails parseU64 and a missing file reads as
      // "".
      if (auto v = parseU64(speed); v && *v > 0) d.LinkSpeedMbps = *v;
      t[n] = std::move(d);
    }
  }
  // Default routes: the one with the lowest metric per interface.
  std::map<std::string, uint64_t> metric;
  if (auto route = readFile(path("/proc/net/route"))) {
    for (const auto& line : lines(*route)) {
      auto f = fields(line);
      if (f.size() < 8 || f[0] == "Iface") continue;
      auto flags = std::strtoul(f[3].c_str(), nullptr, 16);
      // A route counts as default only when its destination and mask are zero and both flag bits
      // 0x1 and 0x2 are set; the flags are hex.
      if (f[1] != "00000000" || f[7] != "00000000" || !(flags & 0x2) || !(flags & 0x1)) continue;
      uint64_t m = parseU64(f[6]).value_or(0);
      auto it = metric.find(f[0]);
      // The lowest metric wins for each interface, and on a tie the first line stays. An interface
      // absent from /sys/class/net still gains an entry here.
      if (it != metric.end() && it->second <= m) continue;
      metric[f[0]] = m;
      t[f[0]].Gateway = ipv4FromHexLE(f[2]);
    }
  }
  if (auto route6 = readFile(path("/proc/net/ipv6_route"))) {
    for (const auto& line : lines(*route6)) {
      auto f = fields(line);
      if (f.size() < 10) continue;
      // Selects IPv6 routes with an all-zero destination, prefix length 00 and a non-zero next
      // hop; field 9 is the device. An IPv4 gateway found earlier is kept.
      if (f[0] != std::string(32, '0') || f[1] != "00" || f[4] == std::string(32, '0')) continue;
      auto& d = t[f[9]];
      if (d.Gateway.empty()) d.Gateway = ipv6FromHex(f[4]);
    }
  }
  std::vector<std::string> dns;
  if (auto resolv = readFile(path("/etc/resolv.conf"))) {
    for (const auto& line : lines(*resolv)) {
      auto f = fields(line);
      if (f.size() >= 2 && f[0] == "nameserver") dns.push_back(f[1]);
    }
  }
  std::vector<std::string> unique;
  // Duplicate nameservers are dropped, keeping the order in which they were first seen.
  for (auto& s : dns)
    if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(s);
  for (auto& [name, d] : t)
    if (!d.Gateway.empty()) d.DNS = unique;
  return t;
}

Result<DiskCounterTable> LinuxReaders::readDiskCounters() const {
  auto text = readFile(path("/proc/diskstats"));
  if (!text) return fail("读取 /proc/diskstats 失败: " + text.error().message());
  DiskCounterTable t;
  for (const auto& line : lines(*text)) {
    auto f = fields(line);
    if (f.size() < 10) continue;
    // Field 2 is the device name, field 5 is sectors read and field 9 is sectors written. The
    // counts are in 512-byte units, hence the multiplication.
    const std::string& name = f[2];
    if (excludedBlockDevice(name)) continue;
    // Whole disks are the entries of /sys/block (partitions are not).
    if (!pathExists(path("/sys/block/" + replaceAll(name, "/", "!")))) continue;
    auto r = parseU64(f[5]), w = parseU64(f[9]);
    if (!r || !w) continue;
    t["/dev/" + name] = DiskCounters{*r * 512, *w * 512};
  }
  return t;
}

Result<std::vector<LinuxReaders::Mount>> LinuxReaders::readMounts() const {
  auto text = readFile(path("/proc/self/mountinfo"));
  if (!text) return fail("读取 /proc/self/mountinfo 失败: " + text.error().message());
  std::vector<Mount> all;
  for (const auto& line : lines(*text)) {
    auto f = fields(line);
    auto dash = std::find(f.begin(), f.end(), "-");
    // Needs at least six fields before the "-" separator, namely ID, parent, major:minor, root,
    // mount point and options, plus the type and source after it. Finding the dash skips any
    // optional fields in between.
    if (f.size() < 7 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    Mount m;
    m.majorMinor = f[2];
    m.root = unescapeMount(f[3]);
    m.mountpoint = unescapeMount(f[4]);
    m.fstype = *(dash + 1);
    m.device = unescapeMount(*(dash + 2));
    // Only sources under /dev/ are kept, and overlay and memory-backed types are dropped even
    // then.
    if (!hasPrefix(m.device, "/dev/")) continue;
    if (m.fstype == "overlay" || m.fstype == "tmpfs" || m.fstype == "devtmpfs" || m.fstype == "ramfs") continue;
    all.push_back(std::move(m));
  }
  return all;
}

std::optional<StatvfsResult> LinuxReaders::usage(const std::string& mountpoint) const {
  auto r = opts_.statvfs(path(mountpoint));
  if (!r) return std::nullopt;
  return *r;
}

Result<std::vector<FilesystemRaw>> LinuxReaders::readFilesystemSnapshots() const {
  auto mounts = readMounts();
  if (!mounts) return fail(mounts.error());
  // One row per device: a bind mount shows the same filesystem again. The
  // mount of the filesystem's own root speaks for it, else the first.
  std::vector<const Mount*> chosen;
  // Maps major:minor to an index in chosen. chosen keeps mount order and points into *mounts,
  // which is not changed afterwards.
  std::map<std::string, size_t> byDevice;
  for (const auto& m : *mounts) {
    auto it = byDevice.find(m.majorMinor);
    if (it == byDevice.end()) {
      byDevice[m.majorMinor] = chosen.size();
      chosen.push_back(&m);
    } else if (chosen[it->second]->root != "/" && m.root == "/") {
      chosen[it->second] = &m;
    }
  }
  std::vector<FilesystemRaw> out;
  for (const Mount* m : chosen) {
    auto u = usage(m->mountpoint);
    // A failing statvfs or a zero total drops the row; if no row remains, the read fails.
    if (!u || u->total == 0) continue;
    FilesystemRaw fs;
    fs.Device = m->device;
    fs.Mountpoint = m->mountpoint;
    fs.Filesystem = m->fstype;
    fs.Total = u->total;
    // Used is total minus free, so space reserved for root counts as neither used nor available.
    fs.Used = u->free < u->total ? u->total - u->free : 0;
    fs.Available = u->available;
    out.push_back(std::move(fs));
  }
  if (out.empty()) return fail("系统未发现可读取的文件系统");
  return out;
}

void LinuxReaders::fillFromLsblk(std::vector<PhysicalDiskRaw>& disks) const {
  // lsblk_ is changed from a const method on a shared reader, so the lock is held for the whole
  // fill.
  std::lock_guard lock(lsblkMu_);
  bool unknown = false;
  for (const auto& d : disks)
    if ((d.Model.empty() || d.Serial.empty()) && !lsblk_.count(d.Device)) unknown = true;
  // lsblk forks and reads the udev database: once per newly seen disk, not
  // once per disk view.
  if (unknown) {
    if (auto rows = queryLsblk()) {
      for (const auto& [name, info] : *rows) lsblk_["/dev/" + name] = info;
      // Disks lsblk did not report get an empty entry so they do not trigger another query. A
      // failed query caches nothing, and the next call retries.
      for (const auto& d : disks) lsblk_.try_emplace(d.Device);
    }
  }
  for (auto& d : disks) {
    auto it = lsblk_.find(d.Device);
    if (it == lsblk_.end()) continue;
    // Sysfs values win; lsblk only fills fields that are empty.
    if (d.Model.empty()) d.Model = it->second.model;
    if (d.Serial.empty()) d.Serial = it->second.serial;
  }
}

Result<std::vector<PhysicalDiskRaw>> LinuxReaders::readPhysicalDiskSnapshots() const {
  auto names = listDir(path("/sys/block"));
  if (!names) return fail("读取 /sys/block 失败: " + names.error().message());
  // Without mountinfo the disks are still listed, only with no mount points or usage.
  std::vector<Mount> mounts = readMounts().value_or(std::vector<Mount>{});
  auto mountsOf = [&](const std::string& dev) {
    std::vector<std::string> out;
    for (const auto& m : mounts)
      if (m.device == dev && std::find(out.begin(), out.end(), m.mountpoint) == out.end()) out.push_back(m.mountpoint);
    return out;
  };
  auto fstypeOf = [&](const std::string& dev) {
    for (const auto& m : mounts)
      if (m.device == dev) return m.fstype;
    return std::string();
  };

  std::vector<PhysicalDiskRaw> out;
  bool lackingFields = false;
  for (const auto& name : *names) {
    if (excludedBlockDevice(name)) continue;
    std::string base = path("/sys/block/" + name);
    // size is in 512-byte sectors; a missing or zero size skips the device.
    auto sectors = parseU64(readOr(base + "/size"));
    if (!sectors || *sectors == 0) continue;
    PhysicalDiskRaw d;
    d.Device = "/dev/" + replaceAll(name, "!", "/");
    d.Capacity = *sectors * 512;
    d.Model = readOr(base + "/device/model");
    d.Serial = readOr(base + "/device/serial");
    if (d.Model.empty() || d.Serial.empty()) lackingFields = true;
    char resolvedBuf[PATH_MAX];
    // realpath turns the /sys/block link into its device path, whose folders name the bus; if it
    // fails, the link path itself is searched.
    std::string resolved = ::realpath(base.c_str(), resolvedBuf) ? resolvedBuf : base;
    bool usb = contains(resolved, "/usb");
    // The first matching substring decides, so "/usb" outranks every later test, "/host" included.
    if (usb) d.Interface = "USB";
    else if (contains(resolved, "/nvme")) d.Interface = "NVMe";
    else if (contains(resolved, "/virtio")) d.Interface = "VirtIO";
    else if (contains(resolved, "/ata")) d.Interface = "SATA";
    else if (contains(resolved, "/mmc")) d.Interface = "MMC";
    else if (contains(resolved, "/host")) d.Interface = "SCSI";
    std::string rotational = readOr(base + "/queue/rotational");
    // An nvme name decides Kind before the rotational flag; an unreadable flag leaves Kind empty.
    if (hasPrefix(name, "nvme")) d.Kind = "NVMe";
    else if (rotational == "1") d.Kind = "HDD";
    else if (rotational == "0") d.Kind = "SSD";
    // The disk is internal unless it is on USB or marked removable.
    d.Internal = !(usb || readOr(base + "/removable") == "1");

    std::vector<std::string> diskMounts = mountsOf(d.Device);
    auto entries = listDir(base).value_or(std::vector<std::string>{});
    std::vector<std::pair<uint64_t, std::string>> parts;
    for (const auto& e : entries) {
      // Partitions are subfolders whose names start with the disk's name and that hold a readable
      // partition number.
      if (!hasPrefix(e, name)) continue;
      auto number = parseU64(readOr(base + "/" + e + "/partition"));
      if (number) parts.emplace_back(*number, e);
    }
    // Sorting by number puts sda2 before sda10, which the byte-ordered listing would reverse.
    std::sort(parts.begin(), parts.end());
    for (const auto& [number, part] : parts) {
      DiskPartitionRaw p;
      p.Name = part;
      p.Device = "/dev/" + replaceAll(part, "!", "/");
      p.Capacity = parseU64(readOr(base + "/" + part + "/size")).value_or(0) * 512;
      p.Mountpoints = mountsOf(p.Device);
      if (!p.Mountpoints.empty()) {
        p.Mountpoint = p.Mountpoints.front();
        p.Filesystem = fstypeOf(p.Device);
        // Usage comes from the first mount point only. Example: a total of 100 GB with 40 GB free
        // gives Used 60 GB and 60 percent, clamped to 0..100.
        if (auto u = usage(p.Mountpoint); u && u->total > 0) {
          p.Used = u->free < u->total ? u->total - u->free : 0;
          p.Available = u->available;
          p.UsagePercent = std::clamp(double(*p.Used) / double(u->total) * 100.0, 0.0, 100.0);
        }
      }
      // The disk's mount points gather its own and every partition's, without duplicates.
      for (const auto& m : p.Mountpoints)
        if (std::find(diskMounts.begin(), diskMounts.end(), m) == diskMounts.end()) diskMounts.push_back(m);
      d.Partitions.push_back(std::move(p));
    }
    d.Mountpoints = std::move(diskMounts);
    out.push_back(std::move(d));
  }
  // lsblk is consulted only when it is enabled and some disk lacks a model or serial.
  if (lackingFields && opts_.useLsblk) fillFromLsblk(out);
  if (out.empty()) return fail("系统未发现物理硬盘");
  return out;
}

// Each callback holds the shared reader, so the reader lives as long as any copy of the Sources.
// listInterfaces takes no root and reads the live host.
Sources linuxSources(std::shared_ptr<const LinuxReaders> r, GPUQueryOptions gpu) {
  Sources s;
  s.platform = [r] { return r->readPlatformSnapshot(); };
  s.cpu = [r] { return r->readCPUCounters(); };
  s.memory = [r] { return r->readMemorySnapshot(); };
  s.load = [r] { return r->readLoadAverage(); };
  s.networkCounters = [r] { return r->readNetworkCounters(); };
  s.networkDetails = [r] { return r->readNetworkPlatformDetails(); };
  s.diskCounters = [r] { return r->readDiskCounters(); };
  s.filesystems = [r] { return r->readFilesystemSnapshots(); };
  s.physicalDisks = [r] { return r->readPhysicalDiskSnapshots(); };
  s.interfaces = [] { return listInterfaces(); };
  s.gpu = [gpu] { return detectNvidiaSMI(gpu); };
  return s;
}

}  // namespace vorna::system
