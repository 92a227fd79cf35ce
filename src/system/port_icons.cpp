/*
 * Resolves an icon for each listening TCP port by building a ranked list of URLs to probe and
 * trying them in tiers. systemPortIconTargets groups the port snapshot rows into one target per
 * port, and systemPortIconProbes turns a target into at most 16 probes from its proxy domain
 * routes and from its bound, interface and loopback hosts. resolveSystemPortIconTarget tries the
 * cache, then a bounded race of probe calls, then the identity callback.
 * resolveSystemPortIconsFromTargets spreads the ports of one request over a small worker pool, and
 * the HTTP handler validates the request before calling it with an env whose interface list is
 * read once. cachedSystemPortIcons runs only the cache tier, over every listening port.
 */
#include "system/port_icons.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url.hpp>

#include "base/net_address.h"
#include "base/strings.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "icons/icon_cache.h"
#include "icons/url_policy.h"
#include "system/interfaces.h"

namespace vorna::system {
namespace {

// Caps used by systemPortIconProbes: the sorted list is cut to 16, and only the first 8 non-empty
// domains across all routes become domain probes.
constexpr size_t kPortIconMaxProbes = 16;
constexpr size_t kPortIconMaxDomainProbes = 8;
// Probe calls running at once in one race, and ports resolved at once in one request.
constexpr size_t kPortIconInFlight = 3;
constexpr size_t kPortIconWorkers = 4;
// Reported when a target yields no probe, or when every probe finished within the race without a
// winner and without an error text.
constexpr const char* kPortIconNoUsable = "no usable website icon found";

// One scheme, base path and TLS-skip combination that direct probes are built from; add never
// stores the same triple twice.
struct PortIconContext {
  std::string scheme, basePath;
  bool skip = false;
};

// A host to build direct probes for, with its rank; a host added twice keeps the higher score.
struct PortIconHostScore {
  std::string host;
  int score = 0;
};

// Trims spaces and every trailing slash, so " /ui/ " becomes "/ui" and both "/" and "" become "".
std::string portIconTrimPath(std::string_view p) {
  std::string s = trimSpace(p);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Each route, or one synthetic route holding only the target scheme when there are none, gives two
// contexts: its own scheme first, then the other of http and https, both with its base path and
// TLS flag. Example: no routes and target scheme http give (http, "", false) and then (https, "",
// false).
std::vector<PortIconContext> systemPortIconDirectContexts(const std::string& targetScheme,
                                                          const std::vector<PortIconRouteContext>& routes) {
  std::vector<PortIconContext> out;
  auto add = [&](std::string scheme, const std::string& base, bool skip) {
    scheme = icons::normalizeIconProtocol(scheme);
    // A scheme that normalizes to empty falls back to the target's scheme, and to http if that is
    // empty as well.
    if (scheme.empty()) scheme = icons::normalizeIconProtocol(targetScheme);
    if (scheme.empty()) scheme = "http";
    PortIconContext c{scheme, portIconTrimPath(base), skip};
    for (const auto& o : out)
      if (o.scheme == c.scheme && o.basePath == c.basePath && o.skip == c.skip) return;
    out.push_back(std::move(c));
  };
  std::vector<PortIconRouteContext> list = routes;
  if (list.empty()) list.push_back(PortIconRouteContext{{}, targetScheme, "", "", false});
  for (const auto& r : list) {
    std::string s = icons::normalizeIconProtocol(r.Scheme);
    if (s.empty()) s = targetScheme;
    // Any scheme other than https, including an unrecognized one, is paired with https.
    std::string other = s == "https" ? "http" : "https";
    add(s, r.BasePath, r.SkipTLSVerify);
    add(other, r.BasePath, r.SkipTLSVerify);
  }
  return out;
}

std::vector<PortIconHostScore> systemPortIconHostScores(const std::vector<std::string>& addresses,
                                                        const InterfaceHostsFn& interfaceHosts) {
  std::vector<PortIconHostScore> out;
  auto add = [&](std::string_view raw, int score) {
    std::string h = trimSpace(raw);
    while (!h.empty() && h.front() == '[') h.erase(h.begin());
    while (!h.empty() && h.back() == ']') h.pop_back();
    if (h.empty() || h == "*" || h == "0.0.0.0" || h == "::") return;
    for (auto& o : out) {
      if (o.host == h) {
        o.score = std::max(o.score, score);
        return;
      }
    }
    out.push_back({h, score});
  };
  std::vector<std::string> loopbacks;
  bool wildcard = false;
  for (const auto& a : addresses) {
    std::string t = trimSpace(a);
    if (t.empty()) continue;
    std::string scope = systemPortBindingScope(normalizeSystemPortAddress(t));
    if (scope == "loopback") {
      // Loopback binds are deduplicated case-insensitively before they are scored.
      bool seen = std::any_of(loopbacks.begin(), loopbacks.end(), [&](const std::string& l) { return equalFold(l, t); });
      if (!seen) loopbacks.push_back(t);
    } else if (scope == "wildcard") {
      wildcard = true;
    } else {
      add(t, 30);
    }
  }
  if (wildcard && interfaceHosts)
    for (const auto& h : interfaceHosts()) add(h, 12);
  add("127.0.0.1", 20);
  // A loopback bind containing a colon is taken as IPv6 and ranked 6, like ::1; any other ranks
  // 20, like 127.0.0.1.
  for (const auto& l : loopbacks) add(l, l.find(':') != std::string::npos ? 6 : 20);
  add("::1", 6);
  return out;
}

// Returns the URL's host text, or empty when the URL does not parse; callers only test it for a
// colon, which marks an IPv6 literal.
std::string portIconURLHost(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  return std::string(u->encoded_host());
}

std::string portIconProtocolOf(const std::string& url) { return icons::iconURLProtocol(url); }

}  // namespace

// Keeps addresses of interfaces that are up, not loopback and not virtual by name, and only IPs
// that isLocalIconIP accepts and that are neither loopback nor link-local. The toString forms are
// compared case-insensitively, so each address appears once, in first-seen order.
std::vector<std::string> systemPortInterfaceHostsFrom(const std::vector<NetInterface>& interfaces) {
  std::vector<std::string> out;
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback || networkInterfaceVirtual(i.name)) continue;
    for (const auto& a : i.addresses) {
      auto ip = IPAddress::parse(trimSpace(a.address));
      if (!ip || !icons::isLocalIconIP(*ip) || ip->isLoopback() || ip->isLinkLocal()) continue;
      std::string text = ip->toString();
      bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& o) { return equalFold(o, text); });
      if (!seen) out.push_back(text);
    }
  }
  return out;
}

