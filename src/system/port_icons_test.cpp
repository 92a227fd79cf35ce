/*
 * Tests port icon probing, resolution and the HTTP handler without any network access. Probe lists
 * are checked as URL and score pairs. Resolution uses ScriptedProbes, whose calls block until the
 * test opens a per-URL gate or the race context ends, so each test controls finish order,
 * in-flight counts and timeouts. Target building, request validation and the cached listing run
 * against synthetic PortView rows.
 */
#include "system/port_icons.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "testing/request.h"

namespace vorna::system {
namespace {

using namespace std::chrono_literals;

PortIconTarget portTarget(int port, std::vector<std::string> addresses) {
  PortIconTarget t;
  t.Port = port;
  t.Addresses = std::move(addresses);
  return t;
}

// Returns the probe list as (URL, score) pairs, with interfaceHosts returning the given hosts.
std::vector<std::pair<std::string, int>> probeList(const PortIconTarget& t, std::vector<std::string> hosts = {}) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& p : systemPortIconProbes(t, [hosts] { return hosts; })) out.emplace_back(p.URL, p.Score);
  return out;
}

using ProbeScores = std::vector<std::pair<std::string, int>>;

// The addresses below outside loopback are only compared as text: probe lists are
// built, never dialled.
TEST(PortIconProbes, OrderAndScores) {
  EXPECT_EQ(probeList(portTarget(8443, {"0.0.0.0"}), {"192.168.1.10"}),
            (ProbeScores{{"https://127.0.0.1:8443/", 45},
                    {"https://192.168.1.10:8443/", 37},
                    {"http://127.0.0.1:8443/", 20},
                    {"http://192.168.1.10:8443/", 12},
                    {"https://[::1]:8443/", 31},
                    {"http://[::1]:8443/", 6}}));
  // Loopback only: no interface address is asked for.
  bool asked = false;
  // No wildcard among the addresses, so the callback must stay unused; two loopback hosts times
  // two schemes give 4 probes.
  auto probes = systemPortIconProbes(portTarget(3000, {"127.0.0.1"}), [&] {
    asked = true;
    return std::vector<std::string>{"192.168.1.10"};
  });
  EXPECT_FALSE(asked);
  ASSERT_EQ(probes.size(), 4u);
  EXPECT_EQ(probes[0].URL, "http://127.0.0.1:3000/");
  EXPECT_EQ(probes[0].Score, 45);
  EXPECT_EQ(probes[3].URL, "https://[::1]:3000/");
  EXPECT_TRUE(probes[3].ipv6);
  // A specific address comes before loopback.
  ProbeScores specific = probeList(portTarget(7000, {"10.0.0.5"}));
  EXPECT_EQ(specific.front(), (std::pair<std::string, int>{"http://10.0.0.5:7000/", 30}));
  EXPECT_EQ(specific[2], (std::pair<std::string, int>{"http://127.0.0.1:7000/", 20}));
  // Ports 0 and 70000 fail the range check and give no probes.
  EXPECT_TRUE(probeList(portTarget(0, {"*"})).empty());
  EXPECT_TRUE(probeList(portTarget(70000, {"*"})).empty());
}

