/*
 * Checks FlagSet against Go's flag behaviour with one fixture of five flags: accepted spellings,
 * booleans that take no separate value, exact error texts, help requests and the sorted usage
 * listing.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

struct Fixture {
  std::string scheme, addr;
  int64_t port = 0;
  bool force = false, allow = true;
  FlagSet fs{"vorna"};
  Fixture() {
    fs.stringVar(&scheme, "scheme", "http", "access scheme: http or https");
    fs.stringVar(&addr, "addr", "", "HTTP/HTTPS listen address; use instead of -port");
    fs.intVar(&port, "port", 0, "HTTP/HTTPS listen port (default 19188)");
    fs.boolVar(&force, "force", false, "force command-line tunnel config");
    // allow defaults to true so the tests can see "=false" turn it off and usage print "(default
    // true)".
    fs.boolVar(&allow, "allow-unverified-download", true, "allow fallback");
  }
};

TEST(FlagSet, AcceptsEveryGoSpelling) {
  Fixture f;
  ASSERT_EQ(f.fs.parse({"-scheme", "https", "--addr=:80", "-port=0x10", "--force", "-allow-unverified-download=false"}),
            FlagSet::Outcome::kOk);
  EXPECT_EQ(f.scheme, "https");
  EXPECT_EQ(f.addr, ":80");
  // "-port=0x10" goes through the hex prefix: 16.
  EXPECT_EQ(f.port, 16);
  EXPECT_TRUE(f.force);
  EXPECT_FALSE(f.allow);
  EXPECT_TRUE(f.fs.isSet("addr"));
}

TEST(FlagSet, BooleanDoesNotConsumeTheNextArgument) {
  Fixture f;
  ASSERT_EQ(f.fs.parse({"-force", "false", "-port", "1"}), FlagSet::Outcome::kOk);
  EXPECT_TRUE(f.force);
  EXPECT_EQ(f.port, 0);  // parsing stopped at the first non-flag
  // "false" stopped parsing, so it and the two arguments after it remain: three.
  EXPECT_EQ(f.fs.args().size(), 3u);
}

TEST(FlagSet, ReportsErrorsLikeGo) {
  struct Case { std::vector<std::string> args; const char* want; } cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-scheme"}, "flag needs an argument: -scheme"},
      {{"-force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (auto& c : cases) {
    // Each case gets a fresh Fixture so no value, set mark or error text carries over.
    Fixture f;
    EXPECT_EQ(f.fs.parse(c.args), FlagSet::Outcome::kError);
    EXPECT_EQ(f.fs.errorText(), c.want);
  }
  // None of these names is registered, so each returns kHelp rather than an undefined-flag error.
  for (auto h : {"-h", "-help", "--help"}) {
    Fixture f;
    EXPECT_EQ(f.fs.parse({h}), FlagSet::Outcome::kHelp);
  }
}

TEST(FlagSet, UsageListsFlagsSortedWithDefaults) {
  Fixture f;
  // addr's and port's defaults are zero values and print none; port's "(default 19188)" is part of
  // its usage text, and allow-unverified-download sorts after addr since 'd' < 'l'.
  EXPECT_EQ(f.fs.usage(),
            "Usage of vorna:\n"
            "  -addr string\n    \tHTTP/HTTPS listen address; use instead of -port\n"
            "  -allow-unverified-download\n    \tallow fallback (default true)\n"
            "  -force\n    \tforce command-line tunnel config\n"
            "  -port int\n    \tHTTP/HTTPS listen port (default 19188)\n"
            "  -scheme string\n    \taccess scheme: http or https (default \"http\")\n");
}

}  // namespace
}  // namespace vorna
