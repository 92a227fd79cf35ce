/*
 * Resolves the icon of a web URL under a network policy. Entry points normalise inputs and call
 * resolveWithPolicy, which answers from the cache or the failure cool-down, joins a run already in
 * flight for the same policy-tagged key, or runs resolveUncached itself. resolveUncached fetches
 * the page with a favicon hedge, then tries the page body as an image, then page and fallback
 * candidates through candidateLoop, and may go on to discovered fallback pages. The state shared
 * between threads is the in-flight and failure tables under mu_.
 */
#include "icons/resolver.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/file.h"
#include "base/net_address.h"
#include "base/strings.h"
#include "icons/fallback.h"
#include "icons/icon_data.h"

namespace vorna::icons {
namespace {

namespace urls = boost::urls;
using SteadyClock = std::chrono::steady_clock;

// Candidate entries examined by one candidate loop.
constexpr size_t kMaxIconCandidates = 64;

// A blank or whitespace-only data dir falls back to TMPDIR, and to /tmp when TMPDIR is unset or
// empty; the cache always sits in an icon-cache subfolder.
std::string cacheDirFor(const std::string& dataDir) {
  std::string d = trimSpace(dataDir);
  if (d.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    d = (tmp && *tmp) ? tmp : "/tmp";
  }
  return joinPath(d, "icon-cache");
}

// Default Host normaliser: takes the host part when splitHostPort accepts the text, otherwise
// strips one pair of surrounding brackets, then drops one trailing dot and lower-cases. An empty
// result, or one containing a space, slash, ?, #, backslash or @, yields nullopt.
std::optional<std::string> plainNormalizeHost(std::string_view in) {
  std::string s = trimSpace(in);
  if (s.empty()) return std::nullopt;
  std::string host;
  if (auto hp = splitHostPort(s)) {
    host = std::move(hp->host);
  } else {
    host = s;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  host = trimSpace(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host.find_first_of(" /?#\\@") != std::string::npos) return std::nullopt;
  return toLower(host);
}

// Recognises the public client's dial-time refusals by substring, so that candidateLoop can retry
// such a candidate with the resolution's own client.
bool refusedAsNotPublic(const std::string& msg) {
  return contains(msg, "host has no public address") || contains(msg, "public network policy rejected address");
}

// A result with only URL and Error set; its empty Asset is what every later step reads as failure.
IconResolveResult errorResult(const std::string& url, const std::string& msg) {
  IconResolveResult r;
  r.URL = url;
  r.Error = msg;
  return r;
}

}  // namespace

// State of one running resolution. Waiters poll done under mu and copy result once done is set;
// the owner sets both under mu and then notifies.
struct IconResolver::Inflight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  IconResolveResult result;
};

// Per-resolution scratch shared by resolveUncached and both of its candidate loops. Statuses and
// flags feed classifyIconFailure, the seen sets stop any URL being fetched twice within a
// resolution, and baseProtocol is the protocol stored with candidate icons.
struct IconResolver::Work {
  int pageStatus = 0;
  int lastStatus = 0;
  bool htmlSeen = false;
  bool invalidImage = false;
  bool cacheFailure = false;
  bool web = false;
  int64_t candidateCount = 0;
  int64_t attemptCount = 0;
  std::string stage;
  std::string baseProtocol;
  std::set<std::string> seenManifests, seenImages;
};

Json IconResolveResult::toJSON() const {
  Json j = Json::object();
  if (!URL.empty()) j["url"] = URL;
  if (!Asset.empty()) j["asset"] = Asset;
  if (!Source.empty()) j["source"] = Source;
  if (!Protocol.empty()) j["protocol"] = Protocol;
  if (!Error.empty()) j["error"] = Error;
  if (Web) j["web"] = true;
  return j;
}

std::string iconResolutionKey(const IconNetworkPolicy& policy, const std::string& normalizedURL) {
  return policy.keyTag() + " " + normalizedURL;
}

// Order decides when several signals hold. For example, pageStatus 200, lastStatus 404, htmlSeen
// false, attemptCount 3 and the error "website returned HTTP 404" give "http_404". The same inputs
// with htmlSeen true give "no_icon", because that check comes first.
std::string classifyIconFailure(const std::string& errorText, int pageStatus, int lastStatus, bool htmlSeen,
                                bool invalidImage, bool cacheFailure, int64_t attemptCount) {
  std::string t = toLower(trimSpace(errorText));
  auto any = [&](std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (contains(t, w)) return true;
    return false;
  };
  if (pageStatus == 401) return "http_401";
  if (pageStatus == 403) return "http_403";
  if (cacheFailure) return "cache_failure";
  if (invalidImage) return "invalid_image";
  if (attemptCount == 0) return "no_candidates";
  if (any({"context deadline", "timeout", "timed out"})) return "timeout";
  if (any({"tls", "x509", "certificate"})) return "tls";
  if (htmlSeen || contains(t, "no usable website icon")) return "no_icon";
  if (lastStatus >= 400) return fmt::format("http_{}", lastStatus);
  if (any({"connection", "connect", "dial", "no such host", "network is unreachable", "refused"})) return "connect";
  return "unknown";
}

// Discovery runs when no HTML page was seen, or when every page candidate is low priority, which
// includes having no candidates at all.
bool shouldDiscoverIconFallbackPages(bool htmlSeen, const std::vector<IconCandidate>& pageCandidates) {
  if (!htmlSeen) return true;
  for (const auto& c : pageCandidates)
    if (!c.LowPriority) return false;
  return true;
}

std::vector<std::string> iconCandidateURLVariants(const std::string& url) {
  std::string u = trimSpace(url);
  if (u.empty()) return {};
  std::vector<std::string> out{u};
  auto p = urls::parse_uri_reference(u);
  if (p && equalFold(p->scheme(), "https")) {
    urls::url v(*p);
    v.set_scheme("http");
    out.push_back(std::string(v.buffer()));
  }
  return out;
}

// Differs from localServicePolicy only by allowPublicTargets.
IconNetworkPolicy IconResolver::servicesPolicy() {
  IconNetworkPolicy p;
  p.allowLocal = true;
  p.allowPublicTargets = true;
  p.allowPublicCandidates = true;
  p.insecureTLS = true;
  return p;
}

IconNetworkPolicy IconResolver::localServicePolicy() {
  IconNetworkPolicy p;
  p.allowLocal = true;
  p.allowPublicCandidates = true;
  p.insecureTLS = true;
  return p;
}

// opts_ is declared first, so it is initialised before cache_ and diagnostics_ read opts_.now. The
// four shared clients serve every policy without a dial address: public, loopback-only, local with
// unverified TLS, and local plus public with unverified TLS.
IconResolver::IconResolver(const std::string& dataDir, IconResolverOptions opts)
    : opts_(std::move(opts)), cache_(cacheDirFor(dataDir), opts_.now), diagnostics_(opts_.now) {
  factory_ = opts_.clients ? opts_.clients : newGuardedIconClientFactory();
  // Endpoint probes need a normaliser to compare Host names, so the plain one is used when none is
  // given.
  if (!opts_.normalizeHost) opts_.normalizeHost = plainNormalizeHost;
  IconNetworkPolicy pub;
  IconNetworkPolicy loop;
  loop.loopbackOnly = true;
  IconNetworkPolicy local;
  local.allowLocal = true;
  local.insecureTLS = true;
  IconNetworkPolicy universal;
  universal.allowLocal = true;
  universal.allowPublicTargets = true;
  universal.insecureTLS = true;
  publicClient_ = factory_->newClient(pub);
  loopbackClient_ = factory_->newClient(loop);
  localClient_ = factory_->newClient(local);
  universalClient_ = factory_->newClient(universal);
}

Json IconResolver::diagnosticsJSON() const {
  Json j = Json::object();
  j["diagnostics"] = diagnostics_.snapshot().toJSON();
  return j;
}

// Normalises under the given policy first, so a URL that the policy refuses finds nothing even
// when it is cached.
std::optional<CachedIconResult> IconResolver::cachedIconFor(const std::string& url,
                                                            const IconNetworkPolicy& policy) const {
  auto n = normalizeIconURL(url, policy);
  if (!n) return std::nullopt;
  CachedIconResult r;
  if (!cache_.findCachedIconResult(n->text, policy, r)) return std::nullopt;
  return r;
}

// Runs with mu_ held. Between sweeps, expired entries stay in the table, but failureFor ignores
// and erases them when it meets them.
void IconResolver::sweepFailuresLocked(WallTime now) {
  if (now < nextFailureSweep_) return;
  std::erase_if(failures_, [&](const auto& kv) { return now >= kv.second.until; });
  nextFailureSweep_ = now + opts_.failureCooldown;
}

size_t IconResolver::failureCount() const {
  std::lock_guard lk(mu_);
  return failures_.size();
}

// Returns the message while the cool-down is active; an expired entry found here is erased at once
// and reads as no failure.
std::optional<std::string> IconResolver::failureFor(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return std::nullopt;
  if (opts_.now() >= it->second.until) {
    failures_.erase(it);
    return std::nullopt;
  }
  return it->second.message;
}

// Inputs are trimmed and blanks skipped, and an input that fails to normalise is answered with its
// error at once. Inputs that normalise to the same text share one job and one result. Up to four
// threads pull job indexes from an atomic counter, all under one batch deadline.
std::unordered_map<std::string, IconResolveResult> IconResolver::resolveManyWithPolicy(
    const Context& ctx, const std::vector<std::string>& inputs, bool refresh, const IconNetworkPolicy& policy) {
  std::unordered_map<std::string, IconResolveResult> out;
  std::vector<std::string> jobs;
  std::unordered_map<std::string, std::vector<std::string>> inputsOf;
  for (const auto& raw : inputs) {
    std::string in = trimSpace(raw);
    if (in.empty()) continue;
    auto n = normalizeIconURL(in, policy);
    if (!n) {
      out[in] = errorResult(in, n.error().message());
      continue;
    }
    auto& list = inputsOf[n->text];
    // The first input of a normalised URL creates its job; later duplicates only join the list, so
    // jobs never repeat.
    if (list.empty()) jobs.push_back(n->text);
    list.push_back(in);
  }
  if (jobs.empty()) return out;

  // Each resolution's own timeout, set in resolveWithPolicy, nests inside this batch deadline.
  Context batch = ctx.withTimeout(opts_.timings.batch);
  std::vector<IconResolveResult> results(jobs.size());
  std::atomic<size_t> next{0};
  // For example, 10 jobs start 4 workers and 2 jobs start 2.
  size_t workers = std::min<size_t>(jobs.size(), 4);
  std::vector<std::thread> pool;
  for (size_t w = 0; w < workers; w++) {
    pool.emplace_back([&] {
      for (;;) {
        // fetch_add hands each index to exactly one worker, so results[i] has one writer and needs
        // no lock; join below makes the writes visible.
        size_t i = next.fetch_add(1);
        if (i >= jobs.size()) return;
        // Normalised text that fails to reparse is reported for that job alone instead of stopping
        // the batch.
        auto parsed = urls::parse_uri(jobs[i]);
        if (!parsed) {
          results[i] = errorResult(jobs[i], "invalid URL");
          continue;
        }
        results[i] = resolveWithPolicy(batch, jobs[i], urls::url(*parsed), refresh, policy);
      }
    });
  }
  for (auto& t : pool) t.join();
  batch.cancel();
  for (size_t i = 0; i < jobs.size(); i++)
    for (const auto& in : inputsOf[jobs[i]]) out[in] = results[i];
  return out;
}

std::unordered_map<std::string, IconResolveResult> IconResolver::ResolveManyServices(
    const Context& ctx, const std::vector<std::string>& inputs, bool refresh) {
  return resolveManyWithPolicy(ctx, inputs, refresh, servicesPolicy());
}

IconResolveResult IconResolver::ResolveLocalService(const Context& ctx, const std::string& url, bool refresh) {
  auto policy = localServicePolicy();
  std::string in = trimSpace(url);
  auto n = normalizeIconURL(in, policy);
  if (!n) return errorResult(in, n.error().message());
  return resolveWithPolicy(ctx, n->text, n->url, refresh, policy);
}

// SkipVerify chooses between unverified TLS and strict local TLS. With a dial address, connections
// go to that address while the Host header carries the URL's host.
IconResolveResult IconResolver::ResolveLocalEndpoint(const Context& ctx, bool refresh,
                                                     const IconLocalEndpointProbe& probe) {
  IconNetworkPolicy policy;
  policy.allowLocal = true;
  policy.allowPublicCandidates = true;
  policy.insecureTLS = probe.SkipVerify;
  policy.strictLocalTLS = !probe.SkipVerify;
  policy.dialAddress = trimSpace(probe.DialAddress);
  std::string in = trimSpace(probe.URL);
  auto n = normalizeIconURL(in, policy);
  if (!n) return errorResult(in, n.error().message());
  if (!policy.dialAddress.empty()) {
    if (!splitHostPort(policy.dialAddress)) return errorResult(in, "invalid local endpoint address");
    policy.hostHeader = iconURLHostName(n->url);
    std::string given = trimSpace(probe.HostName);
    // A given HostName must normalise to the URL host lower-cased, or the probe fails before any
    // network work; its normalised form then becomes the Host header.
    if (!given.empty()) {
      auto norm = opts_.normalizeHost(given);
      if (!norm || *norm != toLower(policy.hostHeader)) return errorResult(in, "local endpoint host does not match URL");
      policy.hostHeader = *norm;
    }
  }
  return resolveWithPolicy(ctx, n->text, n->url, refresh, policy);
}

// Order: cache hit unless refresh, then active cool-down unless refresh, then joining a running
// resolution of the same key, else running it here. Only the owner writes the cool-down table and
// removes the in-flight entry. Every path ends in the single diagnostics record at the bottom.
IconResolveResult IconResolver::resolveWithPolicy(const Context& parent, const std::string& T, const urls::url& U,
                                                   bool refresh, const IconNetworkPolicy& policy) {
  auto t0 = SteadyClock::now();
  // Every resolution ends in bounded time, however it was started.
  Context ctx = parent.withTimeout(opts_.timings.resolution);
  // Cancels the per-resolution context on every return path, so its timeout never outlives the
  // call.
  struct CancelAtEnd {
    const Context& c;
    ~CancelAtEnd() { c.cancel(); }
  } cancelAtEnd{ctx};
  std::string key = iconResolutionKey(policy, T);
  IconResolveResult result;
  bool answered = false;

  if (!refresh) {
    CachedIconResult hit;
    if (cache_.findCachedIconResult(T, policy, hit)) {
      result.URL = T;
      result.Asset = hit.Asset;
      result.Source = "cache";
      result.Protocol = hit.Protocol;
      result.Web = true;
      result.diagnostic.Stage = "cache";
      result.diagnostic.Outcome = "cache_hit";
      result.diagnostic.Source = "cache";
      answered = true;
    } else if (auto msg = failureFor(key)) {
      result = errorResult(T, *msg);
      result.diagnostic.Stage = "cooldown";
      result.diagnostic.Outcome = "failure";
      result.diagnostic.Source = "cache";
      result.diagnostic.FailureClass = "cache_failure";
      answered = true;
    }
  }

  if (!answered) {
    std::shared_ptr<Inflight> running;
    std::shared_ptr<Inflight> mine;
    {
      // Lookup and insert happen under one lock, so exactly one caller becomes owner of a key and
      // the rest share its entry.
      std::lock_guard lk(mu_);
      auto it = inflight_.find(key);
      if (it != inflight_.end()) {
        running = it->second;
      } else {
        mine = std::make_shared<Inflight>();
        inflight_[key] = mine;
      }
    }
    if (running) {
      if (opts_.onJoinInflight) opts_.onJoinInflight();
      std::unique_lock lk(running->mu);
      while (!running->done && !ctx.done()) running->cv.wait_for(lk, std::chrono::milliseconds(20));
      if (running->done) {
        result = running->result;
        result.diagnostic.Stage = "inflight";
        result.diagnostic.Duration = SteadyClock::now() - t0;
        result.diagnostic.Shared = true;
      } else {
        lk.unlock();
        // Uses the context's error, or the cancel text when it has none; the owner's run keeps
        // going.
        result = errorResult(T, ctx.err() ? ctx.err()->message() : std::string(Context::kCanceled));
        result.diagnostic.Stage = "inflight";
        result.diagnostic.Outcome = "failure";
        result.diagnostic.FailureClass = "timeout";
        result.diagnostic.Shared = true;
      }
    } else {
      // Runs without mu_ held, so network and disk work never block other keys.
      result = resolveUncached(ctx, T, U, policy);
      {
        std::lock_guard lk(mu_);
        // A result with an asset, or with no error, clears any cool-down. Only an error without an
        // asset starts one, lasting failureCooldown (120 s by default).
        if (!result.Asset.empty() || result.Error.empty()) {
          failures_.erase(key);
        } else {
          auto now = opts_.now();
          sweepFailuresLocked(now);
          failures_[key] = Failure{result.Error, now + opts_.failureCooldown};
        }
        // Erased before the result is published; callers that already hold the entry still receive
        // the result through it.
        inflight_.erase(key);
      }
      {
        // done and result are set together under the entry's mutex, so a waiter never sees done
        // without the result.
        std::lock_guard lk(mine->mu);
        mine->result = result;
        mine->done = true;
      }
      mine->cv.notify_all();
    }
  }

  auto& d = result.diagnostic;
  // Fills whatever each path left unset: the duration since t0, an outcome derived from Asset and
  // Error, and the stage "unknown".
  if (d.Duration.count() <= 0) d.Duration = SteadyClock::now() - t0;
  if (d.Outcome.empty()) d.Outcome = !result.Asset.empty() ? "success" : !result.Error.empty() ? "failure" : "unknown";
  if (d.Stage.empty()) d.Stage = "unknown";
  diagnostics_.record(T, result.Asset, result.Error, result.Source, d);
  return result;
}

// A dial address gets a new client for each resolution, whose idle connections resolveUncached
// closes at the end. Otherwise a shared client is chosen by the flags in this order: allowLocal
// with allowPublicTargets gives universalClient_, and allowLocal alone gives localClient_.
std::shared_ptr<IconHttpClient> IconResolver::clientFor(const IconNetworkPolicy& P) {
  if (!trimSpace(P.dialAddress).empty()) return factory_->newClient(P);
  if (P.loopbackOnly) return loopbackClient_;
  if (!P.allowLocal) return publicClient_;
  if (P.allowPublicTargets) return universalClient_;
  return localClient_;
}

// Candidates on the endpoint's own host keep k so they reach the dial address. With
// allowPublicCandidates, URLs passing the default policy use the public client. Any other URL uses
// k only if policy P admits it; otherwise nullptr tells the caller to skip it.
std::shared_ptr<IconHttpClient> IconResolver::clientForCandidate(const std::string& url,
                                                                 const std::shared_ptr<IconHttpClient>& k,
                                                                 const IconNetworkPolicy& P) {
  if (!trimSpace(P.dialAddress).empty() && !trimSpace(P.hostHeader).empty()) {
    if (auto u = urls::parse_uri(url); u && equalFold(iconURLHostName(*u), trimSpace(P.hostHeader))) return k;
  }
  if (P.allowPublicCandidates && normalizeIconURL(url, IconNetworkPolicy{})) return publicClient_;
  if (!normalizeIconURL(url, P)) return nullptr;
  return k;
}

// Walks at most kMaxIconCandidates entries in order, trying each URL as given and, for https, as
// http. A manifest that yields icons splices them in right after itself. The first image that
// validates and saves ends the loop; errors, invalid images and cache failures only set flags in
// w.
std::optional<IconResolveResult> IconResolver::candidateLoop(const Context& ctx, std::vector<IconCandidate> L,
                                                             const std::shared_ptr<IconHttpClient>& client,
                                                             const IconNetworkPolicy& P, const std::string& T,
                                                             Work& w) {
  L.resize(std::min(L.size(), kMaxIconCandidates));
  for (size_t pos = 0; pos < L.size(); pos++) {
    IconCandidate entry = L[pos];
    std::string u = trimSpace(entry.URL);
    if (u.empty()) continue;
    w.candidateCount++;
    w.stage = entry.Manifest ? "manifest" : "candidate";
    auto& seen = entry.Manifest ? w.seenManifests : w.seenImages;
    for (const auto& variant : iconCandidateURLVariants(u)) {
      // The seen sets live in w across both loops, so discovery never refetches a URL the first
      // loop already tried.
      if (!seen.insert(variant).second) continue;
      auto c = clientForCandidate(variant, client, P);
      if (!c) continue;
      w.attemptCount++;
      int64_t limit = entry.Manifest ? kIconPageLimit : kIconImageLimit;
      auto r = fetchIconResource(ctx, *c, variant, limit);
      if (c != client && r.err && r.result.Status == 0 && refusedAsNotPublic(r.err->message()) &&
          normalizeIconURL(variant, P)) {
        // A host name passes the public URL rules but may live on the local
        // network (a page's own icons on a NAS name): the public client
        // refuses it at dial time, so the resolution's own client, whose
        // policy allows the address, tries it.
        r = fetchIconResource(ctx, *client, variant, limit);
      }
      // Keeps the most recent nonzero status; classifyIconFailure turns it into http_N when no
      // earlier rule decides.
      if (r.result.Status > 0) w.lastStatus = r.result.Status;
      if (r.err) {
        // An auth refusal still shows that a web server answered, so a failed result is marked
        // Web.
        if (r.httpStatus == 401 || r.httpStatus == 403) w.web = true;
        continue;
      }
      if (entry.Manifest) {
        auto icons = extractManifestIconCandidates(r.result.FinalURL, r.result.Data);
        if (!icons.empty()) {
          // Entries past the examined ones are never reached: a manifest
          // with thousands of icons must not grow the list.
          L = insertIconCandidates(L, pos + 1, icons);
          L.resize(std::min(L.size(), kMaxIconCandidates));
          // break skips the manifest's http variant; the outer pos++ then lands on the first
          // spliced icon at pos + 1.
          break;
        }
        continue;
      }
      auto v = validateIconData(r.result.Data);
      if (!v) {
        w.invalidImage = true;
        continue;
      }
      // Candidate icons are stored with the protocol of the final page URL, not that of the
      // candidate.
      auto saved = cache_.saveResolvedIcon(T, v->extension, v->data, w.baseProtocol, P);
      if (!saved) {
        w.cacheFailure = true;
        continue;
      }
      IconResolveResult ok;
      ok.URL = r.result.FinalURL;
      ok.Asset = *saved;
      ok.Source = entry.Source;
      ok.Protocol = w.baseProtocol;
      ok.Web = true;
      return ok;
    }
  }
  return std::nullopt;
}

// Each success returns through finish, which fills the diagnostics from w. If every step fails,
// the message comes from the page error, a non-2xx page status, or a generic no-icon text, and Web
// records whether a web server was seen.
IconResolveResult IconResolver::resolveUncached(const Context& ctx, const std::string& T, const urls::url& U,
                                                const IconNetworkPolicy& P) {
  auto client = clientFor(P);
  bool endpoint = !trimSpace(P.dialAddress).empty();
  // Only for endpoint resolutions, whose client is made per call, idle connections are closed on
  // every return path.
  struct CloseIdle {
    std::shared_ptr<IconHttpClient> c;
    bool on;
    ~CloseIdle() {
      if (on && c) c->closeIdleConnections();
    }
  } closeIdle{client, endpoint};

  Work w;
  std::string targetProtocol = iconURLProtocol(T);
  w.stage = "page";
  auto t1 = SteadyClock::now();

  // HTTPStatus prefers a page 401 or 403 over the last status. CandidateCount is capped even
  // though both loops add to it; for example, 50 plus 30 candidates reports 64.
  auto finish = [&](IconResolveResult r) {
    auto& d = r.diagnostic;
    d.Stage = w.stage;
    if (!r.Asset.empty()) {
      d.Outcome = "success";
    } else {
      d.Outcome = "failure";
      d.FailureClass = classifyIconFailure(r.Error, w.pageStatus, w.lastStatus, w.htmlSeen, w.invalidImage,
                                           w.cacheFailure, w.attemptCount);
    }
    d.Source = r.Source;
    d.HTTPStatus = (w.pageStatus == 401 || w.pageStatus == 403) ? w.pageStatus : w.lastStatus;
    d.CandidateCount = std::min<int64_t>(w.candidateCount, int64_t(kMaxIconCandidates));
    d.AttemptCount = w.attemptCount;
    d.Duration = SteadyClock::now() - t1;
    return r;
  };
  // The protocol of a final URL, or the target's protocol when that URL has none.
  auto protocolOf = [&](const std::string& url) {
    std::string p = iconURLProtocol(url);
    return p.empty() ? targetProtocol : p;
  };

  auto hedge = fetchIconPageWithFaviconHedge(ctx, client, T, opts_.timings);
  IconFetchOutcome page = hedge.Page;
  std::vector<IconCandidate> pageCandidates;
  auto takeCandidates = [&](const IconFetchOutcome& o) {
    auto c = extractIconCandidates(o.result.FinalURL, o.result.Data);
    pageCandidates.insert(pageCandidates.end(), c.begin(), c.end());
  };

  // A favicon accepted by the hedge replaces the page. If it fails to validate or save, the page
  // outcome is discarded, so only fallback candidates remain.
  if (hedge.FaviconAccepted) {
    auto v = validateIconData(hedge.Favicon.result.Data);
    if (v) {
      std::string proto = protocolOf(hedge.Favicon.result.FinalURL);
      auto saved = cache_.saveResolvedIcon(T, v->extension, v->data, proto, P);
      if (saved) {
        w.stage = "favicon";
        IconResolveResult r;
        r.URL = hedge.Favicon.result.FinalURL;
        r.Asset = *saved;
        r.Source = "favicon";
        r.Protocol = proto;
        r.Web = true;
        return finish(std::move(r));
      }
      w.cacheFailure = true;
    }
    page = IconFetchOutcome{};
  }

  // A 403 page may still list icons in its HTML, so they are kept before the page is refetched
  // with browser headers under its own deadline. The first final URL is kept if the repeat reports
  // none.
  if (page.result.Status == 403) {
    w.pageStatus = w.lastStatus = 403;
    w.web = true;
    if (looksLikeHTML(page.result.ContentType, page.result.Data)) {
      w.htmlSeen = true;
      takeCandidates(page);
    }
    std::string firstFinal = page.result.FinalURL;
    Context repeat = ctx.withTimeout(opts_.timings.browserRepeat);
    page = fetchIconPageResourceWithBrowserHeaders(repeat, *client, T);
    repeat.cancel();
    if (trimSpace(page.result.FinalURL).empty()) page.result.FinalURL = firstFinal;
  }
  // The repeat's status, when nonzero, replaces the 403 in both fields.
  if (page.result.Status > 0) w.pageStatus = w.lastStatus = page.result.Status;

  if (page.err) {
    // An error response with 401 or 403 may still carry HTML whose icons can be used.
    if (page.httpStatus == 401 || page.httpStatus == 403) {
      w.web = true;
      if (looksLikeHTML(page.result.ContentType, page.result.Data)) {
        w.htmlSeen = true;
        takeCandidates(page);
      }
    }
  } else if (page.result.Status >= 200 && page.result.Status <= 299) {
    // A 2xx body that is itself a valid image is the icon; otherwise an HTML body supplies
    // candidates.
    auto v = validateIconData(page.result.Data);
    if (v) {
      std::string proto = protocolOf(page.result.FinalURL);
      auto saved = cache_.saveResolvedIcon(T, v->extension, v->data, proto, P);
      if (saved) {
        w.stage = "direct";
        IconResolveResult r;
        r.URL = page.result.FinalURL;
        r.Asset = *saved;
        r.Source = "direct";
        r.Protocol = proto;
        r.Web = true;
        return finish(std::move(r));
      }
      w.cacheFailure = true;
    } else if (looksLikeHTML(page.result.ContentType, page.result.Data)) {
      w.web = true;
      w.htmlSeen = true;
      takeCandidates(page);
    }
  }

  // Candidates resolve against the final page URL only when the page succeeded or a web server was
  // seen; otherwise the target URL and its protocol stay the base.
  urls::url base = U;
  w.baseProtocol = targetProtocol;
  std::string final = trimSpace(page.result.FinalURL);
  if (!final.empty() && (!page.err || w.web)) {
    if (auto fu = urls::parse_uri(final)) {
      base = urls::url(*fu);
      std::string p = iconURLProtocol(final);
      w.baseProtocol = p.empty() ? targetProtocol : p;
    }
  }

  // Candidates removed here no longer count for the discovery decision, so a page left with only
  // low-priority ones still triggers discovery.
  pageCandidates = dropPlatformBrandIconCandidates(pageCandidates);
  bool discover = shouldDiscoverIconFallbackPages(w.htmlSeen, pageCandidates);
  urls::url_view baseView = base;
  auto list = insertIconCandidatesBeforeLowPriority(pageCandidates, fallbackIconCandidates(&baseView));
  if (auto ok = candidateLoop(ctx, list, client, P, T, w)) return finish(std::move(*ok));

  // Discovery reuses w, so its URLs are deduplicated against the first loop and its counts add to
  // the same totals.
  if (discover) {
    w.stage = "page_discovery";
    auto found = discoverFallbackPageIconCandidates(ctx, client, baseView, opts_.timings);
    if (auto ok = candidateLoop(ctx, found, client, P, T, w)) return finish(std::move(*ok));
  }

  std::string msg;
  // For example, a page with status 404 and no error gives "website returned HTTP 404"; the
  // generic text can be classed as no_icon when no earlier rule applies.
  if (page.err) {
    msg = page.err->message();
  } else if (w.pageStatus < 200 || w.pageStatus > 299) {
    msg = fmt::format("website returned HTTP {}", w.pageStatus);
  } else {
    msg = "no usable website icon found";
  }
  IconResolveResult r = errorResult(T, msg);
  r.Web = w.web;
  return finish(std::move(r));
}

}  // namespace vorna::icons
