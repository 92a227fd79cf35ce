/*
 * Unit tests for the backend record and its store. They cover TCP address parsing, base-path
 * normalisation, validation refusals and the rewriting that validateBackend does on success, and
 * scheme defaulting. They also cover store behaviour through a Backends fixture over a temporary
 * directory: default and enabled flags, whole-record replacement, byte-order listing, and no
 * change after a refused or failed save. The store tests read config.json before and after to
 * prove the file is untouched, and a fake disk makes writes fail on demand. The last tests pin the
 * cookie-name helpers and the exact JSON text of a backend.
 */
#include "proxy/backends.h"

#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/file.h"
#include "core/store.h"
#include "proxy/test_util.h"
#include "testing/fake_disk.h"
#include "testing/temp_dir.h"

namespace vorna::proxy {
namespace {

namespace fs = std::filesystem;

using core::Config;
using core::Store;

using testing::Backends;

// Sets only ID, Type and Address; Enabled, IsDefault and every other member keep their defaults,
// so each test sets what it depends on.
Backend tcp(const std::string& id, const std::string& address) {
  Backend b;
  b.ID = id;
  b.Type = "tcp";
  b.Address = address;
  return b;
}

TEST(BackendTest, ParseTCPAddress) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* base;
    bool hasPath;
    const char* err;
  } cases[] = {
      {"HTTPS://192.168.1.20:8443/app/", "https", "192.168.1.20:8443", "/app", true, nullptr},
      {" http://Nas.Local ", "http", "Nas.Local", "", false, nullptr},
      {"192.168.1.20", "", "192.168.1.20", "", false, nullptr},
      {"192.168.1.20:80//a//", "", "192.168.1.20:80", "/a", true, nullptr},
      {"[::1]:8080/x", "", "[::1]:8080", "/x", true, nullptr},
      {"host:80/", "", "host:80", "", true, nullptr},
      {"192.168.1.20/app", nullptr, nullptr, nullptr, false, "TCP backend address must include a port"},
      {"a:b:c/app", nullptr, nullptr, nullptr, false, "TCP backend address must include a port"},
      {"ftp://host:21", nullptr, nullptr, nullptr, false, "unsupported TCP backend scheme"},
      {"host:80/a?b", nullptr, nullptr, nullptr, false, "TCP backend address contains unsupported characters"},
      {"host:80#x", nullptr, nullptr, nullptr, false, "TCP backend address contains unsupported characters"},
      {"host\\x", nullptr, nullptr, nullptr, false, "TCP backend address contains unsupported characters"},
      {"/socket", nullptr, nullptr, nullptr, false, "TCP backend host is required"},
      {"https://", nullptr, nullptr, nullptr, false, "TCP backend address is required"},
      {"  ", nullptr, nullptr, nullptr, false, "TCP backend address is required"},
      {"host:80/a/../b", nullptr, nullptr, nullptr, false, "基础路径不能包含 . 或 .. 路径段"},
  };
  for (const auto& c : cases) {
    auto r = parseTCPBackendAddress(c.in);
    // An expected failure checks only the message; continue skips the success fields, which hold
    // nothing there.
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
      continue;
    }
    // The streamed text is built only if the assertion fails, so r.error() is read only when r
    // holds an error.
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->scheme, c.scheme) << c.in;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->basePath, c.base) << c.in;
    EXPECT_EQ(r->hasPath, c.hasPath) << c.in;
  }
}

