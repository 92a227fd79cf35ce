// The disk and network views of the collector.
#include <algorithm>

#include "base/strings.h"
#include "system/collector.h"
#include "system/interfaces.h"
#include "system/json_view.h"

namespace vorna::system {
namespace {

// A total of zero gives 0, and the result is clamped to 0..100; for example, used 150 of total 100
// gives 100.
double usagePercent(uint64_t used, uint64_t total) {
  return total == 0 ? 0.0 : std::clamp(double(used) / double(total) * 100.0, 0.0, 100.0);
}

Json stringList(const std::vector<std::string>& v) {
  Json j = Json::array();
  for (const auto& s : v) j.push_back(s);
  return j;
}

// Every SMART attribute key is present with a null value, so the shape of the answer does not
// change when there is no data.
Json smartView(const std::string& reason) {
  Json j = section(false, reason);
  j["health"] = "unknown";
  for (const char* k : {"power_on_hours", "power_cycles", "reallocated_sectors", "pending_sectors",
                        "uncorrectable_errors", "temperature_c"})
    j[k] = nullptr;
  return j;
}

// Callers pass a literal fallback as the last text, so the result is never empty; for example, a
// Kind of "  " gives the fallback.
std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    std::string s = trimSpace(t);
    if (!s.empty()) return s;
  }
  return "";
}

// A whole disk has no usage or I/O figures, so those keys are null. Optional text fields are added
// only when they are non-empty, and the partitions are nested with their own usage.
Json physicalRow(const PhysicalDiskRaw& d) {
  Json j = Json::object();
  j["id"] = "disk:" + d.Device;
  j["name"] = d.Device;
  j["device"] = d.Device;
  if (!d.Model.empty()) j["model"] = d.Model;
  if (!d.Serial.empty()) j["serial"] = d.Serial;
  j["kind"] = "disk";
  j["type"] = firstNonBlank({d.Kind, "未知"});
  if (!d.Interface.empty()) j["interface"] = d.Interface;
  j["capacity"] = d.Capacity;
  j["used"] = nullptr;
  j["available"] = nullptr;
  j["usage_percent"] = nullptr;
  j["mountpoints"] = stringList(d.Mountpoints);
  j["health"] = "unknown";
  j["health_reason"] = "未接入 SMART 读取工具，无法判断健康状态";
  j["temperature_c"] = optJson(d.TemperatureC);
  j["read_bytes"] = nullptr;
  j["write_bytes"] = nullptr;
  j["read_speed"] = nullptr;
  j["write_speed"] = nullptr;
  j["internal"] = optJson(d.Internal);
  j["smart"] = smartView("未接入 SMART 读取工具");
  Json parts = Json::array();
  for (const auto& p : d.Partitions) {
    Json pj = Json::object();
    pj["name"] = p.Name;
    if (!p.Device.empty()) pj["device"] = p.Device;
    if (!p.Filesystem.empty()) pj["filesystem"] = p.Filesystem;
    if (!p.Mountpoint.empty()) pj["mountpoint"] = p.Mountpoint;
    if (!p.Mountpoints.empty()) pj["mountpoints"] = stringList(p.Mountpoints);
    if (p.StoragePool) pj["storage_pool"] = true;
    pj["capacity"] = p.Capacity;
    pj["used"] = optJson(p.Used);
    pj["available"] = optJson(p.Available);
    pj["usage_percent"] = optJson(p.UsagePercent);
    parts.push_back(std::move(pj));
  }
  j["partitions"] = std::move(parts);
  return j;
}

Json filesystemRow(const FilesystemRaw& f, const DiskCounterTable* counters) {
  Json j = Json::object();
  // The id joins device and mountpoint, so one device mounted at two places gives two distinct
  // ids.
  j["id"] = "fs:" + f.Device + ":" + f.Mountpoint;
  j["name"] = firstNonBlank({f.Device, f.Mountpoint});
  j["device"] = f.Device;
  j["kind"] = "filesystem";
  j["type"] = firstNonBlank({f.Filesystem, "文件系统"});
  j["capacity"] = f.Total;
  j["used"] = f.Used;
  j["available"] = f.Available;
  j["usage_percent"] = usagePercent(f.Used, f.Total);
  j["mountpoints"] = stringList({f.Mountpoint});
  if (!f.Filesystem.empty()) j["filesystem"] = f.Filesystem;
  j["health"] = "unknown";
  j["health_reason"] = "文件系统未提供健康判定";
  j["temperature_c"] = nullptr;
  // Counters are looked up by device name; when there is no table or no entry, the byte counts are
  // null.
  const DiskCounters* c = nullptr;
  if (counters)
    if (auto it = counters->find(f.Device); it != counters->end()) c = &it->second;
  j["read_bytes"] = c ? Json(c->ReadBytes) : Json(nullptr);
  j["write_bytes"] = c ? Json(c->WriteBytes) : Json(nullptr);
  j["read_speed"] = nullptr;
  j["write_speed"] = nullptr;
  j["internal"] = nullptr;
  j["smart"] = smartView("文件系统不提供 SMART 信息");
  j["partitions"] = nullptr;
  return j;
}

}  // namespace

