/*
 * Builds the read-only ports diagnostic from the cached connection table and process list.
 * Connection rows are merged into one group per protocol, address and port. Each group becomes a
 * view with its owning processes, Docker associations, a guessed service identity and a risk
 * grade. The views are then sorted, and the summary and unobserved port ranges are computed from
 * them. snapshot does all this under one mutex and caches the result for the configured TTL. The
 * HTTP handler adds proxy routes and icons to a copy of the rows on every request.
 */
#include "system/ports.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/net_address.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "core/reply.h"
#include "system/json_view.h"
#include "system/port_docker.h"
#include "system/processes.h"
#include "system/text_fields.h"

namespace vorna::system {
namespace {

// The fallback service name. systemPortSummary also uses it to keep unidentified rows out of the
// top-source counts.
constexpr const char* kUnknownService = "未知服务";
// Added to the summary to qualify what an unobserved range means.
constexpr const char* kUnobservedNote =
    "「未观察到占用」只表示当前采集范围内没有发现监听或绑定记录，不代表该端口已经过绑定验证或可以安全使用。";

// The capability list included in every full response.
const std::vector<std::string>& capabilities() {
  static const std::vector<std::string> c = {
      "读取当前网络命名空间内的 TCP 监听端口与 UDP 绑定端口",
      "尽可能关联占用进程、运行用户与监听地址",
      "在可用时关联 Docker 宿主机端口与容器端口映射",
      "只读诊断，不提供结束进程、停止容器或修改防火墙的操作",
  };
  return c;
}

// Platform limitations appended to every built response's limitations.
const std::vector<std::string>& platformLimitations() {
  static const std::vector<std::string> l = {
      "Linux 连接表读取自 Vorna 所在网络命名空间的 /proc/net，其他用户的进程在权限不足时无法回查进程名称或运行用户；"
      "在容器中运行时看不到宿主机上的端口。",
      "UDP 端口的绑定状态由系统连接表提供，只表示该端口当前已被占用。",
  };
  return l;
}

std::optional<IPAddress> parseIP(const std::string& s) { return IPAddress::parse(s); }

void appendUnique(std::vector<std::string>& list, const std::string& text) { appendUniqueSystemProcessString(list, text); }

std::string upper(const std::string& s) { return toUpper(s); }

struct Identity {
  std::string name, source, detail;
};

// Picks the service name in priority order. A Docker association object comes first. Then comes
// the first owner name, unless it is a "PID n" placeholder. Then a well-known port for the
// protocol. Then any first owner name, including a placeholder. Finally the unknown label, with
// the owner reason as detail.
Identity serviceIdentity(const PortView& v) {
  if (v.Docker && v.Docker->is_object()) {
    const Json& d = *v.Docker;
    auto text = [&](const char* k) { return d.contains(k) && d[k].is_string() ? d[k].get<std::string>() : ""; };
    int hostPort = d.value("host_port", 0), containerPort = d.value("container_port", 0);
    std::string image = trimSpace(text("image"));
    Identity id;
    id.name = firstNonEmpty({text("container_name"), image, "Docker 容器"});
    std::string proto = upper(text("protocol"));
    // With host networking, or without a positive host port, there is no mapping to show, so the
    // detail names the container port only. An inferred association is labelled as such.
    if (equalFold(trimSpace(text("network_mode")), "host") || hostPort <= 0) {
      id.detail = "Docker host 网络端口特征：" + std::to_string(containerPort) + "/" + proto;
      if (v.AssociationState == "inferred") id.detail += "（归属推断）";
    } else {
      id.detail = "Docker 容器端口映射：" + std::to_string(hostPort) + " → " + std::to_string(containerPort) + "/" + proto;
    }
    // The image is added to the detail only when it differs, case-insensitively, from the chosen
    // name. This avoids repeating it when the name fell back to the image.
    if (!image.empty() && !equalFold(image, id.name)) id.detail += "，镜像 " + image;
    id.source = "docker";
    return id;
  }
  std::string first = v.OwnerNames.empty() ? "" : trimSpace(v.OwnerNames[0]);
  // "PID n" names are placeholders made by buildSystemPortView for processes with no readable
  // name. Skipping them lets the port table answer first. For example, an unnamed PID on tcp 22 is
  // reported as "SSH" from source "port".
  if (!first.empty() && !hasPrefix(first, "PID ")) {
    std::string detail = "根据占用进程识别";
    std::string user = trimSpace(v.User);
    if (!user.empty()) detail += "，运行用户 " + user;
    return {first, "process", detail};
  }
  if (auto known = systemPortKnownService(v.Protocol, v.LocalPort)) return {*known, "port", "根据端口号约定推断，仅供参考"};
  if (!v.OwnerNames.empty()) return {v.OwnerNames[0], "process", "仅能根据进程名称推断"};
  return {kUnknownService, "unknown", firstNonEmpty({v.OwnerReason, "当前权限或采集能力无法可靠识别服务"})};
}

bool ownerIsDockerProxy(const PortView& v) {
  for (const auto& o : v.Owners)
    if (equalFold(trimSpace(o.value("name", "")), "docker-proxy")) return true;
  return false;
}

// Starts at "low" and applies each finding in order. raise only moves low to medium and leaves
// medium or high as they are. Some findings assign a level directly, so the last direct assignment
// wins over earlier ones. Reasons and advice are collected in parallel and de-duplicated at the
// end.
void grade(PortView& v) {
  std::string level = "low";
  std::vector<std::string> reasons, advice;
  auto raise = [&] {
    if (level == "low") level = "medium";
  };
  if (v.AssociationState == "ambiguous") {
    level = "medium";
    reasons.push_back("Docker 端口归属存在歧义，无法确认当前监听与容器映射的唯一对应关系");
    advice.push_back("对照 docker ps 与 docker inspect 确认容器运行时映射、宿主端口与监听地址是否一致。");
  }
  if (v.OwnershipConflict) {
    level = "high";
    reasons.push_back("Docker 归属冲突：已同时发现普通宿主进程或不一致的配置/运行时映射，不应直接将端口归属给 Docker。");
    advice.push_back("先确认端口是否由 docker-proxy 或宿主进程监听，再确认容器是否使用 host 网络或重复发布同一宿主端口。");
  }
  if (v.AssociationState == "inferred") {
    raise();
    reasons.push_back("Docker 归属仅为推断：host 网络容器的 EXPOSE、环境变量或启动参数不能直接证明 PID 归属。");
    advice.push_back("查看容器启动参数与实际监听进程，必要时使用 host 网络容器内部命令进一步验证。");
  }
  if (v.AssociationState == "historical") {
    reasons.push_back("仅发现停止容器或历史配置映射，这些证据不代表当前端口占用者。");
    advice.push_back("如端口应由容器提供，请先确认容器已运行且运行时端口映射已生效。");
  }
  if (v.OwnerAvailable) {
    // A TCP port held by docker-proxy without any Docker association counts as a finding.
    if (!v.Docker && v.Protocol == "tcp" && ownerIsDockerProxy(v)) {
      raise();
      reasons.push_back("占用该端口的进程没有关联到 Docker 容器映射");
      advice.push_back("确认该监听端口是否由预期服务或 Docker 端口映射提供。");
    }
  } else {
    level = "medium";
    reasons.push_back("未能定位占用该端口的进程：" + firstNonEmpty({v.OwnerReason, "权限或命名空间限制"}));
    advice.push_back("使用管理员或 root 权限重新采集，确认是否由受保护进程占用。");
  }
  if (v.Binding == "wildcard") {
    raise();
    reasons.push_back("监听在所有网络接口（通配地址 " + v.LocalAddress + "），绑定范围比回环地址更广");
    advice.push_back("若该服务只应被本机访问，请改为绑定 127.0.0.1 或 ::1，或限制上游网络访问。");
  }
  if (v.Owners.size() > 1) {
    raise();
    std::vector<std::string> names;
    for (const auto& o : v.Owners) names.push_back(o.value("name", ""));
    reasons.push_back("同一地址与端口存在多个占用进程：" + join(names, "、"));
    advice.push_back("确认多进程共享端口的原因（例如 SO_REUSEPORT 或容器进程映射），避免误判服务归属。");
  }
  if (v.Partial) {
    level = "high";
    reasons.push_back("本次采集对该端口不完整：" + firstNonEmpty({v.GroupReason, "部分连接或 PID 信息不可读"}));
    advice.push_back("提高采集权限后重试，并确认端口状态在采集期间是否发生变化。");
  }
  // value defaults to true, so a missing "host_port_known" key means the host port is treated as
  // known.
  if (v.Docker && v.Docker->is_object() && !v.Docker->value("host_port_known", true)) {
    if (level != "high") level = "medium";
    reasons.push_back("Docker 映射信息缺少宿主机端口，无法确认宿主机与容器端口的对应关系");
    advice.push_back("检查容器端口映射配置，确认 -p/ports 中是否包含宿主机端口。");
  }
  // With no findings, the single routine-review advice replaces the list.
  if (reasons.empty()) advice = {"当前未发现需要处理的端口风险，可定期复核占用进程与绑定地址是否仍然符合预期。"};
  v.RiskLevel = level;
  v.RiskReasons = systemUniqueStrings(reasons);
  v.Recommendations = systemUniqueStrings(advice);
}

// Any scheme other than "https", blank included, is reported as "http".
std::string backendScheme(const proxy::Backend& b) { return equalFold(trimSpace(b.Scheme), "https") ? "https" : "http"; }

bool loopbackAlias(const std::string& s) { return equalFold(trimSpace(s), "localhost"); }

// True for the name "localhost" or for any parsed loopback IP, v4 or v6.
bool loopbackTarget(const std::string& s, const std::optional<IPAddress>& ip) {
  return loopbackAlias(s) || (ip && ip->isLoopback());
}

}  // namespace

// Empty addresses become "*". A zone suffix after '%' is cut, unless the '%' is the first
// character. A parseable IP is re-rendered by IPAddress, so differently written forms of one
// address compare equal. Anything else is returned trimmed but otherwise unchanged.
std::string normalizeSystemPortAddress(const std::string& text) {
  std::string t = trimSpace(text);
  if (t.empty()) return "*";
  size_t pct = t.rfind('%');
  if (pct != std::string::npos && pct > 0) t.resize(pct);
  if (auto ip = parseIP(t)) return ip->toString();
  return t;
}

// Expects an already normalized address. "*" and host names give "unknown".
std::string systemPortAddressFamily(const std::string& normalized) {
  auto ip = parseIP(normalized);
  if (!ip) return "unknown";
  return ip->v4 ? "ipv4" : "ipv6";
}

// "*" (empty input) and the literal unspecified forms count as wildcard. Loopback IPs count as
// loopback. Everything else, including unparsable text, counts as specific.
std::string systemPortBindingScope(const std::string& normalized) {
  if (normalized == "*" || normalized == "0.0.0.0" || normalized == "::" || normalized == "[::]") return "wildcard";
  auto ip = parseIP(normalized);
  if (ip && ip->isLoopback()) return "loopback";
  return "specific";
}

std::string normalizeSystemPortState(const std::string& text) { return toLower(trimSpace(text)); }

// UDP has no listen state, so an empty, listen, unknown or unconnected state all mean bound. For
// both protocols, a state without a label is returned in its normalized form.
std::string systemPortStateLabel(const std::string& protocol, const std::string& rawState) {
  std::string s = normalizeSystemPortState(rawState);
  if (protocol == "udp") {
    if (s == "closed") return "已关闭";
    if (s.empty() || s == "listen" || s == "unknown" || s == "unconnected") return "已绑定";
    if (s == "established") return "已绑定（存在已连接会话）";
    return s;
  }
  // The "" entry gives TCP rows without a state an explicit unknown label.
  static const std::map<std::string, std::string> labels = {
      {"closed", "已关闭"},         {"listen", "监听中"},         {"syn_sent", "正在建立连接"},
      {"syn_received", "收到连接请求"}, {"established", "已建立连接"}, {"fin_wait1", "正在关闭"},
      {"fin_wait2", "正在关闭"},     {"close_wait", "正在关闭"},   {"closing", "正在关闭"},
      {"last_ack", "正在关闭"},      {"time_wait", "等待关闭"},    {"", "未知状态"},
  };
  auto it = labels.find(s);
  return it == labels.end() ? s : it->second;
}

// The table is scanned in order and the first entry whose protocol matches case-insensitively and
// whose inclusive range holds the port wins. For example, udp 68 gives "DHCP" and tcp 2376 gives
// "Docker API".
std::optional<std::string> systemPortKnownService(const std::string& protocol, int port) {
  struct Known {
    const char* name;
    const char* proto;
    int from, to;
  };
  static const Known table[] = {
      {"FTP", "tcp", 21, 21},           {"SSH", "tcp", 22, 22},
      {"SMTP", "tcp", 25, 25},          {"DNS", "udp", 53, 53},
      {"DNS", "tcp", 53, 53},           {"DHCP", "udp", 67, 68},
      {"HTTP", "tcp", 80, 80},          {"Kerberos", "tcp", 88, 88},
      {"POP3", "tcp", 110, 110},        {"NTP", "udp", 123, 123},
      {"IMAP", "tcp", 143, 143},        {"SNMP", "udp", 161, 161},
      {"LDAP", "tcp", 389, 389},        {"HTTPS", "tcp", 443, 443},
      {"SMB", "tcp", 445, 445},         {"SMTP over TLS", "tcp", 587, 587},
      {"LDAPS", "tcp", 636, 636},       {"HTTP 备选端口", "tcp", 8080, 8080},
      {"HTTPS 备选端口", "tcp", 8443, 8443}, {"DNS over TLS", "tcp", 853, 853},
      {"PostgreSQL", "tcp", 5432, 5432}, {"Redis", "tcp", 6379, 6379},
      {"HTTP 备选端口", "tcp", 8888, 8888}, {"Elasticsearch", "tcp", 9200, 9200},
      {"MariaDB/MySQL", "tcp", 3306, 3306}, {"MongoDB", "tcp", 27017, 27017},
      {"Docker API", "tcp", 2375, 2376}, {"MQTT", "tcp", 1883, 1883},
      {"MQTT over TLS", "tcp", 8883, 8883}, {"Prometheus", "tcp", 9090, 9090},
      {"Grafana", "tcp", 3000, 3000},   {"VNC", "tcp", 5900, 5900},
      {"RDP", "tcp", 3389, 3389},
  };
  for (const auto& k : table)
    if (equalFold(protocol, k.proto) && port >= k.from && port <= k.to) return std::string(k.name);
  return std::nullopt;
}

// Any "listen" among the merged States qualifies, not only the primary State.
bool isSystemPortTCPListener(const PortView& row) {
  if (!equalFold(trimSpace(row.Protocol), "tcp")) return false;
  for (const auto& s : row.States)
    if (equalFold(trimSpace(s), "listen")) return true;
  return equalFold(trimSpace(row.State), "listen");
}

Json PortDockerView::json() const {
  Json j = Json::object();
  j["available"] = Available;
  j["complete"] = Complete;
  // A view with no state reports "unavailable" rather than an empty string.
  j["state"] = State.empty() ? "unavailable" : State;
  if (!Message.empty()) j["message"] = Message;
  if (!Version.empty()) j["version"] = Version;
  if (!Socket.empty()) j["socket"] = Socket;
  if (!Error.empty()) j["error"] = Error;
  if (!Warnings.empty()) j["warnings"] = Warnings;
  return j;
}

Json PortIconItem::json() const {
  Json j = Json::object();
  j["port"] = Port;
  if (!Asset.empty()) j["asset"] = Asset;
  if (!Source.empty()) j["source"] = Source;
  if (!Protocol.empty()) j["protocol"] = Protocol;
  j["web"] = Web;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

Json PortView::json() const {
  Json j = Json::object();
  j["id"] = ID;
  j["protocol"] = Protocol;
  j["local_address"] = LocalAddress;
  j["local_port"] = LocalPort;
  j["family"] = Family;
  j["state"] = State;
  j["states"] = States;
  j["state_label"] = StateLabel;
  j["binding"] = Binding;
  j["binding_label"] = BindingLabel;
  j["owner_available"] = OwnerAvailable;
  if (!OwnerReason.empty()) j["owner_reason"] = OwnerReason;
  // Unowned ports serialize pid as JSON null instead of omitting it.
  j["pid"] = PID ? Json(*PID) : Json(nullptr);
  if (!ProcessName.empty()) j["process_name"] = ProcessName;
  if (!User.empty()) j["user"] = User;
  j["owners"] = Owners;
  j["owner_names"] = OwnerNames;
  j["service_name"] = ServiceName;
  j["service_source"] = ServiceSource;
  if (!ServiceDetail.empty()) j["service_detail"] = ServiceDetail;
  if (Docker) j["docker"] = *Docker;
  j["associations"] = Associations;
  if (!AssociationState.empty()) j["association_state"] = AssociationState;
  if (!AssociationConfidence.empty()) j["association_confidence"] = AssociationConfidence;
  j["association_evidence"] = AssociationEvidence;
  j["ownership_conflict"] = OwnershipConflict;
  j["partial"] = Partial;
  j["risk_level"] = RiskLevel;
  j["risk_reasons"] = RiskReasons;
  j["recommendations"] = Recommendations;
  // Routes appear only when attachSystemPortRoutes put a non-empty array there.
  if (Routes.is_array() && !Routes.empty()) j["routes"] = Routes;
  j["collected_at"] = CollectedAt;
  return j;
}

std::vector<PortGroup> aggregateSystemPortGroups(const std::vector<ConnectionView>& rows,
                                                 const std::unordered_map<int32_t, PortOwnerRef>& owners) {
  std::vector<PortGroup> groups;
  std::unordered_map<std::string, size_t> index;
  for (const auto& row : rows) {
    std::string proto = toLower(trimSpace(row.protocol));
    if ((proto != "tcp" && proto != "udp") || row.localPort < 1 || row.localPort > 65535) continue;
    std::string address = normalizeSystemPortAddress(row.localAddress);
    std::string key = proto + "|" + address + "|" + std::to_string(row.localPort);
    std::string state = normalizeSystemPortState(row.state);
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) {
      PortGroup g;
      g.Protocol = proto;
      g.LocalAddress = address;
      g.LocalPort = row.localPort;
      g.Family = systemPortAddressFamily(address);
      g.Binding = systemPortBindingScope(address);
      g.State = state;
      groups.push_back(std::move(g));
    }
    PortGroup& g = groups[it->second];
    // A differing state marks the group as mixed. "listen" replaces the first-seen state, so a
    // port that is both listening and connected is reported as listening.
    if (!state.empty() && state != g.State) {
      g.StateOther = true;
      if (state == "listen") g.State = "listen";
    }
    std::string reason = trimSpace(row.reason);
    // Any row reason marks the whole group partial. Only the first reason is kept as the group's
    // reason.
    if (!reason.empty()) {
      g.Partial = true;
      if (g.Reason.empty()) g.Reason = reason;
    }
    if (row.pid && row.pidAvailable) {
      PortOwnerRef entry;
      if (auto o = owners.find(*row.pid); o != owners.end()) entry = o->second;
      entry.PID = *row.pid;
      entry.Reason.clear();
      // Owners are merged only for positive PIDs, and only fill in a missing name or user. PID 0
      // entries are always appended.
      auto same = std::find_if(g.Owners.begin(), g.Owners.end(), [&](const PortOwnerRef& o) { return o.PID == entry.PID; });
      if (entry.PID > 0 && same != g.Owners.end()) {
        if (same->Name.empty()) same->Name = entry.Name;
        if (same->User.empty()) same->User = entry.User;
      } else {
        g.Owners.push_back(std::move(entry));
      }
    } else {
      // A row without a readable PID still records an ownerless entry with the row's reason, which
      // buildSystemPortView later reports.
      g.Owners.push_back(PortOwnerRef{0, "", "", row.reason});
    }
  }
  return groups;
}

// The first owner with a positive PID supplies PID, ProcessName and User. Entries with PID 0 only
// mark the view as partly unowned. Docker associations are resolved before identity and grading,
// because both read v.Docker and the association fields.
PortView buildSystemPortView(const std::string& collectedAt, const PortGroup& g, const DockerIndex* index) {
  PortView v;
  v.Protocol = g.Protocol;
  v.LocalAddress = g.LocalAddress;
  v.LocalPort = g.LocalPort;
  v.Family = g.Family;
  v.State = g.State;
  v.Binding = g.Binding;
  v.Partial = g.Partial;
  v.GroupReason = g.Reason;
  v.ID = g.Protocol + ":" + g.LocalAddress + ":" + std::to_string(g.LocalPort);
  v.States = {g.State};
  if (g.StateOther) v.States.push_back("mixed");
  v.StateLabel = systemPortStateLabel(g.Protocol, g.State);
  v.BindingLabel = g.Binding == "wildcard" ? "所有网络接口" : g.Binding == "loopback" ? "仅本机回环" : "指定地址";
  v.CollectedAt = collectedAt;
  bool unowned = false;
  std::string unownedReason;
  for (const auto& o : g.Owners) {
    if (o.PID <= 0) {
      unowned = true;
      if (unownedReason.empty()) unownedReason = trimSpace(o.Reason);
      continue;
    }
    std::string name = firstNonEmpty({o.Name, "PID " + std::to_string(o.PID)});
    Json ov = Json::object();
    ov["pid"] = o.PID;
    if (!name.empty()) ov["name"] = name;
    if (!trimSpace(o.User).empty()) ov["user"] = trimSpace(o.User);
    // "verified" is false when the displayed name is only the "PID n" placeholder.
    ov["verified"] = !trimSpace(o.Name).empty();
    if (!v.PID) {
      v.PID = o.PID;
      v.ProcessName = name;
      v.User = trimSpace(o.User);
    }
    v.Owners.push_back(std::move(ov));
    appendUnique(v.OwnerNames, name);
  }
  v.OwnerAvailable = v.PID.has_value();
  // The reason is set both when no owner exists and when only some connections lack one. The group
  // reason wins, then the first owner reason, then a generic text that depends on which case
  // applies.
  if (!v.OwnerAvailable || unowned) {
    v.OwnerReason = firstNonEmpty({g.Reason, unownedReason,
                                   v.OwnerAvailable ? "部分连接未关联到占用进程" : "当前权限或网络命名空间下未能定位占用进程"});
  }
  if (index) resolveSystemPortAssociations(*index, g, v);
  auto id = serviceIdentity(v);
  v.ServiceName = id.name;
  v.ServiceSource = id.source;
  v.ServiceDetail = id.detail;
  grade(v);
  return v;
}

// Marks ports that are seen: for TCP only listeners, for UDP any bound row. It then emits maximal
// runs of unseen ports. Example: with only tcp 22 listening, the result is tcp 1–21, tcp 23–65535
// and udp 1–65535. All TCP ranges come before UDP ones.
std::vector<PortRange> systemPortUnobservedRanges(const std::vector<PortView>& rows) {
  std::vector<bool> tcp(65536, false), udp(65536, false);
  for (const auto& r : rows) {
    std::string p = toLower(trimSpace(r.Protocol));
    if (r.LocalPort < 1 || r.LocalPort > 65535) continue;
    if (p == "tcp" && isSystemPortTCPListener(r)) tcp[size_t(r.LocalPort)] = true;
    if (p == "udp") udp[size_t(r.LocalPort)] = true;
  }
  std::vector<PortRange> out;
  for (auto [name, seen] : {std::pair<const char*, const std::vector<bool>*>{"tcp", &tcp}, {"udp", &udp}}) {
    int start = 0;
    // Port 65536 is a sentinel that counts as seen, so a run reaching 65535 is closed and emitted.
    // Index 0 of each bitmap is never used.
    for (int port = 1; port <= 65536; port++) {
      bool free = port <= 65535 && !(*seen)[size_t(port)];
      if (free && start == 0) start = port;
      if (!free && start != 0) {
        out.push_back({name, start, port - 1});
        start = 0;
      }
    }
  }
  return out;
}

// Listener and bound counts are distinct ports. "recognized" and the risk counts are per row. Top
// sources are the three most frequent service names, falling back to the first owner name,
// rendered as "name（count）". Ties keep the name order of the map because the sort is stable.
Json systemPortSummary(const std::vector<PortView>& rows) {
  std::set<int> tcp, udp;
  int recognized = 0, high = 0, medium = 0;
  std::map<std::string, int> counts;
  for (const auto& r : rows) {
    if (r.LocalPort <= 0) continue;
    if (r.Protocol == "tcp" && isSystemPortTCPListener(r)) tcp.insert(r.LocalPort);
    if (r.Protocol == "udp") udp.insert(r.LocalPort);
    if (r.ServiceSource != "unknown") recognized++;
    std::string name = trimSpace(r.ServiceName);
    if ((name.empty() || name == kUnknownService) && !r.OwnerNames.empty()) name = r.OwnerNames[0];
    name = trimSpace(name);
    if (!name.empty() && name != kUnknownService) counts[name]++;
    if (r.RiskLevel == "high") high++;
    if (r.RiskLevel == "medium") medium++;
  }
  std::vector<std::pair<std::string, int>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json top = Json::array();
  for (size_t i = 0; i < sorted.size() && i < 3; i++)
    top.push_back(sorted[i].first + "（" + std::to_string(sorted[i].second) + "）");
  Json s = Json::object();
  s["tcp_listeners"] = tcp.size();
  s["udp_bound"] = udp.size();
  s["recognized"] = recognized;
  s["top_sources"] = top;
  s["high_risk"] = high;
  s["medium_risk"] = medium;
  s["range_from"] = 1;
  s["range_to"] = 65535;
  return s;
}

// Strips brackets, a zone suffix and spaces, and re-renders IPs the same way as listener
// addresses. Host names are lowercased and lose one trailing dot. Examples: "[::1]" → "::1",
// "Example.COM." → "example.com".
std::string normalizeSystemPortRouteHost(const std::string& host) {
  std::string h = trim(host, "[]");
  h = trimSpace(h);
  size_t pct = h.rfind('%');
  if (pct != std::string::npos && pct > 0) h.resize(pct);
  if (auto ip = parseIP(h)) return ip->toString();
  h = toLower(h);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

std::pair<int, std::string> systemPortRouteTarget(const std::string& address) {
  std::string a = trimSpace(address);
  if (a.empty()) return {0, ""};
  size_t slash = a.find('/');
  if (slash != std::string::npos) a = trimSpace(a.substr(0, slash));
  auto hp = splitHostPort(a);
  // Capping the port at five digits keeps the accumulator at most 99999, well inside int, before
  // the range check.
  if (!hp || hp->port.empty() || hp->port.size() > 5) return {0, ""};
  int port = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9') return {0, ""};
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return {0, ""};
  std::string host = normalizeSystemPortRouteHost(hp->host);
  if (host.empty()) return {0, ""};
  return {port, host};
}

std::string systemPortRouteHostMatch(const std::vector<std::string>& listenerAddresses, const std::string& rawHost) {
  std::string host = normalizeSystemPortRouteHost(rawHost);
  if (host.empty()) return "unverified";
  auto hostIP = parseIP(host);
  for (const auto& a : listenerAddresses) {
    std::string addr = normalizeSystemPortAddress(a);
    if (addr == host) return "exact";
    auto addrIP = parseIP(addr);
    if (addrIP && hostIP) {
      if (*addrIP == *hostIP) return "exact";
      // An unspecified listener accepts hosts of the same family. An IPv6 wildcard also accepts
      // IPv4 hosts, but an IPv4 wildcard does not accept IPv6 hosts.
      if (addrIP->isUnspecified()) {
        if (addrIP->v4 == hostIP->v4) return "compatible";
        if (!addrIP->v4 && hostIP->v4) return "compatible";
        continue;
      }
      if (addrIP->isLoopback() && hostIP->isLoopback()) return "compatible";
      continue;
    }
    // When at least one side is not an IP, only "localhost" against a loopback address or name
    // counts as compatible.
    if ((loopbackAlias(addr) && loopbackTarget(host, hostIP)) || (loopbackAlias(host) && loopbackTarget(addr, addrIP)))
      return "compatible";
  }
  return "unverified";
}

// Collects each port's distinct TCP listener addresses. For every such port it lists the TCP
// backends aimed at that port, ranked by how well their host matches, and gives every listener row
// on the port the same list. Ports with no backend get an empty array, which PortView::json omits.
void attachSystemPortRoutes(std::vector<PortView>& rows, const std::vector<proxy::Backend>& backends) {
  std::map<int, std::vector<std::string>> addresses;
  for (const auto& r : rows) {
    if (!isSystemPortTCPListener(r) || r.LocalPort < 1 || r.LocalPort > 65535) continue;
    appendUnique(addresses[r.LocalPort], normalizeSystemPortAddress(r.LocalAddress));
  }
  std::map<int, Json> routesByPort;
  for (const auto& [port, addrs] : addresses) {
    struct Route {
      int rank;
      std::string name, id;
      Json json;
    };
    std::vector<Route> routes;
    for (const auto& b : backends) {
      if (!equalFold(trimSpace(b.Type), "tcp")) continue;
      auto [targetPort, host] = systemPortRouteTarget(b.Address);
      if (targetPort != port || host.empty()) continue;
      std::string match = systemPortRouteHostMatch(addrs, host);
      Json j = Json::object();
      j["id"] = trimSpace(b.ID);
      std::string name = trimSpace(b.Name);
      if (!name.empty()) j["name"] = name;
      std::vector<std::string> domains;
      for (const auto& d : b.Domains)
        if (!trimSpace(d).empty()) domains.push_back(trimSpace(d));
      if (!domains.empty()) j["domains"] = domains;
      j["scheme"] = backendScheme(b);
      j["address"] = trimSpace(b.Address);
      std::string base = trimRight(trimSpace(b.BasePath), "/");
      if (!base.empty()) j["base_path"] = base;
      j["enabled"] = b.Enabled;
      j["is_default"] = b.IsDefault;
      j["port_match"] = match;
      j["route_status"] = b.Enabled ? "active" : "disabled";
      // Disabled backends sink to the bottom whatever their match. Enabled ones are ordered exact
      // (0), compatible (10), then unverified (20).
      int rank = !b.Enabled ? 100 : match == "exact" ? 0 : match == "compatible" ? 10 : match == "unverified" ? 20 : 30;
      routes.push_back({rank, name, trimSpace(b.ID), std::move(j)});
    }
    // Within a rank, routes are ordered by name and then by ID, so the output order does not
    // depend on backend order.
    std::stable_sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) {
      if (a.rank != b.rank) return a.rank < b.rank;
      if (a.name == b.name) return a.id < b.id;
      return a.name < b.name;
    });
    Json list = Json::array();
    for (auto& r : routes) list.push_back(std::move(r.json));
    routesByPort[port] = std::move(list);
  }
  for (auto& r : rows) {
    if (!isSystemPortTCPListener(r) || r.LocalPort < 1 || r.LocalPort > 65535) continue;
    r.Routes = routesByPort[r.LocalPort];
  }
}

