/*
 * Builds, from the Docker engine's container list and inspect data, an index of the containers
 * that may own each host port, then matches one host listening port group against that index.
 * systemPortDockerMappings picks up to 32 containers by priority and inspects them on up to four
 * threads under one time budget. candidatesForContainer turns each inspected container into
 * published host-port candidates and host-network port clues, which are merged into DockerIndex
 * under "proto|port" keys. resolveSystemPortAssociations later looks up a port group's key, grades
 * each candidate and writes the outcome into the PortView row. Every warning collected on the way
 * marks the index incomplete.
 */
#include "system/port_docker.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/net_address.h"
#include "base/strings.h"
#include "system/processes.h"
#include "system/text_fields.h"

namespace vorna::system {
namespace {

// Upper bound on inspected containers per call. Any further candidates are dropped with a warning,
// which also makes the result incomplete.
constexpr size_t kMaxInspect = 32;

// Docker reports names with a leading '/'. At most one is removed, and only after trimming.
std::string noSlash(const std::string& name) {
  std::string n = trimSpace(name);
  if (!n.empty() && n[0] == '/') n.erase(0, 1);
  return n;
}

std::string firstListedName(const docker::ContainerRaw& c) { return c.Names.empty() ? "" : noSlash(c.Names[0]); }

std::string runningEvidence(bool running) {
  return running ? "容器当前处于运行状态" : "容器当前未运行，映射不能作为当前占用证据";
}

std::string candidateIdentity(const DockerMapView& c) {
  return toLower(trimSpace(c.ContainerID)) + "|" + toLower(trimSpace(c.Protocol)) + "|" +
         std::to_string(c.ContainerPort) + "|" + systemPortDockerBindingAddressIdentity(c.HostIP) + "|" +
         std::to_string(c.HostPort);
}

// Plain tuple order, host port first, so equal ports group together with a stable tie-break.
bool candidateLess(const DockerMapView& a, const DockerMapView& b) {
  return std::tie(a.HostPort, a.Protocol, a.ContainerPort, a.HostIP, a.ContainerName, a.ContainerID) <
         std::tie(b.HostPort, b.Protocol, b.ContainerPort, b.HostIP, b.ContainerName, b.ContainerID);
}

struct Endpoint {
  std::string ip;
  int port;
};

bool endpointSetsMatch(const std::vector<Endpoint>& a, const std::vector<Endpoint>& b) {
  auto covered = [](const std::vector<Endpoint>& x, const std::vector<Endpoint>& y) {
    for (const auto& e : x) {
      bool found = false;
      for (const auto& f : y)
        if (e.port == f.port && systemPortDockerBindingAddressCompatible(e.ip, f.ip)) found = true;
      if (!found) return false;
    }
    return true;
  };
  return covered(a, b) && covered(b, a);
}

// `published` holds mappings with a known host port. `hostNetwork` holds port clues for host-mode
// containers, whose host port stays unknown.
struct Candidates {
  std::vector<DockerMapView> published, hostNetwork;
};

// HostConfig is read by hand from raw JSON. Null members are skipped, and a member of the wrong
// type fails the whole container with a json-style message.
Result<Candidates> candidatesForContainer(const docker::ContainerRaw& listed, const docker::ContainerInspect& in,
                                          const std::string& name) {
  std::map<std::string, std::vector<docker::PortBinding>> bindings;
  std::string hostMode;
  const Json& hc = in.HostConfig;
  if (!hc.is_null()) {
    if (!hc.is_object()) return fail("json: cannot unmarshal " + jsonTypeName(hc) + " into HostConfig");
    if (auto* m = findMember(hc, "NetworkMode"); m && !m->is_null()) {
      if (!m->is_string()) return fail("json: cannot unmarshal " + jsonTypeName(*m) + " into HostConfig.NetworkMode");
      hostMode = m->get<std::string>();
    }
    if (auto* pb = findMember(hc, "PortBindings"); pb && !pb->is_null()) {
      if (!pb->is_object()) return fail("json: cannot unmarshal " + jsonTypeName(*pb) + " into HostConfig.PortBindings");
      for (auto it = pb->begin(); it != pb->end(); ++it) {
        // The entry is created before the null check, so a key with a null list still appears in
        // `bindings` and is seen by the host-network clue loop.
        auto& list = bindings[it.key()];
        if (it.value().is_null()) continue;
        if (!it.value().is_array()) return fail("json: cannot unmarshal " + jsonTypeName(it.value()) + " into PortBindings");
        for (const auto& b : it.value()) {
          if (!b.is_object()) return fail("json: cannot unmarshal " + jsonTypeName(b) + " into PortBinding");
          docker::PortBinding pbv;
          // A missing or null field leaves the output empty, and that later parses as host port 0
          // and is skipped. A non-string field is an error.
          auto str = [&](const char* k, std::string& out) -> bool {
            const Json* v = findMember(b, k);
            if (!v || v->is_null()) return true;
            if (!v->is_string()) return false;
            out = v->get<std::string>();
            return true;
          };
          if (!str("HostIp", pbv.HostIP) || !str("HostPort", pbv.HostPort))
            return fail("json: cannot unmarshal into PortBinding");
          list.push_back(pbv);
        }
      }
    }
  }
  // The container counts as running if either inspect or the list says so. Inspect values win for
  // status and ID, the list value wins for image, and the HostConfig network mode wins over the
  // listed one.
  DockerMapView base;
  base.ContainerRunning = in.State.Running || equalFold(trimSpace(listed.State), "running");
  base.State = firstNonEmpty({in.State.Status, listed.State});
  base.ContainerName = name;
  base.ContainerID = firstNonEmpty({in.ID, listed.ID});
  base.NetworkMode = toLower(firstNonEmpty({hostMode, listed.NetworkMode}));
  base.Image = firstNonEmpty({listed.Image, in.Image});
  base.Status = listed.Status;

  std::vector<DockerMapView> configured, runtime;
  std::map<std::string, size_t> configuredAt, runtimeAt;
  std::map<std::string, std::vector<Endpoint>> configuredEnds, runtimeEnds;
  // Keys without a valid tcp/udp container port, and bindings whose host port does not parse, are
  // skipped. A repeated identity overwrites the earlier entry in place, so order is kept. `ends`
  // records every endpoint per container port, duplicates included, for the mismatch check.
  auto collect = [&](const std::map<std::string, std::vector<docker::PortBinding>>& src, bool isRuntime) {
    auto& out = isRuntime ? runtime : configured;
    auto& at = isRuntime ? runtimeAt : configuredAt;
    auto& ends = isRuntime ? runtimeEnds : configuredEnds;
    for (const auto& [key, list] : src) {
      auto [proto, cport] = systemPortDockerParsePortKey(key);
      if (cport == 0) continue;
      for (const auto& b : list) {
        int hport = systemPortDockerParsePort(b.HostPort);
        if (hport == 0) continue;
        DockerMapView c = base;
        c.ContainerPort = cport;
        c.HostPort = hport;
        c.HostIP = normalizeSystemPortAddress(b.HostIP);
        c.Protocol = proto;
        c.HostPortKnown = true;
        // A runtime binding is active only while the container runs; a configured binding is never
        // active by itself.
        c.MappingActive = isRuntime && base.ContainerRunning;
        c.Source = isRuntime ? "runtime" : "configured";
        c.Evidence = {fmt::format(fmt::runtime(isRuntime ? "Docker 运行时记录宿主机 {}:{} 映射到容器 {}/{}"
                                                         : "Docker 创建配置声明宿主机 {}:{} 映射到容器 {}/{}"),
                                  c.HostIP, hport, cport, toUpper(proto))};
        std::string id = candidateIdentity(c);
        if (auto f = at.find(id); f != at.end()) {
          out[f->second] = c;
        } else {
          at[id] = out.size();
          out.push_back(c);
        }
        ends[systemPortDockerKey(proto, cport)].push_back({c.HostIP, hport});
      }
    }
  };
  collect(bindings, false);
  collect(in.NetworkSettings.Ports, true);
  // A container port counts as mismatched only when both the configured and the runtime side have
  // endpoints for it and the sets differ. For example, configured 8080 against runtime 8081 for
  // 80/tcp flags every candidate of that port. A port present on only one side is never flagged.
  auto mismatched = [&](const DockerMapView& c) {
    std::string k = systemPortDockerKey(c.Protocol, c.ContainerPort);
    auto a = configuredEnds.find(k), b = runtimeEnds.find(k);
    return a != configuredEnds.end() && b != runtimeEnds.end() && !a->second.empty() && !b->second.empty() &&
           !endpointSetsMatch(a->second, b->second);
  };
  Candidates out;
  std::set<std::string> twinned;
  // A configured entry with a runtime twin becomes "both" and takes the runtime active flag and
  // evidence. Runtime-only entries follow afterwards.
  for (auto c : configured) {
    std::string id = candidateIdentity(c);
    if (auto r = runtimeAt.find(id); r != runtimeAt.end()) {
      const DockerMapView& rt = runtime[r->second];
      c.Source = "both";
      c.MappingActive = rt.MappingActive;
      for (const auto& e : rt.Evidence) appendUniqueSystemProcessString(c.Evidence, e);
      twinned.insert(id);
    }
    out.published.push_back(std::move(c));
  }
  for (const auto& c : runtime)
    if (!twinned.count(candidateIdentity(c))) out.published.push_back(c);
  for (auto& c : out.published) {
    // A mismatch also counts as an ownership conflict.
    c.MappingMismatch = c.OwnershipConflict = mismatched(c);
    appendUniqueSystemProcessString(c.Evidence, runningEvidence(c.ContainerRunning));
    if (c.MappingMismatch) appendUniqueSystemProcessString(c.Evidence, "创建配置与运行时的宿主机端口不一致");
  }
  std::stable_sort(out.published.begin(), out.published.end(), candidateLess);

  // Host network mode: clues come from EXPOSE, configured binding keys, runtime port keys, and
  // then inferred env, label and command clues. `order` keeps each key's first appearance, and
  // lines are merged per key. An empty protocol counts as tcp.
  if (base.NetworkMode == "host") {
    std::map<std::string, std::vector<std::string>> clues;
    std::vector<std::string> order;
    auto add = [&](const std::string& proto, int port, const std::string& line) {
      if (port < 1 || port > 65535) return;
      std::string k = systemPortDockerKey(proto.empty() ? "tcp" : proto, port);
      if (!clues.count(k)) order.push_back(k);
      appendUniqueSystemProcessString(clues[k], line);
    };
    for (const auto& k : in.Config.ExposedPorts) {
      auto [p, port] = systemPortDockerParsePortKey(k);
      if (port) add(p, port, fmt::format("Docker EXPOSE 声明容器端口 {}/{}", port, toUpper(p)));
    }
    for (const auto& [k, _] : bindings) {
      auto [p, port] = systemPortDockerParsePortKey(k);
      if (port) add(p, port, fmt::format("Docker 端口配置引用容器端口 {}/{}", port, toUpper(p)));
    }
    for (const auto& [k, _] : in.NetworkSettings.Ports) {
      auto [p, port] = systemPortDockerParsePortKey(k);
      if (port) add(p, port, fmt::format("Docker 运行时端口记录引用容器端口 {}/{}", port, toUpper(p)));
    }
    for (const auto& [k, lines] : systemPortDockerInferHostNetworkPorts(in)) {
      size_t bar = k.find('|');
      // Inferred keys are built by systemPortDockerKey as "proto|port", so the text after the bar
      // is a valid number.
      for (const auto& l : lines) add(k.substr(0, bar), std::stoi(k.substr(bar + 1)), l);
    }
    for (const auto& k : order) {
      size_t bar = k.find('|');
      DockerMapView c = base;
      c.Protocol = k.substr(0, bar);
      c.ContainerPort = std::stoi(k.substr(bar + 1));
      // No host port is known in host mode. HostPort 0 and the "*" address make this a clue rather
      // than a mapping.
      c.HostPort = 0;
      c.HostIP = "*";
      c.HostPortKnown = false;
      c.MappingActive = base.ContainerRunning;
      c.Source = "configured";
      c.Evidence = clues[k];
      appendUniqueSystemProcessString(c.Evidence, runningEvidence(c.ContainerRunning));
      out.hostNetwork.push_back(std::move(c));
    }
    std::stable_sort(out.hostNetwork.begin(), out.hostNetwork.end(), candidateLess);
  }
  return out;
}

// Each run of up to five digits becomes one candidate, and only values in 1–65535 are kept. For
// example, "8080,123456" yields 8080, 12345 and 6.
std::vector<int> numbersInText(const std::string& text) {
  static const RE2 re("([0-9]{1,5})");
  std::vector<int> out;
  re2::StringPiece in(text);
  std::string m;
  while (RE2::FindAndConsume(&in, re, &m)) {
    int v = std::stoi(m);
    if (v >= 1 && v <= 65535) out.push_back(v);
  }
  return out;
}

// Detects deadline or cancellation failures from their message text, ignoring case.
bool contextError(const std::string& text) {
  std::string t = toLower(text);
  return contains(t, "context deadline exceeded") || contains(t, "context canceled");
}

}  // namespace

// Optional strings are left out when empty; ports and flags are always written.
Json DockerMapView::json() const {
  Json j = Json::object();
  if (!ContainerID.empty()) j["container_id"] = ContainerID;
  if (!ContainerName.empty()) j["container_name"] = ContainerName;
  if (!Image.empty()) j["image"] = Image;
  j["container_port"] = ContainerPort;
  j["host_port"] = HostPort;
  if (!HostIP.empty()) j["host_ip"] = HostIP;
  j["protocol"] = Protocol;
  if (!State.empty()) j["state"] = State;
  if (!Status.empty()) j["status"] = Status;
  j["host_port_known"] = HostPortKnown;
  j["container_running"] = ContainerRunning;
  j["mapping_active"] = MappingActive;
  if (!Source.empty()) j["source"] = Source;
  if (!NetworkMode.empty()) j["network_mode"] = NetworkMode;
  j["mapping_mismatch"] = MappingMismatch;
  j["ownership_conflict"] = OwnershipConflict;
  if (!HostIPMatch.empty()) j["host_ip_match"] = HostIPMatch;
  j["owner_is_docker_proxy"] = OwnerIsDockerProxy;
  if (!Evidence.empty()) j["evidence"] = Evidence;
  return j;
}

// Index key, e.g. (" TCP ", 80) gives "tcp|80". Published entries use the host port and
// host-network entries the container port.
std::string systemPortDockerKey(const std::string& protocol, int port) {
  return toLower(trimSpace(protocol)) + "|" + std::to_string(port);
}

// Accepts only 1–5 plain digits after trimming, with a value in 1–65535. "+80", "0" and "70000"
// all give 0.
int systemPortDockerParsePort(const std::string& text) {
  std::string t = trimSpace(text);
  if (t.empty() || t.size() > 5) return 0;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535 ? v : 0;
}

// "80" gives tcp 80, "53/UDP" gives udp 53, and "80/sctp" or "abc" gives {"", 0}.
std::pair<std::string, int> systemPortDockerParsePortKey(const std::string& text) {
  std::string t = trimSpace(text);
  if (t.empty()) return {"", 0};
  std::string proto = "tcp", port = t;
  size_t slash = t.find('/');
  if (slash != std::string::npos) {
    port = t.substr(0, slash);
    proto = toLower(trimSpace(t.substr(slash + 1)));
  }
  int p = systemPortDockerParsePort(port);
  if ((proto != "tcp" && proto != "udp") || p == 0) return {"", 0};
  return {proto, p};
}

// "*" and unspecified IPv4 both give "*4", unspecified IPv6 gives "*6", and other addresses give
// their canonical text. Unparsable text is returned in normalized form.
std::string systemPortDockerBindingAddressIdentity(const std::string& address) {
  std::string n = normalizeSystemPortAddress(address);
  if (n == "*") return "*4";
  auto ip = IPAddress::parse(n);
  if (!ip) return n;
  if (!ip->isUnspecified()) return ip->toString();
  return ip->v4 ? "*4" : "*6";
}

bool systemPortDockerBindingAddressCompatible(const std::string& a, const std::string& b) {
  std::string x = normalizeSystemPortAddress(a), y = normalizeSystemPortAddress(b);
  if (x == y || x == "*" || y == "*") return true;
  auto ix = IPAddress::parse(x), iy = IPAddress::parse(y);
  if (!ix || !iy) return false;
  if (*ix == *iy) return true;
  return ix->isUnspecified() && iy->isUnspecified() && ix->v4 == iy->v4;
}

// Port clues for host-mode containers. Env vars whose name contains "port" give udp if the name
// also contains "udp" and tcp otherwise. Labels whose key contains "port" give tcp. Entrypoint
// plus Cmd are joined and scanned for port options and URLs.
std::map<std::string, std::vector<std::string>> systemPortDockerInferHostNetworkPorts(
    const docker::ContainerInspect& in) {
  std::map<std::string, std::vector<std::string>> out;
  auto add = [&](std::string proto, int port, const std::string& line) {
    if (port < 1 || port > 65535) return;
    if (trimSpace(proto).empty()) proto = "tcp";
    appendUniqueSystemProcessString(out[systemPortDockerKey(proto, port)], line);
  };
  for (const auto& e : in.Config.Env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trimSpace(e.substr(0, eq));
    std::string lower = toLower(name);
    if (!contains(lower, "port")) continue;
    std::string proto = contains(lower, "udp") ? "udp" : "tcp";
    for (int p : numbersInText(e.substr(eq + 1)))
      add(proto, p, fmt::format("环境变量 {} 提供端口线索 {}/{}", name, p, toUpper(proto)));
  }
  for (const auto& [key, value] : in.Config.Labels) {
    std::string k = trimSpace(key);
    if (!contains(toLower(k), "port")) continue;
    for (int p : numbersInText(value)) add("tcp", p, fmt::format("容器标签 {} 提供端口线索 {}/TCP", k, p));
  }
  std::vector<std::string> words = in.Config.Entrypoint;
  words.insert(words.end(), in.Config.Cmd.begin(), in.Config.Cmd.end());
  std::string cmd = join(words, " ");
  static const RE2 option(R"((?i)(?:^|[\s=])(?:--?)?[a-z0-9_.-]*port[a-z0-9_.-]*(?:[\s=]+)([0-9]{1,5})(?:[^0-9]|$))");
  static const RE2 url(R"((?i)\b(https?|tcp|udp)://[^\s]+:([0-9]{1,5})(?:[/\s]|$))");
  {
    re2::StringPiece in2(cmd);
    std::string num;
    while (RE2::FindAndConsume(&in2, option, &num)) {
      int p = std::stoi(num);
      add("tcp", p, fmt::format("容器启动参数提供端口线索 {}/TCP", p));
    }
  }
  {
    re2::StringPiece in2(cmd);
    std::string scheme, num;
    while (RE2::FindAndConsume(&in2, url, &scheme, &num)) {
      std::string proto = toLower(scheme);
      // Web schemes carry tcp traffic, so they are filed under tcp.
      if (proto == "http" || proto == "https") proto = "tcp";
      int p = std::stoi(num);
      add(proto, p, fmt::format("容器启动参数中的地址提供端口线索 {}/{}", p, toUpper(proto)));
    }
  }
  return out;
}

// Returns the view and the index together. finish() copies completeness and warnings into the
// index, and any warning makes both incomplete.
std::pair<PortDockerView, DockerIndex> systemPortDockerMappings(const Context& ctx, const DockerEngine& engine) {
  PortDockerView view;
  DockerIndex index;
  auto status = engine.status(ctx);
  view.Available = status.Available;
  view.Complete = status.Available;
  view.State = firstNonEmpty({status.State, "unavailable"});
  view.Message = status.Message;
  view.Version = status.Version;
  view.Socket = status.Socket;
  auto finish = [&] {
    if (!view.Warnings.empty()) view.Complete = false;
    index.Complete = view.Complete;
    index.Reasons = view.Warnings;
    return std::pair{view, index};
  };
  if (!status.Available) {
    view.Error = firstNonEmpty({status.Message, "Docker 环境不可用"});
    appendUniqueSystemProcessString(view.Warnings, view.Error);
    view.Complete = false;
    return finish();
  }
  auto listed = engine.list(ctx);
  if (!listed) {
    view.State = "incomplete";
    view.Message = "Docker 容器列表读取失败";
    view.Error = listed.error().message();
    view.Complete = false;
    appendUniqueSystemProcessString(view.Warnings, "Docker 容器列表读取失败：" + listed.error().message());
    return finish();
  }
  // A container is inspected if it runs, lists ports, or uses host networking. Running containers
  // come first, then host mode, then the rest, each group ordered by name or ID, so the
  // 32-container cut keeps the most relevant.
  std::vector<const docker::ContainerRaw*> chosen;
  for (const auto& c : *listed)
    if (equalFold(trimSpace(c.State), "running") || !c.Ports.empty() || equalFold(trimSpace(c.NetworkMode), "host"))
      chosen.push_back(&c);
  auto priority = [](const docker::ContainerRaw& c) {
    if (equalFold(trimSpace(c.State), "running")) return 0;
    if (equalFold(trimSpace(c.NetworkMode), "host")) return 1;
    return 2;
  };
  std::stable_sort(chosen.begin(), chosen.end(), [&](const docker::ContainerRaw* a, const docker::ContainerRaw* b) {
    int pa = priority(*a), pb = priority(*b);
    if (pa != pb) return pa < pb;
    return firstNonEmpty({firstListedName(*a), a->ID}) < firstNonEmpty({firstListedName(*b), b->ID});
  });
  if (chosen.size() > kMaxInspect) {
    appendUniqueSystemProcessString(
        view.Warnings, fmt::format("待核验容器共 {} 个，本次仅检查优先级最高的 {} 个", chosen.size(), kMaxInspect));
    chosen.resize(kMaxInspect);
  }
  // Each slot starts as a failure, so a slot that no worker reaches still reads as not inspected.
  struct Slot {
    Result<docker::ContainerInspect> inspect = fail("not inspected");
  };
  std::vector<Slot> slots(chosen.size());
  // One overall budget, with a per-inspect timeout derived from it. Workers take indexes from the
  // shared atomic counter. Once the budget is spent, the remaining slots record the budget error
  // without calling inspect. The jthreads join when the block ends.
  Context budget = ctx.withTimeout(engine.budget);
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> workers;
    size_t n = std::min<size_t>(chosen.size(), 4);
    for (size_t w = 0; w < n; w++) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < chosen.size(); i = next++) {
          Context one = budget.withTimeout(engine.perInspect);
          if (budget.done()) {
            slots[i].inspect = fail(budget.err()->message());
            continue;
          }
          slots[i].inspect = engine.inspect(one, chosen[i]->ID);
        }
      });
    }
  }
  // The error is read before cancel() so that only a real budget expiry is reported; cancel() then
  // releases the budget context.
  auto budgetErr = budget.err();
  budget.cancel();
  if (budgetErr)
    appendUniqueSystemProcessString(view.Warnings, "Docker 端口归属检查在总时限内未完成：" + budgetErr->message());
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < chosen.size(); i++) {
    const auto& listedC = *chosen[i];
    const auto& slot = slots[i];
    std::string name = slot.inspect ? noSlash(slot.inspect->Name) : "";
    if (name.empty()) name = firstListedName(listedC);
    std::string label = firstNonEmpty({name, listedC.ID, "未知容器"});
    if (!slot.inspect) {
      // After the budget expired, timeout and cancel failures are covered by that single warning.
      // Other failures warn per container.
      if (budgetErr && contextError(slot.inspect.error().message())) continue;
      appendUniqueSystemProcessString(
          view.Warnings, fmt::format("容器 {} 的端口归属证据读取失败：{}", label, slot.inspect.error().message()));
      continue;
    }
    auto cands = candidatesForContainer(listedC, *slot.inspect, name);
    if (!cands) {
      appendUniqueSystemProcessString(view.Warnings,
                                      fmt::format("容器 {} 的端口配置无法解析：{}", label, cands.error().message()));
      continue;
    }
    // Candidates with an identity already seen are merged into the earlier entry: flags are ORed,
    // evidence is added, and differing sources become "both". The host port and protocol are part
    // of the identity, so the stored index points into the same key's list.
    for (auto& c : cands->published) {
      std::string key = systemPortDockerKey(c.Protocol, c.HostPort);
      std::string id = candidateIdentity(c);
      auto& list = index.Published[key];
      if (auto s = seen.find(id); s != seen.end()) {
        DockerMapView& old = list[s->second];
        if (old.Source != c.Source) old.Source = "both";
        old.ContainerRunning |= c.ContainerRunning;
        old.MappingActive |= c.MappingActive;
        old.MappingMismatch |= c.MappingMismatch;
        old.OwnershipConflict |= c.OwnershipConflict;
        for (const auto& e : c.Evidence) appendUniqueSystemProcessString(old.Evidence, e);
      } else {
        seen[id] = list.size();
        list.push_back(std::move(c));
      }
    }
    for (auto& c : cands->hostNetwork)
      index.HostNetwork[systemPortDockerKey(c.Protocol, c.ContainerPort)].push_back(std::move(c));
  }
  // Final per-key order by host port, protocol, container port, address, name, id.
  for (auto* m : {&index.Published, &index.HostNetwork})
    for (auto& [_, list] : *m) std::stable_sort(list.begin(), list.end(), candidateLess);
  return finish();
}