// The lock is held through the build, so concurrent callers wait and then get the new cache. The
// timestamp is taken after the build, so the TTL counts from when the build finished.
Json Collector::diskSnapshot() {
  std::lock_guard lock(diskCacheMu_);
  if (cacheFresh(diskCacheAt_, opts_.monoNow(), opts_.diskTTL)) return diskCache_;
  diskCache_ = buildDisks();
  diskCacheAt_ = opts_.monoNow();
  return diskCache_;
}

Json Collector::buildDisks() {
  std::string generated = nowText();
  MonoTime at = opts_.monoNow();
  // Result has no empty state, so each one starts as a failure and its task replaces it; all three
  // are read right after runParallel returns.
  Result<std::vector<FilesystemRaw>> filesystems = fail("");
  Result<std::vector<PhysicalDiskRaw>> physical = fail("");
  Result<DiskCounterTable> counters = fail("");
  runParallel({
      [&] { filesystems = sources_.filesystems(); },
      [&] { physical = sources_.physicalDisks(); },
      [&] { counters = sources_.diskCounters(); },
  });
  // The rate uses `at`, the time taken before the sources were read.
  Json rate = diskRate(counters, at);

  std::vector<Json> rows;
  size_t physicalCount = 0, fsCount = 0;
  uint64_t physicalTotal = 0, fsTotal = 0, used = 0, available = 0;
  // A failed source adds no rows and no totals; the other source still reports.
  if (physical) {
    for (const auto& d : *physical) {
      rows.push_back(physicalRow(d));
      physicalTotal += d.Capacity;
      physicalCount++;
    }
  }
  if (filesystems) {
    for (const auto& f : *filesystems) {
      rows.push_back(filesystemRow(f, counters ? &*counters : nullptr));
      fsTotal += f.Total;
      used += f.Used;
      available += f.Available;
      fsCount++;
    }
  }
  // Disks come before filesystems, then rows are ordered by name; stable_sort keeps the source
  // order of rows with equal names.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    bool ad = a["kind"] == "disk", bd = b["kind"] == "disk";
    if (ad != bd) return ad;
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });

  Json summary = Json::object();
  summary["count"] = physicalCount + fsCount;
  summary["physical_count"] = physicalCount;
  summary["filesystem_count"] = fsCount;
  // A total is null, not 0, when there are no rows of that kind.
  summary["physical_total"] = physicalCount ? Json(physicalTotal) : Json(nullptr);
  summary["filesystem_total"] = fsCount ? Json(fsTotal) : Json(nullptr);
  summary["used"] = fsCount ? Json(used) : Json(nullptr);
  summary["available"] = fsCount ? Json(available) : Json(nullptr);
  summary["usage_percent"] = fsCount ? Json(usagePercent(used, fsTotal)) : Json(nullptr);
  summary["normal"] = 0;
  summary["abnormal"] = 0;
  // Every row is built with health "unknown", so all of them are counted here.
  summary["unknown"] = physicalCount + fsCount;
  for (const char* k : {"read_bytes", "write_bytes", "read_speed", "write_speed"}) summary[k] = rate[k];

  Json j = Json::object();
  j["generated_at"] = generated;
  j["summary"] = std::move(summary);
  Json list = Json::array();
  for (auto& r : rows) list.push_back(std::move(r));
  j["disks"] = std::move(list);
  // The first text is used only when both disk sources failed.
  j["smart"] = section(false, !filesystems && !physical ? "当前平台未提供硬盘信息接口"
                                                        : "当前未接入 SMART 读取工具或系统未提供该接口");
  return j;
}

// One caller at a time builds: whoever finds the cache stale while no build is running sets the
// loading flag and builds outside the lock. Others wait until the generation number changes and
// then return the cache.
Json Collector::networkSnapshot() {
  std::unique_lock lock(networkCacheMu_);
  if (cacheFresh(networkCacheAt_, opts_.monoNow(), opts_.networkTTL)) return networkCache_;
  if (networkLoading_) {
    uint64_t generation = networkGeneration_;
    // The wait keys on the generation, not on the flag, so a waiter still wakes if a new build has
    // already set the flag again.
    networkDone_.wait(lock, [&] { return networkGeneration_ != generation; });
    return networkCache_;
  }
  networkLoading_ = true;
  lock.unlock();
  Json built;
  try {
    built = buildNetwork();
  } catch (...) {
    lock.lock();
    networkLoading_ = false;
    networkGeneration_++;
    networkDone_.notify_all();
    throw;
  }
  lock.lock();
  networkCache_ = built;
  networkCacheAt_ = opts_.monoNow();
  networkLoading_ = false;
  networkGeneration_++;
  networkDone_.notify_all();
  return built;
}

