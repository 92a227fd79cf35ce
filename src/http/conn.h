// Conn: a raw byte stream (TCP, TLS or a unix socket) as handed out by
// ResponseWriter::hijack() and used by the reverse proxy for upgrades.
//
// Thread-safety: one thread may read while another writes; close() may be
// called from any thread and wakes both.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::http {

// Error kind of a read that ran into its deadline.
inline constexpr const char* kIOTimeoutKind = "timeout";

class Conn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Conn() = default;

  // Reads up to n bytes; 0 means the peer closed its side.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Writes everything or fails.
  virtual Status write(std::string_view data) = 0;
  // Closes both directions; idempotent.
  virtual void close() = 0;
  // Half close: no more writes from us (the peer sees end of stream).
  virtual void closeWrite() = 0;
  // A read past the deadline fails with kind kIOTimeoutKind; nullopt: none.
  virtual void setReadDeadline(std::optional<TimePoint> deadline) = 0;
  virtual std::string remoteAddr() const = 0;
  virtual std::string localAddr() const = 0;
  virtual bool isTLS() const = 0;
};

// What hijack() gives: the connection and the bytes the server had already
// read from it but not consumed (the start of the upgraded protocol).
struct Hijacked {
  std::unique_ptr<Conn> conn;
  std::string buffered;
};

}  // namespace vorna::http