TEST(PortIconProbes, DomainRoutes) {
  PortIconTarget t = portTarget(9999, {"*"});
  t.Routes.push_back({{"a.test", " b.test "}, "https", "/ui/", "127.0.0.1:9999", true});
  // " b.test " is trimmed. Score 100 shows no scheme bonus at 9999. Direct probes reuse the
  // route's base path and TLS flag, and https comes first because the route says so.
  auto probes = systemPortIconProbes(t, [] { return std::vector<std::string>{}; });
  ASSERT_GE(probes.size(), 4u);
  EXPECT_EQ(probes[0].URL, "https://a.test/ui/");
  EXPECT_EQ(probes[0].DialAddress, "127.0.0.1:9999");
  EXPECT_EQ(probes[0].HostHeader, "a.test");
  EXPECT_TRUE(probes[0].SkipTLSVerify);
  EXPECT_EQ(probes[0].Score, 100);
  EXPECT_EQ(probes[1].URL, "https://b.test/ui/");
  EXPECT_EQ(probes[2].URL, "https://127.0.0.1:9999/ui/");
  EXPECT_EQ(probes[3].URL, "http://127.0.0.1:9999/ui/");
  EXPECT_TRUE(probes[2].SkipTLSVerify);

  PortIconTarget many = portTarget(80, {"*"});
  // Nine domains but only 8 domain probes. The null interfaceHosts function means the wildcard
  // adds no interface hosts, and 125 shows +25 for http at port 80.
  many.Routes.push_back({{"1.test", "2.test", "3.test", "4.test", "5.test", "6.test", "7.test", "8.test", "9.test"},
                         "http", "", "127.0.0.1:80", false});
  auto list = systemPortIconProbes(many, {});
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const PortIconProbe& p) { return p.domainRoute; }), 8);
  EXPECT_EQ(list[0].Score, 125);
  EXPECT_LE(list.size(), 16u);
}

TEST(PortIconProbes, EndpointURLAndInterfaceHosts) {
  // IPv6 hosts are bracketed, the scheme is lowercased and the base path gains both slashes.
  EXPECT_EQ(systemPortIconEndpointURL("HTTPS", "::1", "8443", "app"), "https://[::1]:8443/app/");
  EXPECT_EQ(systemPortIconEndpointURL("", "host.test", "", "/app//"), "http://host.test/app/");
  EXPECT_EQ(systemPortIconEndpointURL("http", " ", "80", ""), "");
  std::vector<NetInterface> list = {
      {"lo", "", true, true, {{"127.0.0.1", 8, true, false}}},
      {"eth0", "", true, false, {{"192.168.1.10", 24, true, false}, {"fe80::1", 64, false, true}, {"203.0.113.9", 24, true, false}, {"fd00::5", 64, false, false}}},
      {"docker0", "", true, false, {{"172.17.0.1", 16, true, false}}},
      {"eth1", "", false, false, {{"10.0.0.9", 8, true, false}}},
      {"eth2", "", true, false, {{"192.168.1.10", 24, true, false}}},
  };
  EXPECT_EQ(systemPortInterfaceHostsFrom(list), (std::vector<std::string>{"192.168.1.10", "fd00::5"}));
}

// A probe resolver whose answers the test scripts per URL; probes wait for
// their gate, so the test decides the order in which they finish.
struct ScriptedProbes {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, PortIconResult> answers;
  std::set<std::string> open;   // gates opened
  std::vector<std::string> calls;
  int inFlight = 0, maxInFlight = 0;

  // Polls every 5 ms for its URL's gate or the end of the context. An unopened probe whose context
  // ended returns the error "late". An opened one returns its scripted answer, or a default empty
  // result if none was set.
  PortIconResult operator()(const Context& ctx, const PortIconProbe& p) {
    std::unique_lock lk(mu);
    calls.push_back(p.URL);
    maxInFlight = std::max(maxInFlight, ++inFlight);
    while (!open.count(p.URL) && !ctx.done()) cv.wait_for(lk, 5ms);
    inFlight--;
    if (ctx.done() && !open.count(p.URL)) return PortIconResult{p.URL, "", "", "", "late", false};
    return answers[p.URL];
  }
  void release(const std::string& url) {
    std::lock_guard lk(mu);
    open.insert(url);
    cv.notify_all();
  }
};

// The env has no cache or identity callbacks, so only the race tier runs.
PortIconEnv scriptedEnv(ScriptedProbes& s) {
  PortIconEnv env;
  env.probe = [&s](const Context& ctx, const PortIconProbe& p, bool) { return s(ctx, p); };
  env.interfaceHosts = [] { return std::vector<std::string>{}; };
  return env;
}

