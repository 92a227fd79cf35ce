/*
 * Tests OfficialSource at two levels. The plain checks need no server: New's option rules, the URL
 * table, officialURL joining and the redirect count. The download tests run through
 * OnePanelDownload, whose source reaches a FakeOnePanel server over its connect-to address and CA
 * file while URLs keep the fake official host. These tests read the fake's recorded requests to
 * show that refused addresses were never requested. The last test covers writeAtomic's file modes
 * and its failure path in a real temporary folder. The message constants must match the source's
 * texts exactly, since the cases compare them with equality.
 */
#include "catalogs/onepanel_source.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "fake_onepanel.h"
#include "http/client.h"
#include "testing/temp_dir.h"

namespace vorna::catalogs::onepanel {
namespace {

using test::FakeOnePanel;
using test::FakeReply;
using test::kFakeForeignHost;
using test::kFakeOfficialHost;
using namespace std::chrono_literals;

constexpr const char* kOutside = "URL is outside the official 1Panel source";
constexpr const char* kInvalid = "official 1Panel source URL is invalid";
constexpr const char* kUnsafePath = "official 1Panel source URL contains an unsafe path";
constexpr const char* kOutsidePath = "URL is outside the official 1Panel source path";
constexpr const char* kUnsafeSegment = "official 1Panel source URL contains an unsafe segment";

// The defaults mirror SourceOptions: no connect-to address, no CA file and 30 seconds.
SourceOptions sourceOptions(std::string host, std::string connectTo = {}, std::string caFile = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  SourceOptions o;
  o.host = std::move(host);
  o.connectTo = std::move(connectTo);
  o.caFile = std::move(caFile);
  o.timeout = timeout;
  return o;
}

FakeReply reply(int status, std::string body = {}, std::string location = {}) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.location = std::move(location);
  return r;
}

// As the case names in CapsTheBody show, -1 as the declared length stands for an answer without
// one, and stall for a body that is never sent.
FakeReply bodyReply(std::string body, std::optional<int64_t> declaredLength = std::nullopt, bool stall = false) {
  FakeReply r = reply(200, std::move(body));
  r.declaredLength = declaredLength;
  r.stall = stall;
  return r;
}

// A failed New is reported as a test failure with its message and yields nullptr, so callers must
// ASSERT_TRUE the result before using it.
std::unique_ptr<OfficialSource> newSource(SourceOptions o) {
  auto s = OfficialSource::New(std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

std::string officialURLText(std::string_view path) { return fmt::format("https://{}{}", kFakeOfficialHost, path); }

TEST(OnePanelSource, NewNeedsABareHost) {
  // The empty and all-space hosts are empty after trimming. The others carry a port, a user part,
  // a path or brackets, and the character check refuses them.
  for (const char* bad : {"", "  ", "host.test:443", "user@host.test", "host.test/x", "[::1]"}) {
    EXPECT_FALSE(OfficialSource::New(sourceOptions(bad))) << bad;
  }
  // With no colon the port parses to 0, which is refused.
  EXPECT_FALSE(OfficialSource::New(sourceOptions("h.test", "127.0.0.1")));
  EXPECT_FALSE(OfficialSource::New(sourceOptions("h.test", {}, {}, 0ms)));
  // Surrounding spaces are trimmed rather than refused.
  auto s = newSource(sourceOptions(" h.test "));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->host(), "h.test");
}

TEST(OnePanelSource, ValidateOfficialURL) {
  auto s = newSource(sourceOptions(kFakeOfficialHost));
  ASSERT_TRUE(s);
  const std::string h = kFakeOfficialHost;
  struct Case {
    std::string url;
    const char* want;  // nullptr: accepted
  };
  // Each refusal expects one exact message, so the table also fixes the order of checks: scheme
  // and host first, then port, user and fragment, then encoded characters, then the prefix, and
  // dot segments last.
  const Case cases[] = {
      {"https://" + h + "/stable/1panel.json.zip", nullptr},
      {"https://ONEPANEL-OFFICIAL.TEST/stable/1panel.json.zip", nullptr},
      {"https://" + h + "/stable/1panel/wordpress/6.1/docker-compose.yml", nullptr},
      {"https://" + h + "/stable/1panel/wordpress/logo.png?v=2", nullptr},  // a query is not checked
      {"https://" + h + "/stable/1panel/a//b/", nullptr},                   // collapsed by cleaning
      {"http://" + h + "/stable/1panel.json.zip", kOutside},
      {"https://" + std::string(kFakeForeignHost) + "/stable/1panel.json.zip", kOutside},
      {"https://" + h + ".invalid/stable/1panel.json.zip", kOutside},
      {"https://x." + h + "/stable/1panel.json.zip", kOutside},
      {"ftp://" + h + "/stable/1panel.json.zip", kOutside},
      {"//" + h + "/stable/1panel.json.zip", kOutside},
      {"/stable/1panel.json.zip", kOutside},
      {"", kOutside},
      {"https://" + h + ":443/stable/1panel.json.zip", kInvalid},
      {"https://" + h + ":/stable/1panel.json.zip", kInvalid},
      {"https://user:pw@" + h + "/stable/1panel/a/logo.png", kInvalid},
      {"https://@" + h + "/stable/1panel/a/logo.png", kInvalid},
      {"https://" + h + "/stable/1panel/a/logo.png#top", kInvalid},
      {"https://" + h + "/stable/1panel/a/logo.png#", kInvalid},
      {"https://" + h + "/stable/1panel/a%2Fb", kUnsafePath},
      {"https://" + h + "/stable/1panel/a%2fb", kUnsafePath},
      {"https://" + h + "/stable/1panel/a%5Cb", kUnsafePath},
      {"https://" + h + "/stable/1panel/a%5cb", kUnsafePath},
      {"https://" + h + "/stable/x", kOutsidePath},
      {"https://" + h + "/Stable/1panel/x", kOutsidePath},
      {"https://" + h + "/", kOutsidePath},
      {"https://" + h, kOutsidePath},
      {"https://" + h + "/stable/1panel/../../etc/passwd", kUnsafeSegment},
      {"https://" + h + "/stable/1panel/%2e%2e/%2e%2e/etc", kUnsafeSegment},
      {"https://" + h + "/stable/1panel/./a", kUnsafeSegment},
      {"https://" + h + "/stable/1panel/a/..", kUnsafeSegment},
  };
  // An accepted case prints its error message if it fails. A refused case must carry exactly the
  // expected text.
  for (const auto& c : cases) {
    auto st = s->validateOfficialURL(c.url);
    if (!c.want) {
      EXPECT_TRUE(st) << c.url << ": " << (st ? "" : st.error().message());
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().message(), c.want) << c.url;
    }
  }
}

TEST(OnePanelSource, OfficialURLJoinsAndCleans) {
  auto s = newSource(sourceOptions(kFakeOfficialHost));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->officialURL({"stable", "1panel", "/wordpress/", "logo.png"}).string(),
            officialURLText("/stable/1panel/wordpress/logo.png"));
  EXPECT_EQ(s->officialURL({"/stable/1panel.json.zip"}).string(), officialURLText("/stable/1panel.json.zip"));
  // A hostile key climbs out when joined, and the check refuses the result.
  auto escaped = s->officialURL({"stable", "1panel", "a/../../../etc", "passwd"});
  EXPECT_EQ(escaped.path, "/etc/passwd");
  EXPECT_FALSE(s->validateOfficialURL(escaped));
}

