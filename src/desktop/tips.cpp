/*
 * Serves short tips drawn from an embedded default document. A cached copy in the data directory
 * replaces it when newer than the executable, and the list is refreshed in the background from
 * HTTPS sources. parseTipsDocument validates all three sources. TipsService keeps the tips,
 * timestamps and source URLs under a shared mutex. refresh is serialised by refreshMu_: it tries
 * the last good URL first, publishes the first document that validates, then writes it to the
 * cache. The admin route returns one random tip.
 */
#include "desktop/tips.h"

#include <sys/stat.h>

#include <random>
#include <set>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "core/http_client.h"
#include "core/reply.h"
#include "http/embedded_fs.h"
#include "http/url.h"

namespace vorna::desktop {
namespace {

constexpr std::string_view kTipsCacheName = "tips.json";

// Used when the embedded document is absent or fails to parse, so the constructor never leaves
// tips_ empty.
Tip builtinFallbackTip() { return Tip{"tip_001", "试试把窗口拖动到 左右边缘 或 四个边角", Json::object()}; }

// 1..max code points, no control character below U+0020 except tab, LF, CR.
bool acceptableText(std::string_view s, size_t max) {
  // Counts code points, not bytes, so the 64 limit allows 64 CJK characters even though each takes
  // three bytes.
  if (s.empty() || !validUTF8(s)) return false;
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r = decodeRune(s, i);
    if (r < 0x20 && r != '\t' && r != '\n' && r != '\r') return false;
    if (++n > max) return false;
  }
  return true;
}

// Takes the modification time of the running executable. On failure it returns WallTime{}, which
// loadCache treats as unknown, and then any cache is accepted.
WallTime executableModTime() {
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return WallTime{};
  return WallTime(std::chrono::seconds(st.st_mtim.tv_sec)) +
         std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

WallTime fromNanos(int64_t ns) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}

// With nullEmptyMeta (the API form), a missing or empty meta becomes null. The cache form keeps it
// as written.
Json tipJson(const Tip& t, bool nullEmptyMeta) {
  Json j = Json::object();
  j["id"] = t.id;
  j["content"] = t.content;
  j["meta"] = (nullEmptyMeta && (t.meta.is_null() || t.meta.empty())) ? Json(nullptr) : t.meta;
  return j;
}

}  // namespace

// A wrong type for version, updated_at or tips fails the whole document. So does a tips list that
// is absent, null, empty or larger than kMaxTipsItems. Individual bad items are skipped silently,
// and the call fails only when none survive.
Result<TipsDocument> parseTipsDocument(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("json: cannot unmarshal " + std::string(parsed->type_name()) + " into tips document");
  TipsDocument doc;
  if (const Json* v = findMember(*parsed, "version"); v && !v->is_null()) {
    if (!v->is_number_integer()) return fail("json: cannot unmarshal version");
    doc.version = v->get<int64_t>();
  }
  if (const Json* u = findMember(*parsed, "updated_at"); u && !u->is_null()) {
    if (!u->is_string()) return fail("json: cannot unmarshal updated_at");
    doc.updatedAt = u->get<std::string>();
  }
  const Json* list = findMember(*parsed, "tips");
  if (list && !list->is_null() && !list->is_array()) return fail("json: cannot unmarshal tips");
  if (!list || list->is_null() || list->empty()) return fail("tips must contain at least one item");
  if (list->size() > kMaxTipsItems) return fail(fmt::format("tips contains more than {} items", kMaxTipsItems));
  // Ids are trimmed before de-duplication, so " a " after "a" is dropped and the first occurrence
  // wins.
  std::set<std::string> seen;
  for (const Json& raw : *list) {
    if (!raw.is_object()) continue;
    const Json* id = findMember(raw, "id");
    const Json* content = findMember(raw, "content");
    const Json* meta = findMember(raw, "meta");
    // A wrong JSON type in id, content or meta skips that item only. A null is treated as if the
    // member were absent.
    if ((id && !id->is_string() && !id->is_null()) || (content && !content->is_string() && !content->is_null()) ||
        (meta && !meta->is_object() && !meta->is_null()))
      continue;
    Tip t;
    t.id = trimSpace(id && id->is_string() ? id->get<std::string>() : "");
    t.content = trimSpace(content && content->is_string() ? content->get<std::string>() : "");
    // After trimming, an id must be 1..64 code points and content 1..500, so a blank id or blank
    // content drops the item.
    if (!acceptableText(t.id, 64) || !acceptableText(t.content, 500) || seen.contains(t.id)) continue;
    t.meta = meta && meta->is_object() ? *meta : Json::object();
    seen.insert(t.id);
    doc.tips.push_back(std::move(t));
  }
  if (doc.tips.empty()) return fail("tips contains no valid items");
  return doc;
}

