// The desktop link probe: whether a desktop link's address answers HTTP at
// all, and whether its answer forbids being framed by the admin page.
//
// Every connection goes through a guarded dial: the host name is resolved
// here, every address is checked (one refused address refuses the whole
// dial), and the connection may use exactly the checked addresses; the
// transport's address hook checks each dialled address once more. Redirects
// (at most three) are checked and dialled the same way.
//
// Pure functions and a blocking probe; thread-safe; each probe has its own
// transport and shares nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/client.h"
#include "http/header.h"

namespace vorna::desktop {

// Every refusal of the guarded dial and of the redirect rule carries this kind
// and starts with this text.
inline constexpr const char* kErrDesktopProbeTargetNotAllowed = "desktop probe target is not allowed";
inline constexpr size_t kMaxProbeBodyBytes = 8 << 10;
inline constexpr size_t kProbeBodyReadBytes = 64 << 10;
inline constexpr int kProbeMaxRequests = 4;

// A URL's origin: lower-case scheme, host name without brackets, port as written.
struct DesktopOrigin {
  std::string scheme;
  std::string host;
  std::string port;
};

struct DesktopLinkProbeResult {
  std::string status;  // "reachable", "failed", "unknown"
  std::string reason;
  int httpStatus = 0;
  bool frameBlocked = false;
};
// {status, result, reason?, httpStatus?, frameBlocked?}
Json desktopLinkProbeJSON(const DesktopLinkProbeResult& r);

// The URL checks of the route: the URL without its fragment, or the message.
Result<std::string> parseDesktopProbeURL(std::string_view raw);
// Scheme, host and user information of an absolute URL text.
Status validateDesktopProbeURL(std::string_view url);
// nullopt for an empty text.
Result<std::optional<DesktopOrigin>> parseDesktopProbeParentOrigin(std::string_view raw);
// The origin of an http(s) URL text (nullopt when it does not parse).
std::optional<DesktopOrigin> desktopURLOrigin(std::string_view url);

// The address rule of the guarded dial (IP text without brackets).
bool desktopProbeIPAllowed(std::string_view ip, bool allowLoopback);

// The frame verdict and its parts.
bool desktopResponseBlocksFrames(const http::Header& headers, std::string_view targetURL,
                                 const std::optional<DesktopOrigin>& parent);
bool desktopCSPHeaderBlocksFrames(std::string_view value, const std::optional<DesktopOrigin>& target,
                                  const std::optional<DesktopOrigin>& parent);
bool desktopFrameAncestorsAllow(const std::vector<std::string>& sources, const std::optional<DesktopOrigin>& target,
                                const std::optional<DesktopOrigin>& parent);
bool desktopCSPSourceAllowsOrigin(std::string_view source, const std::optional<DesktopOrigin>& target,
                                  const DesktopOrigin& parent);
bool desktopCSPSchemeMatches(std::string_view source, std::string_view parent);
bool desktopCSPHostMatches(std::string_view source, std::string_view parent);
bool desktopCSPPortMatches(std::string_view source, const DesktopOrigin& parent);
std::string desktopEffectivePort(const DesktopOrigin& o);
bool desktopSameOrigin(const std::optional<DesktopOrigin>& a, const std::optional<DesktopOrigin>& b);

// The network a probe uses. Empty members mean the real one: the system
// resolver, direct connections, the system trust store. Tests put fake
// servers behind "public" names by answering the name with a public address
// here and sending the connection to their loopback server (connectTo); the
// address rule still judges what the resolver answered.
struct DesktopProbeNetwork {
  std::function<Result<std::vector<std::string>>(const Context&, const std::string& host)> resolve;
  std::vector<http::ConnectTo> connectTo;
  std::string caFile;
};

// The probe; its deadline is the caller's context (the route gives it 3 s).
DesktopLinkProbeResult probeDesktopURLWithOptions(const Context& ctx, std::string_view url, bool allowLoopback,
                                                  const std::optional<DesktopOrigin>& parent,
                                                  const DesktopProbeNetwork& net = {});

// The failure record of an error (see the classification order in the .cpp).
DesktopLinkProbeResult desktopProbeFailure(const Context& ctx, const Error& err);

}  // namespace vorna::desktop
