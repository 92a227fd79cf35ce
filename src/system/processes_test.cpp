/*
 * Drives ProcessCollector through fake sources, with no real /proc, sockets or signals. Fake holds
 * the process list, the connection read, the metrics, the identity and the termination result the
 * collector will see. It also counts every read, so a test can prove whether a cache answered.
 * Tests move the fake monotonic clock across the list's 1.5 s and the connections' 12 s lifetimes
 * and change raw counters between snapshots, then read rows back through row(). The HTTP handlers
 * run through call(), which returns the status and the parsed JSON body.
 */
#include "system/processes.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/request.h"

namespace vorna::system {
namespace {

using namespace std::chrono_literals;

// A fully readable process: CPU time read, permission granted, start token "<pid>:100", disk
// counters 1000 and 2000. The default RSS of 1000 bytes against the fake memory total of 10000
// gives the 10 % share checked at 280.
ProcessRaw raw(int32_t pid, std::string name, uint64_t cpuNs, std::optional<uint64_t> rss = 1000) {
  ProcessRaw r;
  r.PID = pid;
  r.Name = std::move(name);
  r.User = "alice";
  r.Status = "sleeping";
  r.CPUTime = cpuNs;
  r.CPUTimeRead = true;
  r.MemoryBytes = rss;
  r.StartToken = std::to_string(pid) + ":100";
  r.ExecutablePath = "/usr/bin/x" + std::to_string(pid);
  r.DiskReadBytes = 1000;
  r.DiskWriteBytes = 2000;
  r.Permission = {true, ""};
  return r;
}

// pidAvailable follows whether a PID was given, and a PID-less row gets the reason text that the
// by-port query at 423 expects back unchanged.
ConnectionView conn(std::string proto, std::string local, int port, std::string state, std::optional<int32_t> pid,
                    int remotePort = 0) {
  ConnectionView c;
  c.protocol = std::move(proto);
  c.localAddress = std::move(local);
  c.localPort = port;
  c.remotePort = remotePort;
  c.state = std::move(state);
  c.pid = pid;
  c.pidAvailable = pid.has_value();
  if (!pid) c.reason = "系统未返回关联进程 PID";
  return c;
}

// The `terminated` list records each PID and token passed to terminate, so an empty list proves no
// signal was sent.
struct Fake {
  FakeMonoClock mono;
  FakeClock wall;
  std::vector<ProcessRaw> procs;
  Result<ConnectionRead> conns = ConnectionRead{};
  Json metrics = Json::object();
  int processReads = 0, connReads = 0;
  std::vector<std::pair<int32_t, std::string>> terminated;
  Status terminateResult;
  Result<ProcessIdentity> identity = ProcessIdentity{};
  bool failList = false;

  // Every source lambda captures this Fake, so the Fake must outlive the returned collector.
  // Changes to its fields show up in the collector's next read.
  ProcessCollector collector() {
    ProcessSources s;
    s.processes = [this]() -> Result<std::vector<ProcessRaw>> {
      processReads++;
      if (failList) return fail("读取 Linux 进程列表失败: 读取进程目录失败");
      return procs;
    };
    s.connections = [this]() -> Result<ConnectionRead> {
      connReads++;
      return conns;
    };
    s.metrics = [this] { return metrics; };
    s.memoryTotal = []() -> Result<uint64_t> { return uint64_t(10000); };
    s.identity = [this](int32_t) { return identity; };
    s.terminate = [this](int32_t pid, const std::string& token) -> Status {
      terminated.emplace_back(pid, token);
      return terminateResult;
    };
    ProcessCollectorOptions o;
    o.now = wall.fn();
    o.monoNow = mono.fn();
    o.ownPID = 777;
    o.ownExecutable = "/opt/vorna/vorna";
    o.cpuCount = 2;
    return ProcessCollector(std::move(s), o);
  }
};

// Returns a pointer into `list`, or null when the PID is absent. It stays valid only while the
// snapshot it came from is held.
const Json* row(const Json& list, int32_t pid) {
  for (const auto& p : list["processes"])
    if (p["pid"] == pid) return &p;
  return nullptr;
}

// The first build has no earlier sample, so CPU and disk report kFirstSample. Row 11 also lacks
// RSS and a disk read counter, which adds its own memory and disk reasons.
TEST(ProcessCollector, FirstSampleThenSharesAndCache) {
  Fake f;
  f.procs = {raw(10, "a", 0), raw(11, "b", 0, std::nullopt)};
  f.procs[1].DiskReadBytes.reset();
  auto c = f.collector();
  auto first = c.snapshot();
  EXPECT_EQ((*first)["platform"], "linux");
  const Json* a = row(*first, 10);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["cpu_available"], false);
  EXPECT_EQ((*a)["cpu_reason"], kFirstSample);
  EXPECT_EQ((*a)["disk"]["available"], false);
  EXPECT_EQ((*a)["disk"]["reason"], kFirstSample);
  EXPECT_EQ((*a)["memory_percent"], 10);
  EXPECT_EQ((*a)["unavailable"], Json::array({"CPU 使用率"}));
  const Json* b = row(*first, 11);
  EXPECT_EQ((*b)["memory_reason"], "内存信息不可用");
  EXPECT_EQ((*b)["disk"]["reason"], "进程磁盘 I/O 计数器不可用或权限不足");
  EXPECT_EQ((*b)["unavailable"], Json::array({"内存", "CPU 使用率"}));
  // The summary falls back to the RSS sum without system metrics.
  EXPECT_EQ((*first)["summary"]["memory_scope"], "process_rss_sum");
  EXPECT_EQ((*first)["summary"]["memory_used"], 1000);
  EXPECT_EQ((*first)["summary"]["cpu_reason"], kFirstSample);