Status validateTipsRemoteURL(std::string_view raw) {
  auto u = http::URL::parse(trimSpace(raw));
  // The scheme must be https in any case and the host non-empty. The input is trimmed first.
  if (!u || toLower(u->scheme) != "https" || u->host.empty()) return fail("tips URL must be an absolute HTTPS URL");
  return {};
}

// Blank entries are dropped silently, invalid ones are logged and dropped, and duplicates are
// removed after trimming. Configured order is kept.
std::vector<std::string> normalizeTipsRemoteURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& raw : urls) {
    std::string u = trimSpace(raw);
    if (u.empty()) continue;
    if (auto st = validateTipsRemoteURL(u); !st) {
      log::printf("[tips] ignoring invalid remote URL {}: {}", quote(u), st.error().message());
      continue;
    }
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  }
  return out;
}

namespace {

// Without a transport, the default client's transport is borrowed. Redirects stop once ten hops
// are recorded, and each hop must stay on HTTPS. The body limit is one byte over
// kMaxTipsBodyBytes, with truncation, so fetchRemoteTips can reject anything longer than the
// limit.
http::Client makeClient(std::shared_ptr<http::RoundTripper> transport) {
  if (!transport) transport = core::newHTTPClient(std::chrono::seconds(10)).transport();
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(10);
  o.checkRedirect = [](const http::RedirectInfo& info) -> Status {
    if (info.via.size() >= 10) return fail("too many redirects");
    auto u = http::URL::parse(info.url);
    if (!u || toLower(u->scheme) != "https") return fail("tips redirect must use HTTPS");
    return {};
  };
  o.maxBodyBytes = static_cast<int64_t>(kMaxTipsBodyBytes) + 1;
  o.truncateBody = true;
  return http::Client(std::move(transport), o);
}

}  // namespace

// A missing or invalid embedded document is logged and replaced by the fallback tip. The cache is
// loaded afterwards, so a valid, newer cache overrides either one.
TipsService::TipsService(TipsOptions opts) : opts_(std::move(opts)), client_(makeClient(opts_.transport)) {
  if (!opts_.now) opts_.now = systemNow();
  if (!trimSpace(opts_.dataDir).empty()) dataPath_ = joinPath(opts_.dataDir, kTipsCacheName);
  std::optional<Error> embeddedErr;
  if (!opts_.embedded) {
    embeddedErr = Error("read embedded tips: file does not exist");
  } else if (auto doc = parseTipsDocument(*opts_.embedded)) {
    tips_ = std::move(doc->tips);
  } else {
    embeddedErr = doc.error().wrap("parse embedded tips");
  }
  if (embeddedErr) {
    log::printf("[tips] embedded defaults are unavailable, using the built-in fallback: {}", embeddedErr->message());
    tips_ = {builtinFallbackTip()};
  }
  loadCache();
}