// The four probes rank a, b, c, d. Only a, b and c start at first, and c finishing frees the slot
// for d. Although they finish c, d, b, a, the error is a's because errors are picked in probe
// order; Web comes from b.
TEST(PortIconResolve, ErrorsInProbeOrderAndThreeInFlight) {
  ScriptedProbes s;
  // 127.0.0.1 and ::1, both schemes: four probes.
  const std::string a = "http://127.0.0.1:7000/", b = "https://127.0.0.1:7000/", c = "http://[::1]:7000/",
                    d = "https://[::1]:7000/";
  s.answers[a] = {a, "", "", "", "first error", false};
  s.answers[b] = {b, "", "", "", "second error", true};
  s.answers[c] = {c, "", "", "", "third error", false};
  s.answers[d] = {d, "", "", "", "", false};
  PortIconEnv env = scriptedEnv(s);
  std::jthread order([&] {
    s.release(c);
    s.release(d);
    s.release(b);
    s.release(a);
  });
  PortIconItem item = resolveSystemPortIconTarget(Context::background(), env, false, portTarget(7000, {"127.0.0.1"}));
  EXPECT_EQ(item.Error, "first error");
  EXPECT_TRUE(item.Web);
  EXPECT_TRUE(item.Asset.empty());
  EXPECT_LE(s.maxInFlight, 3);
  EXPECT_EQ(s.calls.size(), 4u);
}

// Only b's gate opens. b is index 1 and its icon wins, then cancel makes a, c and d return late so
// the call can join them. The answer's protocol is empty, so it comes from b's https URL.
TEST(PortIconResolve, FirstIconWinsAndCancelsTheRest) {
  ScriptedProbes s;
  const std::string a = "http://127.0.0.1:7000/", b = "https://127.0.0.1:7000/";
  s.answers[b] = {b, "0123.png", "page", "", "", true};
  PortIconEnv env = scriptedEnv(s);
  s.release(b);
  PortIconItem item = resolveSystemPortIconTarget(Context::background(), env, false, portTarget(7000, {"127.0.0.1"}));
  EXPECT_EQ(item.Asset, "0123.png");
  EXPECT_EQ(item.Source, "page");
  EXPECT_EQ(item.Protocol, "https");
  EXPECT_TRUE(item.Web);
}

TEST(PortIconResolve, CacheTierAndRefresh) {
  ScriptedProbes s;
  PortIconEnv env = scriptedEnv(s);
  std::vector<std::string> looked;
  env.cached = [&](const std::string& url) -> std::optional<std::pair<std::string, std::string>> {
    looked.push_back(url);
    if (url == "https://127.0.0.1:7000/") return std::make_pair(std::string("cached.ico"), std::string(""));
    return std::nullopt;
  };
  PortIconItem item = resolveSystemPortIconTarget(Context::background(), env, false, portTarget(7000, {"127.0.0.1"}));
  EXPECT_EQ(item.Asset, "cached.ico");
  EXPECT_EQ(item.Source, "cache");
  EXPECT_EQ(item.Protocol, "https");
  EXPECT_TRUE(item.Web);
  EXPECT_EQ(looked.size(), 2u);
  EXPECT_TRUE(s.calls.empty());
  // With refresh the cache is not asked; every probe is tried.
  for (auto u : {"http://127.0.0.1:7000/", "https://127.0.0.1:7000/", "http://[::1]:7000/", "https://[::1]:7000/"})
    s.release(u);
  looked.clear();
  item = resolveSystemPortIconTarget(Context::background(), env, true, portTarget(7000, {"127.0.0.1"}));
  EXPECT_TRUE(looked.empty());
  EXPECT_EQ(s.calls.size(), 4u);
  EXPECT_EQ(item.Error, "no usable website icon found");
}