// The owner is taken to be a Docker proxy if any owner name contains one of these markers,
// ignoring case.
bool systemPortDockerProxyOwner(const std::vector<std::string>& ownerNames) {
  for (const auto& n : ownerNames) {
    std::string t = toLower(trimSpace(n));
    if (t.empty()) continue;
    for (const char* mark : {"docker-proxy", "com.docker", "vpnkit", "docker.backend", "docker desktop"})
      if (contains(t, mark)) return true;
  }
  return false;
}

std::string systemPortDockerHostIPMatch(const std::string& localAddress, const std::string& dockerAddress) {
  std::string local = normalizeSystemPortAddress(localAddress), dock = normalizeSystemPortAddress(dockerAddress);
  if (local == dock) return "exact";
  if (local == "*") return "wildcard";
  auto di = IPAddress::parse(dock);
  if (di) {
    if (!di->isUnspecified()) return "mismatch";
    auto li = IPAddress::parse(local);
    if (!li || li->v4 == di->v4) return "wildcard";
    return "mismatch";
  }
  return dock == "*" ? "wildcard" : "mismatch";
}

namespace {

struct Association {
  DockerMapView map;  // the mapping's fields (HostIPMatch, proxy flag set here)
  std::string state, confidence, reason;
};

// Rank for merging wildcard twins, where the stronger claim wins. This differs from overallRank,
// which puts ambiguous on top.
int mergeRank(const std::string& s) {
  std::string t = toLower(trimSpace(s));
  if (t == "confirmed") return 4;
  if (t == "inferred") return 3;
  if (t == "historical") return 2;
  if (t == "ambiguous") return 1;
  return 0;
}

// Row-level rank: one ambiguous association makes the whole row ambiguous.
int overallRank(const std::string& s) {
  if (s == "ambiguous") return 4;
  if (s == "confirmed") return 3;
  if (s == "inferred") return 2;
  if (s == "historical") return 1;
  return 0;
}

Json associationJson(const Association& a) {
  const DockerMapView& m = a.map;
  Json j = Json::object();
  if (!m.ContainerID.empty()) j["container_id"] = m.ContainerID;
  if (!m.ContainerName.empty()) j["container_name"] = m.ContainerName;
  if (!m.Image.empty()) j["image"] = m.Image;
  j["container_port"] = m.ContainerPort;
  j["host_port"] = m.HostPort;
  if (!m.HostIP.empty()) j["host_ip"] = m.HostIP;
  if (!m.NetworkMode.empty()) j["network_mode"] = m.NetworkMode;
  j["protocol"] = m.Protocol;
  j["state"] = a.state;
  j["confidence"] = a.confidence;
  j["source"] = m.Source;
  if (!a.reason.empty()) j["reason"] = a.reason;
  if (!m.State.empty()) j["container_state"] = m.State;
  if (!m.Status.empty()) j["container_status"] = m.Status;
  j["container_running"] = m.ContainerRunning;
  j["mapping_active"] = m.MappingActive;
  j["ownership_conflict"] = m.OwnershipConflict;
  j["mapping_mismatch"] = m.MappingMismatch;
  if (!m.HostIPMatch.empty()) j["host_ip_match"] = m.HostIPMatch;
  j["owner_is_docker_proxy"] = m.OwnerIsDockerProxy;
  j["evidence"] = m.Evidence.empty() ? Json(nullptr) : Json(m.Evidence);
  return j;
}

// TCP needs the LISTEN state. UDP also accepts an empty, bound or unconnected state. Other
// protocols never match.
bool currentListener(const PortGroup& g) {
  std::string s = toLower(trimSpace(g.State));
  if (equalFold(g.Protocol, "tcp")) return s == "listen";
  if (equalFold(g.Protocol, "udp")) return s.empty() || s == "listen" || s == "bound" || s == "unconnected";
  return false;
}

}  // namespace

