// Result and Error: the one way a fallible function reports failure.
//
// Error is a small value: a message that already carries every layer's context
// ("initialize tunnel store: open tunnels.json: permission denied"), an optional
// sentinel kind that survives wrapping (so the HTTP layer can map it to a
// status), and the errno of the system call at the bottom, when there was one.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vorna {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string kind = {}, int sys_errno = 0)
      : message_(std::move(message)), kind_(std::move(kind)), errno_(sys_errno) {}

  const std::string& message() const { return message_; }
  // Sentinel kind, empty when the error has none.
  const std::string& kind() const { return kind_; }
  bool is(std::string_view kind) const { return !kind_.empty() && kind_ == kind; }
  // errno of the failed system call (0 when not a system error).
  int sysErrno() const { return errno_; }
  bool notFound() const { return errno_ == ENOENT; }

  // "context: message", keeping kind and errno. `context` is used as given.
  Error wrap(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, message_), kind_, errno_);
  }

 private:
  std::string message_;
  std::string kind_;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
// An error made from the current errno (or the given one): "<context>: <strerror>".
Error sysError(std::string_view context, int err = errno);
// The plain strerror text for an errno, as the Go runtime would print a cause.
std::string errnoText(int err);

}  // namespace vorna
