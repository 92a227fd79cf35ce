/*
 * Serves the admin store routes. handleStore parses the path under /casaos, picks an operation and
 * sends each request to the CatalogKind that onlineAppSourceKind and chooseKind pick from the ID's
 * form. listOnlineApps runs every present kind as a background task with its own deadline and
 * merges the answers into one sorted list. Every failure goes through writeStoreError, which maps
 * error kinds to fixed status codes and messages. The /app-sources handlers read and replace the
 * registry's source specs. Subscribed sources are wrapped in a new OwnFormatKind on each use, and
 * markSource stamps their key and name on each returned application.
 */
#include "catalogs/store_api.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/strings.h"
#include "catalogs/casaos_ids.h"
#include "catalogs/onepanel_ids.h"
#include "core/host.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "http/client.h"
#include "http/fs.h"

namespace vorna::catalogs::store {

// Uses the kind text itself as the message, so the error names no particular source.
Error onlineUnavailable() { return Error(kErrOnlineUnavailable, kErrOnlineUnavailable); }
Error onlineAppExists(std::string message) { return Error(std::move(message), kErrOnlineAppExists); }
Error onlinePublic(std::string message) { return Error(std::move(message), kErrOnlinePublic); }

// sourceId, internalId, name and the three booleans are always written. Each empty string field,
// an empty architecture list and an absent installed state are left out rather than sent as empty
// values.
Json onlineAppJSON(const OnlineApp& a) {
  Json j = Json::object();
  auto put = [&](const char* key, const std::string& s) {
    if (!s.empty()) j[key] = s;
  };
  j["sourceId"] = a.sourceId;
  put("sourceKey", a.sourceKey);
  put("sourceName", a.sourceName);
  j["internalId"] = a.internalId;
  j["name"] = a.name;
  put("summary", a.summary);
  put("introduction", a.introduction);
  put("category", a.category);
  put("version", a.version);
  put("author", a.author);
  put("developer", a.developer);
  if (!a.architectures.empty()) j["architectures"] = a.architectures;
  j["compatible"] = a.compatible;
  put("compatibilityError", a.compatibilityError);
  j["installed"] = a.installed;
  j["managedByStore"] = a.managedByStore;
  if (a.installedState) j["installedState"] = vra::stateJSON(*a.installedState);
  return j;
}

// Applications keep their order. refreshWarning is added only when it holds more than whitespace,
// so a blank warning reads to the client as no warning.
Json onlineAppListJSON(const OnlineAppList& l) {
  Json apps = Json::array();
  for (const auto& a : l.apps) apps.push_back(onlineAppJSON(a));
  Json j{{"apps", std::move(apps)}, {"refreshedAt", l.refreshedAt}, {"source", l.source}, {"fromCache", l.fromCache}};
  if (!trimSpace(l.refreshWarning).empty()) j["refreshWarning"] = l.refreshWarning;
  return j;
}

namespace {

// ---- the own-format kind ----

Error fromOwnFormatError(const Error& e) {
  // The checks run in this order, so an app-exists error maps to the conflict kind even if it also
  // has a public message. Anything unmatched is returned unchanged and falls to writeStoreError's
  // generic branches.
  if (e.is(vornaapps::kErrAppExists)) return onlineAppExists(e.message());
  if (e.is(vornaapps::kErrSourceUnavailable)) return onlineUnavailable();
  if (auto m = vornaapps::PublicMessage(e); !m.empty()) return onlinePublic(m);
  return e;
}

// Adapts one own-format service to CatalogKind. Each call forwards to the service, converts its
// error with fromOwnFormatError and copies the service's view into the wire record with
// onlineAppOf.
class OwnFormatKind final : public CatalogKind {
 public:
  explicit OwnFormatKind(std::shared_ptr<vornaapps::Service> s) : s_(std::move(s)) {}