  // 1499 ms is still inside the 1.5 s lifetime, so the same shared record comes back and the list
  // is read once. One more millisecond reaches 1500 ms and forces a rebuild.
  f.mono.advance(1499ms);
  EXPECT_EQ(c.snapshot(), first);  // the same record
  EXPECT_EQ(f.processReads, 1);

  // 1 s later on two processors: 0.5 s of CPU is 25 %, 4 s is clamped to 100.
  f.mono.advance(1ms);
  // 375 ms of CPU over the 1.5 s elapsed on two processors gives 0.375 / 1.5 / 2 = 12.5 %. Disk
  // read rises 3000 − 1000 = 2000 bytes over 1.5 s.
  f.procs[0].CPUTime = 375'000'000;
  f.procs[0].DiskReadBytes = 3000;
  f.procs[0].DiskWriteBytes = 500;  // fell: the counter itself is the delta
  // 10 s of CPU over 1.5 s on two processors gives about 333 %, which is clamped to 100. That puts
  // PID 11 ahead of PID 10 at 12.5 %.
  f.procs[1].CPUTime = 10'000'000'000;
  auto second = c.snapshot();
  a = row(*second, 10);
  EXPECT_DOUBLE_EQ((*a)["cpu_percent"].get<double>(), 12.5);
  EXPECT_EQ((*a)["cpu_available"], true);
  EXPECT_FALSE(a->contains("cpu_reason"));
  EXPECT_EQ((*a)["disk"]["available"], true);
  EXPECT_DOUBLE_EQ((*a)["disk"]["read_speed"].get<double>(), 2000 / 1.5);
  EXPECT_DOUBLE_EQ((*a)["disk"]["write_speed"].get<double>(), 500 / 1.5);
  EXPECT_EQ((*row(*second, 11))["cpu_percent"], 100);
  // Sorted by CPU share, highest first.
  EXPECT_EQ((*second)["processes"][0]["pid"], 11);

