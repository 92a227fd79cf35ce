// The environment handed to child processes: Vorna's own secrets removed.
#pragma once

#include <string>
#include <vector>

namespace vorna::platform {

// True for a NAME=value entry that must not reach a child: the tool download
// tokens (VORNA_GITHUB_TOKEN, GITHUB_TOKEN) and proxy variables whose value
// carries credentials (user:password@ in the proxy URL).
bool isSecretEnvironmentEntry(const std::string& entry);

// `env` (NAME=value entries) without the secret entries, order kept.
std::vector<std::string> scrubEnvironment(const std::vector<std::string>& env);

// The current process environment, scrubbed.
std::vector<std::string> scrubbedEnvironment();

}  // namespace vorna::platform
