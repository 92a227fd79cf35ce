/*
 * Fetches the release feed and serves it as the update answer. fetchUpdateMetadata takes the core
 * HTTP client's settings with a body cap of 1 MiB, sends one GET under a context limited to the
 * timeout, requires status 200, then reads three string fields from the first JSON value of the
 * body. apiSystemUpdate trims those fields into the JSON reply. Every failure, a missing feed
 * address included, gives the client the same fixed message with status 502.
 */
#include "system/update.h"

#include "base/json.h"
#include "base/strings.h"
#include "core/http_client.h"
#include "core/reply.h"

namespace vorna::system {
namespace {

// The feed is a small document; a larger answer is no release feed.
constexpr int64_t kFeedBodyLimit = 1 << 20;

}  // namespace

Result<UpdatePayload> fetchUpdateMetadata(const Context& parent, const std::string& feedURL,
                                          std::chrono::milliseconds timeout) {
  Context ctx = parent.withTimeout(timeout);
  http::Client base = core::newHTTPClient(timeout);
  // The default client's options are copied and only the body cap is changed; the new client
  // reuses the same transport.
  http::ClientOptions copts = base.options();
  copts.maxBodyBytes = kFeedBodyLimit;
  http::Client client(base.transport(), copts);
  http::ClientRequest req;
  req.method = "GET";
  req.url = feedURL;
  req.headers.set("Accept", "application/json");
  req.headers.set("Cache-Control", "no-cache");
  auto resp = client.send(ctx, req);
  // The response is already in hand here, so the derived context can be ended before the body is
  // parsed.
  ctx.cancel();
  if (!resp) return fail(resp.error());
  // Every status other than 200 fails, and the status number goes into the message.
  if (resp->status != 200) return fail("更新元数据返回状态 " + std::to_string(resp->status));
  auto doc = parseFirstJSON(resp->body);
  if (!doc) return fail("解析更新元数据失败: " + doc.error().message());
  UpdatePayload p;
  // A JSON null gives an empty payload, which then fails the version check below; any other type
  // that is not an object fails at once.
  if (!doc->is_null()) {
    if (!doc->is_object()) return fail("解析更新元数据失败: json: cannot unmarshal " + jsonTypeName(*doc) + " into an object");
    // The key for each field is chosen by comparing pointers; the first field that cannot be read
    // ends the call with its error.
    for (auto* st : {&p.tagName, &p.htmlURL, &p.body}) {
      const char* key = st == &p.tagName ? "tag_name" : st == &p.htmlURL ? "html_url" : "body";
      if (auto read = readString(*doc, key, *st); !read) return fail("解析更新元数据失败: " + read.error().message());
    }
  }
  // A tag made only of whitespace counts as missing.
  if (trimSpace(p.tagName).empty()) return fail("更新元数据缺少版本号");
  return p;
}

void UpdateAPI::apiSystemUpdate(http::ResponseWriter& w, http::Request& r) const {
  // Without a feed there is nothing to ask.
  if (trimSpace(feedURL_).empty()) return core::jsonError(w, kUpdateCheckFailed, 502);
  auto p = fetchUpdateMetadata(r.ctx, feedURL_, timeout_);
  // The fetch error's detail is dropped; the client only ever sees the fixed text.
  if (!p) return core::jsonError(w, kUpdateCheckFailed, 502);
  Json out = Json::object();
  out["version"] = trimSpace(p->tagName);
  out["release_url"] = trimSpace(p->htmlURL);
  out["notes"] = trimSpace(p->body);
  out["source"] = feedURL_;
  core::jsonOK(w, out);
}

}  // namespace vorna::system
