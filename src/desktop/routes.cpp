/*
 * Registers the desktop admin endpoints and implements them in one Routes object shared by every
 * route lambda. Handlers read a size-capped JSON or multipart body and validate it. They then call
 * the DesktopStore (layout and asset folder), the icon resolver fetched through the deps callback,
 * or the link prober, and answer with core JSON replies. Helpers that fail (readIconRequest,
 * resolver) write the error reply themselves, so callers just return. Asset URLs in replies are
 * built by desktopAssetURL from the admin base path in the deps.
 */
#include "desktop/routes.h"

#include "base/strings.h"
#include "core/reply.h"
#include "core/request_body.h"
#include "http/multipart.h"
#include "icons/icon_cache.h"
#include "icons/resolver.h"

namespace vorna::desktop {
namespace {

constexpr const char* kInvalidBody = "invalid request body";
// Sent only with resolver-cache icons: public, one week (604800 = 7 × 86400 seconds), immutable.
constexpr const char* kIconCacheControl = "public, max-age=604800, immutable";

struct IconRequest {
  std::vector<std::string> urls;
  bool refresh = false;
};

// {urls, refresh}; other members ignored.
std::optional<IconRequest> readIconRequest(http::ResponseWriter& w, http::Request& r) {
  // On any failure this writes the error reply itself and returns nullopt, so callers must return
  // without answering; a non-list "urls" such as "x" is a 400 with kInvalidBody.
  core::JSONBodyRules rules;
  rules.limit = kMaxIconBodyBytes;
  auto body = core::readJSONBody(r, rules);
  if (!body) {
    core::replyBodyError(w, body.error(), kInvalidBody);
    return std::nullopt;
  }
  IconRequest req;
  if (!readStringList(*body, "urls", req.urls) || !readBool(*body, "refresh", req.refresh)) {
    core::jsonError(w, kInvalidBody, 400);
    return std::nullopt;
  }
  return req;
}

void replyAssetError(http::ResponseWriter& w, const Error& err) {
  // Both the multipart size error and any message containing "too large" in any case give 413.
  // That is how the route's own "image is too large" refusal, used for oversize or empty files,
  // becomes 413; everything else is 400.
  bool large = err.is(http::kMultipartTooLarge) || contains(toLower(err.message()), "too large");
  core::jsonError(w, err.message(), large ? 413 : 400);
}

class Routes {
 public:
  explicit Routes(DesktopRouteDeps d) : d_(std::move(d)) {}

  void getDesktop(http::ResponseWriter& w) {
    core::jsonOK(w, Json{{"desktop", encodeDesktopConfig(d_.store->get(), ListForm::kReply)}});
  }

  void setDesktop(http::ResponseWriter& w, http::Request& r) {
    core::JSONBodyRules rules;
    rules.limit = kMaxLayoutBodyBytes;
    auto body = core::readJSONBody(r, rules);
    if (!body) return core::replyBodyError(w, body.error(), kInvalidBody);
    DesktopConfig in;
    // Without a "desktop" member a default DesktopConfig is stored; an undecodable one is refused
    // before the store is touched, leaving the saved layout unchanged.
    if (const Json* d = findMember(*body, "desktop")) {
      if (!decodeDesktopConfig(*d, in)) return core::jsonError(w, kInvalidBody, 400);
    }
    // The reply echoes what the store kept, with generated ids such as link-1, not the input;
    // invalid-config errors are 400, other store failures 500.
    auto stored = d_.store->set(in);
    if (!stored) {
      return core::jsonError(w, stored.error().message(), stored.error().is(kErrInvalidDesktopConfig) ? 400 : 500);
    }
    core::jsonOK(w, Json{{"desktop", encodeDesktopConfig(*stored, ListForm::kReply)}});
  }