  // The counter went down: reset reason.
  f.mono.advance(2s);
  // 1 ns is below the earlier 375 ms, so the counter is treated as reset rather than as a negative
  // share.
  f.procs[0].CPUTime = 1;
  auto third = c.snapshot();
  EXPECT_EQ((*row(*third, 10))["cpu_reason"], "CPU 计数器重置，等待下一次采样");
}

// After 2 s a new start token makes PID 10 count as a new instance, so it gets the first-sample
// reason again. A process whose CPU time was never read stays unavailable on every build.
TEST(ProcessCollector, ReusedPIDIsAFirstSampleAndUnreadTimesStayUnavailable) {
  Fake f;
  f.procs = {raw(10, "a", 0), raw(12, "k", 0)};
  f.procs[1].CPUTimeRead = false;
  auto c = f.collector();
  c.snapshot();
  f.mono.advance(2s);
  f.procs[0].StartToken = "10:200";
  f.procs[0].CPUTime = 500;
  auto s = c.snapshot();
  EXPECT_EQ((*row(*s, 10))["cpu_reason"], kFirstSample);
  EXPECT_EQ((*row(*s, 12))["cpu_available"], false);
}

// With both system metrics sections available, the summary takes CPU and memory from them with
// scope "system" instead of the RSS sum.
TEST(ProcessCollector, SummaryFromSystemMetrics) {
  Fake f;
  f.procs = {raw(10, "a", 0)};
  f.metrics = Json::parse(
      R"({"cpu":{"available":true,"percent":37.5},"memory":{"available":true,"used":600,"total":1000,"percent":60}})");
  auto c = f.collector();
  auto s = c.snapshot();
  const Json& sum = (*s)["summary"];
  EXPECT_EQ(sum["cpu_percent"], 37.5);
  EXPECT_EQ(sum["cpu_scope"], "system");
  EXPECT_EQ(sum["memory_used"], 600);
  EXPECT_EQ(sum["memory_scope"], "system");
  EXPECT_EQ(sum["total"], 1);
  // Keys in the record's order.
  std::vector<std::string> keys;
  for (auto it = sum.begin(); it != sum.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "total_available", "cpu_percent", "cpu_available", "cpu_scope",
                                            "memory_used", "memory_total", "memory_percent", "memory_available",
                                            "memory_scope"}));
}

// A failed list read still yields a record: zero processes and one limitation entry. The second
// snapshot, with no clock movement, reads the source again, which shows a failure is not cached.
TEST(ProcessCollector, FailedListIsNotCached) {
  Fake f;
  f.failList = true;
  auto c = f.collector();
  auto s = c.snapshot();
  EXPECT_EQ((*s)["summary"]["total_available"], false);
  EXPECT_EQ((*s)["processes"], Json::array());
  EXPECT_EQ((*s)["limitations"].size(), 1u);
  c.snapshot();
  EXPECT_EQ(f.processReads, 2);
}

// An empty reason means not protected. PID 777 with the configured executable is the current
// process. PID 94 reaches the same executable through "..", while a path differing only in letter
// case (95) is not protected. The exact name "LsaIso.exe" is protected but "lsaiso.EXE" is not.
TEST(ProcessCollector, ProtectionTable) {
  struct Case {
    int32_t pid;
    std::string name, path;
    bool kernel;
    std::string reason;
  };
  const Case cases[] = {
      {777, "vorna", "/opt/vorna/vorna", false, "不能结束 Vorna 当前进程"},
      {1, "bash", "/bin/bash", false, "系统关键进程受保护"},
      {4, "x", "", false, "系统关键进程受保护"},
      {90, "kworker/0:1", "", true, "系统关键进程受保护"},
      {91, "/usr/lib/systemd/systemd", "/usr/lib/systemd/systemd", false, "系统关键进程受保护"},
      {92, "LsaIso.exe", "", false, "系统关键进程受保护"},
      {93, "lsaiso.EXE", "", false, ""},
      {94, "vorna", "/opt/vorna/../vorna/vorna", false, "不能结束 Vorna 自身进程"},
      {95, "vorna", "/opt/Vorna/vorna", false, ""},
      {96, "sleep", "/usr/bin/sleep", false, ""},
  };
  for (const auto& c : cases) {
    auto v = systemProcessProtection(777, "/opt/vorna/vorna", c.pid, c.name, c.path, c.kernel);
    EXPECT_EQ(v.isProtected, !c.reason.empty()) << c.pid;
    EXPECT_EQ(v.reason, c.reason) << c.pid;
  }
  // The name comparison drops a directory (either slash kind) and a ".exe" suffix in any case,
  // then ignores case. A longer name such as "sleeper" still differs.
  EXPECT_TRUE(systemProcessNamesEqual("Notepad.EXE", "notepad"));
  EXPECT_TRUE(systemProcessNamesEqual("/usr/bin/sleep", "sleep"));
  EXPECT_TRUE(systemProcessNamesEqual("C:\\x\\App.exe", "app"));
  EXPECT_FALSE(systemProcessNamesEqual("sleep", "sleeper"));
  std::vector<std::string> l;
  // Entries are trimmed, blank ones are skipped, and repeats after trimming are dropped.
  for (const char* s : {" a ", "", "b", "a", "  "}) appendUniqueSystemProcessString(l, s);
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));
}

