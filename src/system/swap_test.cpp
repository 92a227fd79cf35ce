/*
 * Tests the swap text parsing, the status JSON, the status merge, the read-only Linux service over
 * a fixture tree, and the SwapAPI handler's request rules. Handler tests go through swapCall and
 * read the reply envelope's "data" and "msg" members. SupportingSwap is a service double that
 * accepts changes. It counts SetEnabled calls and can fail each one with a chosen error, so the
 * handler's validation and its mapping from error to status are checked apart from Linux. One test
 * wires a real Collector with stub sources to show that only a successful change clears its cached
 * memory reading.
 */
#include "system/swap.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "system/collector.h"
#include "testing/request.h"
#include "testing/temp_dir.h"

namespace vorna::system {
namespace {

Json swapData(const testkit::ResponseRecorder& w) { return Json::parse(w.body)["data"]; }
// value("msg", "") yields an empty string when the reply has no msg member, so a successful call
// compares equal to "".
std::string swapMsg(const testkit::ResponseRecorder& w) { return Json::parse(w.body).value("msg", ""); }

// A body is attached, with a JSON content type, only when one is given, so a GET carries none.
// Each call records into its own recorder.
testkit::ResponseRecorder swapCall(SwapAPI& api, const std::string& method, std::optional<std::string> body = {}) {
  testkit::ResponseRecorder w;
  auto b = testkit::request(method, "/@admin/api/system/swap");
  if (body) b.body(*body, "application/json");
  http::Request r = b.build();
  api.apiSystemSwap(w, r);
  return w;
}

TEST(SwapParse, ProcSwapsEntries) {
  const char* text =
      "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
      "/swap\\040file\t\t\t\tfile\t\t2097148\t\t1024\t\t-2\n"
      "/dev/zram0                              partition\t1048572\t\t0\t\t100\n";
  // Sizes in /proc/swaps are kB and are summed over both entries: (2097148 + 1048572) * 1024
  // bytes. Used is 1024 kB, which is 1048576 bytes. The escape \040 decodes to a space, and the
  // first entry supplies path and type.
  SwapStatus s = parseProcSwaps(text, std::nullopt);
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.configured);
  EXPECT_EQ(s.path, "/swap file");
  EXPECT_EQ(s.type, "file");
  EXPECT_EQ(s.paths, (std::vector<std::string>{"/swap file", "/dev/zram0"}));
  EXPECT_EQ(s.total, (2097148ull + 1048572ull) * 1024);
  EXPECT_EQ(s.used, 1024ull * 1024);
  EXPECT_EQ(s.sizeMB, s.total / (1024 * 1024));
  // With meminfo present, the total is SwapTotal * 1024 = 4194304 bytes, and used is total minus
  // free: (4096 - 1024) * 1024 = 3145728.
  s = parseProcSwaps(text, MeminfoSwap{4096, 1024});
  EXPECT_EQ(s.total, 4096ull * 1024);
  EXPECT_EQ(s.used, 3072ull * 1024);

