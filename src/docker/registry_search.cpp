/*
 * Serves the registry search route. It reads q, page and page_size from the request, then tries at
 * most three registry mirrors from the daemon configuration, in order. Each mirror gets its own
 * timeout, inside a 16-second budget for the whole mirror phase. The first mirror that returns a
 * Docker Hub-shaped body answers the request; otherwise the hub search URL is queried, and its
 * failures become user messages with status 502. Both paths normalise records through searchItems
 * and reply through writeAnswer, with a source object naming where the results came from. Each
 * request builds its own HTTP client, which picks a proxy for each outgoing URL from the daemon
 * configuration.
 */
#include "docker/registry_search.h"

#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"
#include "core/reply.h"
#include "docker/daemon_config.h"
#include "docker/errors.h"
#include "docker/json_decode.h"
#include "http/client.h"
#include "http/url.h"

namespace vorna::docker {
namespace {

// 4 << 20 = 4194304 bytes, the largest response body the search client accepts.
constexpr int64_t kMaxSearchBody = int64_t(4) << 20;
constexpr const char* kUserAgent = "Vorna-Docker-Manager";

struct SearchParams {
  std::string query;
  int page = 1, pageSize = 12;
};

// Only the first value of the key counts, and the whole string must parse as a decimal int.
// "12abc", an empty value or a value that overflows int all give the fallback.
int firstInt(const http::Values& q, std::string_view key, int fallback) {
  auto all = q.all(key);
  if (all.empty()) return fallback;
  const std::string& v = all[0];
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return fallback;
  return n;
}

// Values out of range reset to the default rather than clamping. page=-3 becomes 1, page_size=0 or
// 51 becomes 12, and a blank or missing q becomes "nginx".
SearchParams searchParams(const http::Request& r) {
  http::Values q = r.url.query();
  SearchParams p;
  auto qs = q.all("q");
  p.query = qs.empty() ? "" : trimSpace(qs[0]);
  if (p.query.empty()) p.query = "nginx";
  p.page = firstInt(q, "page", 1);
  if (p.page < 1) p.page = 1;
  p.pageSize = firstInt(q, "page_size", 12);
  if (p.pageSize < 1 || p.pageSize > 50) p.pageSize = 12;
  return p;
}

// Parameters go in as page, page_size, query. The tests expect this order in the request target,
// with a space in the query encoded as "+".
std::string encodedParams(const SearchParams& p) {
  http::Values v;
  v.add("page", std::to_string(p.page));
  v.add("page_size", std::to_string(p.pageSize));
  v.add("query", p.query);
  return v.encode();
}

// The daemon configuration path is resolved once and captured, but the proxy is looked up again
// for each outgoing URL. The connect timeout is fixed at 10 s, while the overall timeout comes
// from the caller.
http::Client searchClient(const std::string& daemonConfig, std::chrono::milliseconds timeout) {
  http::TransportOptions t;
  t.connectTimeout = std::chrono::milliseconds(10000);
  t.idleConnTimeout = std::chrono::seconds(30);
  std::string path = dockerDaemonConfigPath(daemonConfig);
  t.proxy = [path](const std::string& url) { return dockerDaemonProxyForRequest(path, url); };
  http::ClientOptions c;
  c.timeout = timeout;
  c.maxBodyBytes = kMaxSearchBody;
  return http::Client(std::move(t), c);
}

http::ClientRequest searchRequest(std::string url) {
  http::ClientRequest req;
  req.url = std::move(url);
  req.headers.set("Accept", "application/json");
  req.headers.set("User-Agent", kUserAgent);
  return req;
}

// The result records of a source; a member of the wrong type fails.
Result<Json> searchItems(const Json& results) {
  // Null results give an empty list, which the hub path relies on when "results" is absent. Absent
  // keys keep their defaults, but a present key of the wrong type fails the whole list. repo_owner
  // and publisher_status are type-checked but never copied into the output.
  Json out = Json::array();
  if (results.is_null()) return out;
  if (!results.is_array()) return fail("results: not a list");
  for (const auto& r : results) {
    if (!r.is_object()) return fail("results: not an object");
    std::string repoName, name, shortDesc, desc, lastUpdated, repoURL, registry, publisher, owner, pubStatus;
    int64_t pulls = 0, stars = 0;
    bool official = false, automated = false;
    for (auto [key, out] : {std::pair{"repo_name", &repoName}, {"name", &name}, {"short_description", &shortDesc},
                            {"description", &desc}, {"last_updated", &lastUpdated}, {"repo_url", &repoURL},
                            {"registry", &registry}, {"publisher_name", &publisher}, {"repo_owner", &owner},
                            {"publisher_status", &pubStatus}})
      if (auto st = readString(r, key, *out); !st) return fail(st.error());
    if (auto st = readInt64(r, "pull_count", pulls); !st) return fail(st.error());
    if (auto st = readInt64(r, "star_count", stars); !st) return fail(st.error());
    if (auto st = readBool(r, "is_official", official); !st) return fail(st.error());
    if (auto st = readBool(r, "is_automated", automated); !st) return fail(st.error());
    Json item = Json::object();
    // The name prefers repo_name over name, and the description prefers short_description over
    // description; each is trimmed, and the fallback is used only when the first is empty after
    // trimming.
    std::string n = trimSpace(repoName);
    item["name"] = n.empty() ? trimSpace(name) : n;
    std::string d = trimSpace(shortDesc);
    item["description"] = d.empty() ? trimSpace(desc) : d;
    item["pull_count"] = pulls;
    item["star_count"] = stars;
    item["official"] = official;
    item["automated"] = automated;
    item["last_updated"] = lastUpdated;
    item["publisher"] = publisher;
    item["repo_url"] = repoURL;
    item["registry"] = registry;
    out.push_back(std::move(item));
  }
  return out;
}

// The total the source reports, together with the already-normalised result records.
struct Found {
  int64_t count = 0;
  Json results;
};

// Mirror check, stricter than the hub path: count must be a present, non-null integer and results
// must be a list. Otherwise the mirror is reported as not Docker Hub compatible, and the caller
// moves to the next one.
Result<Found> fetchSearch(const Context& ctx, const http::Client& client, const std::string& base,
                          const SearchParams& p, std::chrono::milliseconds limit) {
  auto url = dockerRegistrySearchEndpoint(base, p.query, p.page, p.pageSize);
  if (!url) return fail(url.error());
  // The per-mirror limit is applied on top of ctx, so a call ends at whichever comes first, the
  // mirror timeout or the overall budget.
  auto resp = client.send(ctx.withTimeout(limit), searchRequest(*url));
  if (!resp) return fail(resp.error());
  // Any status outside 2xx is a failure; the caller treats every failure the same way and moves
  // on.
  if (resp->status < 200 || resp->status > 299)
    return fail(fmt::format("registry search endpoint returned {} {}", resp->status, resp->statusText));
  auto j = parseFirstBoundedJSON(resp->body);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("registry search endpoint is not Docker Hub compatible");
  auto count = j->find("count");
  auto results = j->find("results");
  if (count == j->end() || count->is_null() || results == j->end() || !results->is_array())
    return fail("registry search endpoint is not Docker Hub compatible");
  if (!count->is_number_integer()) return fail("count: not an integer");
  auto items = searchItems(*results);
  if (!items) return fail(items.error());
  return Found{count->get<int64_t>(), std::move(*items)};
}

// Echoes the normalised parameters, not the raw query, so the client sees the page and size
// actually used.
void writeAnswer(http::ResponseWriter& w, const SearchParams& p, Found found, Json source) {
  Json d = Json::object();
  d["query"] = p.query;
  d["page"] = p.page;
  d["page_size"] = p.pageSize;
  d["total"] = found.count;
  d["results"] = std::move(found.results);
  d["source"] = std::move(source);
  core::jsonOK(w, d);
}

// The url key is left out when the url is empty.
Json sourceJSON(const char* kind, const char* label, const std::string& url) {
  Json s = Json::object();
  s["kind"] = kind;
  s["label"] = label;
  if (!url.empty()) s["url"] = url;
  return s;
}

class RegistrySearch {
 public:
  explicit RegistrySearch(RegistrySearchOptions opts) : opts_(std::move(opts)) {}

