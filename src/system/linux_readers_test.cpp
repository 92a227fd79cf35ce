/*
 * Tests LinuxReaders against fixture host trees built under a temporary folder, so each reader
 * sees only the files a test writes. Each test writes the /proc, /sys and /etc files it needs,
 * builds readers rooted at the fixture, and checks the figures derived from them, including how
 * readers fail when files are missing or unparsable. statvfs is replaced by fakeStatvfs, so
 * filesystem and disk usage do not depend on the machine running the tests. The last test runs the
 * whole Collector over linuxSources to check how missing host data shows up as unavailable
 * sections.
 */
#include "system/linux_readers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "system/collector.h"
#include "testing/temp_dir.h"

namespace vorna::system {
namespace {

// A host tree under a temporary folder: files are written with their parent
// folders.
struct Fixture {
  TempDir dir{"vorna-sysroot"};
  // Writes one file at a host path below the fixture root, creating its parent folders first; a
  // failed write ends the calling test through ASSERT_TRUE.
  void put(const std::string& path, std::string_view text) const {
    std::string full = dir.path() + path;
    ASSERT_TRUE(mkdirAll(dirName(full)));
    ASSERT_TRUE(writeFile(full, text, 0644));
  }
  // Creates an empty folder, such as a /sys/block entry, that readers check exists without reading
  // any file inside it.
  void folder(const std::string& path) const { ASSERT_TRUE(mkdirAll(dir.path() + path)); }
  // Points the readers at the fixture root; an empty statvfs function is passed on as it is.
  LinuxReaderOptions options(std::function<Result<StatvfsResult>(const std::string&)> statvfs = {}) const {
    LinuxReaderOptions o;
    o.root = dir.path();
    o.statvfs = std::move(statvfs);
    return o;
  }
  LinuxReaders readers(std::function<Result<StatvfsResult>(const std::string&)> statvfs = {}) const {
    return LinuxReaders(options(std::move(statvfs)));
  }
};

// Aggregate and per-core lines of /proc/stat; the aggregate has guest 7 in its ninth field, which
// must not add to Total.
constexpr const char* kStat =
    "cpu  100 10 50 800 40 5 5 0 7 0\n"
    "cpu0 50 5 25 400 20 2 3 0 0 0\n"
    "cpu1 50 5 25 400 20 3 2 0 0 0\n"
    "intr 1 2 3\n"
    "btime 1700000000\n";

TEST(LinuxReaders, ProcessorTimesAndBootTime) {
  Fixture f;
  f.put("/proc/stat", kStat);
  auto c = f.readers().readCPUCounters();
  ASSERT_TRUE(c) << c.error().message();
  // Traced sums: User 100+10, System 50+5+5+0, Idle 800+40, and Total 100+10+50+800+40+5+5+0 =
  // 1010, with guest left out.
  EXPECT_EQ(c->User, 110u);            // user + nice (guest is inside user)
  EXPECT_EQ(c->System, 60u);           // system + irq + softirq + steal
  EXPECT_EQ(c->Idle, 840u);            // idle + iowait
  EXPECT_EQ(c->IOwait, 40u);
  EXPECT_EQ(c->Total, 1010u);
  ASSERT_EQ(c->PerCore.size(), 2u);
  // Cores are named from the index in their cpuN line, so cpu1 becomes "CPU 1".
  EXPECT_EQ(c->PerCore[1].Name, "CPU 1");
  auto p = f.readers().readPlatformSnapshot();
  ASSERT_TRUE(p.BootTime);
  // btime is seconds since the epoch and becomes BootTime in the platform snapshot.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*p.BootTime), 1700000000);

  // A root with no /proc/stat must fail, and the error names the missing file so it can become the
  // section's reason.
  Fixture empty;
  auto missing = empty.readers().readCPUCounters();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("/proc/stat"), std::string::npos);
}

TEST(LinuxReaders, MemoryAndLoad) {
  Fixture f;
  f.put("/proc/meminfo",
        "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\nBuffers:          20 kB\n"
        "Cached:          300 kB\nSwapTotal:       500 kB\nSwapFree:        400 kB\n");
  f.put("/proc/loadavg", "0.52 0.40 0.31 2/345 6789\n");
  auto m = f.readers().readMemorySnapshot();
  ASSERT_TRUE(m);
  // meminfo values are in kB, so 1000 kB gives 1024000 bytes.
  EXPECT_EQ(m->total, 1024000u);
  EXPECT_EQ(m->available, 600u * 1024);
  // used is MemTotal minus MemAvailable (1000-600 kB), not MemTotal minus MemFree; swapUsed is
  // likewise SwapTotal minus SwapFree (500-400 kB).
  EXPECT_EQ(m->used, 400u * 1024);
  EXPECT_EQ(m->free, 100u * 1024);
  EXPECT_EQ(m->cached, 300u * 1024);
  EXPECT_EQ(m->buffers, 20u * 1024);
  EXPECT_EQ(m->swapTotal, 500u * 1024);
  EXPECT_EQ(m->swapUsed, 100u * 1024);
  auto l = f.readers().readLoadAverage();
  ASSERT_TRUE(l);
  EXPECT_DOUBLE_EQ(l->load1, 0.52);
  EXPECT_DOUBLE_EQ(l->load15, 0.31);

  // An unparsable loadavg fails rather than reporting zeros; meminfo is absent here, so memory
  // fails too.
  Fixture bad;
  bad.put("/proc/loadavg", "x y z\n");
  EXPECT_FALSE(bad.readers().readLoadAverage());
  EXPECT_FALSE(bad.readers().readMemorySnapshot());
}

TEST(LinuxReaders, PlatformFacts) {
  Fixture f;
  f.put("/proc/sys/kernel/hostname", "box\n");
  f.put("/proc/sys/kernel/osrelease", "6.1.0-test\n");
  f.put("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  // Three logical processors across two distinct (physical id, core id) pairs, which gives
  // PhysicalCores 2; only the first block has cpu MHz.
  f.put("/proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 2.0GHz\nphysical id\t: 0\ncore id\t: 0\ncpu MHz\t\t: 1999.9\n\n"
        "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 2.0GHz\nphysical id\t: 0\ncore id\t: 0\n\n"
        "processor\t: 2\nphysical id\t: 0\ncore id\t: 1\n\n");
  f.put("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3500000\n");
  f.put("/sys/class/dmi/id/product_name", "To Be Filled By O.E.M.\n");
  f.put("/sys/class/dmi/id/bios_version", "1.2.3\n");
  f.put("/sys/class/dmi/id/board_name", "B450\n");
  f.put("/sys/class/thermal/thermal_zone0/type", "acpitz\n");
  f.put("/sys/class/thermal/thermal_zone0/temp", "30000\n");
  f.put("/sys/class/thermal/thermal_zone1/type", "x86_pkg_temp\n");
  f.put("/sys/class/thermal/thermal_zone1/temp", "45500\n");
  f.put("/proc/meminfo", "MemTotal: 2048 kB\n");
  auto p = f.readers().readPlatformSnapshot();
  EXPECT_EQ(p.Hostname, "box");
  // DeviceName falls back to the hostname when no better name is found.
  EXPECT_EQ(p.DeviceName, "box");
  EXPECT_EQ(p.OSName, "linux");
  EXPECT_EQ(p.OSVersion, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(p.KernelVersion, "6.1.0-test");
  EXPECT_EQ(p.CPUModel, "Test CPU @ 2.0GHz");
  EXPECT_EQ(p.CPUVendor, "GenuineIntel");
  EXPECT_EQ(p.PhysicalCores, 2);
  // cpuinfo_max_freq is in kHz (3500000 becomes 3500 MHz) and is preferred over the 1999.9 in
  // cpuinfo.
  EXPECT_EQ(p.CPUFrequencyMHz, 3500.0);
  EXPECT_EQ(p.DeviceModel, "");  // a placeholder says nothing
  EXPECT_EQ(p.BIOSVersion, "1.2.3");
  EXPECT_EQ(p.BoardModel, "B450");
  EXPECT_EQ(p.MemoryTotal, 2048u * 1024);
  // The x86_pkg_temp zone is chosen over acpitz even though acpitz is listed first; 45500
  // millidegrees becomes 45.5.
  EXPECT_EQ(p.TemperatureC, 45.5);  // the processor's zone
  EXPECT_GE(p.LogicalCores, 1);
}

TEST(LinuxReaders, ArchitectureTokens) {
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"}, {"i686", "386"}, {"armv7l", "arm"}, {"riscv64", "riscv64"}};
  for (auto [in, want] : cases) EXPECT_EQ(foldArchitecture(in), want) << in;
}

TEST(LinuxReaders, NetworkCountersAndDetails) {
  Fixture f;
  f.put("/proc/net/dev",
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
        "    lo:    3267      29    0    0    0     0          0         0     3268      29    0    0    0     0       0          0\n"
        "  eth0: 323908800   11353    0    0    0     0          0         0   606066    8145    0    0    0     0       0          0\n");
  f.put("/sys/class/net/eth0/speed", "1000\n");
  f.put("/sys/class/net/lo/speed", "-1\n");
  // An empty speed file must not become a speed, just like the -1 that lo reports.
  f.put("/sys/class/net/wlan0/speed", "");
  // Two default routes for eth0 with metrics 100 and 50, plus a non-default subnet route.
  f.put("/proc/net/route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t020200C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
        "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  f.put("/proc/net/ipv6_route",
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
        "00000400 00000001 00000000 00000003 wlan0\n");
  // resolv.conf with a comment, a repeated nameserver and a search line; only distinct nameservers
  // in file order are kept.
  f.put("/etc/resolv.conf", "# comment\nnameserver 192.0.2.53\nnameserver 192.0.2.54\nnameserver 192.0.2.53\nsearch x.test\n");
  auto c = f.readers().readNetworkCounters();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->at("eth0").RxBytes, 323908800u);
  EXPECT_EQ(c->at("eth0").TxBytes, 606066u);
  EXPECT_EQ(c->at("lo").TxBytes, 3268u);
  auto d = f.readers().readNetworkPlatformDetails();
  EXPECT_EQ(d["eth0"].LinkSpeedMbps, 1000u);
  EXPECT_FALSE(d["lo"].LinkSpeedMbps);  // -1: unknown
  // The route with metric 50 wins over the one with metric 100.
  EXPECT_EQ(d["eth0"].Gateway, "192.0.2.2");  // the lower metric
  EXPECT_EQ(d["eth0"].DNS, (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));
  // wlan0 has no IPv4 route; its gateway comes from the IPv6 default route.
  EXPECT_EQ(d["wlan0"].Gateway, "fe80::1");
  EXPECT_EQ(d["wlan0"].DNS.size(), 2u);
  // DNS servers are attached only to interfaces that have a default route.
  EXPECT_TRUE(d["lo"].DNS.empty());  // no default route: no servers

  Fixture none;
  // Header lines only: no interface at all is a failure, with a fixed message rather than an empty
  // table.
  none.put("/proc/net/dev", "Inter-|\n face |\n");
  auto empty = none.readers().readNetworkCounters();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "系统未提供网络接口计数器");
}

TEST(LinuxReaders, DiskCountersCountWholeDisksOnly) {
  Fixture f;
  // Whole disks, a partition, and virtual devices (loop, zram, device-mapper), all with sectors
  // read and written in fields six and ten.
  f.put("/proc/diskstats",
        "   8       0 sda 100 0 2000 0 50 0 1000 0 0 0 0\n"
        "   8       1 sda1 90 0 1800 0 40 0 900 0 0 0 0\n"
        "   7       0 loop0 5 0 80 0 0 0 0 0 0 0 0\n"
        " 252       0 zram0 5 0 80 0 5 0 80 0 0 0 0\n"
        " 254       0 dm-0 5 0 80 0 5 0 80 0 0 0 0\n"
        " 259       0 nvme0n1 10 0 4 0 10 0 8 0 0 0 0\n");
  // sda1 gets no /sys/block folder, while loop0, zram0 and dm-0 do, yet these must still be
  // dropped.
  for (const char* d : {"sda", "loop0", "zram0", "dm-0", "nvme0n1"}) f.folder(std::string("/sys/block/") + d);
  auto t = f.readers().readDiskCounters();
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 2u);
  // Sector counts are multiplied by 512 bytes: 2000 sectors read gives 1024000 bytes.
  EXPECT_EQ(t->at("/dev/sda").ReadBytes, 2000u * 512);
  EXPECT_EQ(t->at("/dev/sda").WriteBytes, 1000u * 512);
  EXPECT_EQ(t->at("/dev/nvme0n1").WriteBytes, 8u * 512);
}