// No gate ever opens and the race lasts 50 ms, so every probe returns late and the item error is
// the race context's. The identity callback then gets the top probe URL, which is https at 8443 as
// in OrderAndScores, under its own deadline. Its error text is not reported; once it finds an
// asset, the error stays empty.
TEST(PortIconResolve, HangingProbesThenIdentity) {
  ScriptedProbes s;
  PortIconEnv env = scriptedEnv(s);
  env.raceDeadline = 50ms;
  PortIconTarget seen;
  std::string key, protocol;
  bool identityFinds = false;
  env.identity = [&](const Context& ctx, const PortIconTarget& t, const std::string& k, const std::string& p) {
    seen = t;
    key = k;
    protocol = p;
    EXPECT_TRUE(ctx.deadline().has_value());
    PortIconResult r;
    if (identityFinds) {
      r.Asset = "app.png";
      r.Source = "process";
    } else {
      r.Error = "no matching local application icon";
    }
    return r;
  };
  PortIconItem item = resolveSystemPortIconTarget(Context::background(), env, false, portTarget(8443, {"127.0.0.1"}));
  EXPECT_EQ(item.Error, "context deadline exceeded");
  EXPECT_EQ(key, "https://127.0.0.1:8443/");
  EXPECT_EQ(protocol, "https");
  EXPECT_EQ(seen.Port, 8443);
  identityFinds = true;
  item = resolveSystemPortIconTarget(Context::background(), env, false, portTarget(8443, {"127.0.0.1"}));
  EXPECT_EQ(item.Asset, "app.png");
  EXPECT_EQ(item.Source, "process");
  EXPECT_EQ(item.Protocol, "https");
  EXPECT_EQ(item.Error, "");
}

PortView iconListener(std::string proto, std::string addr, int port, std::optional<int32_t> pid = {}, std::string name = "",
                  std::string state = "listen") {
  PortView v;
  v.Protocol = std::move(proto);
  v.LocalAddress = std::move(addr);
  v.LocalPort = port;
  v.State = std::move(state);
  v.States = {v.State};
  v.PID = pid;
  v.ProcessName = std::move(name);
  return v;
}

// Port 80 has three TCP rows, two with the same address, so two addresses remain. PID and process
// come from the first row, and the trimmed container fields from the second. UDP 53 and the
// established 5000 give no target.
TEST(PortIconTargets, FromRows) {
  std::vector<PortView> rows = {iconListener("tcp", "0.0.0.0", 80, 10, "nginx"), iconListener("tcp", "::", 80),
                                iconListener("tcp", "0.0.0.0", 80), iconListener("udp", "0.0.0.0", 53),
                                iconListener("tcp", "127.0.0.1", 5000, {}, "", "established")};
  rows[1].Docker = Json{{"container_id", " abc "}, {"container_name", "web-1"}, {"image", "nginx:latest"}};
  proxy::Backend b;
  b.ID = "b";
  b.Type = "tcp";
  b.Enabled = true;
  b.Address = "127.0.0.1:80";
  b.Domains = {"site.test"};
  auto targets = systemPortIconTargets({80, 53, 5000}, {b}, rows);
  ASSERT_EQ(targets.size(), 1u);
  const auto& t = targets.at(80);
  EXPECT_EQ(t.Addresses, (std::vector<std::string>{"0.0.0.0", "::"}));
  EXPECT_EQ(t.PID, 10);
  EXPECT_EQ(t.ProcessName, "nginx");
  EXPECT_EQ(t.ContainerID, "abc");
  EXPECT_EQ(t.ContainerName, "web-1");
  EXPECT_EQ(t.ContainerImage, "nginx:latest");
  ASSERT_EQ(t.Routes.size(), 1u);
  EXPECT_EQ(t.Routes[0].Domains, std::vector<std::string>{"site.test"});
}

testkit::ResponseRecorder portIconsCall(PortIconsAPI& api, const std::string& method, std::optional<std::string> body) {
  testkit::ResponseRecorder w;
  auto b = testkit::request(method, "/@admin/api/system/ports/icons");
  if (body) b.body(*body, "application/json");
  http::Request r = b.build();
  api.apiSystemPortIcons(w, r);
  return w;
}

