/*
 * Tests for the listening-port snapshot: address normalisation, folding connection rows into port
 * views, service identity and risk grading, the summary and unobserved ranges, proxy route
 * matching and attachment, icon item JSON, and the collector's cache, force and stale behaviour.
 * The helpers `row` and `views` feed ConnectionView rows through aggregateSystemPortGroups and
 * then buildSystemPortView without a Docker index, so no view in these tests carries Docker
 * associations. The collector test wires a ProcessCollector to fake clocks and a connection result
 * that the test can swap between calls, which drives cache expiry, forced rebuilds and failure.
 */
#include "system/ports.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/fake_clock.h"

namespace vorna::system {
namespace {

using namespace std::chrono_literals;

// pidAvailable follows whether a pid was passed, so std::nullopt models a socket the system
// reported without an owner, and reason is the text that should surface as OwnerReason.
ConnectionView row(std::string proto, std::string local, int port, std::string state, std::optional<int32_t> pid,
                   std::string reason = "") {
  ConnectionView c;
  c.protocol = std::move(proto);
  c.localAddress = std::move(local);
  c.localPort = port;
  c.state = std::move(state);
  c.pid = pid;
  c.pidAvailable = pid.has_value();
  c.reason = std::move(reason);
  return c;
}

// Every view is built with collectedAt "t" and no Docker index.
std::vector<PortView> views(const std::vector<ConnectionView>& rows,
                            const std::unordered_map<int32_t, PortOwnerRef>& owners = {}) {
  std::vector<PortView> out;
  for (const auto& g : aggregateSystemPortGroups(rows, owners)) out.push_back(buildSystemPortView("t", g));
  return out;
}

TEST(PortAddress, NormaliseFamilyAndScope) {
  struct Case {
    std::string in, norm, family, scope;
  };
  // The cases cover an IPv4-mapped IPv6 address reduced to IPv4, a zone suffix dropped, long-form
  // zeros compressed to "::", empty text becoming the "*" wildcard, surrounding spaces trimmed,
  // and a bracketed "[::]" kept as text with an unknown family but still wildcard scope.
  const Case cases[] = {
      {"::ffff:127.0.0.1", "127.0.0.1", "ipv4", "loopback"},
      {"fe80::1%12", "fe80::1", "ipv6", "specific"},
      {"0:0:0:0:0:0:0:0", "::", "ipv6", "wildcard"},
      {"", "*", "unknown", "wildcard"},
      {" 0.0.0.0 ", "0.0.0.0", "ipv4", "wildcard"},
      {"::1", "::1", "ipv6", "loopback"},
      {"[::]", "[::]", "unknown", "wildcard"},
      {"Host.Example", "Host.Example", "unknown", "specific"},
      {"192.0.2.4", "192.0.2.4", "ipv4", "specific"},
      {"%eth0", "%eth0", "unknown", "specific"},
  };
  for (const auto& c : cases) {
    std::string n = normalizeSystemPortAddress(c.in);
    EXPECT_EQ(n, c.norm) << c.in;
    EXPECT_EQ(systemPortAddressFamily(n), c.family) << c.in;
    EXPECT_EQ(systemPortBindingScope(n), c.scope) << c.in;
  }
  // The state is matched case-insensitively ("LISTEN" on UDP); an empty state gets the unknown
  // label, and an unrecognised TCP state such as delete_tcb comes back as its own text.
  EXPECT_EQ(systemPortStateLabel("udp", "LISTEN"), "已绑定");
  EXPECT_EQ(systemPortStateLabel("udp", "established"), "已绑定（存在已连接会话）");
  EXPECT_EQ(systemPortStateLabel("tcp", "established"), "已建立连接");
  EXPECT_EQ(systemPortStateLabel("tcp", "close_wait"), "正在关闭");
  EXPECT_EQ(systemPortStateLabel("tcp", ""), "未知状态");
  EXPECT_EQ(systemPortStateLabel("tcp", "delete_tcb"), "delete_tcb");
}

TEST(PortGroups, FoldOwnersAndStates) {
  std::unordered_map<int32_t, PortOwnerRef> owners = {{10, {10, "nginx", "www-data", ""}}};
  auto v = views({
      row(" TCP ", "0.0.0.0", 80, "listen", 10),
      row("tcp", "0.0.0.0", 80, "established", 10),
      row("tcp", "0.0.0.0", 80, "listen", 10),
      row("tcp6", "::", 81, "listen", 10),
      row("tcp", "::", 0, "listen", 10),
      row("tcp", "::", 80, "listen", 99),
      row("udp", "0.0.0.0", 53, "listen", std::nullopt, "系统未返回关联进程 PID"),
      row("tcp", "127.0.0.1", 5000, "established", 10),
  }, owners);
  ASSERT_EQ(v.size(), 4u);
  const PortView& w = v[0];
  EXPECT_EQ(w.ID, "tcp:0.0.0.0:80");
  EXPECT_EQ(w.State, "listen");
  // State stays listen while States records listen plus "mixed", because an established row was
  // folded into the same group.
  EXPECT_EQ(w.States, (std::vector<std::string>{"listen", "mixed"}));
  EXPECT_EQ(w.Owners.size(), 1u);
  EXPECT_EQ(w.ProcessName, "nginx");
  EXPECT_EQ(w.User, "www-data");
  EXPECT_EQ(w.BindingLabel, "所有网络接口");
  EXPECT_EQ(w.RiskLevel, "medium");
  EXPECT_EQ(w.RiskReasons.size(), 1u);
  EXPECT_EQ(w.ServiceName, "nginx");
  EXPECT_EQ(w.ServiceDetail, "根据占用进程识别，运行用户 www-data");

  const PortView& unknownOwner = v[1];
  // The ID is protocol, address and port joined by ":", so an IPv6 wildcard gives four colons in a
  // row.
  EXPECT_EQ(unknownOwner.ID, "tcp::::80");  // protocol, ":", address, ":", port
  // PID 99 is absent from the owner map, so the owner is named "PID 99" and marked unverified, yet
  // OwnerAvailable is still true because a pid was reported.
  EXPECT_EQ(unknownOwner.Owners[0]["name"], "PID 99");
  EXPECT_EQ(unknownOwner.Owners[0]["verified"], false);
  EXPECT_TRUE(unknownOwner.OwnerAvailable);
  EXPECT_EQ(unknownOwner.ServiceName, "HTTP");  // a "PID n" owner yields to the port table
  EXPECT_EQ(unknownOwner.ServiceSource, "port");

  const PortView& udp = v[2];
  EXPECT_FALSE(udp.OwnerAvailable);
  EXPECT_FALSE(udp.PID);
  EXPECT_EQ(udp.OwnerReason, "系统未返回关联进程 PID");
  EXPECT_EQ(udp.StateLabel, "已绑定");
  // A row without an owner is partial and is graded high even though it is otherwise only bound.
  EXPECT_EQ(udp.RiskLevel, "high");  // partial row
  EXPECT_EQ(udp.ServiceName, "DNS");

  const PortView& est = v[3];
  EXPECT_FALSE(isSystemPortTCPListener(est));
  EXPECT_EQ(est.StateLabel, "已建立连接");
  EXPECT_EQ(est.RiskLevel, "low");
  // An established-only loopback row is not a TCP listener, grades low and gets the single default
  // recommendation.
  EXPECT_EQ(est.Recommendations,
            std::vector<std::string>{"当前未发现需要处理的端口风险，可定期复核占用进程与绑定地址是否仍然符合预期。"});
}

TEST(PortIdentity, KnownServicesAndFallbacks) {
  EXPECT_EQ(systemPortKnownService("tcp", 53), "DNS");
  EXPECT_EQ(systemPortKnownService("UDP", 68), "DHCP");
  EXPECT_EQ(systemPortKnownService("tcp", 2376), "Docker API");
  EXPECT_FALSE(systemPortKnownService("udp", 80));
  // Port 40000 has no table entry, so an unresolved pid-7 owner keeps "PID 7" as the service name;
  // without a pid the row falls to the unknown service and grades medium.
  auto v = views({row("tcp", "127.0.0.1", 40000, "listen", 7), row("tcp", "127.0.0.1", 40001, "listen", std::nullopt)});
  EXPECT_EQ(v[0].ServiceName, "PID 7");
  EXPECT_EQ(v[0].ServiceDetail, "仅能根据进程名称推断");
  EXPECT_EQ(v[1].ServiceName, "未知服务");
  EXPECT_EQ(v[1].ServiceSource, "unknown");
  EXPECT_EQ(v[1].ServiceDetail, "当前权限或网络命名空间下未能定位占用进程");
  EXPECT_EQ(v[1].RiskLevel, "medium");

  // Two owners of one socket and a docker-proxy owner without a mapping.
  std::unordered_map<int32_t, PortOwnerRef> owners = {{5, {5, "docker-proxy", "root", ""}}, {6, {6, "web", "", ""}}};
  // Both owners land in one row; the Docker reason comes first, then the conflict reason listing
  // the owner names in row order.
  auto shared = views({row("tcp", "127.0.0.1", 7000, "listen", 5), row("tcp", "127.0.0.1", 7000, "listen", 6)}, owners);
  EXPECT_EQ(shared[0].RiskLevel, "medium");
  EXPECT_EQ(shared[0].RiskReasons,
            (std::vector<std::string>{"占用该端口的进程没有关联到 Docker 容器映射",
                                      "同一地址与端口存在多个占用进程：docker-proxy、web"}));
}

TEST(PortSummary, CountsAndUnobservedRanges) {
  // With no rows, each protocol gets one full range from 1 to 65535.
  auto none = systemPortUnobservedRanges({});
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].From, 1);
  EXPECT_EQ(none[1].To, 65535);
  // Port 80 on two addresses counts once, and the established 9000 row does not count as observed,
  // so tcp keeps 1–79 and 81–65535; UDP ports 1 and 65535 leave one range, 2–65534, with no empty
  // edge ranges.
  auto v = views({row("tcp", "0.0.0.0", 80, "listen", 1), row("tcp", "::", 80, "listen", 1),
                  row("tcp", "127.0.0.1", 9000, "established", 1), row("udp", "::", 65535, "listen", 1),
                  row("udp", "0.0.0.0", 1, "listen", 1)},
                 {{1, {1, "a", "", ""}}});
  auto r = systemPortUnobservedRanges(v);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ((std::tuple(r[0].Protocol, r[0].From, r[0].To)), std::tuple(std::string("tcp"), 1, 79));
  EXPECT_EQ((std::tuple(r[1].Protocol, r[1].From, r[1].To)), std::tuple(std::string("tcp"), 81, 65535));
  EXPECT_EQ((std::tuple(r[2].Protocol, r[2].From, r[2].To)), std::tuple(std::string("udp"), 2, 65534));
  // tcp_listeners counts the single port 80 once across both addresses, and top_sources counts all
  // five rows owned by "a", the established one included.
  Json s = systemPortSummary(v);
  EXPECT_EQ(s["tcp_listeners"], 1);
  EXPECT_EQ(s["udp_bound"], 2);
  EXPECT_EQ(s["top_sources"], Json::array({"a（5）"}));