// Leaves the row untouched unless the group is a current listener and the index holds candidates
// for its protocol and port. Each published candidate is graded in a fixed order. Not running or
// inactive gives historical. Address mismatch gives ambiguous, and config/runtime mismatch gives
// ambiguous with a conflict. No readable owner gives inferred, and a non-proxy owner gives
// ambiguous with a conflict. Only then is it confirmed.
void resolveSystemPortAssociations(const DockerIndex& index, const PortGroup& group, PortView& row) {
  std::string key = systemPortDockerKey(group.Protocol, group.LocalPort);
  auto pub = index.Published.find(key);
  auto host = index.HostNetwork.find(key);
  bool anyPub = pub != index.Published.end() && !pub->second.empty();
  bool anyHost = host != index.HostNetwork.end() && !host->second.empty();
  if (!currentListener(group) || (!anyPub && !anyHost)) return;
  bool proxy = systemPortDockerProxyOwner(row.OwnerNames);
  bool hasOwner = !row.Owners.empty();
  auto make = [&](const DockerMapView& m) {
    Association a;
    a.map = m;
    a.map.Protocol = firstNonEmpty({m.Protocol, group.Protocol});
    a.map.HostIPMatch = systemPortDockerHostIPMatch(group.LocalAddress, m.HostIP);
    a.map.OwnerIsDockerProxy = proxy;
    if (proxy) appendUniqueSystemProcessString(a.map.Evidence, "监听进程与 Docker 端口代理一致");
    if (row.OwnerNames.empty()) appendUniqueSystemProcessString(a.map.Evidence, "当前无法读取监听进程");
    return a;
  };
  std::vector<Association> list;
  if (anyPub) {
    for (const auto& m : pub->second) {
      Association a = make(m);
      if (!m.ContainerRunning || !m.MappingActive) {
        a.state = "historical", a.confidence = "low", a.map.OwnershipConflict = false;
        a.reason = "容器未运行或运行时端口映射不存在，仅作为历史配置证据";
      } else if (a.map.HostIPMatch == "mismatch") {
        a.state = "ambiguous", a.confidence = "low";
        a.reason = "TCP/UDP 端口相同，但 Docker 绑定地址与实际监听地址不兼容";
      } else if (m.MappingMismatch) {
        a.state = "ambiguous", a.confidence = "low", a.map.OwnershipConflict = true;
        a.reason = "配置时端口映射与运行时映射不一致";
      } else if (!hasOwner) {
        a.state = "inferred", a.confidence = "medium";
        a.reason = "Docker 运行时映射存在，但当前无法读取宿主监听进程，只能推断归属";
      } else if (!proxy) {
        a.state = "ambiguous", a.confidence = "low", a.map.OwnershipConflict = true;
        a.reason = "普通宿主进程与 Docker 映射同时命中此端口，无法确认归属";
      } else {
        a.state = "confirmed", a.confidence = "high";
        a.reason = "Docker 代理进程与唯一运行时映射一致";
      }
      list.push_back(std::move(a));
    }
  }
  if (anyHost) {
    for (const auto& m : host->second) {
      // Host-network clues count only for running containers and can never be more than inferred.
      if (!m.ContainerRunning) continue;
      Association a = make(m);
      a.state = "inferred", a.confidence = "medium";
      a.map.MappingActive = true;
      a.map.HostIPMatch = "inferred";
      a.reason = "宿主网络容器通过 EXPOSE、环境变量或启动参数提供端口证据，但无法直接证明 PID 归属";
      list.push_back(std::move(a));
    }
  }
  // When two or more distinct container ids claim the port as confirmed or inferred, all of those
  // claims become ambiguous.
  std::set<std::string> owners;
  for (const auto& a : list)
    if ((a.state == "confirmed" || a.state == "inferred") && !trimSpace(a.map.ContainerID).empty())
      owners.insert(trimSpace(a.map.ContainerID));
  if (owners.size() >= 2) {
    for (auto& a : list) {
      if (a.state != "confirmed" && a.state != "inferred") continue;
      a.state = "ambiguous", a.confidence = "low";
      a.reason = "同一宿主端口存在多个运行中容器候选，不得自动归属";
    }
  }
  // Wildcard twins: one mapping registered on 0.0.0.0 and on ::.
  if (list.size() > 1) {
    std::vector<Association> merged;
    std::map<std::string, size_t> at;
    for (auto& a : list) {
      std::string ident = systemPortDockerBindingAddressIdentity(a.map.HostIP);
      if (ident != "*4" && ident != "*6") {
        merged.push_back(std::move(a));
        continue;
      }
      std::string k = toLower(trimSpace(a.map.ContainerID)) + "|" + std::to_string(a.map.ContainerPort) + "|" +
                      std::to_string(a.map.HostPort) + "|" + toLower(trimSpace(a.map.Protocol));
      auto f = at.find(k);
      if (f == at.end()) {
        at[k] = merged.size();
        merged.push_back(std::move(a));
        continue;
      }
      Association& b = merged[f->second];
      for (const auto& e : a.map.Evidence) appendUniqueSystemProcessString(b.map.Evidence, e);
      b.map.ContainerRunning |= a.map.ContainerRunning;
      b.map.MappingActive |= a.map.MappingActive;
      b.map.MappingMismatch |= a.map.MappingMismatch;
      b.map.OwnershipConflict |= a.map.OwnershipConflict;
      if (mergeRank(a.state) > mergeRank(b.state)) b.state = a.state, b.confidence = a.confidence, b.reason = a.reason;
      b.map.HostIP = "*";
      b.map.HostIPMatch = "wildcard";
      appendUniqueSystemProcessString(b.map.Evidence,
                                      "Docker 同一条映射同时登记 IPv4 与 IPv6 通配绑定，已合并为一条归属证据");
    }
    list = std::move(merged);
  }
  // The row state is the highest overallRank. It stays empty when no association survives, for
  // example when only stopped host-network containers matched. In that case the confidence is
  // empty and Associations is an empty array.
  std::string state;
  for (const auto& a : list)
    if (overallRank(a.state) > overallRank(state)) state = a.state;
  row.AssociationState = state;
  row.AssociationConfidence = state == "confirmed" ? "high" : state == "inferred" ? "medium"
                              : (state == "ambiguous" || state == "historical") ? "low" : "";
  row.Associations = Json::array();
  row.AssociationEvidence.clear();
  row.OwnershipConflict = false;
  for (const auto& a : list) {
    row.Associations.push_back(associationJson(a));
    for (const auto& e : a.map.Evidence) appendUniqueSystemProcessString(row.AssociationEvidence, e);
    row.OwnershipConflict = row.OwnershipConflict || a.map.OwnershipConflict;
  }
  // The first confirmed association is preferred, then the first inferred one. Only these fill
  // row.Docker. HostPortKnown is recomputed because host-network entries carry HostPort 0.
  const Association* preferred = nullptr;
  for (const char* want : {"confirmed", "inferred"}) {
    for (const auto& a : list)
      if (!preferred && a.state == want) preferred = &a;
  }
  if (preferred) {
    DockerMapView m = preferred->map;
    m.HostPortKnown = m.HostPort > 0;
    row.Docker = m.json();
  }
}

}  // namespace vorna::system