// mountinfo of a host with a bind mount, an overlay, pseudo filesystems and
// a mount point with a blank in its name.
constexpr const char* kMountinfo =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
    "23 27 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw\n"
    "27 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "28 27 8:1 /srv/data /mnt/bind rw,relatime - ext4 /dev/sda1 rw\n"
    "29 27 8:2 / /mnt/my\\040disk rw,relatime - xfs /dev/sda2 rw\n"
    "30 27 0:40 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
    "31 27 0:41 / /run rw - tmpfs tmpfs rw\n"
    "32 27 0:42 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";

// A path ending in a slash stands for the root mount; "/mnt/my disk" only matches once the
// mountinfo escape has been turned back into a blank; any other path fails.
Result<StatvfsResult> fakeStatvfs(const std::string& path) {
  if (hasSuffix(path, "/")) return StatvfsResult{1000, 400, 300};
  if (hasSuffix(path, "/mnt/my disk")) return StatvfsResult{2000, 2000, 2000};
  return fail("statvfs: no such mount");
}

TEST(LinuxReaders, FilesystemsFromRealMounts) {
  Fixture f;
  f.put("/proc/self/mountinfo", kMountinfo);
  auto fs = f.readers(fakeStatvfs).readFilesystemSnapshots();
  ASSERT_TRUE(fs) << fs.error().message();
  // Of the nine mounts only / and /mnt/my disk come out; pseudo filesystems, overlay, tmpfs and
  // cgroup2 are not reported.
  ASSERT_EQ(fs->size(), 2u);
  EXPECT_EQ((*fs)[0].Device, "/dev/sda1");
  EXPECT_EQ((*fs)[0].Mountpoint, "/");
  EXPECT_EQ((*fs)[0].Filesystem, "ext4");
  EXPECT_EQ((*fs)[0].Total, 1000u);
  // Used is total minus free (1000-400), while Available is the separate available figure of 300.
  EXPECT_EQ((*fs)[0].Used, 600u);
  EXPECT_EQ((*fs)[0].Available, 300u);
  EXPECT_EQ((*fs)[1].Mountpoint, "/mnt/my disk");

  // A host with only /proc mounted has no real filesystem, so the reader fails instead of
  // returning an empty list; with no /sys/block, physical disks fail too.
  Fixture none;
  none.put("/proc/self/mountinfo", "21 27 0:20 / /proc rw - proc proc rw\n");
  auto empty = none.readers(fakeStatvfs).readFilesystemSnapshots();
  ASSERT_FALSE(empty);
  EXPECT_FALSE(none.readers().readPhysicalDiskSnapshots());
}