std::vector<std::string> systemPortLocalInterfaceHosts() {
  auto list = listInterfaces();
  // When the interface listing fails, a wildcard bind gets no interface hosts and is probed
  // through loopback only.
  if (!list) return {};
  return systemPortInterfaceHostsFrom(*list);
}

// The first route scheme that normalizes to something non-empty wins; without one, the port's web
// kind decides, where kind 3 gives https and any other kind gives http.
std::string systemPortIconTargetScheme(const PortIconTarget& target) {
  for (const auto& r : target.Routes) {
    std::string s = icons::normalizeIconProtocol(r.Scheme);
    if (!s.empty()) return s;
  }
  switch (docker::dockerWebPortKind(target.Port)) {
    case 3:
      return "https";
    default:
      return "http";
  }
}

// Returns +25 when the scheme matches the port's web kind (https for kind 3, http for any other
// non-zero kind), and 0 for kind 0, an empty scheme or a mismatch.
int systemPortIconSchemeScore(std::string_view scheme, int port) {
  std::string s = icons::normalizeIconProtocol(scheme);
  int kind = docker::dockerWebPortKind(port);
  if (s.empty() || kind == 0) return 0;
  return (kind == 3 ? "https" : "http") == s ? 25 : 0;
}

std::string systemPortIconEndpointURL(std::string_view schemeIn, std::string_view hostIn, std::string_view port,
                                      std::string_view basePath) {
  std::string scheme = icons::normalizeIconProtocol(schemeIn);
  if (scheme.empty()) scheme = "http";
  std::string host = trimSpace(hostIn);
  if (host.empty()) return "";
  std::string path = trimSpace(basePath);
  if (path.empty() || path == "/") {
    path = "/";
  } else {
    if (path.front() != '/') path.insert(path.begin(), '/');
    while (!path.empty() && path.back() == '/') path.pop_back();
    path += "/";
  }
  std::string hostPart = icons::formatURLHost(host, trimSpace(port));
  if (!boost::urls::parse_authority(hostPart)) return "";
  // Each path segment escaped where the URL syntax needs it.
  std::string encoded;
  for (const auto& seg : split(path.substr(1), "/")) {
    encoded += "/";
    encoded += boost::urls::encode(seg, boost::urls::pchars);
  }
  // An empty segment list still ends up as the root path "/".
  if (encoded.empty() || encoded.back() != '/') encoded += "/";
  return scheme + "://" + hostPart + encoded;
}