TEST(OnePanelSource, RedirectRule) {
  auto s = newSource(sourceOptions(kFakeOfficialHost));
  ASSERT_TRUE(s);
  std::string inside = officialURLText("/stable/1panel/a");
  // With 3 requests so far a redirect is still allowed. At 4 the count rule refuses it before the
  // URL is looked at.
  EXPECT_TRUE(s->checkRedirect(inside, 3));
  auto four = s->checkRedirect(inside, 4);
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message(), "too many 1Panel source redirects");
  // Under the count limit, the URL check still applies, and plain http is outside the source.
  EXPECT_EQ(s->checkRedirect("http://" + std::string(kFakeOfficialHost) + "/stable/1panel/a", 1).error().message(),
            kOutside);
}

class OnePanelDownload : public ::testing::Test {
 protected:
  // Each source connects to the fake server and trusts its CA, while URLs keep the fake official
  // host.
  std::unique_ptr<OfficialSource> source(std::chrono::milliseconds timeout = 30s) {
    return newSource(sourceOptions(kFakeOfficialHost, fake.connectTo(), fake.caFile(), timeout));
  }
  // Each path becomes a full official URL. The default limit of 1000 bytes is well above the small
  // bodies used here.
  Result<std::string> get(const OfficialSource& s, std::string_view path, int64_t limit = 1000) {
    auto u = http::URL::parse(officialURLText(path));
    EXPECT_TRUE(u);
    return s.getBytes(ctx, *u, limit, "application/zip");
  }
  static std::string message(const Result<std::string>& r) { return r ? "(success)" : r.error().message(); }

  FakeOnePanel fake;
  Context ctx = Context::background();
};