  void uploadAsset(http::ResponseWriter& w, http::Request& r) {
    http::MultipartLimits limits;
    limits.maxBodyBytes = kMaxAssetBodyBytes;
    limits.maxParts = 64;
    auto reader = http::MultipartReader::forRequest(r, limits);
    if (!reader) {
      // Failures while the body is still partly unread mark the connection to close, so leftover
      // bytes are not left on a reused connection.
      r.close = true;
      return replyAssetError(w, reader.error());
    }
    std::optional<std::string> data;
    for (;;) {
      auto part = (*reader)->next();
      if (!part) {
        r.close = true;
        return replyAssetError(w, part.error());
      }
      if (!*part) break;
      // Only the first part named "file" with a filename is taken; other parts are skipped, and if
      // none matches the loop ends with data empty and the 400 below.
      if ((*part)->formName() != "file" || !(*part)->hasFileName()) continue;
      bool truncated = false;
      // A file of exactly kMaxAssetBytes passes; one byte more sets truncated and, like an empty
      // file, is refused with 413.
      auto bytes = (*part)->readAll(kMaxAssetBytes, &truncated);
      if (!bytes) {
        r.close = true;
        return replyAssetError(w, bytes.error());
      }
      if (truncated || bytes->empty()) {
        r.close = true;
        return replyAssetError(w, invalidDesktopConfig("image is too large"));
      }
      data = std::move(*bytes);
      break;
    }
    if (!data) return core::jsonError(w, "http: no such file", 400);
    // The type comes from the bytes, not the filename or declared Content-Type; an empty result
    // (SVG or BMP in the tests) is 400.
    std::string mime = detectDesktopAssetType(*data);
    if (mime.empty()) return replyAssetError(w, invalidDesktopConfig("unsupported image type"));
    auto name = d_.store->assets().save(*data, mime);
    if (!name) return core::jsonError(w, name.error().message(), name.error().is(kErrInvalidDesktopConfig) ? 400 : 500);
    core::jsonOK(w, Json{{"asset", *name}, {"url", desktopAssetURL(d_.adminBasePath(), *name)}});
  }

  void getAsset(http::ResponseWriter& w, http::Request& r, const std::string& name) {
    std::string path = d_.store->assets().path(name);
    serveImageFile(w, r, path, desktopAssetContentType(path), "");
  }

  void resolveIcons(http::ResponseWriter& w, http::Request& r) {
    auto req = readIconRequest(w, r);
    if (!req) return;
    // An empty list answers an empty array without touching the resolver, so it works even with no
    // icon subsystem.
    if (req->urls.size() > kMaxIconURLs) return core::jsonError(w, "too many icon URLs", 400);
    Json icons = Json::array();
    if (!req->urls.empty()) {
      icons::IconResolver* res = resolver(w);
      if (!res) return;
      auto results = res->resolveManyWithPolicy(r.ctx, req->urls, req->refresh, icons::IconResolver::servicesPolicy());
      for (const auto& raw : req->urls) {
        std::string url = trimSpace(raw);
        Json e = Json::object();
        e["url"] = url;
        if (url.empty()) {
          e["web"] = false;
          e["error"] = "empty URL";
        } else if (auto it = results.find(url); it == results.end()) {
          e["web"] = false;
          e["error"] = "icon was not resolved";
        } else {
          const auto& res = it->second;
          if (!res.Asset.empty()) e["asset"] = res.Asset;
          if (!res.Source.empty()) e["source"] = res.Source;
          if (!res.Protocol.empty()) e["protocol"] = res.Protocol;
          e["web"] = res.Web;
          if (!res.Error.empty()) e["error"] = res.Error;
        }
        icons.push_back(std::move(e));
      }
    }
    core::jsonOK(w, Json{{"icons", std::move(icons)}});
  }

  void importIcon(http::ResponseWriter& w, http::Request& r) {
    auto req = readIconRequest(w, r);
    if (!req) return;
    if (req->urls.empty() || req->urls.size() > kMaxIconURLs) return core::jsonError(w, "invalid icon URL count", 400);
    icons::IconResolver* res = resolver(w);
    if (!res) return;
    auto results = res->resolveManyWithPolicy(r.ctx, req->urls, req->refresh, icons::IconResolver::servicesPolicy());
    // Addresses are tried in order, and the first with a valid cache reference, a readable cached
    // icon and a successful save wins. Any failing step silently moves on; if none succeeds the
    // answer is 404.
    for (const auto& raw : req->urls) {
      std::string url = trimSpace(raw);
      if (url.empty()) continue;
      auto it = results.find(url);
      if (it == results.end() || !icons::validIconCacheRef(it->second.Asset)) continue;
      auto icon = res->cache().readCachedIcon(it->second.Asset);
      if (!icon) continue;
      auto name = d_.store->assets().save(icon->data, icon->mimeType);
      if (!name) continue;
      return core::jsonOK(w, Json{{"asset", *name},
                                  {"url", desktopAssetURL(d_.adminBasePath(), *name)},
                                  {"source", it->second.Source},
                                  {"protocol", it->second.Protocol}});
    }
    core::jsonError(w, "no usable website icon found", 404);
  }