  std::unordered_map<int32_t, PortOwnerRef> owners = {
      {1, {1, "b", "", ""}}, {2, {2, "a", "", ""}}, {3, {3, "c", "", ""}}, {4, {4, "d", "", ""}}};
  auto many = views({row("tcp", "::1", 1, "listen", 1), row("tcp", "::1", 2, "listen", 2),
                     row("tcp", "::1", 3, "listen", 3), row("tcp", "::1", 4, "listen", 4),
                     row("tcp", "::1", 5, "listen", 4)},
                    owners);
  // d (2 rows) ranks first; a, b and c tie at 1 and are ordered by name, and the list stops at
  // three, so c is dropped.
  EXPECT_EQ(systemPortSummary(many)["top_sources"], Json::array({"d（2）", "a（1）", "b（1）"}));
}

TEST(PortRoutes, TargetsAndMatches) {
  // The path and surrounding spaces are stripped, IPv6 brackets are removed, and the host is
  // lower-cased with its trailing dot dropped; a missing, zero, out-of-range or non-numeric port,
  // or an empty host, yields port 0.
  EXPECT_EQ(systemPortRouteTarget(" 127.0.0.1:8080/app "), (std::pair<int, std::string>{8080, "127.0.0.1"}));
  EXPECT_EQ(systemPortRouteTarget("[::1]:9000"), (std::pair<int, std::string>{9000, "::1"}));
  EXPECT_EQ(systemPortRouteTarget("Web.Example.:80"), (std::pair<int, std::string>{80, "web.example"}));
  for (const char* bad : {"", "host", "host:0", "host:65536", "host:http", ":80"})
    EXPECT_EQ(systemPortRouteTarget(bad).first, 0) << bad;
  struct Case {
    std::vector<std::string> listeners;
    std::string host, want;
  };
  const Case cases[] = {
      {{"0.0.0.0"}, "127.0.0.1", "compatible"},
      {{"127.0.0.1"}, "127.0.0.1", "exact"},
      {{"127.0.0.1"}, "localhost", "compatible"},
      {{"::1"}, "localhost", "compatible"},
      // Only compared as text: a listener on another address, never dialled.
      {{"192.168.1.5"}, "localhost", "unverified"},
      {{"::"}, "::1", "compatible"},
      {{"::"}, "127.0.0.1", "compatible"},
      {{"0.0.0.0"}, "::1", "unverified"},
      {{"0.0.0.0", "::"}, "::1", "compatible"},
      {{"127.0.0.1"}, "::1", "compatible"},
      {{"127.0.0.1"}, "", "unverified"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemPortRouteHostMatch(c.listeners, c.host), c.want) << c.host;
}

// BasePath ends in "/" so that the test can check that the route's base_path is trimmed.
proxy::Backend backend(std::string id, std::string name, std::string address, bool enabled, std::string type = "tcp") {
  proxy::Backend b;
  b.ID = std::move(id);
  b.Name = std::move(name);
  b.Address = std::move(address);
  b.Enabled = enabled;
  b.Type = std::move(type);
  b.BasePath = "/app/";
  return b;
}

TEST(PortRoutes, AttachOrdersAndSkips) {
  // Only the two TCP listeners on 8080 receive routes; the established row and the UDP row get
  // none.
  auto v = views({row("tcp", "0.0.0.0", 8080, "listen", 1), row("tcp", "::", 8080, "listen", 1),
                  row("tcp", "127.0.0.1", 8080, "established", 1), row("udp", "0.0.0.0", 8080, "listen", 1)});
  // The socket-type backend and the 8081 backend match nothing; enabled routes come before the
  // disabled one, and the two with the same name are ordered by ID, z1 before z2.
  attachSystemPortRoutes(v, {backend("off", "a", "127.0.0.1:8080", false), backend("z2", "same", "127.0.0.1:8080", true),
                             backend("z1", "same", "127.0.0.1:8080", true), backend("sock", "s", "/run/x.sock:8080", true, "socket"),
                             backend("other", "o", "127.0.0.1:8081", true)});
  ASSERT_EQ(v[0].Routes.size(), 3u);
  EXPECT_EQ(v[0].Routes[0]["id"], "z1");
  EXPECT_EQ(v[0].Routes[1]["id"], "z2");
  EXPECT_EQ(v[0].Routes[2]["id"], "off");
  EXPECT_EQ(v[0].Routes[2]["route_status"], "disabled");
  EXPECT_EQ(v[0].Routes[0]["port_match"], "compatible");
  EXPECT_EQ(v[0].Routes[0]["base_path"], "/app");
  EXPECT_EQ(v[0].Routes, v[1].Routes);
  for (size_t i = 2; i < v.size(); i++) EXPECT_TRUE(v[i].Routes.empty()) << v[i].ID;
}

// Only the connections source matters here; its lambda captures this, so conns can be swapped
// between reads and the collector must not outlive the fake.
struct FakeProcesses {
  FakeMonoClock mono;
  FakeClock wall;
  Result<ConnectionRead> conns = ConnectionRead{};
  std::shared_ptr<ProcessCollector> make() {
    ProcessSources s;
    s.processes = []() -> Result<std::vector<ProcessRaw>> { return std::vector<ProcessRaw>{}; };
    s.connections = [this]() -> Result<ConnectionRead> { return conns; };
    s.metrics = [] { return Json::object(); };
    s.memoryTotal = []() -> Result<uint64_t> { return uint64_t(1); };
    s.identity = [](int32_t) -> Result<ProcessIdentity> { return fail("no"); };
    s.terminate = [](int32_t, const std::string&) -> Status { return fail("no"); };
    ProcessCollectorOptions o;
    o.now = wall.fn();
    o.monoNow = mono.fn();
    o.ownPID = 1;
    o.ownExecutable = "/x";
    o.cpuCount = 1;
    return std::make_shared<ProcessCollector>(std::move(s), o);
  }
};

TEST(PortIcons, ItemWithoutIconKeepsPortAndWeb) {
  PortIconItem bare;
  bare.Port = 80;
  // Empty asset, source, protocol and error are left out, while port and web are always written.
  EXPECT_EQ(bare.json().dump(), R"({"port":80,"web":false})");
  bare.Error = "无法访问";
  EXPECT_EQ(bare.json().dump(), R"({"port":80,"web":false,"error":"无法访问"})");
  PortIconItem full{8080, "icons/a.png", "cache", "https", true, ""};
  EXPECT_EQ(full.json().dump(), R"({"port":8080,"asset":"icons/a.png","source":"cache","protocol":"https","web":true})");
}

TEST(PortCollector, CachesForcesAndGoesStale) {
  FakeProcesses f;
  ConnectionRead read;
  read.rows = {row("tcp", "0.0.0.0", 80, "listen", std::nullopt)};
  f.conns = read;
  auto procs = f.make();
  PortCollectorOptions o;
  o.now = f.wall.fn();
  o.monoNow = f.mono.fn();
  PortCollector ports(procs, o);
  Context ctx = Context::background();
  auto first = ports.snapshot(ctx, false);
  // The tcp 80 listener removes one port from the TCP ranges, giving 65534 + 65535 unobserved
  // ports; with no docker option set, Docker is unavailable and counts as one partial reason.
  EXPECT_FALSE(first->Stale);
  EXPECT_EQ(first->Summary["unobserved_ports"], 65534 + 65535);
  EXPECT_EQ(first->Docker.Available, false);
  EXPECT_EQ(first->PartialReasons.size(), 1u);
  EXPECT_TRUE(hasPrefix(first->PartialReasons[0], "Docker 端口映射关联不可用："));
  EXPECT_TRUE(first->CollectComplete);
  f.mono.advance(9s);
  // At 9 s the 10 s TTL has not expired, so the same shared answer comes back.
  EXPECT_EQ(ports.snapshot(ctx, false), first);
  f.wall.advance(1s);
  auto forced = ports.snapshot(ctx, true);
  EXPECT_NE(forced, first);
  // Forcing rebuilds even within the TTL, and the 1 s wall advance makes the new GeneratedAt
  // differ.
  EXPECT_NE(forced->GeneratedAt, first->GeneratedAt);

  // The tables fail: the last answer comes back marked stale.
  f.conns = fail("系统网络连接表读取失败");
  // The process collector keeps its own cache, so it must be invalidated before the failing
  // connection read can be seen.
  procs->invalidate();
  // A failed forced refresh returns a stale copy of the last answer with the failure appended to
  // Limitations, and leaves the cached answer unmarked.
  auto stale = ports.snapshot(ctx, true);
  EXPECT_TRUE(stale->Stale);
  EXPECT_EQ(stale->GeneratedAt, forced->GeneratedAt);
  EXPECT_EQ(stale->Limitations.back(), "本次刷新失败：系统网络连接表读取失败");
  EXPECT_FALSE(ports.snapshot(ctx, false)->Stale);  // the cache itself is untouched

  ports.invalidate();
  // With the cache cleared there is no answer to fall back on, so the failure yields an empty
  // stale answer whose JSON carries the error as a Docker warning, a null top_sources and empty
  // unobserved ranges.
  auto empty = ports.snapshot(ctx, false);
  EXPECT_TRUE(empty->Stale);
  EXPECT_TRUE(empty->Ports.empty());
  Json j = empty->json(empty->Ports);
  EXPECT_EQ(j["docker"]["warnings"], Json::array({"系统网络连接表读取失败"}));
  EXPECT_EQ(j["summary"]["top_sources"], nullptr);
  EXPECT_EQ(j["unobserved_ranges"], Json::array());
}

}  // namespace
}  // namespace vorna::system