TEST_F(OnePanelDownload, FetchesWithTheHeaders) {
  fake.set("/stable/1panel.json.zip", bodyReply("PK-data"));
  auto s = source();
  ASSERT_TRUE(s);
  auto got = get(*s, "/stable/1panel.json.zip");
  ASSERT_TRUE(got) << message(got);
  EXPECT_EQ(*got, "PK-data");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The User-Agent and Accept values set in getBytes arrive unchanged at the server.
  EXPECT_EQ(reqs[0].userAgent, "Vorna 1Panel Catalog/1.0");
  EXPECT_EQ(reqs[0].accept, "application/zip");
}

TEST_F(OnePanelDownload, RefusesAddressesOutsideWithoutARequest) {
  auto s = source();
  ASSERT_TRUE(s);
  for (const std::string& url : {std::string("https://") + kFakeForeignHost + "/stable/1panel.json.zip",
                                std::string("http://") + kFakeOfficialHost + "/stable/1panel.json.zip",
                                officialURLText("/stable/x")}) {
    auto u = http::URL::parse(url);
    ASSERT_TRUE(u);
    EXPECT_FALSE(s->getBytes(ctx, *u, 1000, "*/*")) << url;
  }
  // getBytes refuses all three addresses before the client runs, so the fake records no request.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(OnePanelDownload, FollowsAtMostThreeRedirectsInsideTheSource) {
  // r3 -> r2 -> r1 -> end: three redirects; r4 adds a fourth.
  fake.set("/stable/1panel/end", bodyReply("ok"));
  fake.set("/stable/1panel/r1", reply(302, {}, officialURLText("/stable/1panel/end")));
  fake.set("/stable/1panel/r2", reply(301, {}, "/stable/1panel/r1"));
  // "r2" is relative and resolves against /stable/1panel/r3 to /stable/1panel/r2. Together with
  // r2's absolute path and r1's full URL, this shows each Location form is followed.
  fake.set("/stable/1panel/r3", reply(307, {}, "r2"));
  fake.set("/stable/1panel/r4", reply(308, {}, officialURLText("/stable/1panel/r3")));
  auto s = source();
  ASSERT_TRUE(s);
  auto three = get(*s, "/stable/1panel/r3");
  ASSERT_TRUE(three) << message(three);
  EXPECT_EQ(*three, "ok");
  // Starting from r4, the client has requested r4, r3, r2 and r1 by the time the fourth redirect
  // comes. That count of 4 is refused.
  auto four = get(*s, "/stable/1panel/r4");
  ASSERT_FALSE(four);
  EXPECT_NE(message(four).find("too many 1Panel source redirects"), std::string::npos) << message(four);
}

TEST_F(OnePanelDownload, RefusesRedirectsOutOfTheSource) {
  const std::string foreign = kFakeForeignHost;
  struct Case {
    std::string location;
    const char* want;  // nullptr: any refusal
  };
  const Case cases[] = {
      {"https://" + foreign + "/stable/1panel/end", kOutside},
      {"http://" + std::string(kFakeOfficialHost) + "/stable/1panel/end", kOutside},
      {"https://" + std::string(kFakeOfficialHost) + ":443/stable/1panel/end", kInvalid},
      {"/stable/other", kOutsidePath},
      // Refused as an encoded slash or, once the client has resolved the
      // target, as outside the path: either way no request leaves the source.
      {"/stable/1panel/a%2F..%2F..%2Fetc", nullptr},
      {"../../../etc/passwd", kOutsidePath},  // resolved against the request first
  };
  fake.set("/stable/1panel/end", bodyReply("secret"), foreign);
  auto s = source();
  ASSERT_TRUE(s);
  for (const auto& c : cases) {
    // Each case rewrites the same hop. The loop below therefore requires every recorded request to
    // be that hop on the official host, proving no refused Location was followed.
    fake.set("/stable/1panel/hop", reply(302, {}, c.location));
    auto got = get(*s, "/stable/1panel/hop");
    ASSERT_FALSE(got) << c.location;
    if (c.want) {
      EXPECT_NE(message(got).find(c.want), std::string::npos) << c.location << ": " << message(got);
    }
  }
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.host, kFakeOfficialHost) << r.path;
    EXPECT_EQ(r.path, "/stable/1panel/hop");
  }
}

TEST_F(OnePanelDownload, OnlyStatus200Counts) {
  auto s = source();
  ASSERT_TRUE(s);
  for (int status : {204, 206, 304, 404, 500}) {
    // Statuses that carry no body get none, so only the status decides. Each must be refused with
    // its number in the message.
    fake.set("/stable/1panel/x", reply(status, status == 204 || status == 304 ? "" : "body"));
    auto got = get(*s, "/stable/1panel/x");
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(message(got), fmt::format("1Panel source returned HTTP {}", status));
  }
  // A redirect answered without Location is not followed and not a body.
  fake.set("/stable/1panel/x", reply(302, "moved"));
  // A 302 without Location comes back as a response, and like any other non-200 answer it is
  // refused.
  EXPECT_EQ(message(get(*s, "/stable/1panel/x")), "1Panel source returned HTTP 302");
}

