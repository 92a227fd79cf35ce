// Test helpers for loopback HTTP tests: a gate between a handler and the
// test, and a raw client that shows exactly what a server sends.
// Header-only; tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace vorna::testing {

// A one-shot gate between a handler and the test.
class Latch {
 public:
  // Sets the flag under the lock and wakes every waiter. The flag never resets, so any later wait
  // returns at once.
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True if opened within limit, false on timeout. The predicate also covers an open() that
  // happened before the wait began.
  bool wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct RawResponse {
  int status = 0;
  std::string statusLine;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // False when no complete header block arrived before EOF, error or timeout.
  bool ok = false;
};

// A blocking loopback client speaking raw bytes, so the tests see exactly what
// the server sends.
class RawClient {
 public:
  // A failed connect is only recorded in connected_. The 20-second receive timeout makes every
  // read below give up instead of blocking forever on a silent server.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Loops because send may take only part of the data, and stops quietly on the first failure.
  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t k = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (k <= 0) return;
      s.remove_prefix(static_cast<size_t>(k));
    }
  }
  // Half-closes, so the server sees EOF while replies can still be read.
  void closeWrite() { ::shutdown(fd_, SHUT_WR); }
  // Performs one recv and appends it to buf_. Returns false on EOF, error or the receive timeout.
  bool fill() {
    char tmp[65536];
    ssize_t k = ::recv(fd_, tmp, sizeof tmp, 0);
    if (k <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(k));
    return true;
  }
  // Reads until `needle` has arrived; returns everything up to and including it.
  std::string readUntil(std::string_view needle) {
    size_t pos;
    // Returns "" if the stream ends first. Bytes already buffered stay in buf_.
    while ((pos = buf_.find(needle)) == std::string::npos)
      if (!fill()) return "";
    std::string out = buf_.substr(0, pos + needle.size());
    buf_.erase(0, pos + needle.size());
    return out;
  }
  // May return fewer than n bytes when the stream ends early.
  std::string readN(size_t n) {
    while (buf_.size() < n)
      if (!fill()) break;
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }
  std::string readToEOF() {
    while (fill()) {
    }
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }
  // A read done here to test for EOF keeps any bytes it gets in buf_.
  bool atEOF() { return buf_.empty() && !fill(); }

  // Pass head = true for replies to HEAD, which carry no body whatever their headers say.
  RawResponse readResponse(bool head = false) {
    RawResponse r;
    std::string h = readUntil("\r\n\r\n");
    if (h.empty()) return r;
    auto lines = split(h.substr(0, h.size() - 4), "\r\n");
    r.statusLine = lines[0];
    // Skips the 9 bytes of "HTTP/1.1 ": "HTTP/1.1 404 Not Found" gives atoi("404 Not Found") =
    // 404.
    r.status = std::atoi(lines[0].c_str() + 9);
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t c = lines[i].find(':');
      // Names are lower-cased, and a repeated header keeps only its last value.
      r.headers[toLower(lines[i].substr(0, c))] = trimSpace(lines[i].substr(c + 1));
    }
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) {
      r.ok = true;
      return r;
    }
    // Content-Length wins over chunked, and with neither the body runs to EOF.
    if (r.headers.count("content-length")) {
      r.body = readN(std::stoul(r.headers["content-length"]));
    } else if (r.headers.count("transfer-encoding") && r.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        std::string line = readUntil("\r\n");
        // The chunk size is hex: "1a\r\n" gives 26. After the data, readN(2) drops its trailing
        // CRLF.
        size_t n = std::stoul(line, nullptr, 16);
        if (n == 0) {
          readUntil("\r\n");
          break;
        }
        r.body += readN(n);
        readN(2);
      }
    } else {
      r.body = readToEOF();
    }
    r.ok = true;
    return r;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace vorna::testing
