// Forwarding a takeover session's requests to the linked peer: the browser's
// cookies and bridge header are stripped, the peer's link token is added, the
// paths under "/@admin" move to the peer's admin base path, and the answer is
// streamed back with every write flushed at once.
#pragma once

#include <memory>
#include <string>

#include "http/handler.h"
#include "proxy/link/candidates.h"

namespace vorna::http {
class Client;
}

namespace vorna::proxy::link {

struct remoteTarget;

// The fixed reply of a takeover whose link is gone: 502 and exactly
// {"code":4001,"msg":"远程连接已断开，请重新连接","data":null}.
void writeRemoteDisconnected(http::ResponseWriter& w);

// One per target; serves all of its session's requests concurrently over one
// connection pool.
class remoteProxy {
 public:
  remoteProxy(remoteAddress candidate, std::string adminPath, std::string token, std::string spkiPin);
  ~remoteProxy();
  void serve(http::ResponseWriter& w, http::Request& r) const;

  const std::string& baseURL() const { return candidate_.BaseURL; }

 private:
  remoteAddress candidate_;
  std::string adminPath_;
  std::string token_;
  std::shared_ptr<http::Client> client_;
};

std::shared_ptr<remoteProxy> newRemoteProxy(const remoteAddress& candidate, const remoteTarget& target);

}  // namespace vorna::proxy::link
