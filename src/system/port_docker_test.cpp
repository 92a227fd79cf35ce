/*
 * Tests Docker port evidence end to end: key and address parsing, the reads done by
 * systemPortDockerMappings, and the association grades that buildSystemPortView gives a row.
 * FakeEngine plays the engine through the three DockerEngine functions. The helpers listed and
 * published build the list rows and inspect records it returns. group, mapping and rowFor build
 * rows and hand-made DockerIndex entries, so association cases run without any engine. Mapping
 * tests check both the returned view and the index, because warnings are also copied into
 * DockerIndex::Reasons.
 */
#include "system/port_docker.h"

#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace vorna::system {
namespace {

using namespace std::chrono_literals;

// Defaults to a running bridge container. The name gets a leading slash, like the names in inspect
// records.
docker::ContainerRaw listed(std::string id, std::string name, std::string state = "running",
                            std::string mode = "bridge") {
  docker::ContainerRaw c;
  c.ID = std::move(id);
  c.Names = {"/" + name};
  c.Image = "busybox";
  c.State = std::move(state);
  c.Status = "Up 1 minute";
  c.NetworkMode = std::move(mode);
  return c;
}

// A fake engine over a list and per-container inspect records; an inspect of
// an id in `slow` waits until its context ends.
struct FakeEngine {
  // When false, status reports not available with an empty Message, which drives the unavailable
  // path.
  bool available = true;
  std::vector<docker::ContainerRaw> containers;
  std::map<std::string, docker::ContainerInspect> records;
  std::set<std::string> slow;
  // Records each id that was asked for. Inspects may run concurrently (up to four at once), so
  // pushes go through mu.
  std::vector<std::string> inspected;
  std::mutex mu;