  void probeLink(http::ResponseWriter& w, http::Request& r) {
    core::JSONBodyRules rules;
    rules.limit = kMaxProbeBodyBytes;
    auto body = core::readJSONBody(r, rules);
    if (!body) return core::replyBodyError(w, body.error(), kInvalidBody);
    std::string rawURL, rawParent;
    if (!readString(*body, "url", rawURL) || !readString(*body, "parentOrigin", rawParent)) {
      return core::jsonError(w, kInvalidBody, 400);
    }
    auto url = parseDesktopProbeURL(rawURL);
    if (!url) return core::jsonError(w, url.error().message(), 400);
    auto parent = parseDesktopProbeParentOrigin(rawParent);
    if (!parent) return core::jsonError(w, parent.error().message(), 400);
    // The probe gets a 3-second timeout derived from the request context; its result is always
    // answered as 200 JSON.
    auto result = probeDesktopURLWithOptions(r.ctx.withTimeout(std::chrono::seconds(3)), *url, false, *parent,
                                             d_.probeNetwork);
    core::jsonOK(w, desktopLinkProbeJSON(result));
  }

  void getCachedIcon(http::ResponseWriter& w, http::Request& r, const std::string& rawRef) {
    std::string ref = trimSpace(rawRef);
    // As a file route, a bad reference or missing resolver gives a plain-text 404 rather than the
    // JSON 503 of resolver().
    if (!icons::validIconCacheRef(ref)) return core::plainNotFound(w);
    icons::IconResolver* res = d_.resolver ? d_.resolver() : nullptr;
    if (!res) return core::plainNotFound(w);
    std::string path = res->cache().cachePath(ref);
    serveImageFile(w, r, path, desktopAssetContentType(ref), kIconCacheControl);
  }

 private:
  // A null return means the 503 reply is already written.
  icons::IconResolver* resolver(http::ResponseWriter& w) {
    icons::IconResolver* res = d_.resolver ? d_.resolver() : nullptr;
    if (!res) core::jsonError(w, "website icons are not available", 503);
    return res;
  }

  DesktopRouteDeps d_;
};

}  // namespace

// The "/@admin" prefix is swapped for base: "/desk" and "x.png" give
// "/desk/api/desktop/assets/x.png"; an empty base keeps the default.
std::string desktopAssetURL(std::string_view base, std::string_view name) {
  std::string url = "/@admin/api/desktop/assets/" + std::string(name);
  if (!base.empty() && base != "/@admin") url = std::string(base) + url.substr(std::string_view("/@admin").size());
  return url;
}

void addDesktopRoutes(core::AdminAPI& api, DesktopRouteDeps deps) {
  if (!deps.adminBasePath) deps.adminBasePath = [] { return std::string("/@admin"); };
  // Each lambda's capture holds a reference, keeping Routes alive while the API holds any route.
  auto rt = std::make_shared<Routes>(std::move(deps));
  using http::Request;
  using http::ResponseWriter;
  api.exact("GET", "/desktop", [rt](ResponseWriter& w, Request&, const core::APICall&) { rt->getDesktop(w); });
  api.exact("POST", "/desktop", [rt](ResponseWriter& w, Request& r, const core::APICall&) { rt->setDesktop(w, r); });
  api.exact("POST", "/desktop/assets",
            [rt](ResponseWriter& w, Request& r, const core::APICall&) { rt->uploadAsset(w, r); });
  api.pattern("GET", "/desktop/assets/{}",
              [rt](ResponseWriter& w, Request& r, const core::APICall& c) { rt->getAsset(w, r, c.param); });
  api.exact("POST", "/desktop/icon/resolve",
            [rt](ResponseWriter& w, Request& r, const core::APICall&) { rt->resolveIcons(w, r); });
  api.exact("POST", "/desktop/icon/import",
            [rt](ResponseWriter& w, Request& r, const core::APICall&) { rt->importIcon(w, r); });
  api.exact("POST", "/desktop/links/probe",
            [rt](ResponseWriter& w, Request& r, const core::APICall&) { rt->probeLink(w, r); });
  api.pattern("GET", "/icons/{}",
              [rt](ResponseWriter& w, Request& r, const core::APICall& c) { rt->getCachedIcon(w, r, c.param); });
}

}  // namespace vorna::desktop