TEST(LinuxReaders, PhysicalDisksFromSysBlock) {
  Fixture f;
  f.put("/proc/self/mountinfo", kMountinfo);
  // sysfs sizes are in 512-byte sectors, for the disk and for each partition.
  f.put("/sys/block/sda/size", "2000\n");
  f.put("/sys/block/sda/queue/rotational", "1\n");
  f.put("/sys/block/sda/removable", "0\n");
  // The trailing blanks of the model must be trimmed.
  f.put("/sys/block/sda/device/model", "Test Disk  \n");
  f.put("/sys/block/sda/device/serial", "S3R1AL\n");
  f.put("/sys/block/sda/sda1/partition", "1\n");
  f.put("/sys/block/sda/sda1/size", "1000\n");
  f.put("/sys/block/sda/sda2/partition", "2\n");
  f.put("/sys/block/sda/sda2/size", "900\n");
  // loop0 and the zero-size sr0 must not be listed as physical disks.
  f.put("/sys/block/loop0/size", "100\n");
  f.put("/sys/block/sr0/size", "0\n");
  // A USB stick: its device path runs through the USB bus.
  f.put("/sys/devices/pci0000:00/usb1/1-1/host0/block/sdb/size", "64\n");
  f.put("/sys/devices/pci0000:00/usb1/1-1/host0/block/sdb/queue/rotational", "0\n");
  // /sys/block/sdb is a symlink into a USB device path, as on a real host; the interface is judged
  // from where the link points.
  ASSERT_EQ(::symlink((f.dir.path() + "/sys/devices/pci0000:00/usb1/1-1/host0/block/sdb").c_str(),
                      (f.dir.path() + "/sys/block/sdb").c_str()),
            0);
  auto disks = f.readers(fakeStatvfs).readPhysicalDiskSnapshots();
  ASSERT_TRUE(disks) << disks.error().message();
  ASSERT_EQ(disks->size(), 2u);
  const auto& a = (*disks)[0];
  EXPECT_EQ(a.Device, "/dev/sda");
  EXPECT_EQ(a.Capacity, 2000u * 512);
  EXPECT_EQ(a.Model, "Test Disk");
  EXPECT_EQ(a.Serial, "S3R1AL");
  // rotational 1 gives HDD; sdb's 0 gives SSD.
  EXPECT_EQ(a.Kind, "HDD");
  EXPECT_EQ(a.Internal, true);
  // Mountpoints gather those of all partitions: sda1 holds / and the bind mount, sda2 holds the
  // blank-named one.
  EXPECT_EQ(a.Mountpoints, (std::vector<std::string>{"/", "/mnt/bind", "/mnt/my disk"}));
  ASSERT_EQ(a.Partitions.size(), 2u);
  EXPECT_EQ(a.Partitions[0].Device, "/dev/sda1");
  EXPECT_EQ(a.Partitions[0].Filesystem, "ext4");
  EXPECT_EQ(a.Partitions[0].Capacity, 1000u * 512);
  EXPECT_EQ(a.Partitions[0].Used, 600u);
  // 600 used of a statvfs total of 1000 gives 60 percent, while Capacity comes from sysfs (1000
  // sectors).
  EXPECT_EQ(a.Partitions[0].UsagePercent, 60.0);
  EXPECT_EQ(a.Partitions[1].Mountpoint, "/mnt/my disk");
  const auto& b = (*disks)[1];
  EXPECT_EQ(b.Device, "/dev/sdb");
  EXPECT_EQ(b.Interface, "USB");
  EXPECT_EQ(b.Internal, false);
  EXPECT_EQ(b.Kind, "SSD");
}

