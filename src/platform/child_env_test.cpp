/*
 * Checks the secret test against a table of entries, then checks that scrubbing drops only the
 * token and keeps the other entries in their order.
 */
#include "platform/child_env.h"

#include <gtest/gtest.h>

namespace vorna::platform {
namespace {

TEST(ChildEnv, DropsTokensAndProxyCredentialsOnly) {
  struct Case {
    const char* entry;
    bool secret;
  };
  const Case cases[] = {
      {"VORNA_GITHUB_TOKEN=ghp_x", true},
      {"GITHUB_TOKEN=abc", true},
      {"HTTPS_PROXY=http://user:pw@proxy:3128", true},
      {"http_proxy=http://user@proxy:3128/", true},
      {"ALL_PROXY=socks5://u:p@h:1080", true},
      {"HTTPS_PROXY=proxy.local:3128", false},
      {"HTTP_PROXY=http://proxy:3128/path@x", false},
      {"NO_PROXY=localhost", false},
      {"PATH=/usr/bin", false},
      {"DISPLAY=:0", false},
      {"GITHUB_TOKENS=x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSecretEnvironmentEntry(c.entry), c.secret) << c.entry;

  auto out = scrubEnvironment({"PATH=/bin", "GITHUB_TOKEN=x", "HOME=/root"});
  EXPECT_EQ(out, (std::vector<std::string>{"PATH=/bin", "HOME=/root"}));
}

}  // namespace
}  // namespace vorna::platform
