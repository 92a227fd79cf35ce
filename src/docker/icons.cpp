/*
 * Resolves icons for requested containers, images and Compose projects. resolveDockerIcons turns
 * request IDs into jobs, and up to four worker threads resolve each job into its own item. After
 * they join, fillDockerIconLabels runs one batched pass over collected image label URLs for items
 * still without an icon and sets default errors. A container is resolved by running its published
 * TCP ports, best-ranked first, through the port pipeline (route probes, address probes, cache,
 * batched probes, identity), or by identity alone when nothing is published. attachDockerIcons
 * serves this as a POST handler after listing containers and images from Docker.
 */
#include "docker/icons.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/strings.h"
#include "core/reply.h"
#include "docker/errors.h"
#include "docker/json_decode.h"
#include "docker/service.h"

namespace vorna::docker {

namespace {

// Bounds the whole request; the probe phase of each port target and the identity fallback in the
// pipeline get their own shorter deadlines below.
constexpr auto kRequestDeadline = std::chrono::seconds(15);
constexpr auto kProbeDeadline = std::chrono::seconds(12);
constexpr auto kIdentityDeadline = std::chrono::seconds(1);
constexpr size_t kMaxWorkers = 4;
// Caps all probes of one target, route probes included; kMaxRouteProbes caps route probes alone,
// so addresses fill the rest up to 16.
constexpr size_t kMaxProbes = 16;
constexpr size_t kMaxRouteProbes = 8;
// Threads started per probe batch; a batch is joined before the next one starts.
constexpr size_t kProbesAtOnce = 3;
constexpr size_t kMaxLabelURLs = 64;

const char* const kLabelKeys[] = {"org.opencontainers.image.url", "org.opencontainers.image.documentation"};

// Entries of a kind beyond its limit are marked over limit and never resolved; 0 means no limit.
// Example: the 129th container gets kIconTooMany.
int kindLimit(std::string_view kind) {
  if (kind == "container" || kind == "image") return 128;
  if (kind == "project") return 64;
  return 0;
}

// Lets "sha256:abc" and "abc" compare equal when matching image IDs.
std::string stripSHA(std::string_view s) {
  std::string t = trimSpace(s);
  if (hasPrefix(t, "sha256:")) t.erase(0, 7);
  return t;
}

std::string firstName(const ContainerRaw& c) {
  if (c.Names.empty()) return {};
  std::string n = c.Names.front();
  if (!n.empty() && n.front() == '/') n.erase(0, 1);
  return n;
}

bool isTCP(const PortRaw& p) { return equalFold(p.Type, "tcp"); }

// Well-known web port ranks 2, other ports from 1024 up rank 1, lower ports 0. Example: 8080 → 2,
// 5432 → 1, 22 → 0.
int portRank(int port) {
  if (dockerWebPortKind(port) != 0) return 2;
  return port >= 1024 ? 1 : 0;
}

// Trims each value and skips blanks and repeats, keeping first-seen order.
void appendUniqueStrings(std::vector<std::string>& list, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    std::string t = trimSpace(v);
    if (t.empty() || std::find(list.begin(), list.end(), t) != list.end()) continue;
    list.push_back(std::move(t));
  }
}

// The URL label is collected before the documentation label.
std::vector<std::string> dockerIconLabelURLs(const LabelMap& labels) {
  std::vector<std::string> out;
  for (const char* key : kLabelKeys) {
    auto it = labels.find(key);
    if (it == labels.end()) continue;
    appendUniqueStrings(out, {it->second});
  }
  return out;
}

// Brackets a bare IPv6 literal for use in a URL: "::1" → "[::1]"; an already bracketed host is
// left as it is.
std::string urlHost(const std::string& host) {
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '[')) return "[" + host + "]";
  return host;
}

// Lowercased text before "://", or empty when the string has none.
std::string schemeOf(const std::string& url) {
  auto p = url.find("://");
  return p == std::string::npos ? std::string() : toLower(url.substr(0, p));
}

// Everything a job reads; written by no worker.
struct Shared {
  const DockerIconEnv& env;
  const std::vector<ContainerRaw>& containers;
  const std::vector<ImageRaw>& images;
  std::vector<proxy::Backend> backends;
  bool refresh = false;
};