// Empty input, "/" and "//" all normalise to "". A segment is judged after its trailing spaces go,
// so "/a/.. /" is refused as a dot segment, while "/a b/" keeps its inner space as "/a b".
TEST(BackendTest, NormalizeBasePath) {
  struct Case {
    const char* in;
    const char* want;
    const char* err;
  } cases[] = {
      {"", "", nullptr},
      {"/", "", nullptr},
      {"//", "", nullptr},
      {" /app/ ", "/app", nullptr},
      {"/a//b/", "/a/b", nullptr},
      {"app", nullptr, "基础路径必须以 / 开头"},
      {"/a?x", nullptr, "基础路径不能包含查询参数、片段或反斜杠"},
      {"/a\\b", nullptr, "基础路径不能包含查询参数、片段或反斜杠"},
      {"/a/./b", nullptr, "基础路径不能包含 . 或 .. 路径段"},
      {"/..", nullptr, "基础路径不能包含 . 或 .. 路径段"},
      {"/app /", "/app", nullptr},
      {"/app / / ", "/app", nullptr},
      {"/a b/", "/a b", nullptr},
      {"/a/.. /", nullptr, "基础路径不能包含 . 或 .. 路径段"},
  };
  for (const auto& c : cases) {
    auto r = normalizeBackendBasePath(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
      // Saving again changes nothing.
      auto again = normalizeBackendBasePath(*r);
      ASSERT_TRUE(again) << c.in;
      EXPECT_EQ(*again, *r) << c.in;
    }
  }
}

TEST(BackendTest, ValidateRefusals) {
  struct Case {
    // Applied to a fresh copy each time, so changes from one case never reach the next.
    std::function<void(Backend&)> mutate;
    std::string want;
  } cases[] = {
      {[](Backend& b) { b.ID = "  "; }, "后端标识不能为空"},
      {[](Backend& b) { b.ID = "my app"; }, "后端标识仅支持字母/数字/下划线/中划线"},
      {[](Backend& b) { b.ID = "应用"; }, "后端标识仅支持字母/数字/下划线/中划线"},
      {[](Backend& b) { b.ID = "api"; }, "标识 api 为保留路径"},
      {[](Backend& b) { b.ID = "admin"; }, "标识 admin 为保留路径"},
      {[](Backend& b) { b.Type = "TCP"; }, "后端类型必须为 tcp 或 unix"},
      {[](Backend& b) { b.Type = ""; }, "后端类型必须为 tcp 或 unix"},
      {[](Backend& b) { b.Address = " "; }, "后端地址不能为空"},
      {[](Backend& b) { b.Scheme = "ftp"; }, "TCP backend scheme must be http or https"},
      {[](Backend& b) { b.BasePath = "x"; }, "基础路径必须以 / 开头"},
      {[](Backend& b) {
         // Any non-empty token path counts as token login, here one padded with spaces, and it
         // clashes with BasicAuth.
         b.BasicAuth = true;
         b.AuthTokenPath = " /login ";
       },
       "Basic 登录适配和 Token 登录适配不能同时启用"},
      {[](Backend& b) {
         // Unix addresses must be absolute paths; a bare file name is refused.
         b.Type = "unix";
         b.Address = "app.sock";
       },
       "Unix Socket 地址格式不正确"},
      {[](Backend& b) {
         // A drive-letter path is refused even though it names a socket file.
         b.Type = "unix";
         b.Address = "C:\\run\\app.sock";
       },
       "Unix Socket 地址格式不正确"},
      {[](Backend& b) {
         // A backslash pipe path is refused as well.
         b.Type = "unix";
         b.Address = "\\\\.\\pipe\\app";
       },
       "Unix Socket 地址格式不正确"},
      {[](Backend& b) { b.AuthTokenCookie = " proxy_admin_session_http "; },
       "Token 桥接 Cookie 不能使用 Vorna 自己的 Cookie 名称"},
      {[](Backend& b) { b.AuthTokenCookie = "proxy_remote_session"; }, "Token 桥接 Cookie 不能使用 Vorna 自己的 Cookie 名称"},
      {[](Backend& b) { b.AuthTokenCookie = "proxy_auth_other"; }, "Token 桥接 Cookie 不能使用 Vorna 自己的 Cookie 名称"},
      {[](Backend& b) { b.AuthTokenCookie = "po_nas__sid"; }, "Token 桥接 Cookie 不能使用 Vorna 自己的 Cookie 名称"},
      {[](Backend& b) { b.Domains = {"https://a.example"}; },
       "第 1 个绑定域名无效: 只能填写域名，不能包含协议、路径、查询参数或账号信息"},
  };
  // The ID "api" or "admin" is reserved only in that exact case: ValidateNormalises accepts
  // "Admin".
  for (const auto& c : cases) {
    Backend b = tcp("app", "10.0.0.2:8080");
    c.mutate(b);
    auto st = validateBackend(b);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(st.error().is(kErrInvalidBackend)) << c.want;
  }
}

