// Finding the peer: each candidate address is asked for its session answer
// (GET <admin>/api/session, no credentials) until one answers as an
// initialised instance of this program.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/client.h"
#include "proxy/link/candidates.h"
#include "proxy/link/remote_errors.h"

namespace vorna::proxy::link {

// What the probe keeps of the peer's session answer.
struct RemoteProbe {
  std::string Product;
  std::string InstanceID;
  int64_t Protocol = 0;
  bool NeedSetup = false;
};

// Kinds of ProbeFailure.
enum ProbeKind : int {
  kProbeRequestFailed = 0,  // transport, time-out, request building, unexpected status
  kProbeNotFound = 1,       // 404: no admin entry under this path
  kProbeNotVorna = 2,       // not this program's answer, or no password yet
  kProbeOldVersion = 3,     // an older version without link support
};

struct ProbeFailure {
  int kind = kProbeRequestFailed;
  std::optional<Error> err;
  std::string text() const { return err ? err->message() : std::string("未知错误"); }
};

// A candidate that answered, as finally reached (after redirects).
struct ProbeSuccess {
  RemoteAddress candidate;
  RemoteProbe probe;
  // SHA-256 of the peer's certificate when it answered over TLS.
  std::string certSHA256;
};

// Transport settings shared by every client of the remote link: never through
// a proxy, 5-second connect (and TLS handshake) time-out, keep-alive probes
// every 30 s, the peer's self-signed certificate accepted (its identity is
// checked by the pins of PeerPins instead), HTTP/2 attempted.
http::TransportOptions remoteTransportOptions();

// The HTTP client of one link attempt's probes: 12-second limit per request;
// redirects followed while at most 3 requests were made and the new host
// name equals the first one (ignoring case), else the redirect is answered.
std::shared_ptr<http::Client> remoteProbeClient();

bool looksLikeVornaSession(const Json& data);

std::expected<ProbeSuccess, ProbeFailure> probeRemoteOnce(const Context& ctx, const http::Client& client,
                                                          const RemoteAddress& candidate);

// Probes the candidates one after another; the first that answers wins.
// Otherwise one friendly error names the most telling cause.
std::expected<ProbeSuccess, RemoteFriendlyError> probeRemoteCandidates(const Context& ctx, const http::Client& client,
                                                                       const std::vector<RemoteAddress>& candidates);

}  // namespace vorna::proxy::link
