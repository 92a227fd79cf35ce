// Share link and hosted-site records: validation texts, what a save keeps,
// and the root-site rules.
#include <gtest/gtest.h>

#include "core/password.h"
#include "proxy/backends.h"
#include "sharing/shares.h"
#include "sharing/test_support.h"
#include "sharing/websites.h"

namespace vorna::sharing {
namespace {

class RecordsTest : public testing::SharingTest {
 protected:
  // Saves through upsertShare with the fixture's clock, so CreatedAt and expiry checks follow
  // f.wall.
  Result<Share> save(Share s, const std::string& password = "") {
    return upsertShare(f.store(), password, std::move(s), f.wall.now());
  }
  Share folderShare() {
    Share s;
    s.Path = mkdir("docs");
    s.Enabled = true;
    return s;
  }
};

// "abc" is three bytes and is refused, while the two-character password is six UTF-8 bytes and
// passes, so the minimum counts bytes.
TEST_F(RecordsTest, PasswordNeedsFourBytes) {
  Share s = folderShare();
  s.UsePassword = true;
  auto r = save(s, "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "访问密码至少 4 位");
  auto ok = save(s, "密码");
  ASSERT_TRUE(ok) << ok.error().message();
  // The salt and token lengths are the string sizes the saved record carries, and the hash must
  // equal hashPassword over that salt.
  EXPECT_EQ(ok->PasswordSalt.size(), 32u);
  EXPECT_EQ(ok->PasswordHash, core::hashPassword(ok->PasswordSalt, "密码"));
  EXPECT_EQ(ok->Token.size(), 16u);
  EXPECT_TRUE(validShareToken(ok->Token));
}

TEST_F(RecordsTest, ValidationTexts) {
  struct Case {
    std::string name;
    std::function<void(Share&)> edit;
    std::string password;
    std::string want;
  };
  std::string missing = files.file("gone");
  // Each case edits a fresh folderShare and must fail with exactly the wanted text.
  std::vector<Case> cases = {
      {"second path missing", [&](Share& s) { s.Paths = {mkdir("a"), "", missing}; }, "",
       "第 3 行分享路径不存在或不可访问: " + missing},
      {"no path", [](Share& s) { s.Path = "\n \r\n"; }, "", "分享路径不能为空"},
      {"expiry without date", [](Share& s) { s.UseExpire = true; }, "", "启用到期时间时，必须设置有效的到期时间"},
      {"password on without one", [](Share& s) { s.UsePassword = true; }, "", "启用访问密码时，必须设置密码"},
      {"description 501", [](Share& s) {
         s.Description.clear();
         // 501 copies of a three-byte character, one past the limit named in the message.
         for (int i = 0; i < 501; i++) s.Description += "字";
       }, "", "分享描述不能超过 500 个字符"},
  };
  for (auto& c : cases) {
    Share s = folderShare();
    c.edit(s);
    auto r = save(s, c.password);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // Not one of the failed saves may leave a record behind.
  EXPECT_TRUE(kShares(*f.store().snapshot()).empty());
}

TEST_F(RecordsTest, PathsAreCleanedAndDeduplicated) {
  Share s;
  std::string a = mkdir("a"), b = mkdir("b");
  // The trailing slash, CRLF, blank line, repeated path and "/./" must all fold into the two
  // cleaned paths a and b.
  s.Path = a + "/\r\n" + a + "\n\n" + b + "/./";
  auto r = save(s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Paths, (std::vector<std::string>{a, b}));
  // Path and Name follow the first cleaned path.
  EXPECT_EQ(r->Path, a);
  EXPECT_FALSE(r->IsDir);  // two paths, both folders
  EXPECT_EQ(r->Name, "a");
}

TEST_F(RecordsTest, OldRecordWithLinesInPathReads) {
  core::Config c;
  // A record written with several lines in "path" and no "paths" must still read back as separate
  // roots.
  Json raw = {{"token", "0123456789abcdef"}, {"path", "/x\n/y"}, {"enabled", true}};
  kShares(c).assign({StoredShare{raw}});
  auto s = getShare(c, "0123456789abcdef");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Paths, (std::vector<std::string>{"/x", "/y"}));
  EXPECT_EQ(s->Path, "/x");
}

TEST_F(RecordsTest, ListHidesSecretsAndEditKeepsPassword) {
  Share s = folderShare();
  s.UsePassword = true;
  auto first = save(s, "secret1");
  ASSERT_TRUE(first);
  // Listing through the API blanks the password hash and salt.
  auto listed = apiJSON("GET", "/shares", Json::object());
  auto row = listed["data"]["shares"][0];
  EXPECT_EQ(row["password_hash"], "");
  EXPECT_EQ(row["password_salt"], "");

  // An empty password with use_password on means keep the current secret.
  Json edit = {{"token", first->Token}, {"path", s.Path}, {"use_password", true}, {"password", ""},
               {"enabled", true}, {"name", "renamed"}};
  auto reply = apiJSON("POST", "/shares", edit);
  EXPECT_EQ(reply["data"]["share"]["password_hash"], "");
  auto stored = getShare(*f.store().snapshot(), first->Token);
  ASSERT_TRUE(stored);
  // The hash, salt and CreatedAt survive the edit while the name changes.
  EXPECT_EQ(stored->PasswordHash, first->PasswordHash);
  EXPECT_EQ(stored->PasswordSalt, first->PasswordSalt);
  EXPECT_EQ(stored->Name, "renamed");
  EXPECT_EQ(stored->CreatedAt, first->CreatedAt);

  edit["password"] = "another";
  apiJSON("POST", "/shares", edit);
  // A new password gives a new salt.
  EXPECT_NE(getShare(*f.store().snapshot(), first->Token)->PasswordSalt, first->PasswordSalt);
}

TEST_F(RecordsTest, ApiRefusesClientTokensOfAnotherForm) {
  std::string dir = mkdir("docs");
  // Uppercase, too short, a non-hex letter and path characters are each refused with 400.
  for (std::string bad : {"ABCDEF0123456789", "abc", "0123456789abcdeg", "../../0123456789"}) {
    Json body = {{"token", bad}, {"path", dir}};
    auto w = api("POST", "/shares", &body);
    EXPECT_EQ(w.code, 400) << bad;
  }
  // A 16-character lowercase hex token sent by the client is kept as given.
  auto ok = apiJSON("POST", "/shares", {{"token", "0123456789abcdef"}, {"path", dir}, {"enabled", true}});
  EXPECT_EQ(ok["data"]["share"]["token"], "0123456789abcdef");
  auto missing = apiJSON("POST", "/shares", Json{{"path", dir}, {"paths", Json::array({dir, files.file("nope")})}}, 400);
  EXPECT_EQ(missing["msg"], "第 2 行分享路径不存在或不可访问: " + files.file("nope"));
}

TEST_F(RecordsTest, ToggleOnlyFlipsEnabled) {
  std::string dir = mkdir("gone-later");
  Share s;
  s.Path = dir;
  s.Enabled = true;
  auto r = save(s);
  ASSERT_TRUE(r);
  // The folder is removed before the toggle, so toggling must not re-check the path.
  std::filesystem::remove(dir);
  apiJSON("POST", "/shares/" + r->Token + "/toggle", {{"enabled", false}});
  EXPECT_FALSE(getShare(*f.store().snapshot(), r->Token)->Enabled);
  // Toggling and deleting an unknown token both answer 404.
  auto nf = apiJSON("POST", "/shares/ffffffffffffffff/toggle", {{"enabled", true}}, 404);
  EXPECT_EQ(nf["msg"], "分享不存在");
  auto del = api("DELETE", "/shares/ffffffffffffffff");
  EXPECT_EQ(del.code, 404);
  EXPECT_EQ(api("DELETE", "/shares/" + r->Token).code, 200);
}

// ---- web sites ----

TEST_F(RecordsTest, FirstSiteBecomesRoot) {
  WebSite a;
  a.ID = "a";
  a.RootDir = mkdir("site-a");
  // The first saved site becomes both the root route and the selected root, gets Enabled on and
  // Name set to its ID, and uses index.html then index.htm as its default pages.
  ASSERT_TRUE(upsertWebSite(f.store(), a));
  auto c = f.store().snapshot();
  EXPECT_EQ(proxy::kRootWebID(*c), "a");
  EXPECT_EQ(kRootWebSelectedID(*c), "a");
  auto got = getWebSite(*c, "a");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Enabled);
  EXPECT_EQ(got->Name, "a");
  EXPECT_EQ(effectiveDefaultPages(*got), (std::vector<std::string>{"index.html", "index.htm"}));
  WebSite b = a;
  b.ID = "b";
  ASSERT_TRUE(upsertWebSite(f.store(), b));
  // A second site leaves the root where it was.
  EXPECT_EQ(proxy::kRootWebID(*f.store().snapshot()), "a");
}

TEST_F(RecordsTest, SiteValidationTexts) {
  std::string root = mkdir("site");
  struct Case {
    std::string id;
    std::optional<std::vector<std::string>> pages;
    std::string root;
    std::string want;
  };
  std::vector<Case> cases = {
      {"admin", std::nullopt, root, "标识 admin 为保留路径"},
      {"a.b", std::nullopt, root, "站点标识只支持字母/数字/下划线/中划线"},
      {"", std::nullopt, root, "站点标识不能为空"},
      {"s", std::vector<std::string>{"../x.html"}, root, "默认主页不能超出站点根目录"},
      {"s", std::vector<std::string>{"/etc/passwd"}, root, "默认主页必须使用站点内的相对路径"},
      {"s", std::vector<std::string>{"\\x.html"}, root, "默认主页必须使用站点内的相对路径"},
      {"s", std::vector<std::string>{"./"}, root, "默认主页不能是站点根目录"},
      {"s", std::nullopt, "", "站点根目录不能为空"},
      {"s", std::nullopt, files.file("missing"), "站点根目录不存在或不是目录"},
  };
  for (const auto& c : cases) {
    WebSite s;
    s.ID = c.id;
    s.RootDir = c.root;
    s.DefaultPages = c.pages;
    auto st = upsertWebSite(f.store(), s);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  WebSite ok;
  ok.ID = "s";
  ok.RootDir = root;
  // "a/./b.html" cleans to the same page as "a/b.html", and the blank entry is dropped.
  ok.DefaultPages = std::vector<std::string>{"a/./b.html", "a/b.html", " "};
  ASSERT_TRUE(upsertWebSite(f.store(), ok));
  EXPECT_EQ(*getWebSite(*f.store().snapshot(), "s")->DefaultPages, std::vector<std::string>{"a/b.html"});
}

TEST_F(RecordsTest, DomainBoundToADisabledBackendConflicts) {
  proxy::Backend b;
  b.ID = "app";
  b.Type = "tcp";
  b.Address = "127.0.0.1:9";
  b.Domains = {"app.example"};
  ASSERT_TRUE(proxy::upsertBackend(f.store(), b));
  // The backend is disabled before the site is saved, yet its domain still counts as taken.
  ASSERT_TRUE(proxy::setBackendEnabled(f.store(), "app", false));
  WebSite s;
  s.ID = "s";
  s.RootDir = mkdir("site");
  // Case and a trailing dot are ignored when domains are compared.
  s.Domains = {"APP.example."};
  auto st = upsertWebSite(f.store(), s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "域名 app.example 已绑定到服务路由条目 app");
}

TEST_F(RecordsTest, DisablingRootHandsDefaultToFirstEnabledBackend) {
  WebSite s;
  s.ID = "s";
  s.RootDir = mkdir("site");
  ASSERT_TRUE(upsertWebSite(f.store(), s));
  for (const char* id : {"b1", "b2"}) {
    proxy::Backend b;
    b.ID = id;
    b.Type = "tcp";
    b.Address = "127.0.0.1:9";
    ASSERT_TRUE(proxy::upsertBackend(f.store(), b));
  }
  // Making the site the root leaves no backend marked default.
  ASSERT_TRUE(setRootWebSite(f.store(), "s"));
  for (const auto& b : proxy::kBackends(*f.store().snapshot())) EXPECT_FALSE(b.IsDefault);
  // Disabling the root site through the API clears kRootWebID but keeps kRootWebSelectedID, and
  // the first backend in list order becomes default.
  apiJSON("POST", "/websites/s/toggle", {{"enabled", false}});
  auto c = f.store().snapshot();
  EXPECT_EQ(proxy::kRootWebID(*c), "");
  EXPECT_EQ(kRootWebSelectedID(*c), "s");
  EXPECT_TRUE(proxy::kBackends(*c)[0].IsDefault);
  EXPECT_FALSE(proxy::kBackends(*c)[1].IsDefault);
  // A disabled site cannot be chosen as root again.
  auto refused = apiJSON("POST", "/root-web", {{"id", "s"}}, 400);
  EXPECT_EQ(refused["msg"], "站点已停用");
  auto listed = apiJSON("GET", "/websites", Json::object());
  EXPECT_EQ(listed["data"]["root_web_selected_id"], "s");
}

TEST_F(RecordsTest, EmptyRootWhenNoneSetSavesNothing) {
  auto before = f.store().snapshot();
  apiJSON("POST", "/root-web", {{"id", ""}});
  // Comparing snapshot pointers shows that no write happened, not just that the values match.
  EXPECT_EQ(f.store().snapshot().get(), before.get());
}

}  // namespace
}  // namespace vorna::sharing
