/*
 * RequestBuilder collects the parts of a request through chainable setters that each return *this,
 * and build() turns them into an http::Request without any socket. Because build() is const and
 * copies the stored parts, one builder can produce several equal requests. makeRequest is the same
 * path in one call: it sets the host, adds the given headers and builds with no body.
 */
#include "testing/request.h"

namespace vorna::testkit {

RequestBuilder::RequestBuilder(std::string method, std::string_view target)
    : method_(std::move(method)), target_(target) {}

RequestBuilder& RequestBuilder::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

RequestBuilder& RequestBuilder::cookie(std::string name, std::string value) {
  cookies_.emplace_back(std::move(name), std::move(value));
  return *this;
}

RequestBuilder& RequestBuilder::host(std::string host) {
  host_ = std::move(host);
  return *this;
}

RequestBuilder& RequestBuilder::remote(std::string addr) {
  remote_ = std::move(addr);
  return *this;
}

RequestBuilder& RequestBuilder::tls(bool on) {
  tls_ = on;
  return *this;
}

RequestBuilder& RequestBuilder::body(std::string data, std::string contentType) {
  body_ = std::move(data);
  // An empty contentType adds no Content-Type header.
  if (!contentType.empty()) header("Content-Type", std::move(contentType));
  return *this;
}

RequestBuilder& RequestBuilder::json(const Json& value) { return body(dumpCompact(value), "application/json"); }

http::Request RequestBuilder::build() const {
  http::Request r;
  r.method = method_;
  r.requestURI = target_;
  // requestURI keeps the raw target, and url is filled only when it parses.
  if (auto u = http::URL::parseRequestURI(target_)) r.url = *u;
  r.host = host_;
  r.remoteAddr = remote_;
  r.tls = tls_;
  // Headers are added rather than set, so repeated names keep all their values in order.
  for (const auto& [k, v] : headers_) r.header.add(k, v);
  for (const auto& [k, v] : cookies_) {
    http::Cookie c;
    c.name = k;
    c.value = v;
    r.addCookie(c);
  }
  // The optional separates no body from an empty one. Only a set body, even "", gets a
  // contentLength and a body object.
  if (body_) {
    r.contentLength = int64_t(body_->size());
    r.setBody(std::make_shared<http::StringRequestBody>(*body_));
  }
  return r;
}

http::Request makeRequest(const std::string& method, std::string_view target,
                          std::vector<std::pair<std::string, std::string>> headers, const std::string& host) {
  RequestBuilder b(method, target);
  b.host(host);
  // headers is taken by value, so its strings can be moved into the builder.
  for (auto& [k, v] : headers) b.header(std::move(k), std::move(v));
  return b.build();
}

}  // namespace vorna::testkit
