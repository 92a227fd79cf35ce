// The listening-port snapshot: the connection rows of the process collector
// folded into one row per protocol, local address and port, with owners,
// service identity, risk grade, summary and the runs of ports nothing was
// seen on; cached 10 s. The GET handler adds the proxy backends that target
// each TCP listener on every request (never cached).
//
// Thread-safety: snapshot and invalidate serialise on one mutex held across
// a build; the process collector's locks are taken inside it, never the other
// way round. Answers are shared with the cache and never changed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mono_clock.h"
#include "docker/icons.h"
#include "proxy/config_records.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "system/processes.h"

namespace vorna::system {

class ProcessCollector;
struct DockerIndex;

std::string normalizeSystemPortAddress(const std::string& text);
std::string systemPortAddressFamily(const std::string& normalized);
std::string systemPortBindingScope(const std::string& normalized);
std::string normalizeSystemPortState(const std::string& text);
std::string systemPortStateLabel(const std::string& protocol, const std::string& state);
std::optional<std::string> systemPortKnownService(const std::string& protocol, int port);

struct PortOwnerRef {
  int32_t PID = 0;
  std::string Name, User, Reason;
};

struct PortGroup {
  std::string Protocol, LocalAddress, Family, Binding, State, Reason;
  int LocalPort = 0;
  bool StateOther = false, Partial = false;
  std::vector<PortOwnerRef> Owners;
};

// The state of the Docker mapping read (the `docker` member of the answer).
struct PortDockerView {
  bool Available = false, Complete = false;
  std::string State, Message, Version, Socket, Error;
  std::vector<std::string> Warnings;
  Json json() const;
};

struct PortView {
  std::string ID, Protocol, LocalAddress, Family, State, StateLabel, Binding, BindingLabel;
  int LocalPort = 0;
  std::vector<std::string> States;
  bool OwnerAvailable = false;
  std::string OwnerReason;
  std::optional<int32_t> PID;
  std::string ProcessName, User;
  Json Owners = Json::array();
  std::vector<std::string> OwnerNames;
  std::string ServiceName, ServiceSource, ServiceDetail;
  std::optional<Json> Docker;
  Json Associations = Json::array();
  std::string AssociationState, AssociationConfidence;
  std::vector<std::string> AssociationEvidence;
  bool OwnershipConflict = false, Partial = false;
  std::string RiskLevel;
  std::vector<std::string> RiskReasons, Recommendations;
  Json Routes = Json::array();  // attached per request; omitted when empty
  std::string CollectedAt;
  std::string GroupReason;  // not on the wire
  Json json() const;
};

bool isSystemPortTCPListener(const PortView& row);
std::vector<PortGroup> aggregateSystemPortGroups(const std::vector<ConnectionView>& rows,
                                                 const std::unordered_map<int32_t, PortOwnerRef>& owners);
// Without an index the row gets no Docker associations.
PortView buildSystemPortView(const std::string& collectedAt, const PortGroup& group,
                             const DockerIndex* index = nullptr);

struct PortRange {
  std::string Protocol;
  int From = 0, To = 0;
};
std::vector<PortRange> systemPortUnobservedRanges(const std::vector<PortView>& rows);
Json systemPortSummary(const std::vector<PortView>& rows);

// Routes of the proxy backends to the TCP listeners, set in place.
void attachSystemPortRoutes(std::vector<PortView>& rows, const std::vector<proxy::Backend>& backends);
std::string normalizeSystemPortRouteHost(const std::string& host);
std::string systemPortRouteHostMatch(const std::vector<std::string>& listenerAddresses, const std::string& host);
// The port and normalised host of a backend address; port 0 when none.
std::pair<int, std::string> systemPortRouteTarget(const std::string& address);

// The records that the port icons share with the Docker icons.
using PortIconRouteContext = docker::PortIconRouteContext;
using PortIconTarget = docker::PortIconTarget;

// The icon answer for one port (the `icons` items of the ports answer).
struct PortIconItem {
  int Port = 0;
  std::string Asset, Source, Protocol;
  bool Web = false;
  std::string Error;
  Json json() const;
};

struct PortsResponse {
  std::string GeneratedAt, StaleReason;
  bool Stale = false, CollectComplete = true, Partial = false;
  std::vector<std::string> PartialReasons, Limitations;
  PortDockerView Docker;
  Json Summary = Json::object();
  std::vector<PortView> Ports;
  std::vector<PortRange> UnobservedRanges;
  // The answer with these rows in place of Ports.
  Json json(const std::vector<PortView>& rows, const Json& icons = nullptr) const;
};

struct PortCollectorOptions {
  NowFn now = systemNow();
  MonoNowFn monoNow = steadyNow();
  std::chrono::milliseconds ttl{10000};
  // The Docker mapping read; unset: Docker is reported unavailable.
  std::function<std::pair<PortDockerView, std::shared_ptr<const DockerIndex>>(const Context&)> docker;
  // The proxy backends (attached per request).
  std::function<std::vector<proxy::Backend>()> backends;
  // The cached port icons of the listed rows (no network); unset: none.
  std::function<Json(const std::vector<PortView>& rows)> icons;
};

class PortCollector {
 public:
  PortCollector(std::shared_ptr<ProcessCollector> processes, PortCollectorOptions opts = {});

  std::shared_ptr<const PortsResponse> snapshot(const Context& ctx, bool force);
  void invalidate();

  void apiSystemPorts(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<ProcessCollector> processes_;
  PortCollectorOptions opts_;
  std::mutex mu_;
  std::shared_ptr<const PortsResponse> cached_;
  MonoTime cachedAt_{};
};

}  // namespace vorna::system
