// newHTTPClient: the client for downloads and release metadata. It takes its
// proxy from the environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY, also lower
// case; never for loopback), waits at most 30 s for response headers, and
// repeats a GET or HEAD that failed at the transport level through the proxy
// once without any proxy. Redirects: at most 10, each hop through the
// fallback on its own. The overall time-out covers every hop, the repeat and
// the body.
#pragma once

#include <chrono>
#include <memory>

#include "base/context.h"
#include "http/client.h"

namespace vorna::core {

// The request sender inside newHTTPClient. Thread-safe; keeps no per-request state.
class DirectFallbackTransport final : public http::RoundTripper {
 public:
  DirectFallbackTransport(std::shared_ptr<http::RoundTripper> primary, std::shared_ptr<http::RoundTripper> direct,
                          http::ProxySelector proxy);

  // A failure after the response head reached the caller (while streaming the
  // body) is returned as it is: part of the body was already handed on.
  Result<http::ClientResponse> roundTrip(const Context& ctx, const http::ClientRequest& req,
                                         const http::HeadHandler& onHead) override;

 private:
  std::shared_ptr<http::RoundTripper> primary_;
  std::shared_ptr<http::RoundTripper> direct_;
  http::ProxySelector proxy_;
};

http::Client newHTTPClient(std::chrono::milliseconds timeout);
// The same with a given proxy decision instead of the environment's.
http::Client newHTTPClient(std::chrono::milliseconds timeout, http::ProxySelector proxy);

// Two errors as one: both messages, one per line; the first kind that is set.
Error joinErrors(const Error& first, const Error& second);

}  // namespace vorna::core