Json PortsResponse::json(const std::vector<PortView>& rows, const Json& icons) const {
  Json j = Json::object();
  j["generated_at"] = GeneratedAt;
  // cached_at repeats generated_at, because a cached response is served unchanged.
  j["cached_at"] = GeneratedAt;
  j["stale"] = Stale;
  if (!StaleReason.empty()) j["stale_reason"] = StaleReason;
  j["collect_complete"] = CollectComplete;
  j["partial"] = Partial;
  j["partial_reasons"] = PartialReasons;
  j["platform"] = "linux";
  j["capabilities"] = capabilities();
  j["docker"] = Docker.json();
  j["summary"] = Summary;
  Json ports = Json::array();
  for (const auto& r : rows) ports.push_back(r.json());
  j["ports"] = std::move(ports);
  j["icons"] = icons;
  Json ranges = Json::array();
  for (const auto& r : UnobservedRanges) ranges.push_back(Json{{"protocol", r.Protocol}, {"from", r.From}, {"to", r.To}});
  j["unobserved_ranges"] = std::move(ranges);
  j["limitations"] = Limitations;
  return j;
}

PortCollector::PortCollector(std::shared_ptr<ProcessCollector> processes, PortCollectorOptions opts)
    : processes_(std::move(processes)), opts_(std::move(opts)) {}

