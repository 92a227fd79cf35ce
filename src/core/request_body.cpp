/*
 * Decodes JSON request bodies and caps their size. readJSONBody checks the Content-Type, reads up
 * to the limit, parses, and then checks the shape against JSONBodyRules. It reports an error kind
 * that replyBodyError maps to 415 or 400. CappedBody enforces a byte limit while a body is read,
 * and capRequestBody wraps a handler so that every request body passes through that cap.
 */
#include "core/request_body.h"

#include "base/strings.h"
#include "core/reply.h"

namespace vorna::core {
namespace {

std::unexpected<Error> malformed(std::string msg) { return fail(Error(std::move(msg), std::string(kErrBodyMalformed))); }

class CappedBody final : public http::RequestBody {
 public:
  CappedBody(std::shared_ptr<http::RequestBody> inner, size_t limit) : inner_(std::move(inner)), left_(limit) {}
  // Reads pass through until left_ bytes have been read. For example, with limit 3 and body
  // "abcd", the reads return "abc" and then the probe finds "d" and fails; a body "abc" gets a
  // clean end.
  Result<size_t> read(char* buf, size_t n) override {
    if (left_ == 0) {
      // One byte more tells "exactly at the limit" from "beyond it".
      char extra;
      auto got = inner_->read(&extra, 1);
      if (!got) return got;
      if (*got == 0) return size_t(0);
      return fail(Error("http: request body too large", http::kRequestBodyTooLargeKind));
    }
    // Each read is shortened so that no call returns bytes past the limit.
    auto got = inner_->read(buf, std::min(n, left_));
    if (got) left_ -= *got;
    return got;
  }

 private:
  std::shared_ptr<http::RequestBody> inner_;
  size_t left_;
};

}  // namespace

bool hasJSONContentType(const http::Request& r) {
  // Only the media type before any ';' counts, trimmed and lower-cased, so "Application/JSON;
  // charset=utf-8" passes. A "+json" suffix also needs a '/', as in "application/ld+json".
  std::string type = toLower(trimSpace(split(r.header.get("Content-Type"), ";").front()));
  return type == "application/json" || (hasSuffix(type, "+json") && type.find('/') != std::string::npos);
}

Result<Json> readJSONBody(http::Request& r, const JSONBodyRules& rules) {
  // The Content-Type is checked first, so a body not sent as JSON is never read.
  if (!hasJSONContentType(r))
    return fail(Error("request body must be sent as application/json", std::string(kErrBodyNotJSON)));
  auto body = r.readAll(rules.limit);
  if (!body) {
    // Callers that answer 413 tell it by its kind.
    if (body.error().is(http::kRequestBodyTooLargeKind)) return fail(body.error());
    return malformed(body.error().message());
  }
  // Non-strict parsing keeps the first value and ignores anything after it.
  auto j = rules.strict ? parseJSON(*body) : parseFirstJSON(*body);
  if (!j) return malformed(j.error().message());
  Json v = std::move(*j);
  // nullIsEmpty is checked before the object test, so a null body passes only when it is set.
  if (v.is_null() && rules.nullIsEmpty) return Json::object();
  if (!v.is_object()) return malformed("json: cannot unmarshal " + jsonTypeName(v) + " into an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    // An empty known list allows any member name; otherwise each name must match one entry,
    // ignoring ASCII case.
    if (rules.known.size()) {
      bool ok = false;
      for (auto k : rules.known)
        if (equalFold(it.key(), k)) ok = true;
      if (!ok) return malformed("json: unknown field " + quote(it.key()));
    }
    // Null members pass the string rule alongside strings.
    if (rules.stringMembers && !it.value().is_string() && !it.value().is_null())
      return malformed("json: cannot unmarshal " + jsonTypeName(it.value()) + " into string field " + it.key());
  }
  return v;
}

std::shared_ptr<http::RequestBody> cappedRequestBody(std::shared_ptr<http::RequestBody> inner, size_t limit) {
  return std::make_shared<CappedBody>(std::move(inner), limit);
}

http::Handler capRequestBody(size_t limit, http::Handler inner) {
  return [limit, inner = std::move(inner)](http::ResponseWriter& w, http::Request& r) {
    // Only a positive announced length is checked here. A zero or unknown length reaches the
    // wrapped body, which enforces the cap while reading. r.close marks the connection to close
    // after this reply.
    if (r.contentLength > 0 && size_t(r.contentLength) > limit) {
      r.close = true;
      return jsonError(w, "请求体过大", 413);
    }
    if (r.body()) r.setBody(std::make_shared<CappedBody>(r.body(), limit));
    inner(w, r);
  };
}

void replyBodyError(http::ResponseWriter& w, const Error& err, std::string_view malformedMessage) {
  // Every other kind, including a body past the limit, gets 400 with the caller's message.
  if (err.is(kErrBodyNotJSON)) return jsonError(w, "请求内容必须是 JSON", 415);
  jsonError(w, malformedMessage, 400);
}

}  // namespace vorna::core