// Domain probes keep the domain in both the URL and the Host header, and dial the route's address
// instead. Direct probes cross every host score with every context. A duplicate (same URL, dial
// address, Host header and TLS flag) keeps the higher score and the position of the first offer.
std::vector<PortIconProbe> systemPortIconProbes(const PortIconTarget& t, const InterfaceHostsFn& hosts) {
  std::vector<PortIconProbe> out;
  // An out-of-range port yields no probes, which the resolver reports as no usable icon.
  if (t.Port < 1 || t.Port > 65535) return out;
  auto offer = [&](PortIconProbe p) {
    p.URL = trimSpace(p.URL);
    if (p.URL.empty()) return;
    p.ipv6 = portIconURLHost(p.URL).find(':') != std::string::npos;
    for (auto& o : out) {
      if (o.URL == p.URL && o.DialAddress == p.DialAddress && o.HostHeader == p.HostHeader &&
          o.SkipTLSVerify == p.SkipTLSVerify) {
        if (p.Score > o.Score) {
          // A better-scored duplicate replaces the stored probe but inherits its order, so
          // tie-breaking still follows the first offer.
          p.order = o.order;
          o = std::move(p);
        }
        return;
      }
    }
    p.order = static_cast<int>(out.size());
    out.push_back(std::move(p));
  };
  size_t domainProbes = 0;
  for (const auto& r : t.Routes) {
    for (const auto& d : r.Domains) {
      std::string domain = trimSpace(d);
      // The cap counts only non-empty domains and applies across all routes; later domains are
      // skipped.
      if (domain.empty() || domainProbes >= kPortIconMaxDomainProbes) continue;
      domainProbes++;
      PortIconProbe p;
      p.URL = systemPortIconEndpointURL(r.Scheme, domain, "", r.BasePath);
      p.DialAddress = trimSpace(r.Address);
      p.HostHeader = domain;
      p.SkipTLSVerify = r.SkipTLSVerify;
      p.Score = 100 + systemPortIconSchemeScore(r.Scheme, t.Port);
      p.domainRoute = true;
      offer(std::move(p));
    }
  }
  std::string scheme = systemPortIconTargetScheme(t);
  auto contexts = systemPortIconDirectContexts(scheme, t.Routes);
  std::string port = std::to_string(t.Port);
  // Hosts form the outer loop, so all contexts of one host are offered next to each other and keep
  // that order on equal scores.
  for (const auto& h : systemPortIconHostScores(t.Addresses, hosts)) {
    for (const auto& c : contexts) {
      PortIconProbe p;
      p.URL = systemPortIconEndpointURL(c.scheme, h.host, port, c.basePath);
      p.SkipTLSVerify = c.skip;
      p.Score = h.score + systemPortIconSchemeScore(c.scheme, t.Port);
      offer(std::move(p));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const PortIconProbe& a, const PortIconProbe& b) {
    if (a.domainRoute != b.domainRoute) return a.domainRoute;
    if (a.ipv6 != b.ipv6) return !a.ipv6;
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.order < b.order;
  });
  // Truncation runs after the sort, so the 16 best-ranked probes survive.
  if (out.size() > kPortIconMaxProbes) out.resize(kPortIconMaxProbes);
  return out;
}