TEST(ProcessCollector, ListeningPortsAndConnectionQuery) {
  Fake f;
  f.procs = {raw(10, "web", 0), raw(11, "other", 0)};
  ConnectionRead read;
  // PID 10 listens on TCP 8080 twice (IPv4 and IPv6) and on UDP 53, which must yield the sorted,
  // de-duplicated [53, 8080]. Any table failure marks its ports incomplete.
  read.rows = {conn("tcp", "0.0.0.0", 8080, "listen", 10),         conn("tcp", "::", 8080, "listen", 10),
               conn("udp", "0.0.0.0", 53, "listen", 10),           conn("tcp", "127.0.0.1", 8080, "established", 11, 40000),
               conn("tcp", "127.0.0.1", 40000, "established", 11, 8080), conn("tcp", "127.0.0.1", 9, "time_wait", std::nullopt)};
  read.failures = {"IPv6 UDP 连接表不可用：Permission denied"};
  f.conns = read;
  auto c = f.collector();
  auto s = c.snapshot();
  EXPECT_EQ((*row(*s, 10))["listening_ports"], Json::array({53, 8080}));
  EXPECT_EQ((*row(*s, 10))["listening_ports_incomplete"], true);
  EXPECT_EQ((*row(*s, 11))["listening_ports"], Json::array());

  // PID 11 owns exactly these two rows, one with local port 8080 and one with remote port 8080.
  // The failure text comes back as the reason.
  Json q = c.connections(11, 8080);
  EXPECT_EQ(q["query_pid"], 11);
  EXPECT_EQ(q["connections"].size(), 2u);
  EXPECT_EQ(q["incomplete"], true);
  EXPECT_EQ(q["reason"], "IPv6 UDP 连接表不可用：Permission denied");
  Json byPort = c.connections(std::nullopt, 9);
  ASSERT_EQ(byPort["connections"].size(), 1u);
  EXPECT_EQ(byPort["connections"][0]["pid"], nullptr);
  EXPECT_EQ(byPort["connections"][0]["reason"], "系统未返回关联进程 PID");
  EXPECT_FALSE(byPort.contains("query_pid"));

  // The connection cache lives 12 s; invalidate drops it.
  f.mono.advance(11s);
  c.connections(10, std::nullopt);
  EXPECT_EQ(f.connReads, 1);
  f.mono.advance(1s);
  c.connections(10, std::nullopt);
  EXPECT_EQ(f.connReads, 2);
  c.invalidate();
  c.connections(10, std::nullopt);
  EXPECT_EQ(f.connReads, 3);

  // Unreadable tables: ports unavailable, a query answers incomplete.
  f.conns = fail("系统网络连接表读取失败");
  c.invalidate();
  auto s2 = c.snapshot();
  EXPECT_EQ((*row(*s2, 10))["listening_ports_available"], false);
  EXPECT_EQ((*row(*s2, 10))["listening_ports_reason"], "系统网络连接表读取失败");
  Json q2 = c.connections(10, std::nullopt);
  EXPECT_EQ(q2["connections"], Json::array());
  EXPECT_EQ(q2["incomplete"], true);
}

struct Answer {
  int status;
  Json body;
};

// Invokes the handler through a member-function pointer on a recorder. The body must be JSON,
// because Json::parse is applied to it unconditionally.
Answer call(ProcessCollector& c, void (ProcessCollector::*fn)(http::ResponseWriter&, http::Request&),
            http::Request r) {
  testkit::ResponseRecorder w;
  (c.*fn)(w, r);
  return {w.code, Json::parse(w.body)};
}

TEST(ProcessAPI, PortQueryParsing) {
  Fake f;
  auto c = f.collector();
  // A port must be an integer from 1 to 65535. A PID must be positive and fit in int32, so
  // 2147483648 is rejected. A bad port is reported even beside a valid PID, and a blank PID counts
  // as absent.
  const std::pair<std::string, std::string> bad[] = {
      {"?port=0", "端口参数无效"},     {"?port=65536", "端口参数无效"}, {"?port=http", "端口参数无效"},
      {"?pid=0", "PID 参数无效"},       {"?pid=-3", "PID 参数无效"},     {"?pid=2147483648", "PID 参数无效"},
      {"?pid=1&port=x", "端口参数无效"}, {"", "请提供 PID 或端口参数"},  {"?pid=%20", "请提供 PID 或端口参数"},
  };
  for (const auto& [query, msg] : bad) {
    auto a = call(c, &ProcessCollector::apiSystemProcessPorts, testkit::request("GET", "/x" + query).build());
    EXPECT_EQ(a.status, 400) << query;
    EXPECT_EQ(a.body["msg"], msg) << query;
  }
  // "%2080%20" decodes to " 80 ", which is trimmed and accepted as port 80.
  auto ok = call(c, &ProcessCollector::apiSystemProcessPorts, testkit::request("GET", "/x?port=%2080%20").build());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["data"]["query_port"], 80);
}

