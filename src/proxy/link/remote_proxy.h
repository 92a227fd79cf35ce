// Forwarding a takeover session's requests to the linked peer through the
// reverse proxy: the browser's cookies and bridge header are stripped, the
// peer's link token is added, the paths under "/@admin" move to the peer's
// admin base path, and the answer streams back as it comes. A cut answer is
// cut at the browser too, and protocol upgrades (the terminal) pass.
#pragma once

#include <memory>
#include <string>

#include "http/handler.h"
#include "http/url.h"
#include "proxy/link/candidates.h"

namespace vorna::http {
class UpstreamTransport;
}

namespace vorna::proxy::link {

struct RemoteTarget;

// The fixed reply of a takeover whose link is gone: 502 and exactly
// {"code":4001,"msg":"远程连接已断开，请重新连接","data":null}.
void writeRemoteDisconnected(http::ResponseWriter& w);

// One per target; serves all of its session's requests concurrently over one
// connection pool.
class RemoteProxy {
 public:
  RemoteProxy(RemoteAddress candidate, std::string adminPath, std::string token, std::string spkiPin);
  ~RemoteProxy();
  void serve(http::ResponseWriter& w, http::Request& r) const;

  const std::string& baseURL() const { return candidate_.BaseURL; }

 private:
  RemoteAddress candidate_;
  std::string adminPath_;
  std::string token_;
  http::URL base_;
  std::shared_ptr<http::UpstreamTransport> transport_;
};

std::shared_ptr<RemoteProxy> newRemoteProxy(const RemoteAddress& candidate, const RemoteTarget& target);

}  // namespace vorna::proxy::link