// The next snapshot call rebuilds, even without force.
void PortCollector::invalidate() {
  std::lock_guard lock(mu_);
  cached_.reset();
  cachedAt_ = {};
}

// The whole build, including the Docker callback, runs under mu_, so concurrent callers wait and
// then share one result. A fresh cache is returned unless force is set.
std::shared_ptr<const PortsResponse> PortCollector::snapshot(const Context& ctx, bool force) {
  std::lock_guard lock(mu_);
  MonoTime mono = opts_.monoNow();
  if (!force && cached_ && cacheFresh(cachedAt_, mono, opts_.ttl)) return cached_;
  auto conns = processes_->cachedConnections();
  if (!conns.available) {
    std::string failure = firstNonEmpty({conns.reason, "系统连接表读取失败"});
    // A failed refresh returns a stale copy of the last good response, with the failure added to
    // its limitations. cached_ stays untouched and cachedAt_ is not updated, so the next call
    // retries.
    if (cached_) {
      auto copy = std::make_shared<PortsResponse>(*cached_);
      copy->Stale = true;
      copy->StaleReason = failure;
      auto l = copy->Limitations;
      l.push_back("本次刷新失败：" + failure);
      copy->Limitations = systemUniqueStrings(l);
      return copy;
    }
    // With no earlier response, a stale placeholder with zero counts and no ports is returned and
    // not cached. No port is reported as unobserved.
    auto out = std::make_shared<PortsResponse>();
    out->GeneratedAt = formatRFC3339(opts_.now(), TimeZoneForm::kLocal, true);
    out->Stale = true;
    out->StaleReason = failure;
    out->CollectComplete = false;
    out->Partial = true;
    out->PartialReasons = {failure};
    std::string dockerText = firstNonEmpty({failure, "连接信息不可用"});
    out->Docker.State = "unavailable";
    out->Docker.Message = dockerText;
    out->Docker.Error = dockerText;
    out->Docker.Warnings = {dockerText};
    Json s = Json::object();
    s["tcp_listeners"] = 0;
    s["udp_bound"] = 0;
    s["recognized"] = 0;
    s["top_sources"] = nullptr;
    s["high_risk"] = 0;
    s["medium_risk"] = 0;
    s["unobserved_partial"] = false;
    out->Summary = std::move(s);
    out->Limitations = systemUniqueStrings({failure, "连接信息不可用时不会把任何端口标记为空闲。"});
    return out;
  }
  auto list = processes_->snapshot();
  std::unordered_map<int32_t, PortOwnerRef> owners;
  if (list->contains("processes")) {
    for (const auto& p : (*list)["processes"]) {
      int32_t pid = p.value("pid", 0);
      if (pid <= 0) continue;
      std::string user = p.value("user", "");
      // The process list's placeholder text for an unreadable user is treated as no user.
      if (user == "不可用") user.clear();
      owners[pid] = PortOwnerRef{pid, trimSpace(p.value("name", "")), trimSpace(user), ""};
    }
  }
  auto groups = aggregateSystemPortGroups(*conns.rows, owners);
  PortDockerView docker;
  std::shared_ptr<const DockerIndex> index;
  if (opts_.docker) {
    // The callback returns the Docker status view and an association index. The index may be null,
    // in which case buildSystemPortView skips associations.
    std::tie(docker, index) = opts_.docker(ctx);
  } else {
    docker.State = "unavailable";
    docker.Message = "Docker 端口映射读取未启用";
  }
  auto out = std::make_shared<PortsResponse>();
  out->GeneratedAt = formatRFC3339(opts_.now(), TimeZoneForm::kLocal, true);
  out->Ports.reserve(groups.size());
  for (const auto& g : groups) out->Ports.push_back(buildSystemPortView(out->GeneratedAt, g, index.get()));
  // Rows are ordered by port, then by protocol (compared case-insensitively), then by address
  // within one protocol.
  std::stable_sort(out->Ports.begin(), out->Ports.end(), [](const PortView& a, const PortView& b) {
    if (a.LocalPort != b.LocalPort) return a.LocalPort < b.LocalPort;
    if (equalFold(a.Protocol, b.Protocol)) return a.LocalAddress < b.LocalAddress;
    return toLower(a.Protocol) < toLower(b.Protocol);
  });
  out->UnobservedRanges = systemPortUnobservedRanges(out->Ports);
  out->Docker = docker;
  out->Summary = systemPortSummary(out->Ports);
  out->Summary["unobserved_note"] = kUnobservedNote;
  std::vector<std::string> reasons, limits;
  if (!conns.reason.empty()) {
    out->CollectComplete = false;
    out->Partial = true;
    reasons.push_back(conns.reason);
    limits.push_back(conns.reason);
  }
  // An unavailable Docker adds a reason and a limitation but leaves CollectComplete as it is. The
  // port list itself does not depend on Docker.
  if (!docker.Available) {
    std::string text = firstNonEmpty({docker.Error, docker.Message, "Docker 端口映射关联不可用"});
    reasons.push_back("Docker 端口映射关联不可用：" + text);
    limits.push_back("Docker 容器端口映射未能读取：" + text + "；端口列表仍以宿主机连接表为准。");
  }
  for (const auto& l : platformLimitations()) limits.push_back(l);
  // An incomplete Docker read makes the collection incomplete. Each non-blank warning becomes both
  // a reason and a limitation.
  if (docker.Available && !docker.Complete) {
    out->CollectComplete = false;
    for (const auto& w : docker.Warnings) {
      if (trimSpace(w).empty()) continue;
      reasons.push_back("Docker 端口归属证据不完整：" + trimSpace(w));
      limits.push_back("Docker 端口归属证据不完整：" + trimSpace(w) + "；未能完成核验的容器不会被标记为当前占用者。");
    }
  }
  out->PartialReasons = systemUniqueStrings(reasons);
  out->Limitations = systemUniqueStrings(limits);
  int64_t unobserved = 0;
  // Counts ports in all unobserved ranges of both protocols. int64 holds the sum, which is at most
  // 2 × 65535.
  for (const auto& r : out->UnobservedRanges) unobserved += r.To - r.From + 1;
  out->Summary["unobserved_ranges"] = out->UnobservedRanges.size();
  out->Summary["unobserved_ports"] = unobserved;
  out->Summary["unobserved_partial"] = !out->CollectComplete;
  // Keys in the record's order.
  Json ordered = Json::object();
  // Only keys that are present are copied, so the placeholder-only keys never appear here.
  for (const char* k : {"tcp_listeners", "udp_bound", "recognized", "top_sources", "high_risk", "medium_risk",
                        "range_from", "range_to", "unobserved_ranges", "unobserved_ports", "unobserved_note",
                        "unobserved_partial"})
    if (out->Summary.contains(k)) ordered[k] = out->Summary[k];
  out->Summary = std::move(ordered);
  cached_ = out;
  // The timestamp is taken after the build, so the TTL counts from when the response was ready.
  cachedAt_ = opts_.monoNow();
  return cached_;
}

void PortCollector::apiSystemPorts(http::ResponseWriter& w, http::Request& r) {
  std::string f = toLower(trimSpace(r.query("force")));
  // force accepts "1" or "true", trimmed and case-insensitive. Any other value uses the cache.
  auto snap = snapshot(r.ctx, f == "1" || f == "true");
  // Routes are attached to a copy, so per-request backend data never changes the shared cached
  // snapshot.
  std::vector<PortView> rows = snap->Ports;
  if (opts_.backends) attachSystemPortRoutes(rows, opts_.backends());
  // Icons are computed from the route-enriched rows. Without an icon callback an empty array is
  // sent.
  core::jsonOK(w, snap->json(rows, opts_.icons ? opts_.icons(rows) : Json::array()));
}

}  // namespace vorna::system