// Does nothing without a data directory. A missing file is silent and other stat errors are
// logged. When the embedded time is known, the cache must be strictly newer; an equal time is
// ignored. An absent or unparsable updated_at leaves updatedAt_ at zero, so the first refresh runs
// immediately.
void TipsService::loadCache() {
  if (dataPath_.empty()) return;
  struct stat st {};
  if (::stat(dataPath_.c_str(), &st) != 0) {
    if (errno != ENOENT) log::printf("[tips] failed to stat cache: {}", sysError("stat " + dataPath_).message());
    return;
  }
  WallTime mod = WallTime(std::chrono::seconds(st.st_mtim.tv_sec)) +
                 std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  if (opts_.embeddedTime != WallTime{} && mod <= opts_.embeddedTime) {
    log::printf("[tips] ignored cache that is not newer than embedded defaults");
    return;
  }
  auto text = readFile(dataPath_);
  if (!text) {
    if (!text.error().notFound()) log::printf("[tips] failed to read cache: {}", text.error().message());
    return;
  }
  auto doc = parseTipsDocument(*text);
  if (!doc) {
    log::printf("[tips] ignored invalid cache: {}", doc.error().message());
    return;
  }
  tips_ = std::move(doc->tips);
  if (!trimSpace(doc->updatedAt).empty()) {
    auto ns = parseRFC3339Nanos(trimSpace(doc->updatedAt));
    if (ns) {
      updatedAt_ = fromNanos(*ns);
    } else {
      log::printf("[tips] cache timestamp is invalid and will be refreshed: {}", ns.error().message());
    }
  }
}

// Measures from the later of the last success and the last attempt, so a failed attempt also waits
// a full interval. If both are zero the delay is 0. Otherwise it is last plus kTipsRefreshInterval
// minus now, clamped at zero.
std::chrono::milliseconds TipsService::nextRefreshDelay() const {
  std::shared_lock l(mu_);
  WallTime last = std::max(updatedAt_, lastAttempt_);
  if (last == WallTime{}) return std::chrono::milliseconds(0);
  WallTime due = last + kTipsRefreshInterval;
  WallTime now = opts_.now();
  if (now >= due) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
}

// When no URL survives normalisation, nothing is stored or started. Each call replaces
// remoteURLs_, but the worker is started only once. It rereads the list every round, so later
// calls change the sources for the next refresh.
void TipsService::start(BackgroundService& bg, const std::vector<std::string>& urls) {
  auto list = normalizeTipsRemoteURLs(urls);
  if (list.empty()) {
    log::printf("[tips] remote updates are disabled; using embedded or cached tips");
    return;
  }
  {
    std::unique_lock l(mu_);
    remoteURLs_ = list;
  }
  std::call_once(startOnce_, [&] {
    bg.run("tips-refresher", [this](const Context& ctx) {
      while (!ctx.done()) {
        auto delay = nextRefreshDelay();
        std::vector<std::string> urls;
        {
          std::shared_lock l(mu_);
          urls = remoteURLs_;
        }
        // waitFor answering true means the context ended. done is checked again so no fetch starts
        // after cancellation.
        if (delay.count() > 0 && ctx.waitFor(delay)) return;
        if (ctx.done()) return;
        if (auto st = refresh(ctx, urls); !st) log::printf("[tips] remote update failed: {}", st.error().message());
      }
    });
  });
}

// Rejects the attempt unless the URL is valid and the final URL is still HTTPS (the request URL is
// used when the response gives none). The status must be 2xx, the body untruncated and within the
// limit, and the document must parse.
Result<TipsDocument> TipsService::fetchRemoteTips(const Context& ctx, const std::string& url) const {
  if (auto st = validateTipsRemoteURL(url); !st) return fail(st.error());
  http::ClientRequest req;
  req.url = trimSpace(url);
  req.headers.set("Accept", "application/json");
  req.headers.set("User-Agent", "Vorna-Tips-Updater");
  auto resp = client_.send(ctx, req);
  if (!resp) return fail(resp.error());
  auto final = http::URL::parse(resp->url.empty() ? req.url : resp->url);
  if (!final || toLower(final->scheme) != "https") return fail("final tips URL must use HTTPS");
  if (resp->status < 200 || resp->status > 299) return fail(fmt::format("remote tips returned HTTP {}", resp->status));
  if (resp->truncated || resp->body.size() > kMaxTipsBodyBytes)
    return fail(fmt::format("remote tips exceeds {} bytes", kMaxTipsBodyBytes));
  auto doc = parseTipsDocument(resp->body);
  if (!doc) return fail(doc.error().wrap("invalid tips"));
  return doc;
}