Json Collector::buildNetwork() {
  std::string generated = nowText();
  MonoTime at = opts_.monoNow();
  Result<NetworkCounterTable> counters = fail("");
  NetworkDetailsTable details;
  runParallel({
      [&] { counters = sources_.networkCounters(); },
      [&] { details = networkDetailsSnapshot(); },
  });
  Json rate = networkRate(counters, details, at);

  Json rows = Json::array();
  Json summary = Json::object();
  // The interface list is read after the parallel step, not inside it.
  auto list = sources_.interfaces();
  const NetInterface* active = nullptr;
  if (list) {
    // The first non-virtual interface that is up with IPv4 wins; with only
    // virtual ones, the last of them; else the first that is up.
    for (const auto& i : *list) {
      if (!i.up || i.loopback || firstIPv4(i).empty()) continue;
      active = &i;
      if (!networkInterfaceVirtual(i.name)) break;
    }
    // This fallback ignores IPv4 and takes the first interface that is up and not loopback.
    if (!active)
      for (const auto& i : *list)
        if (i.up && !i.loopback) {
          active = &i;
          break;
        }
  }
  Json activeRow;
  if (list) {
    for (const auto& i : *list) {
      Json r = Json::object();
      r["name"] = i.name;
      r["display_name"] = i.name;
      r["type"] = networkInterfaceType(i);
      if (!i.mac.empty()) r["mac"] = i.mac;
      if (auto v4 = firstIPv4(i); !v4.empty()) r["ipv4"] = v4;
      if (auto v6 = firstIPv6(i); !v6.empty()) r["ipv6"] = v6;
      Json cidr = Json::array();
      for (const auto& a : i.addresses) cidr.push_back(a.address + "/" + std::to_string(a.prefix));
      r["cidr"] = std::move(cidr);
      auto d = details.find(i.name);
      if (d != details.end() && !d->second.Gateway.empty()) r["gateway"] = d->second.Gateway;
      // With no details entry, dns is an empty array; with an entry that has no DNS, it is null.
      if (d == details.end()) r["dns"] = Json::array();
      else r["dns"] = d->second.DNS.empty() ? Json(nullptr) : stringList(d->second.DNS);
      r["link_speed_mbps"] = d != details.end() ? optJson(d->second.LinkSpeedMbps) : Json(nullptr);
      r["up"] = i.up;
      r["loopback"] = i.loopback;
      r["virtual"] = networkInterfaceVirtual(i.name);
      // The default iterator is used only when counters failed, and haveCounters is checked before
      // it is dereferenced.
      auto c = counters ? counters->find(i.name) : NetworkCounterTable::const_iterator{};
      bool haveCounters = counters && c != counters->end();
      r["rx_bytes"] = haveCounters ? Json(c->second.RxBytes) : Json(nullptr);
      r["tx_bytes"] = haveCounters ? Json(c->second.TxBytes) : Json(nullptr);
      r["rx_speed"] = nullptr;
      r["tx_speed"] = nullptr;
      // The active row is copied before `r` is moved into the list.
      if (&i == active) activeRow = r;
      rows.push_back(std::move(r));
    }
  }
  summary["connected"] = active != nullptr;
  summary["active_interface"] = active ? active->name : "";
  if (active) {
    for (const char* k : {"ipv4", "ipv6", "gateway"})
      if (activeRow.contains(k)) summary[k] = activeRow[k];
    summary["dns"] = activeRow["dns"];
    summary["link_speed_mbps"] = activeRow["link_speed_mbps"];
  } else {
    summary["dns"] = Json::array();
    summary["link_speed_mbps"] = nullptr;
  }
  // When the active row has no link speed, or there is no active interface, the value from the
  // rate is used.
  if (summary["link_speed_mbps"].is_null()) summary["link_speed_mbps"] = rate["link_speed_mbps"];
  for (const char* k : {"rx_bytes", "tx_bytes", "rx_speed", "tx_speed"}) summary[k] = rate[k];

  Json j = Json::object();
  j["generated_at"] = generated;
  j["summary"] = std::move(summary);
  j["interfaces"] = std::move(rows);
  return j;
}

}  // namespace vorna::system