  // A header with no entries and zero meminfo counts as neither enabled nor configured.
  SwapStatus none = parseProcSwaps("Filename\tType\tSize\tUsed\tPriority\n", MeminfoSwap{0, 0});
  EXPECT_FALSE(none.enabled);
  EXPECT_FALSE(none.configured);
  EXPECT_TRUE(none.paths.empty());
  EXPECT_EQ(none.total, 0u);
}

TEST(SwapStatusJSON, BaseStatusLeavesEmptyKeysOut) {
  // The empty reason, type and paths are left out of the JSON. Path keeps its "/swapfile" default,
  // and the limits come from kSwapMinSizeMB and kSwapMaxSizeMB.
  Json j = SwapStatus{}.toJson();
  EXPECT_EQ(j.dump(), R"({"supported":false,"can_toggle":false,"can_resize":false,"configured":false,"enabled":false,)"
                      R"("total":0,"used":0,"size_mb":0,"path":"/swapfile","min_size_mb":64,"max_size_mb":1048576})");
}

TEST(SwapMerge, KeepsBaseReasonLimitsAndCapability) {
  SwapStatus base;
  base.supported = true;
  base.reason = "base";
  base.canResize = false;
  base.canToggle = true;
  SwapStatus read;
  read.reason = "read";
  read.canResize = true;
  read.canToggle = true;
  read.path = " ";
  read.minSizeMB = 1;
  read.enabled = true;
  // Base wins for the reason, canResize and the size limits, and a blank read path falls back to
  // "/swapfile". Enabled comes from read.
  SwapStatus m = mergeSystemSwapStatus(base, read);
  EXPECT_EQ(m.reason, "base");
  EXPECT_FALSE(m.canResize);
  EXPECT_TRUE(m.canToggle);
  EXPECT_EQ(m.path, "/swapfile");
  EXPECT_EQ(m.minSizeMB, 64u);
  EXPECT_TRUE(m.enabled);
  // Only an empty base reason lets the read reason through.
  base.reason = "";
  EXPECT_EQ(mergeSystemSwapStatus(base, read).reason, "read");
}

// The read-only Linux service over a fixture root.
TEST(LinuxSwap, ReasonsAndStatus) {
  TempDir root;
  // proc/1 must exist before its cgroup file is written. The "/init.scope" cgroup does not mark a
  // container.
  ASSERT_TRUE(mkdirAll(root.file("proc/1")).has_value());
  root.write("proc/swaps", "Filename Type Size Used Priority\n/swapfile file 1024 0 -2\n");
  root.write("proc/meminfo", "MemTotal: 100 kB\nSwapTotal:        1024 kB\nSwapFree:         1000 kB\n");
  root.write("proc/1/cgroup", "0::/init.scope\n");
  SwapService user = linuxSwapService({.root = root.path(), .isRoot = false});
  SwapService admin = linuxSwapService({.root = root.path(), .isRoot = true});
  // Without root the reason is the permission error. As root outside a container it is the
  // not-supported text, and SetEnabled is left empty.
  EXPECT_EQ(user.DetectCapability().Reason, kErrSwapPermission);
  EXPECT_EQ(admin.DetectCapability().Reason, kSwapNotSupportedHere);
  EXPECT_FALSE(admin.SetEnabled);
  SwapAPI api(user, nullptr);
  auto w = swapCall(api, "GET");
  ASSERT_EQ(w.code, 200) << w.body;
  Json d = swapData(w);
  EXPECT_EQ(d["supported"], true);
  EXPECT_EQ(d["can_toggle"], false);
  EXPECT_EQ(d["can_resize"], false);
  EXPECT_EQ(d["enabled"], true);
  // Used comes from meminfo, not /proc/swaps: (1024 - 1000) kB = 24 * 1024 bytes.
  EXPECT_EQ(d["used"], 24 * 1024);
  EXPECT_EQ(d["paths"], Json::parse(R"(["/swapfile"])"));
  // The 403 comes back even for a body that is not JSON, so capability is checked before the body
  // is parsed.
  w = swapCall(api, "POST", "not json at all");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(swapMsg(w), "swap changes require root permission");
  SwapAPI adminAPI(admin, nullptr);
  w = swapCall(adminAPI, "POST", R"({"enabled":true})");
  EXPECT_EQ(w.code, 501);
  EXPECT_EQ(swapMsg(w), "swap changes are not supported on this platform");

  // A docker path in PID 1's cgroup turns the reason into the container one. The POST stays 501.
  root.write("proc/1/cgroup", "12:pids:/docker/0123abcd\n");
  EXPECT_NE(admin.DetectCapability().Reason.find("container"), std::string::npos);
  EXPECT_EQ(swapCall(adminAPI, "POST", "{}").code, 501);
  ::unlink(root.file("proc/swaps").c_str());
  // Once /proc/swaps is removed, a GET fails with 500 and the message keeps its "failed to read
  // swap status: " prefix.
  w = swapCall(adminAPI, "GET");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(swapMsg(w).rfind("failed to read swap status: ", 0), 0u) << swapMsg(w);
}

// A service that supports changes, to test the handler's own rules.
struct SupportingSwap {
  // Counts every SetEnabled call, failing ones included. The tests use it to show that a rejected
  // request never reached the service.
  int sets = 0;
  bool enabled = false;
  uint64_t size = 0;
  // When set, every SetEnabled call returns this error and leaves enabled and size unchanged.
  std::optional<Error> failWith;
  SwapService service() {
    SwapService s;
    s.DetectCapability = [] { return SwapCapability{true, true, true, ""}; };
    // Reports the state left by the last successful SetEnabled, so the handler's reply shows what
    // was applied.
    s.ReadStatus = [this]() -> Result<SwapStatus> {
      SwapStatus st;
      st.enabled = enabled;
      st.sizeMB = size;
      st.canToggle = st.canResize = true;
      return st;
    };
    s.SetEnabled = [this](const Context&, bool on, uint64_t mb) -> Status {
      sets++;
      if (failWith) return fail(*failWith);
      enabled = on;
      size = mb;
      return {};
    };
    return s;
  }
};

TEST(SwapHandler, RequestRulesWithASupportingService) {
  SupportingSwap svc;
  SwapAPI api(svc.service(), nullptr);
  struct Case {
    std::string body;
    int status;
    std::string msg;
  } cases[] = {
      {R"({"enabled":true,"size_mb":63})", 400, "swap size must be at least 64 MB"},
      {R"({"enabled":true,"size_mb":1048577})", 400, "swap size must not exceed 1048576 MB"},
      {R"({"enabled":true,"extra":1})", 400, "invalid swap request"},
      {R"({"enabled":true} {"enabled":false})", 400, "invalid swap request"},
      {R"({"enabled":"yes"})", 400, "invalid swap request"},
      {R"({"enabled":true,"size_mb":-1})", 400, "invalid swap request"},
      {R"({"enabled":true,"size_mb":64.5})", 400, "invalid swap request"},
      {R"({"enabled":true,"pad":")" + std::string(4100, 'x') + "\"}", 400, "invalid swap request"},
      {R"({"size_mb":1024})", 400, "enabled is required"},
      {R"(null)", 400, "enabled is required"},
  };
  // Every case is rejected with 400 before the service is called: sizes outside 64..1048576,
  // unknown members, a second trailing value, wrong types, negative or fractional sizes, a body
  // padded with 4100 bytes, and a missing enabled member.
  for (const auto& c : cases) {
    auto w = swapCall(api, "POST", c.body);
    EXPECT_EQ(w.code, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(swapMsg(w), c.msg) << c.body.substr(0, 60);
  }
  EXPECT_EQ(svc.sets, 0);
  // Both limits are inclusive, and the reply echoes the new size.
  for (uint64_t size : {64ull, 1048576ull}) {
    auto w = swapCall(api, "POST", R"({"enabled":true,"size_mb":)" + std::to_string(size) + "}");
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(swapData(w)["size_mb"], size);
    EXPECT_EQ(swapData(w)["can_toggle"], true);
  }
  // The uppercase member name is accepted. With no size_mb the service receives 0, so the stored
  // size becomes 0.
  auto w = swapCall(api, "POST", R"({"ENABLED":false})");
  EXPECT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(svc.size, 0u);
  EXPECT_EQ(swapData(w)["enabled"], false);
}

TEST(SwapHandler, AChangeMakesTheNextMetricsReadMemoryAgain) {
  int memoryReads = 0;
  Sources src;
  src.platform = [] { return PlatformSnapshot{}; };
  src.cpu = []() -> Result<CPUCounters> { return fail("none"); };
  src.memory = [&]() -> Result<MemorySnapshot> {
    memoryReads++;
    return MemorySnapshot{};
  };
  src.load = []() -> Result<LoadAverage> { return fail("none"); };
  src.networkCounters = []() -> Result<NetworkCounterTable> { return fail("none"); };
  src.networkDetails = [] { return NetworkDetailsTable{}; };
  src.diskCounters = []() -> Result<DiskCounterTable> { return fail("none"); };
  src.filesystems = []() -> Result<std::vector<FilesystemRaw>> { return fail("none"); };
  src.physicalDisks = []() -> Result<std::vector<PhysicalDiskRaw>> { return fail("none"); };
  src.interfaces = []() -> Result<std::vector<NetInterface>> { return fail("none"); };
  src.gpu = [] { return GPUStatus{}; };
  CollectorOptions copts;
  copts.sleep = [](std::chrono::milliseconds) {};
  auto collector = std::make_shared<Collector>(src, copts);
  SupportingSwap svc;
  SwapAPI api(svc.service(), collector);
  // Two snapshots leave the memory reading cached. cached records how many reads that took.
  collector->metricsSnapshot();
  collector->metricsSnapshot();
  int cached = memoryReads;
  // A request rejected with 400 leaves the collector's cache alone.
  EXPECT_EQ(swapCall(api, "POST", R"({"enabled":true,"size_mb":"x"})").code, 400);
  collector->metricsSnapshot();
  EXPECT_EQ(memoryReads, cached);
  // A successful change clears the swap caches, so the next snapshot reads memory again.
  EXPECT_EQ(swapCall(api, "POST", R"({"enabled":true})").code, 200);
  collector->metricsSnapshot();
  EXPECT_GT(memoryReads, cached);
}

TEST(SwapHandler, FixedErrorsKeepTheirStatus) {
  struct Case {
    Error err;
    int status;
  } cases[] = {
      {Error(kErrSwapPermission, kErrSwapPermission), 403},
      {Error(kErrSwapResizeUnsafe, kErrSwapResizeUnsafe).wrap("resize"), 409},
      {Error(kErrSwapUnsupported, kErrSwapUnsupported), 501},
      {Error("mkswap failed"), 500},
  };
  // Each fixed error keeps its status even when wrapped: resize-unsafe wrapped with "resize" is
  // still 409. Any other error becomes 500, and the error's message is passed on as msg.
  for (const auto& c : cases) {
    SupportingSwap svc;
    svc.failWith = c.err;
    SwapAPI api(svc.service(), nullptr);
    auto w = swapCall(api, "POST", R"({"enabled":true})");
    EXPECT_EQ(w.code, c.status) << c.err.message();
    EXPECT_EQ(swapMsg(w), c.err.message());
  }
}

TEST(SwapHandler, UnsupportedAndMissingMembers) {
  // A service with no functions still answers GET with 200 and the "unavailable" reason. A POST is
  // 501 whatever the body.
  SwapAPI none(SwapService{}, nullptr);
  auto w = swapCall(none, "GET");
  ASSERT_EQ(w.code, 200);
  EXPECT_EQ(swapData(w)["reason"], "swap management is unavailable");
  EXPECT_EQ(swapCall(none, "POST", "garbage").code, 501);
  // A capability that allows changes does not help without SetEnabled: the POST is still 501.
  SwapService noSet;
  noSet.DetectCapability = [] { return SwapCapability{true, true, false, ""}; };
  SwapAPI api(noSet, nullptr);
  w = swapCall(api, "POST", R"({"enabled":true})");
  EXPECT_EQ(w.code, 501);
  EXPECT_EQ(swapMsg(w), "swap management is unavailable");
}

}  // namespace
}  // namespace vorna::system
