// The one road to the Docker engine: HTTP over its unix socket.
//
// A client is made per operation and dropped afterwards; every request opens
// a fresh connection (2-second connect time-out) and nothing is shared
// between clients. Three kinds exist: the short client (5 seconds for the
// whole exchange), the action client (bounded only by the caller's context)
// and the pull client (a time-out for the reply's headers only).
//
// Failures come back as EngineError: either an engine reply outside 2xx
// (status and the engine's message) or a failure of the exchange itself
// (connect, time-out, cancellation, a cut or undecodable reply), with the
// flags that the message tables need. Thread-safety: a client may be used
// from several threads; EngineError is a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vorna::http {
class Client;
}

namespace vorna::docker {

// Error kinds of failures made here (Error::kind()).
inline constexpr const char* kEndOfInputKind = "end of input";  // a reply or stream ended early
inline constexpr const char* kDecodeKind = "decode";            // a reply that is not the JSON expected

// Where a pull failed: before the reply's headers or while reading its stream.
enum class PullStage { kNone, kHeaders, kStream };

class EngineError {
 public:
  EngineError() = default;
  // A failure of the exchange (or of decoding); `ctx` is the caller's context,
  // consulted to tell a cancellation or a passed deadline apart.
  static EngineError transport(Error cause, const Context* ctx = nullptr);
  // The engine answered with a status outside 200..299.
  static EngineError api(int status, std::string message);
  // An error message inside the engine's pull stream.
  static EngineError streamMessage(std::string message);

  bool isAPI() const { return type_ == Type::kAPI; }
  bool isStreamMessage() const { return type_ == Type::kStreamMessage; }
  int status() const { return status_; }
  // The engine's message (API errors and stream messages).
  const std::string& message() const { return message_; }
  // The failure of the exchange (transport errors).
  const Error& cause() const { return cause_; }
  int sysErrno() const { return cause_.sysErrno(); }

  // "Docker API 404: No such container" for API errors (the message alone
  // when the status is 0 or less), the message of a stream error, else the
  // cause's text.
  std::string text() const;

  bool canceled() const { return canceled_; }
  bool deadlineExceeded() const { return deadline_; }
  // The reply or stream ended early or was empty where a value was due.
  bool endOfInput() const;
  bool permission() const;  // EACCES or EPERM underneath
  bool notFound() const;    // ENOENT underneath

  PullStage stage() const { return stage_; }
  EngineError withStage(PullStage s) const {
    EngineError e = *this;
    e.stage_ = s;
    return e;
  }

 private:
  enum class Type { kTransport, kAPI, kStreamMessage };
  Type type_ = Type::kTransport;
  Error cause_;
  int status_ = 0;
  std::string message_;
  bool canceled_ = false;
  bool deadline_ = false;
  PullStage stage_ = PullStage::kNone;
};

template <class T>
using EngineResult = std::expected<T, EngineError>;
using EngineStatus = std::expected<void, EngineError>;

// Largest reply body read whole; the rest is not read.
inline constexpr int64_t kMaxReplyBytes = int64_t(16) << 20;
// Largest error body of a streamed request that is read.
inline constexpr size_t kMaxStreamErrorBytes = size_t(1) << 20;
inline constexpr std::chrono::milliseconds kDialTimeout{2000};
inline constexpr std::chrono::milliseconds kShortClientTimeout{5000};

// Receives each chunk of a 2xx reply's body as it arrives. Returning an
// error ends the exchange, and stream() returns that error unchanged.
using StreamSink = std::function<EngineStatus(std::string_view chunk)>;

class EngineClient {
 public:
  enum class Kind { kShort, kAction, kPull };
  EngineClient(std::string socket, Kind kind, std::chrono::milliseconds headerTimeout = {});

  const std::string& socket() const { return socket_; }
  Kind kind() const { return kind_; }

  // One call: `path` is the engine path with its query ("/containers/json?all=1"),
  // `body` is sent as JSON when given. The reply body is read up to 16 MiB.
  EngineResult<std::string> request(const Context& ctx, std::string_view method, std::string_view path,
                                    const Json* body = nullptr) const;
  // request(), then the reply parsed as JSON (null when it is blank).
  EngineResult<Json> getJSON(const Context& ctx, std::string_view method, std::string_view path,
                             const Json* body = nullptr) const;
  // A call whose 2xx body is handed to `sink` as it arrives, without a cap.
  // Other statuses: up to 1 MiB of the body makes the API error's message.
  // A failure before the reply's headers has stage kHeaders, later ones kStream.
  EngineStatus stream(const Context& ctx, std::string_view method, std::string_view path, const StreamSink& sink) const;

 private:
  std::string socket_;
  Kind kind_;
  std::shared_ptr<http::Client> http_;
};

// The engine's message for a reply outside 2xx: the `message` of a JSON
// object body when not blank (trimmed when `trimMember`), else the trimmed
// body, else the status's reason phrase ("Not Found").
std::string engineErrorMessage(int status, std::string_view body, bool trimMember);

}  // namespace vorna::docker