  Result<OnlineAppList> list(const Context& ctx, bool refresh) override {
    auto l = s_->List(ctx, refresh);
    if (!l) return fail(fromOwnFormatError(l.error()));
    // apps starts empty and is filled below; the other members follow OnlineAppList's field order.
    OnlineAppList out{{}, l->RefreshedAt, l->Source, l->FromCache, l->RefreshWarning};
    for (const auto& v : l->Apps) out.apps.push_back(onlineAppOf(v));
    return out;
  }
  Result<OnlineApp> get(const Context& ctx, const std::string& id) override {
    auto v = s_->Get(ctx, id);
    if (!v) return fail(fromOwnFormatError(v.error()));
    return onlineAppOf(*v);
  }
  Result<OnlineInstall> install(const Context& ctx, const std::string& id) override {
    auto r = s_->Install(ctx, id);
    if (!r) return fail(fromOwnFormatError(r.error()));
    // Own-format installs return no credentials, so that map stays empty.
    return OnlineInstall{onlineAppOf(r->App), r->State, r->Warning, {}};
  }
  Result<OnlineIcon> icon(const Context& ctx, const std::string& id) override {
    auto r = s_->IconFile(ctx, id);
    if (!r) return fail(fromOwnFormatError(r.error()));
    return OnlineIcon{r->path, r->contentType};
  }