PortIconItem resolveSystemPortIconTarget(const Context& ctx, const PortIconEnv& env, bool refresh,
                                         const PortIconTarget& target) {
  PortIconItem item;
  item.Port = target.Port;
  // Without a probe function no tier runs, not even the cache.
  if (!env.probe) {
    item.Error = "icon resolver is unavailable";
    return item;
  }
  auto probes = systemPortIconProbes(target, env.interfaceHosts);
  if (probes.empty()) {
    item.Error = kPortIconNoUsable;
    return item;
  }
  // The cache is consulted in ranked order and the first URL with an entry answers without any
  // network call; refresh skips this tier entirely.
  if (!refresh && env.cached) {
    for (const auto& p : probes) {
      auto hit = env.cached(p.URL);
      if (!hit) continue;
      item.Asset = hit->first;
      item.Source = "cache";
      item.Protocol = hit->second.empty() ? portIconProtocolOf(p.URL) : hit->second;
      item.Web = true;
      return item;
    }
  }

  // The race: at most kPortIconInFlight probes at once, in list order; the
  // first icon wins. Each probe task writes its own slot and says so once.
  Context race = ctx.withTimeout(env.raceDeadline).withCancel();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PortIconResult> results(probes.size());
  std::vector<bool> finished(probes.size(), false);
  // Finished only because the race had ended: such an outcome (its error is the
  // deadline's) does not count, whichever the loop sees first.
  std::vector<bool> late(probes.size(), false);
  // Wakes the loop when the deadline fires, since no probe may finish to do so. Taking mu first
  // keeps the notify from falling between the loop's race.done() check and its wait.
  uint64_t hook = race.onCancel([&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  bool web = false, won = false;
  // Outcomes taken during the race; what arrives after it does not count.
  std::vector<bool> seen(probes.size(), false);
  std::optional<Error> raceEnd;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(probes.size());
    // inFlight counts probes started but not yet taken by this loop; it drops when a result is
    // taken, not when its task returns.
    size_t next = 0, inFlight = 0;
    std::unique_lock lk(mu);
    for (;;) {
      // Probes start in ranked order while fewer than 3 are untaken, and none start after the race
      // has ended.
      while (inFlight < kPortIconInFlight && next < probes.size() && !race.done()) {
        size_t i = next++;
        inFlight++;
        // The task captures these locals by reference; the jthreads in tasks join at the end of
        // this block, before any of those locals end.
        tasks.emplace_back([&, i] {
          PortIconResult r = env.probe(race, probes[i], refresh);
          std::lock_guard g(mu);
          results[i] = std::move(r);
          finished[i] = true;
          // Lateness is judged under mu, at the moment the result is stored.
          late[i] = race.done();
          cv.notify_all();
        });
      }
      // One finished probe not looked at yet, if any.
      std::optional<size_t> done;
      // The lowest unseen finished index is handled first, not the earliest to finish; seen
      // ensures each result is taken, and inFlight reduced, only once.
      for (size_t i = 0; i < probes.size(); i++)
        if (finished[i] && !seen[i]) {
          done = i;
          break;
        }
      if (done) {
        seen[*done] = true;
        inFlight--;
        // A late result frees its slot but counts as neither win, error nor web.
        if (late[*done]) continue;
        const auto& r = results[*done];
        if (!r.Asset.empty()) {
          item.Asset = r.Asset;
          item.Source = r.Source;
          item.Protocol = r.Protocol.empty() ? portIconProtocolOf(probes[*done].URL) : r.Protocol;
          item.Web = r.Web;
          won = true;
          break;
        }
        // A probe without an icon may still report that a web service answered; that flag is
        // carried into the final item.
        web = web || r.Web;
        continue;
      }
      // Every probe has been started and taken, so the race ended without a winner.
      if (inFlight == 0 && next >= probes.size()) break;
      // This check comes only after finished results are drained, so a probe that stored its
      // result in time still counts even if the deadline passed meanwhile.
      if (race.done()) {
        raceEnd = race.err();
        break;
      }
      auto left = race.remaining();
      if (left) cv.wait_for(lk, *left);
      else cv.wait(lk);
    }
    // mu must be released before the block ends, because the jthread destructors join tasks that
    // still need mu to store their results.
    lk.unlock();
    race.cancel();  // the probes still running return at once
  }
  // The hook is removed only after the block has joined every task.
  race.removeOnCancel(hook);
  if (won) return item;

  std::string error;
  // The error is chosen in probe order, not finish order: the first counted probe with non-blank
  // error text. For probes a, b, c, d finishing c, d, b, a, a's error is reported.
  for (size_t i = 0; i < probes.size() && error.empty(); i++)
    if (seen[i] && !late[i]) error = trimSpace(results[i].Error);
  // Without such text, a race that hit its end reports the context's error; a race that ran out of
  // probes reports kPortIconNoUsable.
  if (error.empty()) error = raceEnd ? raceEnd->message() : kPortIconNoUsable;

  // The identity tier runs only after the race fails. It is keyed by the top-ranked probe URL and
  // its protocol, under its own identityDeadline taken from the caller's context rather than the
  // spent race context.
  if (env.identity) {
    std::string key = probes.front().URL, protocol = portIconProtocolOf(key);
    auto r = env.identity(ctx.withTimeout(env.identityDeadline), target, key, protocol);
    if (!r.Asset.empty()) {
      item.Asset = r.Asset;
      item.Source = r.Source;
      item.Protocol = protocol;
      item.Web = web;
      return item;
    }
  }
  // The race's error is reported even when the identity tier ran and failed; its own error text is
  // dropped.
  item.Web = web;
  item.Error = error;
  return item;
}

// Up to 4 workers pull indices from the shared atomic counter. Each index goes to exactly one
// worker, so each items slot is written by one thread only and needs no lock. The jthreads join at
// the end of the block, before items is returned.
std::vector<PortIconItem> resolveSystemPortIconsFromTargets(const Context& ctx, const PortIconEnv& env,
                                                            const std::map<int, PortIconTarget>& targets,
                                                            const std::vector<int>& ports, bool refresh) {
  std::vector<PortIconItem> items(ports.size());
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> workers;
    // An empty port list starts no workers.
    size_t n = std::min(kPortIconWorkers, ports.size());
    for (size_t w = 0; w < n; w++) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < ports.size(); i = next++) {
          auto it = targets.find(ports[i]);
          if (it == targets.end()) {
            items[i].Port = ports[i];
            items[i].Error = "port is not a TCP listener";
            continue;
          }
          items[i] = resolveSystemPortIconTarget(ctx, env, refresh, it->second);
        }
      });
    }
  }
  return items;
}

