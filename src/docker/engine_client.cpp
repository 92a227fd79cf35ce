#include "docker/engine_client.h"

#include <cerrno>
#include <optional>

#include "base/strings.h"
#include "docker/json_decode.h"
#include "http/client.h"
#include "http/handler.h"

namespace vorna::docker {

// ---------------------------------------------------------------- errors

EngineError EngineError::transport(Error cause, const Context* ctx) {
  EngineError e;
  e.type_ = Type::kTransport;
  if (ctx && ctx->done()) {
    auto ce = ctx->err();
    if (ce && ce->is(Context::kCanceled)) e.canceled_ = true;
    else e.deadline_ = true;
  }
  if (cause.is(http::kCanceledKind) || cause.is(Context::kCanceled)) e.canceled_ = true;
  if (cause.is(Context::kDeadlineExceeded)) e.deadline_ = true;
  e.cause_ = std::move(cause);
  return e;
}

EngineError EngineError::api(int status, std::string message) {
  EngineError e;
  e.type_ = Type::kAPI;
  e.status_ = status;
  e.message_ = std::move(message);
  return e;
}

EngineError EngineError::streamMessage(std::string message) {
  EngineError e;
  e.type_ = Type::kStreamMessage;
  e.message_ = std::move(message);
  return e;
}

std::string EngineError::text() const {
  switch (type_) {
    case Type::kAPI:
      if (status_ <= 0) return message_;
      return fmt::format("Docker API {}: {}", status_, message_);
    case Type::kStreamMessage:
      return message_;
    case Type::kTransport:
      break;
  }
  return cause_.message();
}

bool EngineError::endOfInput() const {
  if (type_ != Type::kTransport) return false;
  if (cause_.is(kEndOfInputKind)) return true;
  // The HTTP client reports a reply that ended early as Go's io errors do,
  // at the end of its text ("Get \"…\": unexpected EOF").
  const std::string& m = cause_.message();
  return m == "EOF" || m == "unexpected EOF" || hasSuffix(m, ": EOF") || hasSuffix(m, ": unexpected EOF");
}

bool EngineError::permission() const {
  return type_ == Type::kTransport && (cause_.sysErrno() == EACCES || cause_.sysErrno() == EPERM);
}

bool EngineError::notFound() const { return type_ == Type::kTransport && cause_.sysErrno() == ENOENT; }

std::string engineErrorMessage(int status, std::string_view body, bool trimMember) {
  std::string msg = trimSpace(body);
  if (auto j = parseBoundedJSON(body); j && j->is_object()) {
    if (const Json* m = findMember(*j, "message"); m && m->is_string()) {
      std::string v = m->get<std::string>();
      if (!trimSpace(v).empty()) msg = trimMember ? trimSpace(v) : v;
    }
  }
  if (msg.empty()) msg = std::string(http::statusText(status));
  return msg;
}

// ---------------------------------------------------------------- client

namespace {

constexpr std::string_view kBaseURL = "http://docker";

std::shared_ptr<http::Client> makeHTTPClient(const std::string& socket, EngineClient::Kind kind,
                                             std::chrono::milliseconds headerTimeout) {
  http::TransportOptions t;
  t.unixSocket = socket;
  t.connectTimeout = kDialTimeout;
  t.keepAlive = std::chrono::seconds(0);
  t.http2 = false;
  if (kind == EngineClient::Kind::kPull) t.responseHeaderTimeout = headerTimeout;
  http::ClientOptions c;
  c.followRedirects = false;
  c.maxBodyBytes = kMaxReplyBytes;
  c.truncateBody = true;
  if (kind == EngineClient::Kind::kShort) c.timeout = kShortClientTimeout;
  return std::make_shared<http::Client>(std::move(t), std::move(c));
}

http::ClientRequest buildRequest(std::string_view method, std::string_view path, const std::string* body) {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = std::string(kBaseURL) + std::string(path);
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = *body;
  }
  req.headers.set("Accept", "application/json");
  return req;
}

}  // namespace

EngineClient::EngineClient(std::string socket, Kind kind, std::chrono::milliseconds headerTimeout)
    : socket_(std::move(socket)), kind_(kind), http_(makeHTTPClient(socket_, kind, headerTimeout)) {}

EngineResult<std::string> EngineClient::request(const Context& ctx, std::string_view method, std::string_view path,
                                                const Json* body) const {
  std::optional<std::string> encoded;
  if (body) encoded = dumpCompact(*body);
  auto resp = http_->send(ctx, buildRequest(method, path, encoded ? &*encoded : nullptr));
  if (!resp) return std::unexpected(EngineError::transport(resp.error(), &ctx));
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  return std::unexpected(EngineError::api(resp->status, engineErrorMessage(resp->status, resp->body, false)));
}

EngineResult<Json> EngineClient::getJSON(const Context& ctx, std::string_view method, std::string_view path,
                                         const Json* body) const {
  auto raw = request(ctx, method, path, body);
  if (!raw) return std::unexpected(raw.error());
  if (trimSpace(*raw).empty()) return Json();
  auto j = parseBoundedJSON(*raw);
  if (!j) return std::unexpected(EngineError::transport(Error(j.error().message(), kDecodeKind)));
  return std::move(*j);
}

EngineStatus EngineClient::stream(const Context& ctx, std::string_view method, std::string_view path,
                                  const StreamSink& sink) const {
  bool headSeen = false;
  int status = 0;
  std::string errorBody;
  std::optional<EngineError> sinkErr;
  auto onHead = [&](http::ClientResponse& head) -> Result<http::BodySink> {
    headSeen = true;
    status = head.status;
    if (status >= 200 && status <= 299) {
      return http::BodySink([&](std::string_view chunk) -> Status {
        if (!sink) return {};
        auto st = sink(chunk);
        if (st) return {};
        sinkErr = st.error();
        return std::unexpected(Error("docker: stream ended by its reader"));
      });
    }
    return http::BodySink([&](std::string_view chunk) -> Status {
      size_t room = kMaxStreamErrorBytes - errorBody.size();
      errorBody.append(chunk.substr(0, room));
      if (errorBody.size() >= kMaxStreamErrorBytes) return std::unexpected(http::stopReading());
      return {};
    });
  };
  auto resp = http_->sendStreaming(ctx, buildRequest(method, path, nullptr), onHead);
  // The reader's own error is returned as it made it.
  if (sinkErr) return std::unexpected(*sinkErr);
  if (!resp) {
    return std::unexpected(
        EngineError::transport(resp.error(), &ctx).withStage(headSeen ? PullStage::kStream : PullStage::kHeaders));
  }
  if (status < 200 || status > 299) {
    return std::unexpected(EngineError::api(status, engineErrorMessage(status, errorBody, true)));
  }
  return {};
}

}  // namespace vorna::docker