  // The daemon configuration is read on every search, so mirror changes apply from the next
  // request on. If the file is missing or unreadable, there are no mirrors and the hub is queried.
  void search(http::ResponseWriter& w, http::Request& r) {
    SearchParams p = searchParams(r);
    std::vector<std::string> mirrors;
    if (auto cfg = readDockerDaemonConfig(dockerDaemonConfigPath(opts_.daemonConfig)))
      mirrors = normalizeDockerMirrors(dockerDaemonMirrors(cfg->config));
    // With the default 2.5 s per mirror, three mirrors take at most 7.5 s, well inside this 16 s
    // budget.
    Context ctx = r.ctx.withTimeout(std::chrono::seconds(16));
    http::Client client = searchClient(opts_.daemonConfig, opts_.mirrorTimeout);
    int tried = 0;
    for (const auto& m : mirrors) {
      if (tried >= 3 || ctx.done()) break;
      auto base = normalizeDockerRegistrySearchBase(m);
      if (!base) continue;
      ++tried;
      auto found = fetchSearch(ctx, client, *base, p, opts_.mirrorTimeout);
      if (!found) continue;
      return writeAnswer(w, p, std::move(*found), sourceJSON("mirror", "镜像加速器", *base));
    }
    // The hub uses a fresh timeout derived from the request context, not the mirror-phase budget.
    hub(w, r, p);
  }