// On success validateBackend rewrites the record. The ID is trimmed, an empty Name is filled from
// the ID, and a scheme and path inside Address move into Scheme and BasePath, replacing
// "/ignored". Domains are lowercased, lose a trailing dot, blanks and duplicates, so the three
// entries collapse to one.
TEST(BackendTest, ValidateNormalises) {
  Backend b = tcp(" Admin ", "HTTPS://192.168.1.20:8443/app/");
  b.BasePath = "/ignored";
  b.SkipTLSVerify = true;
  b.Domains = {"Nas.Example.", " ", "nas.example"};
  ASSERT_TRUE(validateBackend(b));
  EXPECT_EQ(b.ID, "Admin");
  EXPECT_EQ(b.Name, "Admin");
  EXPECT_EQ(b.Scheme, "https");
  EXPECT_EQ(b.Address, "192.168.1.20:8443");
  EXPECT_EQ(b.BasePath, "/app");
  EXPECT_TRUE(b.SkipTLSVerify);
  EXPECT_EQ(b.Domains, std::vector<std::string>{"nas.example"});

  // With no scheme in Address, the Scheme member itself is trimmed and lowercased, and "//"
  // becomes the empty base path.
  Backend plain = tcp("x", "192.168.1.20");
  plain.Scheme = " HTTPS ";
  plain.BasePath = "//";
  ASSERT_TRUE(validateBackend(plain));
  EXPECT_EQ(plain.Scheme, "https");
  EXPECT_EQ(plain.BasePath, "");

  // Scheme defaults to "http", and SkipTLSVerify is cleared because it only applies to https.
  Backend http = tcp("x", "192.168.1.20:80");
  http.SkipTLSVerify = true;
  http.BasePath = "/a/";
  ASSERT_TRUE(validateBackend(http));
  EXPECT_EQ(http.Scheme, "http");
  EXPECT_FALSE(http.SkipTLSVerify);
  EXPECT_EQ(http.BasePath, "/a");

  // A unix backend keeps none of the TCP-only members: Scheme, BasePath and SkipTLSVerify are all
  // cleared.
  Backend sock;
  sock.ID = "s";
  sock.Type = "unix";
  sock.Address = "/run/app.sock";
  sock.Scheme = "https";
  sock.BasePath = "/x";
  sock.SkipTLSVerify = true;
  ASSERT_TRUE(validateBackend(sock));
  EXPECT_EQ(sock.Scheme, "");
  EXPECT_EQ(sock.BasePath, "");
  EXPECT_FALSE(sock.SkipTLSVerify);
}

// Falls back to "http" for an empty or unsupported scheme; otherwise the value is trimmed and
// lowercased.
TEST(BackendTest, Scheme) {
  Backend b;
  EXPECT_EQ(backendScheme(b), "http");
  b.Scheme = " HTTPS ";
  EXPECT_EQ(backendScheme(b), "https");
  b.Scheme = "ftp";
  EXPECT_EQ(backendScheme(b), "http");
}

// Backend addresses in these store tests are only saved and compared, never dialled.
TEST(BackendTest, FirstBackendBecomesDefaultAndEnabled) {
  // The first backend saved becomes the default and is switched on even though it was saved
  // disabled; the second keeps its own flags.
  TempDir d;
  Backends s(d.path());
  Backend a = tcp("a", "10.0.0.1:80");
  a.Enabled = false;
  ASSERT_TRUE(s->UpsertBackend(a));
  ASSERT_TRUE(s->UpsertBackend(tcp("b", "10.0.0.2:80")));
  auto ga = s->GetBackend("a");
  auto gb = s->GetBackend("b");
  ASSERT_TRUE(ga && gb);
  EXPECT_TRUE(ga->IsDefault);
  EXPECT_TRUE(ga->Enabled);
  EXPECT_FALSE(gb->IsDefault);
  EXPECT_TRUE(gb->Enabled);
  // Lookup is by exact ID: a different case or surrounding space misses.
  EXPECT_FALSE(s->GetBackend("A"));
  EXPECT_FALSE(s->GetBackend(" a"));
}