 private:
  std::shared_ptr<vornaapps::Service> s_;
};

// ---- choosing the kind of an ID ----

struct ThirdParty {
  std::shared_ptr<CatalogKind> kind;
  std::string key;
  std::string name;
};

// Returns nothing when there is no registry or the registry resolves no service for the ID. The
// key is the trimmed ID up to its first dot, or the whole ID when it has none: "acme.notes" gives
// "acme". The name falls back to the key when no entry carries that key.
std::optional<ThirdParty> resolveThirdParty(const StoreDeps& d, std::string_view id) {
  if (!d.sources) return std::nullopt;
  auto r = d.sources->Resolve(id);
  if (!r) return std::nullopt;
  std::string trimmed = trimSpace(id);
  std::string key = trimmed.substr(0, trimmed.find('.'));
  std::string name = key;
  for (const auto& e : d.sources->Entries())
    if (e.Spec.Key == key) {
      name = e.Spec.Name;
      break;
    }
  return ThirdParty{ownFormatKind(r->service), key, name};
}

// The kind's service with the subscribed source's key and name (empty for
// other kinds); an error when the ID has no kind or its kind is absent.
struct Chosen {
  std::shared_ptr<CatalogKind> kind;
  std::string key, name;
};

// Third-party IDs are resolved a second time here to get the service, key and name. The other
// kinds return an empty key and name, so markSource leaves their apps unmarked.
Result<Chosen> chooseKind(const StoreDeps& d, const std::string& id) {
  std::string k = onlineAppSourceKind(d, id);
  std::shared_ptr<CatalogKind> kind;
  if (k == "vorna") kind = d.official;
  else if (k == "onepanel") kind = d.onepanel;
  else if (k == "casaos") kind = d.casaos;
  else if (k == "thirdparty") {
    auto t = resolveThirdParty(d, id);
    if (!t) return fail(onlineUnavailable());
    return Chosen{t->kind, t->key, t->name};
  } else {
    // Reached when onlineAppSourceKind found no kind for the ID.
    return fail("invalid online application ID");
  }
  // A known ID form whose kind was not built gets the unavailable error, answered 503. An example
  // is a CasaOS ID when there is no CasaOS catalogue.
  if (!kind) return fail(onlineUnavailable());
  return Chosen{kind, {}, {}};
}

// Only subscribed sources pass a key. The official, CasaOS and 1Panel kinds pass an empty key, and
// their apps stay unmarked.
void markSource(OnlineApp& a, const std::string& key, const std::string& name) {
  if (key.empty()) return;
  a.sourceKey = key;
  a.sourceName = name;
}

// ---- the merged list ----

struct ListTask {
  std::shared_ptr<CatalogKind> kind;
  std::string key, name;  // subscribed sources only
};

// Shared between the waiting request and its tasks through a shared_ptr, so a task that answers
// after the request gave up still writes into live memory. results is indexed by task, and arrived
// records the order of answers. When arrived's size equals the task count, the waiter knows every
// answer is in.
struct ListRound {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> arrived;  // task indices in the order they answered
  std::vector<std::optional<Result<OnlineAppList>>> results;
};

// Uses lstat, so a symbolic link is refused even when it points at a regular file. A directory or
// a missing path also gives false.
bool regularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// A null service gives a null kind, which callers treat as an absent catalogue.
std::shared_ptr<CatalogKind> ownFormatKind(std::shared_ptr<vornaapps::Service> service) {
  if (!service) return nullptr;
  return std::make_shared<OwnFormatKind>(std::move(service));
}

// Order matters. The "vorna." and 1Panel prefixes are decided first, and a malformed ID with
// either prefix is invalid rather than tried as another kind. Next, a subscribed source that
// resolves the ID claims it. Only then is the ID checked as a CasaOS ID, so the IDs of a disabled
// source fall through to CasaOS.
std::string onlineAppSourceKind(const StoreDeps& d, std::string_view rawID) {
  std::string id = trimSpace(rawID);
  if (hasPrefix(id, "vorna.")) return vornaapps::ValidSourceID(id) ? "vorna" : "";
  if (hasPrefix(id, onepanel::kSourceIDPrefix)) return onepanel::ValidSourceID(id) ? "onepanel" : "";
  if (resolveThirdParty(d, id)) return "thirdparty";
  if (casaos::ValidSourceID(id)) return "casaos";
  return "";
}

// Tasks are built in this order: the official kind, each enabled subscribed source that has a
// service, CasaOS, then 1Panel.
Result<OnlineAppList> listOnlineApps(const StoreDeps& d, BackgroundService& background, const Context& ctx,
                                     bool refresh) {
  std::vector<ListTask> tasks;
  if (d.official) tasks.push_back({d.official, {}, {}});
  if (d.sources)
    for (const auto& e : d.sources->Entries())
      if (e.Spec.Enabled && e.service) tasks.push_back({ownFormatKind(e.service), e.Spec.Key, e.Spec.Name});
  if (d.casaos) tasks.push_back({d.casaos, {}, {}});
  if (d.onepanel) tasks.push_back({d.onepanel, {}, {}});
  if (tasks.empty()) return fail(onlineUnavailable());

  // Each source runs as a background task under its own deadline. The round
  // outlives this call when a source ignores its deadline: that task ends on
  // its own (at the latest when shutdown cancels it) and its late answer is
  // dropped.
  auto round = std::make_shared<ListRound>();
  round->results.resize(tasks.size());
  std::vector<Context> contexts;
  for (size_t i = 0; i < tasks.size(); i++) {
    // Each source gets its own sub-context with the deadline. The list keeps them so it can cancel
    // them after waiting.
    Context sub = ctx.withTimeout(d.sourceDeadline);
    contexts.push_back(sub);
    // Stores one task's result under the lock and wakes the waiter. It is also called directly
    // when a task cannot start, so each task delivers exactly once.
    auto deliver = [round, i](Result<OnlineAppList> r) {
      std::lock_guard lk(round->mu);
      round->results[i] = std::move(r);
      round->arrived.push_back(i);
      round->cv.notify_all();
    };
    bool started = false;
    try {
      started = background.run("store list", [deliver, task = tasks[i], sub, refresh](const Context& bg) {
        // While the source runs, cancelling the background task (as at shutdown) also cancels the
        // source's sub-context. The hook is removed once list returns.
        uint64_t stop = bg.onCancel([sub] { sub.cancel(); });
        auto r = task.kind->list(sub, refresh);
        bg.removeOnCancel(stop);
        if (r)
          for (auto& a : r->apps) markSource(a, task.key, task.name);
        deliver(std::move(r));
      });
    } catch (const std::system_error& e) {
      // Starting a task can throw. The failure is delivered at once, so the wait does not sit out
      // the full deadline for a task that never ran.
      deliver(fail(Error(std::string("start the source's list: ") + e.what())));
      continue;
    }
    // run returning false means the background service takes no new work; this is handled the same
    // way as a throw.
    if (!started) deliver(fail(Error("start the source's list: the program is stopping")));
  }
  // A source gets its deadline plus a moment to report how it ended.
  auto giveUp = std::chrono::steady_clock::now() + d.sourceDeadline + std::chrono::seconds(2);
  std::vector<size_t> arrived;
  std::vector<std::optional<Result<OnlineAppList>>> results;
  {
    std::unique_lock lk(round->mu);
    // Returns early once every task has delivered; otherwise it stops at giveUp with whatever has
    // arrived. Results are moved out under the lock in arrival order, and any later delivery only
    // writes into the round.
    round->cv.wait_until(lk, giveUp, [&] { return round->arrived.size() == tasks.size(); });
    arrived = round->arrived;
    for (size_t i : arrived) results.push_back(std::move(round->results[i]));
  }
  // Cancels every sub-context, including those of tasks still running, so a source that is still
  // busy is told to stop.
  for (const auto& c : contexts) c.cancel();

  OnlineAppList merged;
  merged.source = kMergedSource;
  // Starts true and is ANDed with each answering source, so one freshly fetched list makes the
  // merged list not from cache.
  merged.fromCache = true;
  size_t answered = 0;
  // A missing answer, a failed source or a source's own warning each mark the list as troubled.
  // The merged list then carries only the fixed partial-failure notice, never the sources' texts.
  bool troubled = arrived.size() < tasks.size();
  if (troubled) log::printf("online application source failed: {}", "no answer before the deadline");
  for (auto& r : results) {
    if (!*r) {
      log::printf("online application source failed: {}", (*r).error().message());
      troubled = true;
      continue;
    }
    answered++;
    OnlineAppList& l = **r;
    for (auto& a : l.apps) merged.apps.push_back(std::move(a));
    merged.fromCache = merged.fromCache && l.fromCache;
    // The latest time wins by plain string comparison, which orders timestamps of one fixed
    // format.
    if (l.refreshedAt > merged.refreshedAt) merged.refreshedAt = l.refreshedAt;
    if (!trimSpace(l.refreshWarning).empty()) troubled = true;
  }
  // An answer with an empty app list still counts. The call fails only when every source failed or
  // stayed silent.
  if (answered == 0) return fail(onlineUnavailable());
  // Sorts by lower-cased name, then by source ID. For example, "Alpha" from "vorna.alpha" and
  // "alpha" from CasaOS tie at "alpha", so the CasaOS entry with ID "alpha" goes first. A name
  // starting with '<' sorts before both.
  std::stable_sort(merged.apps.begin(), merged.apps.end(), [](const OnlineApp& a, const OnlineApp& b) {
    std::string la = toLower(a.name), lb = toLower(b.name);
    if (la != lb) return la < lb;
    return a.sourceId < b.sourceId;
  });
  if (troubled) merged.refreshWarning = kPartialFailureWarning;
  return merged;
}

// Branches are tried in order, so an app-exists or unavailable error keeps its status even after
// the request context ended. An ended context turns any later kind, a public message included,
// into 504. Only the last branch logs, and it never sends the raw message to the client.
void writeStoreError(http::ResponseWriter& w, const Context& ctx, const Error& err) {
  if (err.is(kErrOnlineAppExists)) return core::jsonError(w, "应用标识已经存在，请先删除原应用再安装", 409);
  if (err.is(kErrOnlineUnavailable)) return core::jsonError(w, kNoSourceMessage, 503);
  if (err.notFound()) return core::jsonError(w, "未找到在线应用", 404);
  if (err.is(Context::kCanceled) || err.is(Context::kDeadlineExceeded) || ctx.done())
    return core::jsonError(w, "在线应用请求超时或已取消", 504);
  if (err.is(kErrOnlinePublic)) return core::jsonError(w, err.message(), 422);
  log::printf("online application API request failed: {}", err.message());
  core::jsonError(w, "在线应用服务请求失败", 502);
}

namespace {

// ---- routes ----

bool anySource(const StoreDeps& d) {
  // A registry counts only when HasAny reports a source. With nothing at all, every store route
  // answers 503 before any path check.
  return d.official || d.casaos || d.onepanel || (d.sources && d.sources->HasAny());
}

void serveIcon(http::ResponseWriter& w, http::Request& r, const OnlineIcon& icon) {
  // Anything but a regular file, a symbolic link included, gets the plain-text not-found page.
  if (!regularFile(icon.path)) return core::plainNotFound(w);
  auto& h = w.header();
  if (!icon.contentType.empty()) h.set("Content-Type", icon.contentType);
  h.set("Cache-Control", "no-store");
  h.set("X-Content-Type-Options", "nosniff");
  // SVG can carry script and markup, so only SVG gets a sandboxing policy that blocks every fetch
  // except inline styles and data images. It also gets no referrer and a same-origin resource
  // policy.
  if (icon.contentType == "image/svg+xml") {
    h.set("Content-Security-Policy", "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:");
    h.set("Referrer-Policy", "no-referrer");
    h.set("Cross-Origin-Resource-Policy", "same-origin");
  }
  http::serveFile(w, r, icon.path);
}

void handleStore(const StoreDeps& d, BackgroundService& background, http::ResponseWriter& w, http::Request& r,
                 const core::APICall& call) {
  if (!anySource(d)) return core::jsonError(w, kNoSourceMessage, 503);
  // Strips the family prefix: "/casaos/apps/x/icon" leaves "/apps/x/icon".
  std::string rest = call.path.substr(std::string_view("/casaos").size());
  if (rest == "/apps" || rest == "/refresh") {
    bool refresh = rest == "/refresh";
    // The list needs GET, and the refresh, which fetches again whatever is cached, needs POST.
    if (r.method != (refresh ? "POST" : "GET")) return core::jsonError(w, "method not allowed", 405);
    auto l = listOnlineApps(d, background, r.ctx, refresh);
    if (!l) return writeStoreError(w, r.ctx, l.error());
    return core::jsonOK(w, onlineAppListJSON(*l));
  }
  if (!hasPrefix(rest, "/apps/")) return core::jsonError(w, "接口不存在", 404);
  // Trimming slashes and then splitting gives ["apps", id, operation…]. "/apps/" trims to one
  // segment and is refused as missing an ID.
  auto segments = split(trim(rest, "/"), "/");
  if (segments.size() < 2 || trimSpace(segments[1]).empty()) return core::jsonError(w, "缺少应用标识", 400);
  const std::string& id = segments[1];
  // The ID form is checked before the method, so an invalid ID answers 400 whatever the method or
  // trailing segment.
  if (onlineAppSourceKind(d, id).empty()) return core::jsonError(w, "应用标识无效", 400);
  enum class Op { kDetail, kInstall, kIcon, kNone } op = Op::kNone;
  // Only two or three segments name an operation. Any other count or method, such as
  // "/apps/x/icon/extra", gets 405.
  if (segments.size() == 2 && r.method == "GET") op = Op::kDetail;
  else if (segments.size() == 3 && segments[2] == "install" && r.method == "POST") op = Op::kInstall;
  else if (segments.size() == 3 && segments[2] == "icon" && r.method == "GET") op = Op::kIcon;
  if (op == Op::kNone) return core::jsonError(w, "method not allowed", 405);

  // chooseKind can still fail with 503 when the ID's kind has no catalogue.
  auto chosen = chooseKind(d, id);
  if (!chosen) return writeStoreError(w, r.ctx, chosen.error());
  switch (op) {
    case Op::kDetail: {
      auto a = chosen->kind->get(r.ctx, id);
      if (!a) return writeStoreError(w, r.ctx, a.error());
      markSource(*a, chosen->key, chosen->name);
      return core::jsonOK(w, onlineAppJSON(*a));
    }
    case Op::kInstall: {
      auto res = chosen->kind->install(r.ctx, id);
      if (!res) return writeStoreError(w, r.ctx, res.error());
      markSource(res->app, chosen->key, chosen->name);
      Json j{{"app", onlineAppJSON(res->app)}, {"state", vra::stateJSON(res->state)}};
      if (!res->warning.empty()) j["warning"] = res->warning;
      // Credentials go out once in this answer and are not logged here.
      if (!res->credentials.empty()) j["credentials"] = res->credentials;
      return core::jsonOK(w, j);
    }
    case Op::kIcon: {
      auto icon = chosen->kind->icon(r.ctx, id);
      if (!icon) return writeStoreError(w, r.ctx, icon.error());
      return serveIcon(w, r, *icon);
    }
    case Op::kNone:
      // Never taken, because kNone already answered 405 above.
      break;
  }
}

// One row per registry entry, in registry order. Status is disabled, invalid (no service, with the
// entry's error when present), ok with the cached count and time, or unreachable when nothing is
// cached. appCount is always present and is 0 unless the status is ok.
Json appSourcesPayload(const StoreDeps& d) {
  Json rows = Json::array();
  if (d.sources) {
    for (const auto& e : d.sources->Entries()) {
      Json row{{"key", e.Spec.Key}, {"name", e.Spec.Name}, {"url", e.Spec.URL}, {"enabled", e.Spec.Enabled}};
      int64_t count = 0;
      std::string refreshedAt;
      if (!e.Spec.Enabled) {
        row["status"] = "disabled";
      } else if (!e.service) {
        row["status"] = "invalid";
        if (!e.Err.empty()) row["error"] = e.Err;
      } else if (auto st = e.service->CachedStatus(); st.found) {
        row["status"] = "ok";
        count = int64_t(st.count);
        refreshedAt = st.refreshedAt;
      } else {
        row["status"] = "unreachable";
      }
      row["appCount"] = count;
      if (!refreshedAt.empty()) row["refreshedAt"] = refreshedAt;
      rows.push_back(std::move(row));
    }
  }
  return Json{{"sources", std::move(rows)}, {"limit", kSourceListLimit}};
}

void setAppSources(const StoreDeps& d, http::ResponseWriter& w, http::Request& r) {
  if (!d.sources) return core::jsonError(w, "应用源配置不可用", 503);
  // A declared length over the limit is refused before reading. close is set because the unread
  // body stays on the connection.
  if (r.contentLength > 0 && size_t(r.contentLength) > kMaxSourcesBodyBytes) {
    r.close = true;
    return core::jsonError(w, "请求体过大", 413);
  }
  core::JSONBodyRules rules;
  // The same limit applies while reading, which catches chunked bodies that declare no length.
  rules.limit = kMaxSourcesBodyBytes;
  rules.nullIsEmpty = true;
  auto body = core::readJSONBody(r, rules);
  if (!body) {
    if (body.error().is(http::kRequestBodyTooLargeKind)) {
      r.close = true;
      return core::jsonError(w, "请求体过大", 413);
    }
    return core::replyBodyError(w, body.error(), "请求格式错误");
  }
  const Json* list = findMember(*body, "sources");
  // A missing sources member is decoded as null, which removes every source.
  auto specs = vornaapps::decodeSourceSpecs(list ? *list : Json(nullptr));
  if (!specs) return core::jsonError(w, "请求格式错误", 400);
  // SetSpecs refuses an invalid configuration as a whole, answered 400 with its message. Any other
  // failure is 500.
  if (auto st = d.sources->SetSpecs(*specs); !st) {
    bool refused = st.error().is(vornaapps::kErrInvalidSourceConfig);
    return core::jsonError(w, st.error().message(), refused ? 400 : 500);
  }
  // Answers with the new rows, read back from the registry.
  core::jsonOK(w, appSourcesPayload(d));
}

}  // namespace

// The /casaos family keeps a pointer to the host's background service for its list tasks, so the
// host must outlive the routes. All three handlers share the deps and only read them.
void addStoreAdminAPI(core::Host& host, std::shared_ptr<const StoreDeps> deps) {
  host.api().family("/casaos", [deps, background = &host.background()](http::ResponseWriter& w, http::Request& r,
                                                                       const core::APICall& c) {
    handleStore(*deps, *background, w, r, c);
  });
  host.api().exact("GET", "/app-sources", [deps](http::ResponseWriter& w, http::Request&, const core::APICall&) {
    core::jsonOK(w, appSourcesPayload(*deps));
  });
  host.api().exact("POST", "/app-sources", [deps](http::ResponseWriter& w, http::Request& r, const core::APICall&) {
    setAppSources(*deps, w, r);
  });
}

}  // namespace vorna::catalogs::store
