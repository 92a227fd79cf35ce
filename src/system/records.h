// The raw readings of the host: what the Linux readers return and the
// collector turns into views. Counters are cumulative since boot; sizes are
// bytes. Plain values, no behaviour.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace vorna::system {

struct PlatformSnapshot {
  std::string Hostname;
  std::string DeviceName;
  std::string DeviceModel;
  std::string OSName;
  std::string OSVersion;
  std::string KernelVersion;
  std::string Architecture;
  std::string BuildVersion;
  std::optional<WallTime> BootTime;
  std::string CPUModel;
  std::string CPUVendor;
  int LogicalCores = 0;
  std::optional<int> PhysicalCores;
  std::optional<double> CPUFrequencyMHz;
  std::string BIOSVersion;
  std::string BoardModel;
  std::optional<uint64_t> MemoryTotal;
  std::string MemoryType;
  std::optional<double> TemperatureC;
};

// Processor time in clock ticks. Idle includes I/O wait (a CPU waiting for a
// disk is not busy); IOwait is also reported on its own.
struct CPUTimes {
  uint64_t Total = 0;
  uint64_t Idle = 0;
  uint64_t User = 0;
  uint64_t System = 0;
  uint64_t IOwait = 0;
};

struct CoreCounters : CPUTimes {
  std::string Name;
};

struct CPUCounters : CPUTimes {
  std::vector<CoreCounters> PerCore;
};

struct MemorySnapshot {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t available = 0;
  uint64_t free = 0;
  uint64_t cached = 0;
  uint64_t buffers = 0;
  uint64_t swapTotal = 0;
  uint64_t swapUsed = 0;
};

struct LoadAverage {
  double load1 = 0, load5 = 0, load15 = 0;
};

struct NetworkCounters {
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
};
// Keyed by interface name; std::map keeps byte order, which the rate relies
// on for a deterministic fallback.
using NetworkCounterTable = std::map<std::string, NetworkCounters>;

struct NetworkDetails {
  std::string Gateway;
  std::vector<std::string> DNS;
  std::optional<uint64_t> LinkSpeedMbps;
};
using NetworkDetailsTable = std::map<std::string, NetworkDetails>;

struct DiskCounters {
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
};
// Keyed by the device path ("/dev/sda"), so that a filesystem row on a whole
// disk finds its counters by its own device.
using DiskCounterTable = std::map<std::string, DiskCounters>;

struct FilesystemRaw {
  std::string Device;
  std::string Mountpoint;
  std::string Filesystem;
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Available = 0;
};

struct DiskPartitionRaw {
  std::string Name;
  std::string Device;
  std::string Filesystem;
  std::string Mountpoint;
  std::vector<std::string> Mountpoints;
  bool StoragePool = false;
  uint64_t Capacity = 0;
  std::optional<uint64_t> Used;
  std::optional<uint64_t> Available;
  std::optional<double> UsagePercent;
};

struct PhysicalDiskRaw {
  std::string Device;
  std::string Model;
  std::string Serial;
  std::string Kind;  // "SSD", "NVMe" or "HDD"
  std::string Interface;
  std::optional<bool> Internal;
  uint64_t Capacity = 0;
  std::optional<double> TemperatureC;
  std::vector<std::string> Mountpoints;
  std::vector<DiskPartitionRaw> Partitions;
};

// One address of an interface: the address text without prefix and its
// prefix length.
struct InterfaceAddress {
  std::string address;
  int prefix = 0;
  bool ipv4 = false;        // IPv4, or IPv4 mapped into IPv6
  bool linkLocal = false;   // IPv6 link-local unicast
};

struct NetInterface {
  std::string name;
  std::string mac;  // lower-case pairs joined by ":"; empty without one
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;  // in the system's order
};

struct GPUDevice {
  std::string name;
  std::string vendor;
  std::string status;
  std::optional<double> usagePercent;
  std::optional<double> temperatureC;
  std::optional<uint64_t> memoryTotal;
  std::optional<uint64_t> memoryUsed;
  std::optional<uint64_t> memoryFree;
  std::optional<double> frequencyMHz;
  std::optional<double> powerWatts;
  std::string reason;
};

struct GPUStatus {
  std::vector<GPUDevice> devices;
  std::string reason;  // empty when devices were found
};

}  // namespace vorna::system