 private:
  // The URL is built by plain concatenation and then parsed only to validate it. A hub address
  // that does not parse gives a 500 before any request is sent.
  void hub(http::ResponseWriter& w, http::Request& r, const SearchParams& p) {
    std::string url = opts_.hubSearchURL + "/v2/search/repositories/?" + encodedParams(p);
    if (!http::URL::parse(url)) {
      logDockerError("构建 Docker Hub 请求", p.query, "invalid URL " + url);
      return core::jsonError(w, "构建镜像仓库请求失败，请检查镜像仓库地址配置后重试。", 500);
    }
    Context ctx = r.ctx.withTimeout(opts_.hubTimeout);
    http::Client client = searchClient(opts_.daemonConfig, opts_.hubTimeout);
    auto resp = client.send(ctx, searchRequest(url));
    // A transport failure gives a 502 whose message comes from dockerRegistryNetworkError.
    if (!resp) return core::jsonError(w, dockerRegistryNetworkError(EngineError::transport(resp.error(), &ctx)), 502);
    int s = resp->status;
    if (s < 200 || s > 299) {
      logDockerError("搜索 Docker Hub", p.query, fmt::format("Docker Hub returned HTTP {} {}", s, resp->statusText));
      std::string msg;
      if (s == 401 || s == 403) msg = "搜索镜像失败：镜像仓库拒绝访问，请检查仓库账号或代理配置。";
      else if (s == 404) msg = "搜索镜像失败：镜像仓库搜索接口不存在，请检查加速器或仓库地址配置。";
      else if (s == 429) msg = "搜索镜像失败：镜像仓库请求过于频繁，请稍后重试。";
      else if (s < 500) msg = "搜索镜像失败：镜像仓库返回异常状态（HTTP " + std::to_string(s) + "）。";
      else msg = "搜索镜像失败：镜像仓库暂时不可用，请稍后重试。";
      return core::jsonError(w, msg, 502);
    }
    // The hub body is checked less strictly than a mirror's. A missing count keeps its default of
    // 0 and missing results give an empty list, so "{}" is a valid empty answer. A count that is
    // present but not an integer still fails.
    auto decoded = [&]() -> Result<Found> {
      auto j = parseFirstBoundedJSON(resp->body);
      if (!j) return fail(j.error());
      if (!j->is_object()) return fail("not an object");
      Found f;
      if (auto st = readInt64(*j, "count", f.count); !st) return fail(st.error());
      auto it = j->find("results");
      auto items = searchItems(it == j->end() ? Json(nullptr) : *it);
      if (!items) return fail(items.error());
      f.results = std::move(*items);
      return f;
    }();
    if (!decoded) {
      logDockerError("解析 Docker Hub 响应", p.query, decoded.error().message());
      return core::jsonError(w, "搜索镜像失败：镜像仓库返回内容格式异常，请稍后重试。", 502);
    }
    writeAnswer(w, p, std::move(*decoded), sourceJSON("docker_hub", "Docker Hub", opts_.hubSearchURL));
  }

  RegistrySearchOptions opts_;
};

}  // namespace

Result<std::string> normalizeDockerRegistrySearchBase(std::string_view raw) {
  std::string text = trimSpace(raw);
  if (text.empty()) return fail("empty registry search endpoint");
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = http::URL::parse(text);
  if (!u) return fail(u.error());
  u->scheme = toLower(u->scheme);
  if (u->scheme != "http" && u->scheme != "https")
    return fail(fmt::format("unsupported registry search scheme {}", dumpCompact(Json(u->scheme))));
  if (u->hostname().empty()) return fail("registry search endpoint has no host");
  u->user.clear();
  u->fragment.clear();
  std::string out = u->string();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> dockerRegistrySearchEndpoint(std::string_view base, std::string_view query, int page, int pageSize) {
  auto n = normalizeDockerRegistrySearchBase(base);
  if (!n) return fail(n.error());
  auto u = http::URL::parse(*n);
  if (!u) return fail(u.error());
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (hasSuffix(path, "/search/repositories")) path += "/";
  else if (hasSuffix(path, "/v2")) path += "/search/repositories/";
  else path += "/v2/search/repositories/";
  u->path = path;
  // rawPath is cleared so the string is built from the rewritten path, and any query in the base
  // is replaced by the encoded search parameters.
  u->rawPath.clear();
  SearchParams p{std::string(query), page, pageSize};
  u->rawQuery = encodedParams(p);
  u->forceQuery = false;
  return u->string();
}

// A single RegistrySearch, shared through the captured shared_ptr, serves every request on the
// route.
void attachRegistrySearch(Service& svc, RegistrySearchOptions opts) {
  auto rs = std::make_shared<RegistrySearch>(std::move(opts));
  svc.setRouteHandler(Route::kRegistrySearch,
                      [rs](http::ResponseWriter& w, http::Request& r, const RouteMatch&) { rs->search(w, r); });
}

}  // namespace vorna::docker
