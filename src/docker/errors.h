// How a failure of Docker management reaches the user and the log: one
// Chinese sentence for the reply (operation, target in 「」, reason from a
// fixed table) and one "[docker]" log line whose text has credentials masked
// and is cut to 600 characters. The raw error text never reaches a reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "docker/engine_client.h"

namespace vorna::docker {

// Kind of a daemon-configuration read error whose file is not valid JSON.
inline constexpr const char* kJSONSyntaxKind = "json syntax";

// Masks credentials (key=value and "key": "value" pairs of known secret
// names, Bearer/Basic credentials, cloud access-key ids, the password of
// scheme://user:password@host), trims, and cuts the text to 600 code points
// followed by "...".
std::string sanitizeDockerLogText(std::string_view text);

// "[docker] <op> <target> 失败: <masked text>" (without the target when blank).
void logDockerError(std::string_view operation, std::string_view target, std::string_view errorText);

// The operation followed by 「target」 when the trimmed target is not blank.
std::string dockerMessagePrefix(std::string_view operation, std::string_view target);

// Logs a failed engine call and returns its message for the reply.
std::string dockerOperationError(const EngineError& err, std::string_view operation, std::string_view target);
std::string dockerAPIErrorChineseMessage(const EngineError& err, std::string_view prefix);
std::string dockerTransportErrorChineseMessage(const EngineError& err, std::string_view prefix);
// The container id named in an "image is being used by running container"
// conflict, as the engine wrote it; "" when there is none.
std::string dockerRunningContainerIDFromConflict(std::string_view engineMessage);

// Logs and explains a failed connection to an image registry (the whole
// message, no prefix). The error's flags (deadline, end of input) count.
std::string dockerRegistryNetworkError(const EngineError& err);
// Logs and explains a failed file operation on the host.
std::string dockerHostFileError(const Error& err, std::string_view operation, std::string_view target);
// Logs and explains a failure to read or write the engine's daemon
// configuration file at `configPath` (kJSONSyntaxKind for a malformed file).
std::string dockerDaemonFriendlyError(const Error& err, std::string_view configPath);

// A failed `docker compose` run as the process helper reports it.
struct CommandFailure {
  std::string text;  // the error's own text
  bool deadlineExceeded = false;
  bool canceled = false;
  bool programNotFound = false;
};
// Logs and explains a failed `docker compose` command; the detail judged is
// its trimmed output, else the error's text.
std::string dockerComposeCommandError(const CommandFailure& err, std::string_view output, std::string_view operation,
                                      std::string_view target);

}  // namespace vorna::docker