// The collector over the Linux readers of a fixture root: what the status
// views say when parts of the host cannot be read.
TEST(LinuxReaders, FixtureRootMakesSectionsUnavailable) {
  Fixture f;
  // Both CPU samples read the same file, so there is no change between them and no percentage can
  // be derived.
  f.put("/proc/stat", kStat);  // both samples read the same counters
  f.put("/proc/loadavg", "1.00 2.00 3.00 1/1 1\n");
  f.put("/proc/self/mountinfo", "");
  f.folder("/sys/block");
  auto readers = std::make_shared<const LinuxReaders>(f.options());
  CollectorOptions o;
  // The no-op sleep keeps the collector's sampling interval from making the test wait.
  o.sleep = [](std::chrono::milliseconds) {};
  // The empty search path means nvidia-smi cannot be found, so the GPU section must be
  // unavailable.
  Collector c(linuxSources(readers, GPUQueryOptions{.timeout = std::chrono::milliseconds(1500), .searchPath = "/nonexistent"}), o);
  Json m = c.metricsSnapshot();
  EXPECT_EQ(m["cpu"]["available"], false);
  // The reason is the collector's fixed text for an unchanged sample, while per-core entries still
  // exist with null percentages.
  EXPECT_EQ(m["cpu"]["reason"], "CPU 采样间隔内没有可用变化");
  EXPECT_EQ(m["cpu"]["per_core"].size(), 2u);
  EXPECT_TRUE(m["cpu"]["per_core"][0]["percent"].is_null());
  EXPECT_EQ(m["memory"]["available"], false);
  // meminfo is absent, so the section's reason carries the reader's error naming the file.
  EXPECT_NE(m["memory"]["reason"].get<std::string>().find("/proc/meminfo"), std::string::npos);
  EXPECT_TRUE(m["memory"]["total"].is_null());
  // Load is read on its own, so it stays available when other sections fail.
  EXPECT_EQ(m["load"]["available"], true);
  EXPECT_EQ(m["load"]["load5"], 2.0);
  Json d = c.diskSnapshot();
  EXPECT_EQ(d["disks"], Json::array());
  EXPECT_EQ(d["smart"]["reason"], "当前平台未提供硬盘信息接口");
  // Each summary figure is null rather than zero when no filesystem or disk could be read.
  for (const char* k : {"filesystem_total", "used", "available", "usage_percent", "physical_total"})
    EXPECT_TRUE(d["summary"][k].is_null()) << k;
  Json o2 = c.overviewSnapshot();
  // True when the overview's unavailable list holds the given section name.
  auto has = [&](const char* name) {
    for (const auto& x : o2["unavailable"])
      if (x == name) return true;
    return false;
  };
  EXPECT_TRUE(has("内存监控"));
  EXPECT_TRUE(has("CPU 监控"));
  EXPECT_TRUE(has("GPU 监控"));
  EXPECT_TRUE(has("SMART 健康信息"));
  EXPECT_EQ(o2["metrics"]["load"]["available"], true);
}

}  // namespace
}  // namespace vorna::system