struct Item {
  std::string kind, id, asset, source, protocol, error;
  bool web = false;
  // kind, id and web are always written; empty strings are left out.
  Json toJSON() const {
    Json j = Json::object();
    j["kind"] = kind;
    j["id"] = id;
    if (!asset.empty()) j["asset"] = asset;
    if (!source.empty()) j["source"] = source;
    if (!protocol.empty()) j["protocol"] = protocol;
    j["web"] = web;
    if (!error.empty()) j["error"] = error;
    return j;
  }
};

struct Work {
  std::string kind, id;
  bool overLimit = false;
  // Filled by the worker that owns the job and read by fillDockerIconLabels only after all workers
  // have joined.
  std::vector<std::string> labelURLs;
};

PortIconItem runPipeline(const Context& ctx, const Shared& s, const PortIconTarget& t) {
  // An injected pipeline replaces resolvePortIconTarget entirely.
  if (s.env.portPipeline) return s.env.portPipeline(ctx, s.refresh, t);
  return resolvePortIconTarget(ctx, s.env, s.refresh, t);
}

// Image labels are added with emplace, so a container's own label wins on a shared key. The image
// is matched by exact ID first, then by digest without the "sha256:" prefix.
LabelMap dockerIconContainerLabels(const Shared& s, const ContainerRaw& c) {
  LabelMap labels = c.Labels;
  std::string want = trimSpace(c.ImageID);
  if (want.empty()) return labels;
  const ImageRaw* img = nullptr;
  for (const auto& i : s.images)
    if (i.ID == want) { img = &i; break; }
  if (!img)
    for (const auto& i : s.images)
      if (stripSHA(i.ID) == stripSHA(want)) { img = &i; break; }
  if (img)
    for (const auto& [k, v] : img->Labels) labels.emplace(k, v);
  return labels;
}

// Resolves one container into `item`; true when an icon was found.
bool resolveContainerInto(const Context& ctx, const Shared& s, const ContainerRaw& c, Item& item,
                          std::vector<std::string>& labelURLs) {
  // The first port whose pipeline yields an asset wins; otherwise only the first error seen is
  // kept. Identity is tried only when no port is published.
  auto ports = dockerIconContainerPorts(c);
  if (!ports.empty()) {
    for (int port : ports) {
      if (ctx.done()) break;
      auto target = dockerIconContainerTargetForPort(c, port, s.backends);
      if (!target) continue;
      auto r = runPipeline(ctx, s, *target);
      if (!r.Asset.empty()) {
        item.asset = r.Asset;
        item.source = r.Source;
        item.protocol = r.Protocol;
        item.web = r.Web;
        item.error.clear();
        return true;
      }
      if (!r.Error.empty() && item.error.empty()) item.error = r.Error;
    }
  } else if (s.env.identity) {
    PortIconTarget t;
    t.ContainerID = trimSpace(c.ID);
    t.ContainerName = firstName(c);
    t.ContainerImage = trimSpace(c.Image);
    // The cache key is built from the container ID, so each container has its own identity entry.
    auto r = s.env.identity(ctx, "vorna-docker:container:" + trimSpace(c.ID), "", t);
    if (!r.Asset.empty()) {
      item.asset = r.Asset;
      item.source = r.Source;
      item.protocol = r.Protocol;
      item.error.clear();
      return true;
    }
    if (!r.Error.empty() && item.error.empty()) item.error = r.Error;
  }
  // Reached only when nothing was found, so label URLs are collected only for the label fallback.
  appendUniqueStrings(labelURLs, dockerIconLabelURLs(dockerIconContainerLabels(s, c)));
  return false;
}

// 0 with no published port; otherwise the best port's rank plus one, giving 3, 2 or 1.
int containerScore(const ContainerRaw& c) {
  auto ports = dockerIconContainerPorts(c);
  if (ports.empty()) return 0;
  return portRank(ports.front()) + 1;
}

// Higher score first, ties broken by name; the stable sort keeps input order for equal names.
std::vector<const ContainerRaw*> ordered(std::vector<const ContainerRaw*> list) {
  std::stable_sort(list.begin(), list.end(), [](const ContainerRaw* a, const ContainerRaw* b) {
    int sa = containerScore(*a), sb = containerScore(*b);
    if (sa != sb) return sa > sb;
    return firstName(*a) < firstName(*b);
  });
  return list;
}

