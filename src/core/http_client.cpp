#include "core/http_client.h"

#include "base/log.h"
#include "base/strings.h"

namespace vorna::core {

Error joinErrors(const Error& first, const Error& second) {
  std::string kind = first.kind().empty() ? second.kind() : first.kind();
  int err = first.sysErrno() ? first.sysErrno() : second.sysErrno();
  return Error(first.message() + "\n" + second.message(), kind, err);
}

DirectFallbackTransport::DirectFallbackTransport(std::shared_ptr<http::RoundTripper> primary,
                                                 std::shared_ptr<http::RoundTripper> direct, http::ProxySelector proxy)
    : primary_(std::move(primary)), direct_(std::move(direct)), proxy_(std::move(proxy)) {}

Result<http::ClientResponse> DirectFallbackTransport::roundTrip(const Context& ctx, const http::ClientRequest& req,
                                                                const http::HeadHandler& onHead) {
  bool headSeen = false;
  http::HeadHandler watch = [&](http::ClientResponse& head) -> Result<http::BodySink> {
    headSeen = true;
    if (!onHead) return http::BodySink();
    return onHead(head);
  };
  auto first = primary_->roundTrip(ctx, req, watch);
  if (first) return first;
  const Error& e = first.error();
  if (headSeen || ctx.done()) return first;
  std::string method = req.method.empty() ? "GET" : toUpper(req.method);
  if (method != "GET" && method != "HEAD") return first;
  if (!proxy_) return first;
  auto chosen = proxy_(req.url);
  if (!chosen) return fail(joinErrors(e, chosen.error()));
  if (chosen->empty()) return first;  // it went out directly already
  // Bodies are sent again from `body` or a fresh getBody() reader by the sender.

  log::printf("[download] proxied request failed, retrying direct: {}", e.message());
  auto second = direct_->roundTrip(ctx, req, onHead);
  if (second) return second;
  return fail(joinErrors(e, second.error()));
}

http::Client newHTTPClient(std::chrono::milliseconds timeout) {
  return newHTTPClient(timeout, http::environmentProxySelector());
}

http::Client newHTTPClient(std::chrono::milliseconds timeout, http::ProxySelector proxy) {
  http::TransportOptions primary;
  primary.connectTimeout = std::chrono::seconds(30);
  primary.responseHeaderTimeout = std::chrono::seconds(30);
  primary.proxy = proxy;
  http::TransportOptions direct = primary;
  direct.proxy = nullptr;
  auto fallback = std::make_shared<DirectFallbackTransport>(std::make_shared<http::Transport>(std::move(primary)),
                                                            std::make_shared<http::Transport>(std::move(direct)),
                                                            std::move(proxy));
  http::ClientOptions opts;
  opts.timeout = timeout;
  opts.maxRedirects = 10;
  return http::Client(std::move(fallback), std::move(opts));
}

}  // namespace vorna::core