// Replacing "a" keeps its first place in the stored list. The new record fully replaces the old,
// so the IsDefault flag that "a" received on first save is gone.
TEST(BackendTest, UpsertReplacesWholeRecordInPlace) {
  TempDir d;
  Backends s(d.path());
  ASSERT_TRUE(s->UpsertBackend(tcp("a", "10.0.0.1:80")));
  ASSERT_TRUE(s->UpsertBackend(tcp("b", "10.0.0.2:80")));
  Backend a2 = tcp("a", "10.0.0.9:81");
  a2.Enabled = false;
  ASSERT_TRUE(s->UpsertBackend(a2));
  auto cfg = s->GetConfig();
  ASSERT_EQ(kBackends(cfg).size(), 2u);
  EXPECT_EQ(kBackends(cfg)[0].ID, "a");
  EXPECT_EQ(kBackends(cfg)[0].Address, "10.0.0.9:81");
  EXPECT_FALSE(kBackends(cfg)[0].Enabled);
  EXPECT_FALSE(kBackends(cfg)[0].IsDefault);  // the replacement is whole
}

// Sorting compares raw bytes: "B" (0x42) < "_x" (0x5F) < "a" (0x61).
TEST(BackendTest, ListSortedByIdBytes) {
  TempDir d;
  Backends s(d.path());
  for (const char* id : {"a", "B", "_x"}) ASSERT_TRUE(s->UpsertBackend(tcp(id, "10.0.0.1:80")));
  std::vector<std::string> ids;
  for (const auto& b : s->ListBackends()) ids.push_back(b.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "_x", "a"}));
  // GetConfig keeps the stored order.
  EXPECT_EQ(kBackends(s->GetConfig())[0].ID, "a");
}

// allAuthCookieNames gathers trimmed, non-empty cookie names of every backend except the one
// named. Excluding "b" leaves a's {"sid","tok"}, and the unknown "x" excludes nothing, giving
// "bsid" too. Only a and c have CookieNamespace, so only their prefixes are listed.
TEST(BackendTest, CookieHelpers) {
  TempDir d;
  Backends s(d.path());
  Backend a = tcp("a", "10.0.0.1:80");
  a.AuthCookies.assign({" sid ", "", "tok"});
  a.CookieNamespace = true;
  Backend b = tcp("b", "10.0.0.2:80");
  b.AuthCookies.assign({"bsid", "tok"});
  Backend c = tcp("c", "10.0.0.3:80");
  c.CookieNamespace = true;
  for (const auto& x : {a, b, c}) ASSERT_TRUE(s->UpsertBackend(x));
  EXPECT_EQ(allAuthCookieNames(s.GetConfig(), "b"), (std::set<std::string>{"sid", "tok"}));
  EXPECT_EQ(allAuthCookieNames(s.GetConfig(), "x"), (std::set<std::string>{"bsid", "sid", "tok"}));
  EXPECT_EQ(cookieNamespacePrefixes(s.GetConfig()), (std::vector<std::string>{"po_a__", "po_c__"}));
}

// The reserved ID fails validation before any write, so the file's bytes and the backend list stay
// as they were.
TEST(BackendTest, ValidationFailureChangesNothing) {
  TempDir d;
  Backends s(d.path());
  std::string before = *readFile(d.file("config.json"));
  auto st = s->UpsertBackend(tcp("api", "10.0.0.1:80"));
  ASSERT_FALSE(st);
  EXPECT_EQ(*readFile(d.file("config.json")), before);
  EXPECT_TRUE(s->ListBackends().empty());
}