// Stops at the first container with an icon and drops the URLs gathered so far; otherwise each
// container's label URLs are merged in order.
void resolveMany(const Context& ctx, const Shared& s, const std::vector<const ContainerRaw*>& list, Item& item,
                 std::vector<std::string>& urls) {
  for (const auto* c : list) {
    if (ctx.done()) break;
    std::vector<std::string> mine;
    if (resolveContainerInto(ctx, s, *c, item, mine)) {
      urls.clear();
      return;
    }
    appendUniqueStrings(urls, mine);
  }
}

// IDs are looked up by exact match first, then as a prefix, so short IDs work; on several prefix
// matches the first one in Docker's list is used.
void resolveDockerIcon(const Context& ctx, const Shared& s, Work& job, Item& item) {
  if (job.kind == "container") {
    const ContainerRaw* found = nullptr;
    for (const auto& c : s.containers)
      if (c.ID == job.id) { found = &c; break; }
    if (!found)
      for (const auto& c : s.containers)
        if (hasPrefix(c.ID, job.id)) { found = &c; break; }
    if (!found) {
      item.error = "container not found";
      return;
    }
    resolveContainerInto(ctx, s, *found, item, job.labelURLs);
    if (!item.asset.empty()) job.labelURLs.clear();
    return;
  }
  if (job.kind == "image") {
    const ImageRaw* img = nullptr;
    for (const auto& i : s.images)
      if (i.ID == job.id) { img = &i; break; }
    if (!img)
      for (const auto& i : s.images)
        if (hasPrefix(i.ID, job.id)) { img = &i; break; }
    if (!img) {
      item.error = "image not found";
      return;
    }
    // The image's users are the containers whose image ID matches once the digest prefix is
    // stripped.
    std::vector<const ContainerRaw*> users;
    for (const auto& c : s.containers)
      if (stripSHA(c.ImageID) == stripSHA(img->ID)) users.push_back(&c);
    resolveMany(ctx, s, ordered(users), item, job.labelURLs);
    if (!item.asset.empty()) return;
    std::string ref;
    for (const auto& t : img->RepoTags) {
      std::string v = trimSpace(t);
      if (!v.empty() && v != "<none>:<none>") { ref = v; break; }
    }
    if (!ref.empty() && s.env.identity && !ctx.done()) {
      PortIconTarget t;
      t.ContainerImage = ref;
      auto r = s.env.identity(ctx, "vorna-docker:image:" + trimSpace(img->ID), "", t);
      if (!r.Asset.empty()) {
        item.asset = r.Asset;
        item.source = r.Source;
        item.protocol = r.Protocol;
        item.error.clear();
        job.labelURLs.clear();
        return;
      }
      if (!r.Error.empty() && item.error.empty()) item.error = r.Error;
    }
    // The image's own label URLs come after those of its containers.
    appendUniqueStrings(job.labelURLs, dockerIconLabelURLs(img->Labels));
    return;
  }
  // Members are containers whose Compose project label equals the ID; with no members the item
  // ends with the default no-icon error.
  if (job.kind == "project") {
    std::vector<const ContainerRaw*> members;
    std::string want = trimSpace(job.id);
    for (const auto& c : s.containers) {
      auto it = c.Labels.find("com.docker.compose.project");
      if (it != c.Labels.end() && trimSpace(it->second) == want) members.push_back(&c);
    }
    resolveMany(ctx, s, ordered(members), item, job.labelURLs);
    return;
  }
  item.error = "unsupported icon target";
}

// Collects up to kMaxLabelURLs distinct URLs in job order and makes a single labels call. Each
// item without an asset then takes the first of its own URLs that has one; URLs past the cap are
// absent from the results and are skipped.
void fillDockerIconLabels(const Context& ctx, const Shared& s, const std::vector<Work>& jobs,
                          std::vector<Item>& items) {
  std::vector<std::string> urls;
  for (const auto& j : jobs) {
    for (const auto& u : j.labelURLs) {
      if (urls.size() >= kMaxLabelURLs) break;
      if (!u.empty() && std::find(urls.begin(), urls.end(), u) == urls.end()) urls.push_back(u);
    }
  }
  if (!urls.empty() && s.env.labels) {
    auto results = s.env.labels(ctx, urls, s.refresh);
    for (size_t i = 0; i < items.size(); i++) {
      auto& item = items[i];
      if (!item.asset.empty()) continue;
      for (const auto& u : jobs[i].labelURLs) {
        auto it = results.find(u);
        if (it == results.end() || it->second.Asset.empty()) continue;
        item.asset = it->second.Asset;
        item.source = it->second.Source;
        item.protocol = it->second.Protocol;
        item.web = true;
        item.error.clear();
        break;
      }
    }
  }
  // Items marked over limit keep kIconTooMany here, because their error is already set.
  for (auto& item : items) {
    if (!item.asset.empty()) item.error.clear();
    else if (item.error.empty()) item.error = kIconNoUsable;
  }
}