// Collects, per port, the distinct local addresses of its TCP listener rows (compared
// case-insensitively), then builds one target for each requested port that has any, even if the
// port is requested twice. Process and container fields come from the first matching row that
// supplies each one.
std::map<int, PortIconTarget> systemPortIconTargets(const std::vector<int>& ports,
                                                    const std::vector<proxy::Backend>& backends,
                                                    const std::vector<PortView>& rows) {
  std::map<int, std::vector<std::string>> listen;
  for (const auto& r : rows) {
    if (r.LocalPort < 1 || r.LocalPort > 65535 || !isSystemPortTCPListener(r)) continue;
    std::string a = trimSpace(r.LocalAddress);
    if (a.empty()) a = "*";
    auto& list = listen[r.LocalPort];
    if (std::none_of(list.begin(), list.end(), [&](const std::string& o) { return equalFold(o, a); }))
      list.push_back(a);
  }
  std::map<int, PortIconTarget> out;
  for (int port : ports) {
    auto it = listen.find(port);
    if (it == listen.end() || out.count(port)) continue;
    PortIconTarget t;
    t.Port = port;
    t.Addresses = it->second;
    t.Routes = docker::portIconRouteContexts(port, backends);
    for (const auto& r : rows) {
      if (r.LocalPort != port || !isSystemPortTCPListener(r)) continue;
      // Only a positive PID is taken.
      if (t.PID == 0 && r.PID && *r.PID > 0) t.PID = *r.PID;
      if (t.ProcessName.empty()) t.ProcessName = trimSpace(r.ProcessName);
      if (r.Docker && r.Docker->is_object()) {
        auto text = [&](const char* k) {
          auto f = r.Docker->find(k);
          return f != r.Docker->end() && f->is_string() ? trimSpace(f->get<std::string>()) : std::string();
        };
        if (t.ContainerID.empty()) t.ContainerID = text("container_id");
        if (t.ContainerName.empty()) t.ContainerName = text("container_name");
        if (t.ContainerImage.empty()) t.ContainerImage = text("image");
      }
      // Scanning stops once PID, process name, container ID and container name are all set; the
      // image is not waited for.
      if (t.PID && !t.ProcessName.empty() && !t.ContainerID.empty() && !t.ContainerName.empty()) break;
    }
    out.emplace(port, std::move(t));
  }
  return out;
}

