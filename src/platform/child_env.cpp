/*
 * Decides which NAME=value environment entries are secret and filters them out, either from a
 * given list or from the live process environment read through `environ`. scrubbedEnvironment
 * copies every entry, scrubEnvironment keeps those that isSecretEnvironmentEntry rejects, and
 * order is kept throughout.
 */
#include "platform/child_env.h"

#include <unistd.h>

#include "base/strings.h"

extern char** environ;

namespace vorna::platform {

bool isSecretEnvironmentEntry(const std::string& entry) {
  size_t eq = entry.find('=');
  std::string name = entry.substr(0, eq);
  // An entry with no "=" takes the whole text as its name and an empty value.
  std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
  if (name == "VORNA_GITHUB_TOKEN" || name == "GITHUB_TOKEN") return true;
  std::string upper = toUpper(name);
  // Proxy names match in any case, so "http_proxy" counts too, while the token names must match
  // exactly.
  if (upper == "HTTP_PROXY" || upper == "HTTPS_PROXY" || upper == "ALL_PROXY" || upper == "FTP_PROXY") {
    // Credentials sit before the last "@" of the authority.
    size_t start = value.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = value.find_first_of("/?#", start);
    std::string authority = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return authority.find('@') != std::string::npos;
  }
  return false;
}

std::vector<std::string> scrubEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env) {
    if (!isSecretEnvironmentEntry(e)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> scrubbedEnvironment() {
  std::vector<std::string> env;
  // Stops at the null entry that ends environ. A null environ gives an empty list.
  for (char** p = environ; p && *p; ++p) env.emplace_back(*p);
  return scrubEnvironment(env);
}

}  // namespace vorna::platform
