// User-facing failures of the remote link: a conclusion (Title), next steps
// (Hints) and the raw technical detail, plus the classification of network
// errors that picks the conclusion.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/response_writer.h"

namespace vorna::proxy::link {

// The HTTP status a remote failure is answered with.
using RemoteErrorStatus = int;

struct RemoteFriendlyError {
  std::string Title;               // the conclusion; also the error's text
  std::vector<std::string> Hints;  // next steps, in display order
  std::string Detail;              // tried addresses and raw error text; may be empty
  RemoteErrorStatus Status = 502;

  const std::string& text() const { return Title; }
};

// The failure of a link step: either a friendly error (shown with its hints)
// or a plain text (answered as an ordinary JSON error).
struct RemoteFailure {
  std::optional<RemoteFriendlyError> friendly;
  std::string message;  // plain text when `friendly` is empty

  static RemoteFailure plain(std::string msg) { return RemoteFailure{std::nullopt, std::move(msg)}; }
  static RemoteFailure of(RemoteFriendlyError fe) { return RemoteFailure{std::move(fe), {}}; }
  const std::string& text() const { return friendly ? friendly->Title : message; }
};

// Error classes of classifyRemoteDialError.
enum RemoteDialClass : int {
  kDialOther = 0,
  kDialRefused = 1,
  kDialTimeout = 2,
  kDialNoHost = 3,
  kDialUnreachable = 4,
  kDialProtocol = 5,
  kDialCertificate = 6,
  kDialReset = 7,
};

// 0..7 by the error's kind (the outbound client's network failure kinds, the
// time-out kind); an error without one by its text. 0 for no error.
int classifyRemoteDialError(const Error* err);
inline int classifyRemoteDialError(const Error& err) { return classifyRemoteDialError(&err); }

// The friendly form of a network error after trying `tried` addresses.
RemoteFriendlyError friendlyRemoteError(const Error* err, const std::vector<std::string>& tried);

// Writes the remote error reply: {code, msg, hints, detail} with the error's
// status; without an error the plain envelope "远程连接失败" with 502.
void jsonRemoteError(http::ResponseWriter& w, const RemoteFriendlyError* fe);

}  // namespace vorna::proxy::link