TEST(PortIconsAPI, RequestRules) {
  std::vector<PortView> rows;
  for (int p = 1; p <= 300; p++) rows.push_back(iconListener("tcp", "127.0.0.1", p));
  rows.push_back(iconListener("udp", "0.0.0.0", 5353));
  PortIconEnv env;
  std::atomic<int> probes{0};
  env.probe = [&](const Context&, const PortIconProbe& p, bool) {
    ++probes;
    return PortIconResult{p.URL, "", "", "", "refused", false};
  };
  env.interfaceHosts = [] { return std::vector<std::string>{}; };
  PortIconsAPI api([&](const Context&) { return rows; }, env);

  // 0 and 70000 are dropped, the second 80 is merged and the unknown extra key is ignored. That
  // leaves three items in request order, with 5353 reported as not a TCP listener and never
  // probed.
  auto w = portIconsCall(api, "POST", R"({"ports":[0,80,80,70000,443,5353],"extra":1})");
  ASSERT_EQ(w.code, 200) << w.body;
  Json items = Json::parse(w.body)["data"]["icons"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["port"], 80);
  EXPECT_EQ(items[0]["error"], "refused");
  EXPECT_EQ(items[1]["port"], 443);
  EXPECT_EQ(items[2].dump(), R"({"port":5353,"web":false,"error":"port is not a TCP listener"})");

  Json many = Json::array();
  for (int p = 1; p <= 200; p++) many.push_back(p);
  w = portIconsCall(api, "POST", Json{{"ports", many}}.dump());
  // 200 valid ports are sent, but only the first 128 are kept.
  EXPECT_EQ(Json::parse(w.body)["data"]["icons"].size(), 128u);

  struct Case {
    std::string method;
    std::optional<std::string> body;
    int code;
    std::string msg;
  };
  // The 40000-space body exceeds the 32768-byte limit. A string, a non-integer, a non-boolean
  // refresh and a top-level array are each rejected as well.
  const Case cases[] = {
      {"GET", std::nullopt, 405, "method not allowed"},
      {"POST", R"({"ports":[)" + std::string(40000, ' ') + "]}", 400, "invalid request body"},
      {"POST", R"({"ports":"80"})", 400, "invalid request body"},
      {"POST", R"({"ports":[80.5]})", 400, "invalid request body"},
      {"POST", R"({"refresh":"yes"})", 400, "invalid request body"},
      {"POST", "[1]", 400, "invalid request body"},
  };
  for (const auto& c : cases) {
    auto r = portIconsCall(api, c.method, c.body);
    EXPECT_EQ(r.code, c.code) << c.method;
    EXPECT_EQ(Json::parse(r.body)["msg"], c.msg);
  }
  // An empty object means no ports: 200 with an empty icons array.
  w = portIconsCall(api, "POST", "{}");
  EXPECT_EQ(Json::parse(w.body)["data"].dump(), R"({"icons":[]})");
}

// Only port 9000's https URL is cached, and its own protocol http wins over the URL's scheme. Port
// 80 has no hit and is left out, and UDP 9001 never becomes a target.
TEST(PortIconsCached, ListsOnlyHits) {
  std::vector<PortView> rows = {iconListener("tcp", "127.0.0.1", 9000), iconListener("tcp", "127.0.0.1", 80),
                                iconListener("udp", "0.0.0.0", 9001)};
  PortIconEnv env;
  env.interfaceHosts = [] { return std::vector<std::string>{}; };
  env.cached = [](const std::string& url) -> std::optional<std::pair<std::string, std::string>> {
    if (url == "https://127.0.0.1:9000/") return std::make_pair(std::string("a.svg"), std::string("http"));
    return std::nullopt;
  };
  auto items = cachedSystemPortIcons(env, rows);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].json().dump(), R"({"port":9000,"asset":"a.svg","source":"cache","protocol":"http","web":true})");
}

}  // namespace
}  // namespace vorna::system
