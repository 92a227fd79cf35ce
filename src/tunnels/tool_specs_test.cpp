/*
 * Tests that start-up settings become tool specs and download options. The first test covers a
 * blank or whitespace setting meaning no tool, a token alone producing the token tool, URL configs
 * coming back as the parser writes them, and folder, missing-file and hostless-URL configs failing
 * with their wrapped messages. The second test runs a table of accelerator lists through
 * parseDownloadOptions.
 */
#include "tunnels/tool_specs.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vorna::tunnels {
namespace {

TEST(ToolSpecs, BuiltFromTheCommandLine) {
  // A config of only spaces counts as absent, so no spec and no error.
  auto none = buildManagedToolSpecs("", " ", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto cf = buildManagedToolSpecs("", "", " tok ");
  ASSERT_TRUE(cf);
  ASSERT_EQ(cf->size(), 1u);
  EXPECT_EQ((*cf)[0].name, "cloudflared");
  EXPECT_EQ((*cf)[0].version, "2026.10.0");
  EXPECT_EQ((*cf)[0].cloudflareToken, "tok");
  EXPECT_TRUE((*cf)[0].configPath.empty() && (*cf)[0].configURL.empty());

  auto url = buildManagedToolSpecs("HTTPS://example.test/frpc.toml", "", "");
  ASSERT_TRUE(url);
  EXPECT_EQ((*url)[0].configURL, "https://example.test/frpc.toml");

  // The expected text shows the wrap format "outer: inner" that buildToolSpec produces around the
  // parser error.
  auto noHost = buildManagedToolSpecs("http://", "", "");
  ASSERT_FALSE(noHost);
  EXPECT_EQ(noHost.error().message(), "invalid frpc config URL: URL host is empty");

  TempDir d;
  auto folder = buildManagedToolSpecs("", d.path(), "");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "easytier config path is a directory: " + d.path());

  // The stat error text depends on the system, so only the prefix is checked; rfind(..., 0) == 0
  // is a starts-with test.
  auto missing = buildManagedToolSpecs(d.file("nope.toml"), "", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("frpc config file unavailable: ", 0), 0u);

  // A real file is written because buildToolSpec stats the path and rejects missing ones.
  ASSERT_TRUE(d.write("et.toml", "x"));
  auto et = buildManagedToolSpecs("", d.file("et.toml"), "");
  ASSERT_TRUE(et);
  EXPECT_EQ((*et)[0].configPath, d.file("et.toml"));
  EXPECT_EQ((*et)[0].version, "v2.6.4");
  EXPECT_EQ((*et)[0].executableNames, (std::vector<std::string>{"easytier-core", "easytier-core.exe"}));
}

TEST(DownloadOptions, Accelerators) {
  struct Case {
    std::string list;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" , ,", {}},
      {"https://a.test/, ,https://b.test/{url}", {"https://a.test/", "https://b.test/{url}"}},
  };
  for (const auto& c : cases) {
    // The blank token and the timeout are also checked in every case: the token trims to "" and
    // the timeout is passed through unchanged.
    auto o = parseDownloadOptions(c.list, "  ", std::chrono::seconds(600), false);
    EXPECT_EQ(o.accelerators, c.want) << c.list;
    EXPECT_EQ(o.gitHubToken, "");
    EXPECT_EQ(o.timeout, std::chrono::seconds(600));
  }
}

}  // namespace
}  // namespace vorna::tunnels