TEST_F(OnePanelDownload, CapsTheBody) {
  constexpr int64_t kLimit = 1000;
  const std::string exact(kLimit, 'x'), over(kLimit + 1, 'x');
  struct Case {
    const char* name;
    FakeReply reply;
    bool ok;
  };
  // The limit is inclusive: exactly 1000 bytes pass and 1001 fail, whether or not a length is
  // declared.
  const Case cases[] = {
      {"exactly the limit", bodyReply(exact), true},
      {"one byte more", bodyReply(over), false},
      {"no length, exactly the limit", bodyReply(exact, -1), true},
      {"no length, one byte more", bodyReply(over, -1), false},
      {"no length, far more", bodyReply(std::string(64 * kLimit, 'x'), -1), false},
      // The body never comes: only the declared length can refuse it, at once.
      {"declared one more, never sent", bodyReply("", kLimit + 1, true), false},
      {"declared far more, never sent", bodyReply("", int64_t(1) << 40, true), false},
  };
  auto s = source();
  ASSERT_TRUE(s);
  for (const auto& c : cases) {
    fake.set("/stable/1panel/big", c.reply);
    auto got = get(*s, "/stable/1panel/big", kLimit);
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << message(got);
      EXPECT_EQ(got->size(), size_t(kLimit)) << c.name;
    } else {
      EXPECT_EQ(message(got), "1Panel source response is too large") << c.name;
    }
  }
}

TEST_F(OnePanelDownload, SlowBodiesEndWithTheTimeLimit) {
  // Both answers declare 100 bytes and then stall, one after a few bytes and one before any. Only
  // a time limit can end them.
  fake.set("/stable/1panel/slow", bodyReply("first bytes", 100, true));
  fake.set("/stable/1panel/silent", bodyReply("", 100, true));
  // 300 ms bounds the whole download, body included, so the stalled body ends with the client's
  // timeout kind.
  auto s = source(300ms);
  ASSERT_TRUE(s);
  for (const char* path : {"/stable/1panel/slow", "/stable/1panel/silent"}) {
    auto got = get(*s, path);
    ASSERT_FALSE(got) << path;
    EXPECT_TRUE(got.error().is(http::kTimeoutKind)) << path << ": " << message(got);
  }
  // The caller's deadline ends a download too, and its error passes through.
  auto patient = source(30s);
  ASSERT_TRUE(patient);
  auto u = http::URL::parse(officialURLText("/stable/1panel/slow"));
  // The client allows 30 s here, so the 300 ms limit comes from the context. The test accepts
  // either error kind.
  auto got = patient->getBytes(ctx.withTimeout(300ms), *u, 1000, "*/*");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(Context::kDeadlineExceeded) || got.error().is(http::kTimeoutKind)) << message(got);
}

TEST_F(OnePanelDownload, ACutBodyIsAnErrorNotAShortSuccess) {
  FakeReply cut = bodyReply("PK\x03\x04 half", 100);
  // With cut set, fewer bytes arrive than the declared 100. getBytes must report an error, not
  // return the partial body.
  cut.cut = true;
  fake.set("/stable/1panel.json.zip", cut);
  auto s = source();
  ASSERT_TRUE(s);
  auto got = get(*s, "/stable/1panel.json.zip");
  EXPECT_FALSE(got) << "got " << (got ? got->size() : 0) << " bytes";
}

TEST(OnePanelWriteAtomic, WritesPrivateFilesAndLeavesNothingOnFailure) {
  TempDir tmp;
  std::string target = tmp.file("onepanel/icons/a.png");
  // The first write also creates onepanel/icons. The second write replaces the file.
  ASSERT_TRUE(writeAtomic(target, "one", 0600));
  ASSERT_TRUE(writeAtomic(target, "two", 0600));
  auto body = readFile(target);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "two");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Masking with 07777 keeps only the permission and special bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(tmp.file("onepanel").c_str(), &st), 0);
  // The folder created on the way gets mode 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The rename fails: the target is a folder that holds a file.
  std::string folder = tmp.file("onepanel/catalog.json");
  // A folder with content at the target path makes the final rename fail.
  ASSERT_TRUE(mkdirAll(folder + "/keep", 0700));
  EXPECT_FALSE(writeAtomic(folder, "x", 0600));
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/keep"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.file("onepanel"))) names.push_back(e.path().filename());
  EXPECT_EQ(names.size(), 2u);  // icons and catalog.json, no temporary file
  for (const auto& n : names) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

}  // namespace
}  // namespace vorna::catalogs::onepanel