// lastAttempt_ is stamped before fetching, so a failure still delays the next round. Order
// example: list [A,B,C] with last good B gives B,A,C. On total failure each "url: message" is
// joined with "; ". updatedAt_ takes the local stamp, not the document's updated_at. Tips are
// published before the cache write, so a write failure is returned while the new tips are already
// served.
Status TipsService::refresh(const Context& ctx, const std::vector<std::string>& urls) {
  auto list = normalizeTipsRemoteURLs(urls);
  if (list.empty()) return fail("no tips URL is configured");
  std::lock_guard r(refreshMu_);
  WallTime stamp = opts_.now();
  std::string lastGood;
  {
    std::unique_lock l(mu_);
    lastAttempt_ = stamp;
    lastGood = lastGoodURL_;
  }
  std::vector<std::string> order;
  if (!lastGood.empty() && std::find(list.begin(), list.end(), lastGood) != list.end()) order.push_back(lastGood);
  for (const auto& u : list)
    if (u != lastGood) order.push_back(u);
  std::vector<std::string> notes;
  std::optional<TipsDocument> found;
  std::string winner;
  for (const auto& u : order) {
    auto doc = fetchRemoteTips(ctx, u);
    if (doc) {
      found = std::move(*doc);
      winner = u;
      break;
    }
    notes.push_back(fmt::format("{}: {}", u, doc.error().message()));
  }
  if (!found) return fail("all tips sources failed: " + join(notes, "; "));
  {
    std::unique_lock l(mu_);
    tips_ = found->tips;
    updatedAt_ = stamp;
    lastGoodURL_ = winner;
  }
  log::printf("[tips] remote update succeeded from {}", winner);
  return writeCache(*found, stamp);
}

// Without a data directory nothing is written. version is omitted when 0, and updated_at is the
// refresh stamp in UTC RFC 3339. The directory is created 0755 and the file written atomically
// with mode 0644.
Status TipsService::writeCache(const TipsDocument& doc, WallTime stamp) const {
  if (dataPath_.empty()) return {};
  Json j = Json::object();
  if (doc.version != 0) j["version"] = doc.version;
  j["updated_at"] = formatRFC3339(stamp, TimeZoneForm::kUTC, true);
  Json list = Json::array();
  for (const auto& t : doc.tips) list.push_back(tipJson(t, false));
  j["tips"] = std::move(list);
  if (auto st = mkdirAll(dirName(dataPath_), 0755); !st) return fail(st.error().wrap("write tips cache"));
  AtomicWriteOptions o;
  o.mode = 0644;
  if (auto st = writeFileAtomic(dataPath_, dumpIndent(j), o); !st) return fail(st.error().wrap("write tips cache"));
  return {};
}

std::optional<Tip> TipsService::randomTip() const {
  std::shared_lock l(mu_);
  if (tips_.empty()) return std::nullopt;
  // Each thread seeds its own engine once, so the shared lock is enough and concurrent callers
  // never share generator state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, tips_.size() - 1);
  return tips_[pick(rng)];
}

std::vector<Tip> TipsService::tips() const {
  std::shared_lock l(mu_);
  return tips_;
}

std::string TipsService::lastGoodURL() const {
  std::shared_lock l(mu_);
  return lastGoodURL_;
}

// If the embedded file system lacks "tips-default.json", embedded stays unset and the constructor
// falls back to the built-in tip. The executable's modification time becomes the cache cutoff.
std::shared_ptr<TipsService> newTipsService(const std::string& dataDir) {
  TipsOptions o;
  o.dataDir = dataDir;
  if (const std::string_view* f = http::embeddedFS().find("tips-default.json")) o.embedded = std::string(*f);
  o.embeddedTime = executableModTime();
  return std::make_shared<TipsService>(std::move(o));
}

void addTipsRoutes(core::AdminAPI& api, std::shared_ptr<TipsService> tips) {
  // A null service or an empty tip list answers 503. Otherwise the reply is marked no-store, so
  // each request draws a new random tip.
  api.exact("GET", "/tips", [tips](http::ResponseWriter& w, http::Request&, const core::APICall&) {
    std::optional<Tip> t = tips ? tips->randomTip() : std::nullopt;
    if (!t) return core::jsonError(w, "每日提示暂时不可用", 503);
    w.header().set("Cache-Control", "no-store");
    core::jsonOK(w, Json{{"tip", tipJson(*t, true)}});
  });
}

}  // namespace vorna::desktop
