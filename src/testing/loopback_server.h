// A tiny HTTP/1.1 server on 127.0.0.1 (or a unix socket) for tests of
// clients and proxies: plain sockets, one thread per connection, requests parsed just enough
// (request line, headers, Content-Length body). Header-only; tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vorna::testing {

struct TestRequest {
  std::string method, target, proto;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
  }
  bool hasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

// A whole raw response ("HTTP/1.1 200 OK\r\n...").
inline std::string rawResponse(int status, const std::string& body,
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               const std::string& reason = "X") {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out += body;
  return out;
}

class LoopbackServer {
 public:
  // Returns the raw bytes to send; the connection then stays open for the next request.
  using Handler = std::function<std::string(const TestRequest&)>;

  // TCP on 127.0.0.1 with a free port.
  explicit LoopbackServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    start();
  }
  // A unix socket at `path`.
  LoopbackServer(Handler h, const std::string& path) : handler_(std::move(h)), unixPath_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::unlink(path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    start();
  }
  ~LoopbackServer() { stop(); }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }
  std::vector<TestRequest> received() const {
    std::lock_guard lk(mu_);
    return received_;
  }

  // Every connection is closed after its reply, so a reply may end its body
  // early or leave out its length (a peer that hangs up mid-answer).
  void closeAfterEachReply(bool on = true) { closeAfterReply_ = on; }

  // After its reply to a request for `target` the connection stays open,
  // silent, until release() or stop(): a peer that stalls in mid-body when
  // the reply declares more than it holds.
  void holdAfterReplyTo(std::string target) {
    std::lock_guard lk(mu_);
    holdTargets_.insert(std::move(target));
  }

  // Handlers may block on this until release() or stop().
  void waitReleased() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return released_ || stopping_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      stopping_ = true;
      cv_.notify_all();
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(fd_);
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
  }

 private:
  void start() {
    acceptor_ = std::thread([this] {
      while (true) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        {
          std::lock_guard lk(mu_);
          if (stopping_) return;
        }
        if (r <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        connections_++;
        std::lock_guard lk(mu_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }

  void serve(int c) {
    std::string buf;
    char tmp[16384];
    while (true) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return closeConn(c);
        buf.append(tmp, size_t(n));
        if (!buf.empty() && !(buf[0] >= 'A' && buf[0] <= 'Z')) {
          // Not HTTP (a TLS hello, say): answer like a plain HTTP server would.
          std::string bad = "HTTP/1.0 400 Bad Request\r\n\r\n";
          ::send(c, bad.data(), bad.size(), MSG_NOSIGNAL);
          return closeConn(c);
        }
      }
      TestRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t pos = head.find("\r\n");
      std::string line = head.substr(0, pos);
      auto s1 = line.find(' '), s2 = line.rfind(' ');
      req.method = line.substr(0, s1);
      req.target = line.substr(s1 + 1, s2 - s1 - 1);
      req.proto = line.substr(s2 + 1);
      while (pos != std::string::npos) {
        size_t next = head.find("\r\n", pos + 2);
        std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        auto colon = h.find(':');
        if (colon != std::string::npos) {
          std::string v = h.substr(colon + 1);
          while (!v.empty() && v[0] == ' ') v.erase(0, 1);
          req.headers.emplace_back(h.substr(0, colon), v);
        }
        pos = next;
      }
      size_t len = 0;
      if (req.hasHeader("Content-Length")) len = std::stoul(req.header("Content-Length"));
      while (buf.size() < len) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return closeConn(c);
        buf.append(tmp, size_t(n));
      }
      req.body = buf.substr(0, len);
      buf.erase(0, len);
      requests_++;
      {
        std::lock_guard lk(mu_);
        received_.push_back(req);
      }
      std::string out = handler_(req);
      if (out.empty()) return closeConn(c);  // hang up without an answer
      size_t off = 0;
      while (off < out.size()) {
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return closeConn(c);
        off += size_t(n);
      }
      bool hold;
      {
        std::lock_guard lk(mu_);
        hold = holdTargets_.count(req.target) > 0;
      }
      if (hold) {
        waitReleased();
        return closeConn(c);
      }
      if (closeAfterReply_) return closeConn(c);
    }
  }

  void closeConn(int c) {
    std::lock_guard lk(mu_);
    std::erase(conns_, c);
    ::close(c);
  }

  Handler handler_;
  std::string unixPath_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<bool> closeAfterReply_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::set<std::string> holdTargets_;
  std::vector<TestRequest> received_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace vorna::testing