TEST(ProcessAPI, TerminationGuards) {
  Fake f;
  f.identity = ProcessIdentity{50, "sleep", "50:9", "/usr/bin/sleep", false};
  auto c = f.collector();
  bool portsDropped = false;
  c.setOnTerminated([&] { portsDropped = true; });
  auto post = [&](const std::string& body) {
    return call(c, &ProcessCollector::apiSystemProcessTerminate,
                testkit::request("POST", "/t").body(body, "application/json").build());
  };
  struct Case {
    std::string body;
    int status;
    std::string msg;
  };
  // The body is parsed strictly: an unknown key, a string or fractional PID, trailing text, or a
  // 5000-character token all give the format error. Token or name mismatches against the identity
  // give 409. None of these cases reaches terminate.
  const Case cases[] = {
      {R"({"pid":50,"start_token":"50:9","name":"sleep","x":1})", 400, "请求格式错误"},
      {R"({"pid":"50","start_token":"50:9","name":"sleep"})", 400, "请求格式错误"},
      {R"({"pid":50.5,"start_token":"50:9","name":"sleep"})", 400, "请求格式错误"},
      {R"({"pid":50,"start_token":"50:9","name":"sleep"} x)", 400, "请求格式错误"},
      {"{\"pid\":50,\"start_token\":\"" + std::string(5000, 'a') + "\",\"name\":\"sleep\"}", 400, "请求格式错误"},
      {R"({"pid":0,"start_token":"50:9","name":"sleep"})", 400, "PID、进程名称和启动令牌不能为空"},
      {R"({"pid":50,"start_token":" ","name":"sleep"})", 400, "PID、进程名称和启动令牌不能为空"},
      {R"({"pid":50,"start_token":"50:8","name":"sleep"})", 409, "进程实例已经变化，未执行结束操作"},
      {R"({"pid":50,"start_token":"50:9","name":"bash"})", 409, "进程名称与当前实例不一致，未执行结束操作"},
  };
  for (const auto& cs : cases) {
    auto a = post(cs.body);
    EXPECT_EQ(a.status, cs.status) << cs.body;
    EXPECT_EQ(a.body["msg"], cs.msg) << cs.body;
  }
  EXPECT_TRUE(f.terminated.empty());

  // A vanished process gives 409. The current process is refused with 403 by the protection check
  // before terminate is called.
  f.identity = fail(processNotFoundError());
  EXPECT_EQ(post(R"({"pid":50,"start_token":"50:9","name":"sleep"})").status, 409);
  f.identity = ProcessIdentity{777, "vorna", "777:1", "/opt/vorna/vorna", false};
  auto own = post(R"({"pid":777,"start_token":"777:1","name":"vorna"})");
  EXPECT_EQ(own.status, 403);
  EXPECT_EQ(own.body["msg"], "不能结束 Vorna 当前进程");
  EXPECT_TRUE(f.terminated.empty());

  f.identity = ProcessIdentity{50, "sleep", "50:9", "/usr/bin/sleep", false};
  f.terminateResult = fail(processPermissionError(kPermissionReason));
  // The name is trimmed before comparison. A permission failure from terminate maps to 403 with
  // the prefixed reason and does not fire onTerminated.
  auto denied = post(R"({"pid":50,"start_token":"50:9","name":" sleep "})");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body["msg"], std::string("当前权限不足：") + kPermissionReason);
  EXPECT_FALSE(portsDropped);

  f.terminateResult = {};
  auto done = post(R"({"pid":50,"start_token":"50:9","name":" sleep "})");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body["data"], Json::parse(R"({"pid":50,"name":"sleep","status":"terminated",
                                                "message":"已发送普通结束请求，进程可能正在退出。"})"));
  EXPECT_TRUE(portsDropped);
  EXPECT_EQ(f.terminated.back(), (std::pair<int32_t, std::string>{50, "50:9"}));
}

}  // namespace
}  // namespace vorna::system