// The env with the interface list read once for all ports of one call.
PortIconEnv portIconEnvForOneCall(const PortIconEnv& env) {
  // The wrapper shares its once_flag and list through shared_ptr, so all copies of the returned
  // env, and all worker threads, read the interfaces once; call_once makes concurrent first
  // callers wait for that one read.
  PortIconEnv e = env;
  if (env.interfaceHosts) {
    auto once = std::make_shared<std::once_flag>();
    auto hosts = std::make_shared<std::vector<std::string>>();
    auto read = env.interfaceHosts;
    e.interfaceHosts = [once, hosts, read] {
      std::call_once(*once, [&] { *hosts = read(); });
      return *hosts;
    };
  }
  return e;
}

// Uses only the cache callback, never probe. Ports come from the rows' TCP listeners, deduplicated
// and ascending through std::set, and each port contributes at most its first cached hit in probe
// order.
std::vector<PortIconItem> cachedSystemPortIcons(const PortIconEnv& envIn, const std::vector<PortView>& rows) {
  std::vector<PortIconItem> out;
  if (!envIn.cached) return out;
  PortIconEnv env = portIconEnvForOneCall(envIn);
  std::set<int> ports;
  for (const auto& r : rows)
    if (r.LocalPort >= 1 && r.LocalPort <= 65535 && isSystemPortTCPListener(r)) ports.insert(r.LocalPort);
  std::vector<int> list(ports.begin(), ports.end());
  auto targets = systemPortIconTargets(list, env.backends ? env.backends() : std::vector<proxy::Backend>{}, rows);
  for (int port : list) {
    // Every port in list passed the same range and listener filter that systemPortIconTargets
    // applies, so this lookup finds a built target.
    for (const auto& p : systemPortIconProbes(targets[port], env.interfaceHosts)) {
      auto hit = env.cached(p.URL);
      if (!hit) continue;
      out.push_back(PortIconItem{port, hit->first, "cache",
                                 hit->second.empty() ? portIconProtocolOf(p.URL) : hit->second, true, ""});
      break;
    }
  }
  return out;
}

PortIconsAPI::PortIconsAPI(RowsFn rows, PortIconEnv env) : rows_(std::move(rows)), env_(std::move(env)) {}

void PortIconsAPI::apiSystemPortIcons(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return core::jsonError(w, "method not allowed", 405);
  // The body limit is kPortIconBodyLimit (32768 bytes), and a null body is read as an empty one.
  auto body = core::readJSONBody(r, {.limit = kPortIconBodyLimit, .nullIsEmpty = true});
  if (!body) return core::replyBodyError(w, body.error(), "invalid request body");
  std::vector<int> ports;
  bool refresh = false;
  if (auto it = body->find("ports"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return core::jsonError(w, "invalid request body", 400);
    for (const auto& v : *it) {
      if (!v.is_number_integer()) return core::jsonError(w, "invalid request body", 400);
      int64_t p = v.get<int64_t>();
      // Out-of-range ports and any beyond the first 128 distinct ones are dropped silently. Each
      // value is type-checked first, so a non-integer after the cap still fails the whole request.
      if (p < 1 || p > 65535 || ports.size() >= kPortIconMaxPorts) continue;
      // Deduplication keeps the first occurrence, so response items follow request order.
      if (std::find(ports.begin(), ports.end(), static_cast<int>(p)) == ports.end()) ports.push_back(static_cast<int>(p));
    }
  }
  if (auto it = body->find("refresh"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return core::jsonError(w, "invalid request body", 400);
    refresh = it->get<bool>();
  }
  Json icons = Json::array();
  // With no ports, or no rows function, the reply carries an empty icons array.
  if (!ports.empty() && rows_) {
    auto backends = env_.backends ? env_.backends() : std::vector<proxy::Backend>{};
    auto targets = systemPortIconTargets(ports, backends, rows_(r.ctx));
    for (const auto& i : resolveSystemPortIconsFromTargets(r.ctx, portIconEnvForOneCall(env_), targets, ports, refresh))
      icons.push_back(i.json());
  }
  core::jsonOK(w, Json{{"icons", icons}});
}

}  // namespace vorna::system
