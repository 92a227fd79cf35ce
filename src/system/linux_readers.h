// The host's figures on Linux, read from a root folder ("/" on a real host; a
// fixture tree in tests): /proc (stat, meminfo, loadavg, cpuinfo, net/dev,
// net/route, net/ipv6_route, diskstats, self/mountinfo, sys/kernel), /sys
// (class/dmi/id, cpufreq, class/thermal, class/net, block), /etc (os-release,
// resolv.conf), plus uname, sched_getaffinity and statvfs. An entry that
// cannot be read is skipped; a reader fails only when nothing usable is left,
// with a text that becomes the section's reason.
//
// Keeps nothing between calls but lsblk's answers (a disk's model and serial
// do not change while it is attached); safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "system/query.h"
#include "system/records.h"

namespace vorna::system {

// The processor architecture in the views' tokens: x86_64 → "amd64",
// aarch64 → "arm64", i?86 → "386", armv7l and the like → "arm"; others as
// the kernel names them.
std::string foldArchitecture(std::string_view machine);

struct StatvfsResult {
  uint64_t total = 0, free = 0, available = 0;
};

struct LinuxReaderOptions {
  std::string root = "/";
  // statvfs of a path below the root (tests give their own).
  std::function<Result<StatvfsResult>(const std::string& path)> statvfs;
  // lsblk for fields sysfs lacks; only on the real root (a fixture tree
  // describes another host than the one lsblk would ask).
  bool useLsblk = true;
};

class LinuxReaders {
 public:
  explicit LinuxReaders(LinuxReaderOptions opts = {});

  const std::string& root() const { return root_; }
  // A path of the host below the root.
  std::string path(std::string_view hostPath) const;

  PlatformSnapshot readPlatformSnapshot() const;
  Result<CPUCounters> readCPUCounters() const;
  Result<MemorySnapshot> readMemorySnapshot() const;
  Result<LoadAverage> readLoadAverage() const;
  Result<NetworkCounterTable> readNetworkCounters() const;
  NetworkDetailsTable readNetworkPlatformDetails() const;
  Result<DiskCounterTable> readDiskCounters() const;
  Result<std::vector<FilesystemRaw>> readFilesystemSnapshots() const;
  Result<std::vector<PhysicalDiskRaw>> readPhysicalDiskSnapshots() const;

 private:
  struct Mount {
    std::string device, mountpoint, fstype, majorMinor, root;
  };
  Result<std::vector<Mount>> readMounts() const;
  std::optional<StatvfsResult> usage(const std::string& mountpoint) const;

  // Model and serial from lsblk for the disks sysfs leaves without them.
  void fillFromLsblk(std::vector<PhysicalDiskRaw>& disks) const;

  std::string root_;
  LinuxReaderOptions opts_;
  mutable std::mutex lsblkMu_;
  // lsblk's rows by device path; a disk already here is not asked about again.
  mutable std::map<std::string, LsblkDisk> lsblk_;
};

struct Sources;
// The collector's sources on Linux: these readers, getifaddrs and nvidia-smi.
Sources linuxSources(std::shared_ptr<const LinuxReaders> readers, GPUQueryOptions gpu = {});

}  // namespace vorna::system
