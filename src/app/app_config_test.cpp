/*
 * Tests parseApplicationConfig through a helper that captures the text written to err. Several
 * tests set and unset the environment variables the parser reads, and each clears them again,
 * because the parser reads the live process environment and a value left behind would change later
 * tests.
 */
#include "app/app_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace vorna::app {
namespace {

// Returns the parse result and, when errOut is given, the usage or error text.
ParseResult parse(std::vector<std::string> args, std::string* errOut = nullptr) {
  std::ostringstream err;
  auto r = parseApplicationConfig(args, err);
  if (errOut) *errOut = err.str();
  return r;
}

TEST(AppConfig, ListenAddressFromPortAndAddr) {
  // No arguments give the default port without a host, scheme http, and a data folder ending in
  // "/data".
  auto r = parse({});
  ASSERT_EQ(r.outcome, ParseOutcome::kOk);
  EXPECT_EQ(r.cfg.ListenAddr, ":19188");
  EXPECT_FALSE(r.cfg.PortExplicit);
  EXPECT_EQ(r.cfg.Scheme, "http");
  EXPECT_TRUE(r.cfg.DataDir.ends_with("/data"));

  // "-port 0" counts as absent, both for the address and for PortExplicit.
  r = parse({"-port", "0"});
  EXPECT_EQ(r.cfg.ListenAddr, ":19188");
  EXPECT_FALSE(r.cfg.PortExplicit);

  // -addr is used for the address, yet both flags are still recorded as explicit.
  r = parse({"-addr", "127.0.0.1:8080", "-port", "9000"});
  EXPECT_EQ(r.cfg.ListenAddr, "127.0.0.1:8080");
  EXPECT_TRUE(r.cfg.AddrExplicit);
  EXPECT_TRUE(r.cfg.PortExplicit);
}

TEST(AppConfig, SchemeNormalisationAndRefusal) {
  auto r = parse({"-scheme", " HTTPS "});
  ASSERT_EQ(r.outcome, ParseOutcome::kOk);
  EXPECT_EQ(r.cfg.Scheme, "https");
  r = parse({"-scheme", "ftp"});
  ASSERT_EQ(r.outcome, ParseOutcome::kError);
  // The wrapped message: the outer "invalid access scheme" first, then the inner text with the raw
  // value quoted.
  EXPECT_EQ(r.error.message(), "invalid access scheme: 无效的访问协议 \"ftp\"，只支持 http 或 https");
}

TEST(AppConfig, HelpAndUnknownFlags) {
  std::string err;
  EXPECT_EQ(parse({"-h"}, &err).outcome, ParseOutcome::kHelp);
  // Each flag must appear in the usage indented by two spaces.
  EXPECT_TRUE(err.starts_with("Usage of vorna:\n"));
  for (auto flag : {"-scheme", "-addr", "-port", "-data", "-log", "-reset-password", "-frpc-config",
                    "-easytier-config", "-cf-token", "-tips-url", "-update-url", "-vra-catalog-url", "-force", "-desktop-isolation",
                    "-allow-unverified-download"})
    EXPECT_NE(err.find(std::string("  ") + flag), std::string::npos) << flag;
  EXPECT_EQ(parse({"-nosuch"}, &err).outcome, ParseOutcome::kUsageError);
  // An unknown flag gives the parser's error line, then the full usage.
  EXPECT_TRUE(err.starts_with("flag provided but not defined: -nosuch\nUsage of vorna:\n"));
}

TEST(AppConfig, TipsURLDefaultsToEnvironment) {
  // The environment sets the default, the flag overrides it, and once the variable is unset the
  // first built-in source is back.
  setenv("VORNA_TIPS_URL", "https://example.test/tips.json", 1);
  EXPECT_EQ(parse({}).cfg.TipsURL, "https://example.test/tips.json");
  EXPECT_EQ(parse({"-tips-url", "https://x.test/t"}).cfg.TipsURL, "https://x.test/t");
  unsetenv("VORNA_TIPS_URL");
  EXPECT_EQ(parse({}).cfg.TipsURL, builtinTipsSources().front());
}

TEST(AppConfig, TipsOffTurnsRemoteTipsOff) {
  // "off" works through the environment and, trimmed and in any case, through the flag.
  setenv("VORNA_TIPS_URL", "off", 1);
  auto byEnv = parse({}).cfg;
  EXPECT_TRUE(byEnv.TipsOff);
  EXPECT_EQ(byEnv.TipsURL, "");
  unsetenv("VORNA_TIPS_URL");
  EXPECT_TRUE(parse({"-tips-url", " OFF "}).cfg.TipsOff);
  EXPECT_FALSE(parse({"-tips-url", "https://x.test/t"}).cfg.TipsOff);
  // An empty value drops only this entry; the built-in sources stay.
  auto empty = parse({"-tips-url", ""}).cfg;
  EXPECT_FALSE(empty.TipsOff);
  EXPECT_EQ(empty.TipsURL, "");
}

TEST(AppConfig, UpdateURLDefaultsToEnvironmentElseEmpty) {
  unsetenv("VORNA_UPDATE_URL");
  EXPECT_EQ(parse({}).cfg.UpdateURL, "");
  setenv("VORNA_UPDATE_URL", "https://example.test/releases/latest.json", 1);
  EXPECT_EQ(parse({}).cfg.UpdateURL, "https://example.test/releases/latest.json");
  // The update and catalogue URLs are trimmed; the catalogue URL has no environment default.
  EXPECT_EQ(parse({"-update-url", " https://x.test/releases/latest.json "}).cfg.UpdateURL,
            "https://x.test/releases/latest.json");
  EXPECT_EQ(parse({"-update-url", ""}).cfg.UpdateURL, "");
  EXPECT_EQ(parse({}).cfg.VRACatalogURL, "");
  EXPECT_EQ(parse({"-vra-catalog-url", " https://apps.example.test/ "}).cfg.VRACatalogURL,
            "https://apps.example.test/");
  unsetenv("VORNA_UPDATE_URL");
}

TEST(AppConfig, CasaOSHostsAreSettingsAndOffByDefault) {
  unsetenv("VORNA_CASAOS_CONNECT");
  unsetenv("VORNA_CASAOS_CA");
  auto none = parse({}).cfg;
  EXPECT_EQ(none.CasaOSMirrorHost, "");
  EXPECT_EQ(none.CasaOSRawHost, "");
  EXPECT_EQ(none.CasaOSConnect, "");
  // The connect address and CA come only from the environment; the hosts come from the flags and
  // are trimmed.
  setenv("VORNA_CASAOS_CONNECT", "127.0.0.1:4443", 1);
  setenv("VORNA_CASAOS_CA", "/tmp/ca.pem", 1);
  auto set = parse({"-casaos-mirror-host", " mirror.test ", "-casaos-raw-host", "raw.test"}).cfg;
  EXPECT_EQ(set.CasaOSMirrorHost, "mirror.test");
  EXPECT_EQ(set.CasaOSRawHost, "raw.test");
  EXPECT_EQ(set.CasaOSConnect, "127.0.0.1:4443");
  EXPECT_EQ(set.CasaOSCA, "/tmp/ca.pem");
  unsetenv("VORNA_CASAOS_CONNECT");
  unsetenv("VORNA_CASAOS_CA");
}

TEST(AppConfig, OnePanelHostIsASettingAndOffByDefault) {
  unsetenv("VORNA_ONEPANEL_HOST");
  unsetenv("VORNA_ONEPANEL_CONNECT");
  unsetenv("VORNA_ONEPANEL_CA");
  auto none = parse({}).cfg;
  EXPECT_EQ(none.OnePanelHost, "");
  EXPECT_EQ(none.OnePanelConnect, "");
  EXPECT_EQ(none.OnePanelCA, "");
  setenv("VORNA_ONEPANEL_CONNECT", "127.0.0.1:4443", 1);
  setenv("VORNA_ONEPANEL_CA", "/tmp/ca.pem", 1);
  auto set = parse({"-onepanel-host", " catalog.test "}).cfg;
  EXPECT_EQ(set.OnePanelHost, "catalog.test");
  EXPECT_EQ(set.OnePanelConnect, "127.0.0.1:4443");
  EXPECT_EQ(set.OnePanelCA, "/tmp/ca.pem");
  // The environment host is the default, and the flag beats it.
  setenv("VORNA_ONEPANEL_HOST", "env-catalog.test", 1);
  EXPECT_EQ(parse({}).cfg.OnePanelHost, "env-catalog.test");
  EXPECT_EQ(parse({"-onepanel-host", "flag-catalog.test"}).cfg.OnePanelHost, "flag-catalog.test");
  unsetenv("VORNA_ONEPANEL_HOST");
  unsetenv("VORNA_ONEPANEL_CONNECT");
  unsetenv("VORNA_ONEPANEL_CA");
}

TEST(AppConfig, ServiceBudgetCapFromEnvironment) {
  unsetenv("VORNA_SERVICE_BUDGET_MS");
  EXPECT_EQ(parse({}).cfg.ServiceBudgetMS, 0);
  // Only a whole positive number is accepted; "0", "-5" and "2s" all leave the cap at 0.
  for (auto [value, want] : {std::pair<const char*, int64_t>{"1500", 1500}, {"0", 0}, {"-5", 0}, {"2s", 0}}) {
    setenv("VORNA_SERVICE_BUDGET_MS", value, 1);
    EXPECT_EQ(parse({}).cfg.ServiceBudgetMS, want) << value;
  }
  unsetenv("VORNA_SERVICE_BUDGET_MS");
}

TEST(AppConfig, NormalizeAddr) {
  // Wildcard or empty hosts become localhost, a concrete host stays, and "nohost" comes back
  // unchanged because it has no port.
  struct Case { const char* in; const char* want; } cases[] = {
      {":19188", "localhost:19188"}, {"0.0.0.0:80", "localhost:80"}, {"[::]:80", "localhost:80"},
      {"[::1]:80", "[::1]:80"},      {"nohost", "nohost"},           {"127.0.0.1:9", "127.0.0.1:9"},
  };
  for (auto& c : cases) EXPECT_EQ(normalizeAddr(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorna::app