  DockerEngine engine() {
    DockerEngine e;
    e.status = [this](const Context&) {
      docker::EnvStatus s;
      s.Available = available;
      s.State = available ? "ready" : "missing_socket";
      s.Message = available ? "Docker 环境已就绪" : "";
      return s;
    };
    e.list = [this](const Context&) -> Result<std::vector<docker::ContainerRaw>> { return containers; };
    // An id with no record gets a minimal running inspect with no port data, so extra listed
    // containers inspect without error.
    e.inspect = [this](const Context& ctx, const std::string& id) -> Result<docker::ContainerInspect> {
      {
        std::lock_guard lock(mu);
        inspected.push_back(id);
      }
      // A slow inspect blocks until its own context ends, by the per-inspect limit or the overall
      // budget, then fails with that context's error text.
      if (slow.count(id)) {
        ctx.wait();
        return fail(ctx.err()->message());
      }
      auto it = records.find(id);
      if (it != records.end()) return it->second;
      docker::ContainerInspect in;
      in.ID = id;
      in.Name = "/" + id;
      in.State.Running = true;
      return in;
    };
    return e;
  }
};

// Runtime bindings go to NetworkSettings.Ports and creation-time bindings go to
// HostConfig.PortBindings, so tests can make the two disagree.
docker::ContainerInspect published(std::string id, std::string name, bool running,
                                   std::map<std::string, std::vector<docker::PortBinding>> runtime,
                                   Json config = Json::object()) {
  docker::ContainerInspect in;
  in.ID = std::move(id);
  in.Name = "/" + name;
  in.State.Running = running;
  in.State.Status = running ? "running" : "exited";
  in.HostConfig = Json{{"NetworkMode", "bridge"}, {"PortBindings", std::move(config)}};
  in.NetworkSettings.Ports = std::move(runtime);
  return in;
}

TEST(PortDocker, ParsingAndAddresses) {
  // Keys are trimmed and lowercased and may have spaces around the slash. A bare port means tcp.
  // Anything invalid, such as an unknown protocol, 0, a port above 65535 or a non-number, yields
  // port 0.
  EXPECT_EQ(systemPortDockerParsePortKey(" 80/TCP "), (std::pair<std::string, int>{"tcp", 80}));
  EXPECT_EQ(systemPortDockerParsePortKey("53/ udp"), (std::pair<std::string, int>{"udp", 53}));
  EXPECT_EQ(systemPortDockerParsePortKey("8080"), (std::pair<std::string, int>{"tcp", 8080}));
  for (const char* bad : {"", "80/sctp", "0/tcp", "70000/tcp", "x/tcp"}) EXPECT_EQ(systemPortDockerParsePortKey(bad).second, 0) << bad;
  EXPECT_EQ(systemPortDockerParsePort(" 8080 "), 8080);
  EXPECT_EQ(systemPortDockerParsePort(""), 0);
  EXPECT_EQ(systemPortDockerBindingAddressIdentity(""), "*4");
  EXPECT_EQ(systemPortDockerBindingAddressIdentity("0.0.0.0"), "*4");
  EXPECT_EQ(systemPortDockerBindingAddressIdentity("::"), "*6");
  EXPECT_EQ(systemPortDockerBindingAddressIdentity("127.0.0.1"), "127.0.0.1");
  EXPECT_TRUE(systemPortDockerBindingAddressCompatible("", "::"));
  EXPECT_FALSE(systemPortDockerBindingAddressCompatible("0.0.0.0", "::"));
  EXPECT_EQ(systemPortDockerHostIPMatch("0.0.0.0", "0.0.0.0"), "exact");
  EXPECT_EQ(systemPortDockerHostIPMatch("::", "0.0.0.0"), "mismatch");
  EXPECT_EQ(systemPortDockerHostIPMatch("127.0.0.1", ""), "wildcard");
  // Addresses here are only compared as text; nothing is dialled.
  EXPECT_EQ(systemPortDockerHostIPMatch("127.0.0.1", "10.0.0.1"), "mismatch");
  // Owner names are matched after trimming and without regard to case.
  EXPECT_TRUE(systemPortDockerProxyOwner({"x", " Docker-Proxy "}));
  EXPECT_FALSE(systemPortDockerProxyOwner({"dockerd"}));
}

TEST(PortDocker, EngineUnavailableOrTooManyContainers) {
  FakeEngine f;
  f.available = false;
  auto [view, index] = systemPortDockerMappings(Context::background(), f.engine());
  // When the engine is unavailable, Error and the only warning carry the same text and nothing is
  // indexed.
  EXPECT_FALSE(view.Available);
  EXPECT_EQ(view.Error, "Docker 环境不可用");
  EXPECT_EQ(view.Warnings, std::vector<std::string>{"Docker 环境不可用"});
  EXPECT_TRUE(index.Published.empty());

  FakeEngine many;
  // Names rise (c00..c39) while ids fall (id39..id00), so the ids chosen show that priority
  // follows the name. c31 has id 39−31 = id08, the smallest id inspected.
  for (int i = 0; i < 40; i++) many.containers.push_back(listed(fmt::format("id{:02}", 39 - i), fmt::format("c{:02}", i)));
  many.containers.push_back(listed("stopped", "zz", "exited"));  // no ports, bridge: never inspected
  auto [v2, i2] = systemPortDockerMappings(Context::background(), many.engine());
  EXPECT_TRUE(v2.Available);
  EXPECT_FALSE(v2.Complete);
  EXPECT_EQ(v2.Warnings, std::vector<std::string>{"待核验容器共 40 个，本次仅检查优先级最高的 32 个"});
  EXPECT_EQ(many.inspected.size(), 32u);
  std::sort(many.inspected.begin(), many.inspected.end());
  EXPECT_EQ(many.inspected.front(), "id08");  // c00..c31 by name
  EXPECT_EQ(i2.Reasons, v2.Warnings);
}

TEST(PortDocker, SlowAndBrokenInspections) {
  FakeEngine f;
  f.containers = {listed("a", "a"), listed("b", "b"), listed("c", "c")};
  f.slow = {"a"};
  // b's PortBindings is a string instead of an object, which gives the parse warning. c falls back
  // to the default record and adds no warning.
  f.records["b"] = published("b", "b", true, {});
  f.records["b"].HostConfig = Json{{"PortBindings", "oops"}};
  auto e = f.engine();
  // a's inspect outlives its 50 ms limit while the 5 s budget still holds, so only a fails. The
  // test expects a's warning before b's.
  e.perInspect = 50ms;
  e.budget = 5s;
  auto [view, index] = systemPortDockerMappings(Context::background(), e);
  ASSERT_EQ(view.Warnings.size(), 2u);
  EXPECT_TRUE(hasPrefix(view.Warnings[0], "容器 a 的端口归属证据读取失败：")) << view.Warnings[0];
  EXPECT_TRUE(hasPrefix(view.Warnings[1], "容器 b 的端口配置无法解析：")) << view.Warnings[1];

  // The whole budget ends: one warning, the cut inspections stay silent.
  FakeEngine all;
  all.containers = {listed("a", "a"), listed("b", "b")};
  all.slow = {"a", "b"};
  auto e2 = all.engine();
  // The per-inspect limit is longer than the budget, so the budget deadline ends both inspects
  // first.
  e2.perInspect = 5s;
  e2.budget = 50ms;
  auto [v2, i2] = systemPortDockerMappings(Context::background(), e2);
  EXPECT_EQ(v2.Warnings, std::vector<std::string>{"Docker 端口归属检查在总时限内未完成：context deadline exceeded"});
}

TEST(PortDocker, PublishedCandidatesMergeAndMismatch) {
  FakeEngine f;
  f.containers = {listed("web", "web"), listed("bad", "bad")};
  f.records["web"] = published("web", "web", true,
                               {{"8080/tcp", {{"0.0.0.0", "8080"}, {"::", "8080"}}}},
                               Json{{"8080/tcp", Json::array({Json{{"HostIp", ""}, {"HostPort", "8080"}}})},
                                    {"81/tcp", Json::array({Json{{"HostIp", ""}, {"HostPort", ""}}})}});
  // The config host port is 8090 and the runtime one is 8091. The entry is found under tcp|8090,
  // flagged as a mismatch and an ownership conflict, and its evidence ends with the mismatch note.
  f.records["bad"] = published("bad", "bad", true, {{"90/tcp", {{"", "8091"}}}},
                               Json{{"90/tcp", Json::array({Json{{"HostPort", "8090"}}})}});
  auto [view, index] = systemPortDockerMappings(Context::background(), f.engine());
  EXPECT_TRUE(view.Complete);
  auto& web = index.Published["tcp|8080"];
  ASSERT_EQ(web.size(), 2u);
  EXPECT_EQ((std::pair{web[0].HostIP, web[0].Source}), (std::pair<std::string, std::string>{"*", "both"}));
  EXPECT_EQ((std::pair{web[1].HostIP, web[1].Source}), (std::pair<std::string, std::string>{"::", "runtime"}));
  EXPECT_FALSE(web[0].MappingMismatch);
  EXPECT_TRUE(web[0].MappingActive);
  auto& bad = index.Published["tcp|8090"];
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(bad[0].MappingMismatch);
  EXPECT_TRUE(bad[0].OwnershipConflict);
  EXPECT_EQ(bad[0].Evidence.back(), "创建配置与运行时的宿主机端口不一致");
  EXPECT_EQ(index.Published.count("tcp|81"), 0u);
}

TEST(PortDocker, HostNetworkClues) {
  FakeEngine f;
  f.containers = {listed("h", "hostapp", "running", "host")};
  docker::ContainerInspect in;
  in.ID = "h";
  in.Name = "/hostapp";
  in.State.Running = true;
  in.HostConfig = Json{{"NetworkMode", "host"}};
  // WEB_PORT lists two ports. DNS_UDP_PORT yields udp. 99999 is out of range, and PATH and NOVALUE
  // give no port. The label, --port 3000 and the URL's :5000 add 9000, 3000 and 5000.
  in.Config.Env = {"WEB_PORT=8080,8443", "DNS_UDP_PORT=53", "BIG_PORT=99999", "PATH=/bin", "NOVALUE"};
  in.Config.Labels = {{"ui.port", "9000"}};
  in.Config.Cmd = {"server", "--port", "3000", "--url", "http://0.0.0.0:5000/"};
  in.Config.ExposedPorts = {"8080/tcp"};
  f.records["h"] = in;
  auto [view, index] = systemPortDockerMappings(Context::background(), f.engine());
  std::vector<std::string> keys;
  for (const auto& [k, _] : index.HostNetwork) keys.push_back(k);
  // Keys come back in std::map order, so tcp sorts before udp.
  EXPECT_EQ(keys, (std::vector<std::string>{"tcp|3000", "tcp|5000", "tcp|8080", "tcp|8443", "tcp|9000", "udp|53"}));
  const auto& c = index.HostNetwork["tcp|8080"][0];
  // Host-network clues have no host-side port: HostIP "*", HostPort 0, not known. Evidence lists
  // EXPOSE, then env, then running state.
  EXPECT_EQ((std::tuple(c.HostIP, c.HostPort, c.HostPortKnown)), std::tuple(std::string("*"), 0, false));
  EXPECT_EQ(c.Evidence, (std::vector<std::string>{"Docker EXPOSE 声明容器端口 8080/TCP", "环境变量 WEB_PORT 提供端口线索 8080/TCP",
                                                  "容器当前处于运行状态"}));
}

// Family and Binding are derived from the address by the same helpers used for real rows. The
// state defaults to listen.
PortGroup group(std::string proto, std::string addr, int port, std::string state = "listen") {
  PortGroup g;
  g.Protocol = std::move(proto);
  g.LocalAddress = std::move(addr);
  g.LocalPort = port;
  g.State = std::move(state);
  g.Family = systemPortAddressFamily(g.LocalAddress);
  g.Binding = systemPortBindingScope(g.LocalAddress);
  return g;
}

// Gives a running, active runtime mapping of host 8080 to container 80/tcp. Each case changes only
// what it tests.
DockerMapView mapping(std::string id, std::string hostIP, bool running = true, bool active = true) {
  DockerMapView m;
  m.ContainerID = std::move(id);
  m.ContainerName = m.ContainerID;
  m.Image = "busybox";
  m.ContainerPort = 80;
  m.HostPort = 8080;
  m.HostIP = std::move(hostIP);
  m.Protocol = "tcp";
  m.HostPortKnown = true;
  m.ContainerRunning = running;
  m.MappingActive = active;
  m.Source = "runtime";
  m.NetworkMode = "bridge";
  return m;
}

// Works on a copy, so each case sets its own owners on a shared group. Association resolution runs
// inside buildSystemPortView.
PortView rowFor(const DockerIndex& index, const PortGroup& g, std::vector<PortOwnerRef> owners) {
  PortGroup copy = g;
  copy.Owners = std::move(owners);
  return buildSystemPortView("t", copy, &index);
}

TEST(PortAssociations, Grades) {
  DockerIndex index;
  index.Published["tcp|8080"] = {mapping("c1", "0.0.0.0")};
  auto g = group("tcp", "0.0.0.0", 8080);
  // A docker-proxy owner with an exact address match is the only owner case graded confirmed/high
  // and given a Docker record.
  PortView confirmed = rowFor(index, g, {{5, "docker-proxy", "root", ""}});
  EXPECT_EQ(confirmed.AssociationState, "confirmed");
  EXPECT_EQ(confirmed.AssociationConfidence, "high");
  ASSERT_TRUE(confirmed.Docker);
  EXPECT_EQ((*confirmed.Docker)["host_ip_match"], "exact");
  EXPECT_EQ(confirmed.ServiceSource, "docker");
  EXPECT_EQ(confirmed.ServiceDetail, "Docker 容器端口映射：8080 → 80/TCP，镜像 busybox");

  // Any other owner on a published port contradicts the mapping: the row is ambiguous, loses the
  // Docker record and is rated high risk.
  PortView ordinary = rowFor(index, g, {{6, "nginx", "root", ""}});
  EXPECT_EQ(ordinary.AssociationState, "ambiguous");
  EXPECT_TRUE(ordinary.OwnershipConflict);
  EXPECT_FALSE(ordinary.Docker);
  EXPECT_EQ(ordinary.RiskLevel, "high");

  // With no owners read, the grade drops to inferred and the evidence says why.
  PortView unread = rowFor(index, g, {});
  EXPECT_EQ(unread.AssociationState, "inferred");
  EXPECT_EQ(unread.AssociationEvidence.back(), "当前无法读取监听进程");

  PortView onV6 = rowFor(index, group("tcp", "::", 8080), {{5, "docker-proxy", "root", ""}});
  EXPECT_EQ(onV6.Associations[0]["host_ip_match"], "mismatch");
  EXPECT_EQ(onV6.AssociationState, "ambiguous");

  // Non-listening rows get no associations at all.
  PortView established = rowFor(index, group("tcp", "0.0.0.0", 8080, "established"), {});
  EXPECT_TRUE(established.Associations.empty());

  DockerIndex stopped;
  stopped.Published["tcp|8080"] = {mapping("c1", "0.0.0.0", false, false)};
  // A stopped container with an inactive mapping gives historical and no Docker record.
  PortView hist = rowFor(stopped, g, {{5, "docker-proxy", "root", ""}});
  EXPECT_EQ(hist.AssociationState, "historical");
  EXPECT_FALSE(hist.Docker);

  DockerIndex twins;
  // Two bindings of the same container merge into one association shown as "*", graded wildcard
  // against 0.0.0.0.
  twins.Published["tcp|8080"] = {mapping("c1", "0.0.0.0"), mapping("c1", "::")};
  PortView merged = rowFor(twins, g, {{5, "docker-proxy", "root", ""}});
  ASSERT_EQ(merged.Associations.size(), 1u);
  EXPECT_EQ(merged.Associations[0]["host_ip"], "*");
  EXPECT_EQ(merged.Associations[0]["host_ip_match"], "wildcard");

  DockerIndex two;
  // Two different containers claiming the port leave the row ambiguous, with no preferred record.
  two.Published["tcp|8080"] = {mapping("c1", "0.0.0.0"), mapping("c2", "")};
  PortView both = rowFor(two, g, {});
  EXPECT_EQ(both.AssociationState, "ambiguous");
  EXPECT_FALSE(both.Docker);

  DockerIndex host;
  DockerMapView h = mapping("h1", "*");
  h.HostPort = 0;
  h.HostPortKnown = false;
  h.ContainerPort = 8080;
  h.NetworkMode = "host";
  host.HostNetwork["tcp|8080"] = {h};
  // A host-network clue with an ordinary owner stays inferred and rated medium risk, and the
  // detail marks it as inferred.
  PortView inferred = rowFor(host, g, {{7, "app", "root", ""}});
  EXPECT_EQ(inferred.AssociationState, "inferred");
  EXPECT_EQ(inferred.ServiceDetail, "Docker host 网络端口特征：8080/TCP（归属推断），镜像 busybox");
  EXPECT_EQ(inferred.RiskLevel, "medium");
}

}  // namespace
}  // namespace vorna::system