// Reads the digits after the last colon as a port from 0 to 65535. "[::1]:8080" → 8080; "host:"
// and "host:80a" → none.
std::optional<int> addressPort(std::string_view address) {
  std::string a = trimSpace(address);
  auto colon = a.rfind(':');
  if (colon == std::string::npos || colon + 1 >= a.size()) return std::nullopt;
  int port = 0;
  for (char ch : a.substr(colon + 1)) {
    if (ch < '0' || ch > '9') return std::nullopt;
    port = port * 10 + (ch - '0');
    if (port > 65535) return std::nullopt;
  }
  return port;
}

struct Probe {
  std::string url, dial, host;
  bool skip = false;
};

// A missing or null key gives an empty list; a non-array value or a non-string element throws, and
// the route turns that into a 400.
std::vector<std::string> readList(const Json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) throw std::invalid_argument(key);
  for (const auto& v : *it) {
    if (!v.is_string()) throw std::invalid_argument(key);
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

int dockerWebPortKind(int port) {
  static const std::set<int> http{80, 3000, 5000, 8000, 8080, 8081, 8888, 9000, 9080};
  static const std::set<int> https{443, 4443, 5443, 6443, 7443, 8443, 9443, 10443};
  if (http.count(port)) return 2;
  if (https.count(port)) return 3;
  return 0;
}

// A trailing slash is trimmed from the base path ("/app//" → "/app"), and any scheme other than
// https becomes http. A context is dropped only when every field equals one already kept.
std::vector<PortIconRouteContext> portIconRouteContexts(int port, const std::vector<proxy::Backend>& backends) {
  std::vector<PortIconRouteContext> out;
  for (const auto& b : backends) {
    if (!b.Enabled || b.Type != "tcp") continue;
    auto p = addressPort(b.Address);
    if (!p || *p != port) continue;
    PortIconRouteContext rc;
    rc.Domains = b.Domains;
    rc.Scheme = equalFold(trimSpace(b.Scheme), "https") ? "https" : "http";
    rc.BasePath = trimSpace(b.BasePath);
    while (!rc.BasePath.empty() && rc.BasePath.back() == '/') rc.BasePath.pop_back();
    rc.Address = trimSpace(b.Address);
    rc.SkipTLSVerify = b.SkipTLSVerify;
    bool dup = std::any_of(out.begin(), out.end(), [&](const PortIconRouteContext& o) {
      return o.Scheme == rc.Scheme && o.BasePath == rc.BasePath && o.Address == rc.Address &&
             o.SkipTLSVerify == rc.SkipTLSVerify && o.Domains == rc.Domains;
    });
    if (!dup) out.push_back(std::move(rc));
  }
  return out;
}

// Order of attempts: build probes, check the cache, probe in batches, then identity. The first
// asset found ends the search.
PortIconItem resolvePortIconTarget(const Context& ctx, const DockerIconEnv& env, bool refresh,
                                   const PortIconTarget& t) {
  PortIconItem item;
  item.Port = t.Port;
  if (!env.probe) {
    item.Error = "icon resolver is unavailable";
    return item;
  }
  std::vector<Probe> probes;
  for (const auto& rc : t.Routes) {
    for (const auto& d : rc.Domains) {
      std::string host = trimSpace(d);
      if (host.empty() || probes.size() >= kMaxRouteProbes) continue;
      probes.push_back({rc.Scheme + "://" + urlHost(host) + rc.BasePath + "/", rc.Address, host, rc.SkipTLSVerify});
    }
  }
  std::string scheme = dockerWebPortKind(t.Port) == 3 ? "https" : "http";
  for (const auto& a : t.Addresses) {
    if (probes.size() >= kMaxProbes) break;
    probes.push_back({scheme + "://" + urlHost(a) + ":" + std::to_string(t.Port) + "/", "", "", false});
  }
  if (probes.empty()) {
    item.Error = kIconNoUsable;
    return item;
  }
  // Unless refreshing, the first probe URL with a cached icon wins without any network access.
  if (!refresh && env.cached) {
    for (const auto& p : probes) {
      auto hit = env.cached(p.url);
      if (!hit) continue;
      item.Asset = hit->first;
      item.Source = "cache";
      item.Web = true;
      item.Protocol = hit->second.empty() ? schemeOf(p.url) : hit->second;
      return item;
    }
  }
  // All batches share this one deadline, derived from the request context.
  Context pctx = ctx.withTimeout(kProbeDeadline);
  std::vector<DockerIconResult> results(probes.size());
  for (size_t start = 0; start < probes.size() && !pctx.done(); start += kProbesAtOnce) {
    size_t end = std::min(probes.size(), start + kProbesAtOnce);
    std::vector<std::jthread> batch;
    for (size_t i = start; i < end; i++) {
      batch.emplace_back([&, i] {
        const auto& p = probes[i];
        results[i] = env.probe(pctx, refresh, p.url, p.dial, p.host, p.skip);
      });
    }
    // Clearing the vector joins the batch's threads before their results are read.
    batch.clear();
    // Results are scanned in probe order, so within a batch an earlier probe wins over a later
    // one.
    for (size_t i = start; i < end; i++) {
      if (results[i].Asset.empty()) continue;
      item.Asset = results[i].Asset;
      item.Source = results[i].Source;
      item.Protocol = results[i].Protocol.empty() ? schemeOf(probes[i].url) : results[i].Protocol;
      item.Web = results[i].Web;
      return item;
    }
  }
  // Probes that never ran keep default results, which count as not web.
  bool anyWeb = std::any_of(results.begin(), results.end(), [](const DockerIconResult& r) { return r.Web; });
  if (env.identity) {
    // The first probe URL serves as the cache key. The deadline comes from ctx rather than pctx,
    // so this still runs after the probe deadline has expired.
    auto r = env.identity(ctx.withTimeout(kIdentityDeadline), probes.front().url, schemeOf(probes.front().url), t);
    if (!r.Asset.empty()) {
      item.Asset = r.Asset;
      item.Source = r.Source;
      item.Protocol = schemeOf(probes.front().url);
      item.Web = anyWeb;
      return item;
    }
  }
  item.Web = anyWeb;
  for (const auto& r : results) {
    if (!r.Error.empty()) {
      item.Error = r.Error;
      return item;
    }
  }
  // The probe deadline's message is used only when that deadline expired while the request itself
  // was still live.
  if (auto e = pctx.err(); e && !ctx.done() && pctx.done()) item.Error = e->message();
  else item.Error = kIconNoUsable;
  return item;
}

std::vector<int> dockerIconContainerPorts(const ContainerRaw& c) {
  std::vector<int> ports;
  for (const auto& p : c.Ports) {
    if (p.PublicPort == 0 || !isTCP(p)) continue;
    if (std::find(ports.begin(), ports.end(), p.PublicPort) == ports.end()) ports.push_back(p.PublicPort);
  }
  // The stable sort keeps Docker's order among ports of equal rank.
  std::stable_sort(ports.begin(), ports.end(), [](int a, int b) { return portRank(a) > portRank(b); });
  return ports;
}

std::optional<PortIconTarget> dockerIconContainerTargetForPort(const ContainerRaw& c, int port,
                                                               const std::vector<proxy::Backend>& backends) {
  if (port < 1) return std::nullopt;
  PortIconTarget t;
  for (const auto& p : c.Ports) {
    if (p.PublicPort != port || !isTCP(p)) continue;
    std::string ip = trimSpace(p.IP);
    if (ip.empty() || ip == "0.0.0.0" || ip == "::") continue;
    if (std::find(t.Addresses.begin(), t.Addresses.end(), ip) == t.Addresses.end()) t.Addresses.push_back(ip);
  }
  if (std::find(t.Addresses.begin(), t.Addresses.end(), "127.0.0.1") == t.Addresses.end())
    t.Addresses.push_back("127.0.0.1");
  t.Routes = portIconRouteContexts(port, backends);
  t.Port = port;
  t.ContainerID = trimSpace(c.ID);
  t.ContainerName = firstName(c);
  t.ContainerImage = trimSpace(c.Image);
  return t;
}

Json resolveDockerIcons(const Context& parent, const DockerIconEnv& env, const std::vector<ContainerRaw>& containers,
                        const std::vector<ImageRaw>& images, const std::vector<std::string>& containerIDs,
                        const std::vector<std::string>& imageIDs, const std::vector<std::string>& projects,
                        bool refresh) {
  Context ctx = parent.withTimeout(kRequestDeadline);
  // Backends are read once per request and shared by every worker.
  Shared s{env, containers, images, env.backends ? env.backends() : std::vector<proxy::Backend>{}, refresh};

  std::vector<Work> jobs;
  std::map<std::string, int> counts;
  auto add = [&](const char* kind, const std::vector<std::string>& list) {
    for (const auto& e : list) {
      std::string id = trimSpace(e);
      if (id.empty()) continue;
      // Only non-blank entries count toward the kind's limit.
      int n = ++counts[kind];
      int limit = kindLimit(kind);
      jobs.push_back({kind, id, limit > 0 && n > limit, {}});
    }
  };
  add("container", containerIDs);
  add("image", imageIDs);
  add("project", projects);

  std::vector<Item> items(jobs.size());
  for (size_t i = 0; i < jobs.size(); i++) {
    items[i].kind = jobs[i].kind;
    items[i].id = jobs[i].id;
    if (jobs[i].overLimit) items[i].error = kIconTooMany;
  }
  Json out = Json::array();
  // With no jobs the result is an empty array and no worker starts.
  if (jobs.empty()) return out;

  // Workers take positions in order; each writes only its own slot.
  std::atomic<size_t> next{0};
  size_t workers = std::min(kMaxWorkers, jobs.size());
  {
    std::vector<std::jthread> pool;
    for (size_t w = 0; w < workers; w++) {
      pool.emplace_back([&] {
        for (size_t i = next++; i < jobs.size(); i = next++) {
          if (jobs[i].overLimit) continue;
          resolveDockerIcon(ctx, s, jobs[i], items[i]);
        }
      });
    }
  }
  fillDockerIconLabels(ctx, s, jobs, items);
  for (const auto& it : items) out.push_back(it.toJSON());
  return out;
}

void attachDockerIcons(Service& svc, DockerIconEnv env) {
  auto shared = std::make_shared<DockerIconEnv>(std::move(env));
  Service* s = &svc;
  svc.setRouteHandler(Route::kIcons, [s, shared](http::ResponseWriter& w, http::Request& r, const RouteMatch&) {
    if (r.method != "POST") return core::jsonError(w, "method not allowed", 405);
    auto client = s->dockerClientForRequest(w, r);
    if (!client) return;
    // Bodies are read up to kDockerIconBodyLimit (32 KiB).
    auto body = readJSONObjectBody(r, kDockerIconBodyLimit);
    if (!body || !body->is_object()) return core::jsonError(w, "invalid request body", 400);
    std::vector<std::string> containers, images, projects;
    bool refresh = false;
    try {
      containers = readList(*body, "containers");
      images = readList(*body, "images");
      projects = readList(*body, "projects");
      // refresh is optional; a null value counts as absent.
      if (auto it = body->find("refresh"); it != body->end() && !it->is_null()) {
        if (!it->is_boolean()) throw std::invalid_argument("refresh");
        refresh = it->get<bool>();
      }
    } catch (const std::exception&) {
      return core::jsonError(w, "invalid request body", 400);
    }
    auto clist = listContainers(r.ctx, *client);
    // A failure to list containers or images ends the request with 502 before any resolving.
    if (!clist) return core::jsonError(w, dockerOperationError(clist.error(), "读取 Docker 容器列表", ""), 502);
    auto ilist = listImages(r.ctx, *client);
    if (!ilist) return core::jsonError(w, dockerOperationError(ilist.error(), "读取 Docker 镜像列表", ""), 502);
    core::jsonOK(w, Json{{"icons", resolveDockerIcons(r.ctx, *shared, *clist, *ilist, containers, images, projects,
                                                      refresh)}});
  });
}

}  // namespace vorna::docker