TEST(BackendTest, FailedSaveChangesNothing) {
  // A full disk: the save fails, and neither memory nor the file shows the
  // change (a restart would otherwise flip it back).
  TempDir d;
  // The fake disk replaces the store's file writes; failWith makes later writes fail with that
  // errno until heal.
  testkit::FakeDisk disk;
  core::StoreOptions o;
  o.write = disk.writer();
  Backends s(d.path(), o);
  std::string before = *readFile(d.file("config.json"));
  disk.failWith(ENOSPC);
  auto st = s->UpsertBackend(tcp("a", "10.0.0.1:80"));
  ASSERT_FALSE(st);
  // The failed write leaves no trace in memory either, so a restart could not flip the state back.
  EXPECT_TRUE(st.error().is(core::kErrStoreWrite));
  EXPECT_FALSE(s->GetBackend("a"));
  EXPECT_EQ(*readFile(d.file("config.json")), before);
  disk.heal();
  ASSERT_TRUE(s->UpsertBackend(tcp("a", "10.0.0.1:80")));
  // A failed delete keeps the backend both in memory and on disk; s2 reloads the file to prove the
  // second.
  disk.failWith(EROFS);
  EXPECT_FALSE(s->DeleteBackend("a"));
  EXPECT_TRUE(s->GetBackend("a"));
  Backends s2(d.path());
  EXPECT_TRUE(s2->GetBackend("a"));
}

TEST(BackendTest, AllowSwitchEntryIsOmittedUntilSet) {
  TempDir d;
  Backends s(d.path());
  // A fresh file reads false and has no such key at all. Once the value is true the key is
  // written, with a space after the colon.
  EXPECT_FALSE(kAllowSwitchEntry(s.GetConfig()));
  EXPECT_EQ(readFile(d.file("config.json"))->find("allow_switch_entry"), std::string::npos);
  ASSERT_TRUE(s->SetAllowSwitchEntry(true));
  EXPECT_NE(readFile(d.file("config.json"))->find("\"allow_switch_entry\": true"), std::string::npos);
}

// dump() keeps insertion order, so keys follow backendToJson. auth_cookies is null while unset but
// [] once assigned, even empty.
TEST(BackendTest, JsonFormKeepsKeyOrderAndOmissions) {
  Backend b = tcp("a", "h:1");
  b.Name = "A";
  EXPECT_EQ(backendToJson(b).dump(),
            R"({"id":"a","name":"A","type":"tcp","address":"h:1","strip_prefix":false,"auth_cookies":null,)"
            R"("is_default":false,"enabled":false})");
  b.AuthCookies.assign({});
  b.AuthTokenHeaders = {"Authorization"};
  b.BasicAuth = true;
  b.Scheme = "https";
  b.SkipTLSVerify = true;
  b.Domains = {"x.example"};
  b.BasePath = "/p";
  EXPECT_EQ(backendToJson(b).dump(),
            R"({"auth_token_headers":["Authorization"],"basic_auth":true,"id":"a","name":"A","type":"tcp",)"
            R"("scheme":"https","skip_tls_verify":true,"address":"h:1","base_path":"/p","domains":["x.example"],)"
            R"("strip_prefix":false,"auth_cookies":[],"is_default":false,"enabled":false})");
  // Round trip: decoding the dump gives an equal record, and the empty but assigned cookie list
  // stays non-null.
  Backend back;
  ASSERT_TRUE(backendFromJson(backendToJson(b), back));
  EXPECT_EQ(back, b);
  EXPECT_FALSE(back.AuthCookies.writesNull());

  Backend lenient;
  // Unknown keys are ignored and capitalised keys such as "ID" are read; wrong value types and a
  // non-object are refused.
  ASSERT_TRUE(backendFromJson(Json::parse(R"({"ID":"x","Enabled":true,"unknown":1})"), lenient));
  EXPECT_EQ(lenient.ID, "x");
  EXPECT_TRUE(lenient.Enabled);
  Backend wrong;
  EXPECT_FALSE(backendFromJson(Json::parse(R"({"enabled":"yes"})"), wrong));
  EXPECT_FALSE(backendFromJson(Json::parse(R"({"domains":"a"})"), wrong));
  EXPECT_FALSE(backendFromJson(Json::parse(R"([1])"), wrong));
}

}  // namespace
}  // namespace vorna::proxy
