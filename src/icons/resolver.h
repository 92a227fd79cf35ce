// The website icon resolver: one object per process (the server's
// iconService). It finds the icon of a web page or local web service under a
// network policy, validates and sanitises it, stores it in the icon cache and
// answers with a cache reference. Repeated look-ups come from the cache for
// 7 days, failures are cooled down for 120 s, and concurrent resolutions of
// one URL under one policy and endpoint share a single run.
//
// Thread-safety: every public member may be called from any number of threads.
// The lock guards only the in-flight and cool-down tables; no network or disk
// work runs under it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/url/url.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "icons/candidates.h"
#include "icons/diagnostics.h"
#include "icons/fetch.h"
#include "icons/icon_cache.h"
#include "icons/url_policy.h"

namespace vorna::icons {

struct IconResolveResult {
  std::string URL;
  std::string Asset;
  std::string Source;
  std::string Protocol;
  std::string Error;
  bool Web = false;
  IconResolveDiagnostic diagnostic;  // never serialised
  // Members left out when empty, zero or false.
  Json toJSON() const;
};

// A probe that reaches a service through a known local address.
struct IconLocalEndpointProbe {
  std::string URL;
  std::string DialAddress;  // "host:port", may be empty
  std::string HostName;     // may be empty
  bool SkipVerify = false;
};

struct IconResolverOptions {
  // Builds the four shared clients and the per-resolution endpoint clients.
  // Null: the guarded clients over the program's outbound HTTP client.
  std::shared_ptr<IconClientFactory> clients;
  NowFn now = systemNow();
  IconTimings timings;
  std::chrono::seconds failureCooldown{120};
  // Normalises a Host name of an endpoint probe like a request's Host header;
  // null: a plain ASCII form (trimmed, brackets and one trailing dot removed,
  // lower-cased; blank or containing " /?#\@" refused).
  std::function<std::optional<std::string>(std::string_view)> normalizeHost;
  // Called when a caller starts waiting for a resolution already running
  // (tests use it to order concurrent callers).
  std::function<void()> onJoinInflight;
};

class IconResolver {
 public:
  // Cache under dataDir/icon-cache (the system's temporary folder when blank).
  explicit IconResolver(const std::string& dataDir, IconResolverOptions opts = {});
  IconResolver(const IconResolver&) = delete;
  IconResolver& operator=(const IconResolver&) = delete;

  // Batch: at most 4 resolutions at once, 12 s in all. Keys are the trimmed inputs.
  std::unordered_map<std::string, IconResolveResult> resolveManyWithPolicy(const Context& ctx,
                                                                           const std::vector<std::string>& inputs,
                                                                           bool refresh,
                                                                           const IconNetworkPolicy& policy);
  // Local-and-public policy (desktop icons, Docker image labels).
  std::unordered_map<std::string, IconResolveResult> ResolveManyServices(const Context& ctx,
                                                                         const std::vector<std::string>& inputs,
                                                                         bool refresh);
  // Local policy without a fixed endpoint.
  IconResolveResult ResolveLocalService(const Context& ctx, const std::string& url, bool refresh);
  // Local policy through a known address (dial address and Host name).
  IconResolveResult ResolveLocalEndpoint(const Context& ctx, bool refresh, const IconLocalEndpointProbe& probe);
  // One normalised URL; records exactly one diagnostics event.
  IconResolveResult resolveWithPolicy(const Context& ctx, const std::string& normalized, const boost::urls::url& url,
                                      bool refresh, const IconNetworkPolicy& policy);

  // The payload of GET /icon/diagnostics: {"diagnostics": snapshot}.
  Json diagnosticsJSON() const;
  IconDiagnostics& diagnostics() { return diagnostics_; }
  const IconCache& cache() const { return cache_; }
  // Cache-only look-up of a URL for a resolution under `policy` (no network):
  // an icon found under a policy that `policy` does not cover is not taken.
  std::optional<CachedIconResult> cachedIconFor(const std::string& url, const IconNetworkPolicy& policy) const;
  // Failures in cool-down (expired ones are swept as new failures arrive).
  size_t failureCount() const;

  // Policies of the entry points.
  static IconNetworkPolicy servicesPolicy();
  static IconNetworkPolicy localServicePolicy();

 private:
  struct Inflight;
  struct Failure {
    std::string message;
    WallTime until;
  };
  struct Work;

  std::optional<std::string> failureFor(const std::string& key);
  IconResolveResult resolveUncached(const Context& ctx, const std::string& T, const boost::urls::url& U,
                                    const IconNetworkPolicy& P);
  // Drops expired cool-downs; runs at most once per cool-down period.
  void sweepFailuresLocked(WallTime now);
  std::shared_ptr<IconHttpClient> clientFor(const IconNetworkPolicy& P);
  std::shared_ptr<IconHttpClient> clientForCandidate(const std::string& url, const std::shared_ptr<IconHttpClient>& k,
                                                     const IconNetworkPolicy& P);
  std::optional<IconResolveResult> candidateLoop(const Context& ctx, std::vector<IconCandidate> list,
                                                 const std::shared_ptr<IconHttpClient>& client,
                                                 const IconNetworkPolicy& P, const std::string& T, Work& w);

  IconResolverOptions opts_;
  IconCache cache_;
  std::shared_ptr<IconClientFactory> factory_;
  std::shared_ptr<IconHttpClient> publicClient_, loopbackClient_, localClient_, universalClient_;
  IconDiagnostics diagnostics_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Inflight>> inflight_;
  std::unordered_map<std::string, Failure> failures_;
  WallTime nextFailureSweep_{};
};

// The key of cool-down and single flight for a normalised URL under a
// policy: one URL resolved under two policies or endpoints never shares a
// run or a failure. (The cache is keyed by the URL alone; its side files say
// which policies may use an entry.)
std::string iconResolutionKey(const IconNetworkPolicy& policy, const std::string& normalizedURL);

std::string classifyIconFailure(const std::string& errorText, int pageStatus, int lastStatus, bool htmlSeen,
                                bool invalidImage, bool cacheFailure, int64_t attemptCount);
bool shouldDiscoverIconFallbackPages(bool htmlSeen, const std::vector<IconCandidate>& pageCandidates);
std::vector<std::string> iconCandidateURLVariants(const std::string& url);

// The guarded clients over the program's outbound HTTP client.
std::shared_ptr<IconClientFactory> newGuardedIconClientFactory();

}  // namespace vorna::icons
