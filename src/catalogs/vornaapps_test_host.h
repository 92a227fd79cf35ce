// A fake own-format catalogue host for the tests of this folder: a loopback
// HTTP server over an in-memory tree of replies, each of which a test may
// turn hostile (another content type or status, a false length, no length,
// a body cut short), with a hit counter per path. Every connection closes
// after its reply, so a reply may leave out its length. Tests only.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "http/handler.h"
#include "testing/loopback_server.h"

namespace vorna::catalogs::vornaapps::testhost {

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // The declared length instead of the body's; -1: no Content-Length at all.
  std::optional<int64_t> declaredLength;
};

inline Reply jsonReply(const Json& j) { return Reply{200, j.dump(2), "application/json", {}, std::nullopt}; }
inline Reply bytesReply(std::string body, std::string type = "application/octet-stream") {
  return Reply{200, std::move(body), std::move(type), {}, std::nullopt};
}
inline Reply redirectReply(std::string location) {
  return Reply{301, "", "text/html", {{"Location", std::move(location)}}, std::nullopt};
}

class FakeCatalogue {
 public:
  FakeCatalogue() : server_([this](const testing::TestRequest& r) { return answer(r); }) {
    server_.closeAfterEachReply();
  }

  // "http://127.0.0.1:<port>/"
  std::string base() const { return server_.url("/"); }
  void put(const std::string& path, Reply r) {
    std::lock_guard lk(mu_);
    replies_[path] = std::move(r);
  }
  void remove(const std::string& path) {
    std::lock_guard lk(mu_);
    replies_.erase(path);
  }
  // Replies to `path` stop after what they hold and the connection stays
  // open until release(): with a declared length beyond the body, a stall.
  void holdAfterReply(const std::string& path) { server_.holdAfterReplyTo(path); }
  void release() { server_.release(); }
  // Requests made for `path`.
  int hits(const std::string& path) const {
    int n = 0;
    for (const auto& r : server_.received())
      if (r.target == path) n++;
    return n;
  }
  std::vector<testing::TestRequest> received() const { return server_.received(); }

 private:
  std::string answer(const testing::TestRequest& req) {
    Reply r;
    {
      std::lock_guard lk(mu_);
      auto it = replies_.find(req.target);
      if (it == replies_.end()) r = Reply{404, "not found\n", "text/plain", {}, std::nullopt};
      else r = it->second;
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, http::statusText(r.status));
    if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    int64_t length = r.declaredLength.value_or(int64_t(r.body.size()));
    if (length >= 0) out += fmt::format("Content-Length: {}\r\n", length);
    out += "Connection: close\r\n\r\n";
    return out + r.body;
  }

  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  testing::LoopbackServer server_;
};

}  // namespace vorna::catalogs::vornaapps::testhost
