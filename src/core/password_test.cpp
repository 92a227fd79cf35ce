/*
 * Tests the administrator password: the salted hash, the strength rule and the Store calls that
 * read and write pw.json. Each test builds a Store on a fresh temporary directory. It checks both
 * what the calls return and the file itself: its mode, its exact JSON text and any files left
 * beside it. Further tests cover damaged files, changes made by other processes, a disk writer
 * that fails on demand, and threads racing one another.
 */
#include "core/password.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/store.h"
#include "testing/fake_disk.h"
#include "testing/temp_dir.h"

namespace vorna::core {
namespace {

namespace fs = std::filesystem;


// True when every character is 0-9 or a-f. An empty string also counts as hex, so the caller
// checks the length separately, as the salt test does with 32.
bool isLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The second expectation shows the salt and password are joined with no separator, so moving a
// byte from the password to the salt leaves the hash unchanged.
TEST(PasswordTest, HashPasswordIsSha256OfSaltTextThenPassword) {
  EXPECT_EQ(hashPassword("", "abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_EQ(hashPassword("a", "bc"), hashPassword("", "abc"));
  // The salt is hashed as the text it is, not decoded from hex: "0011" adds four ASCII bytes.
  EXPECT_EQ(hashPassword("0011", "pw"), sha256Hex("0011pw"));
}

// Lengths count bytes, not characters. Each CJK character here is 3 UTF-8 bytes, so "中文1a" is 8
// bytes and passes, while "中1a" is 5 bytes and is too short despite holding a letter and a digit.
// 128 bytes is the longest accepted length, and 129 is refused.
TEST(PasswordTest, StrengthRules) {
  struct Case {
    std::string pw;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"abcdefg1", nullptr},
      {"abcdef1", "密码长度至少 8 位"},
      {"", "密码长度至少 8 位"},
      {std::string(128, 'a') + "", "密码必须同时包含字母和数字"},
      {std::string(127, 'a') + "1", nullptr},
      {std::string(128, 'a') + "1", "密码长度不能超过 128 位"},
      {"中文字", "密码必须同时包含字母和数字"},  // 9 bytes
      {"abcdefgh", "密码必须同时包含字母和数字"},
      {"12345678", "密码必须同时包含字母和数字"},
      {"中文1a", nullptr},  // 8 bytes: 3+3+1+1
      {"中1a", "密码长度至少 8 位"},  // 5 bytes
      {"ÄÖÜäöü12", "密码必须同时包含字母和数字"},  // non-ASCII letters do not count
      {"!!!!!!a1", nullptr},
  };
  for (const auto& c : cases) {
    auto st = ValidatePasswordStrength(c.pw);
    if (!c.want) {
      EXPECT_TRUE(st) << c.pw;
    } else {
      // ASSERT rather than EXPECT, because st.error() below may be read only on a failed Status.
      ASSERT_FALSE(st) << c.pw;
      EXPECT_EQ(st.error().message(), c.want) << c.pw;
      EXPECT_TRUE(st.error().is(kErrWeakPassword));
    }
  }
}

TEST(PasswordTest, SetPasswordWritesSaltedHashFile) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  EXPECT_FALSE(s->HasPassword());
  ASSERT_TRUE(s->SetPassword("secret123"));
  EXPECT_TRUE(s->HasPassword());
  struct stat st {};
  ASSERT_EQ(::stat(d.file("pw.json").c_str(), &st), 0);
  // Only the permission bits are compared: the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = readFile(d.file("pw.json"));
  ASSERT_TRUE(text);
  auto j = parseJSON(*text);
  ASSERT_TRUE(j);
  std::string salt = (*j)["salt"], hash = (*j)["hash"];
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_TRUE(isLowerHex(salt));
  EXPECT_EQ(hash, hashPassword(salt, "secret123"));
  // The exact text is pinned: two-space indent, salt before hash, no trailing newline.
  EXPECT_EQ(*text, "{\n  \"salt\": \"" + salt + "\",\n  \"hash\": \"" + hash + "\"\n}");
  EXPECT_TRUE(s->VerifyPassword("secret123"));
  EXPECT_FALSE(s->VerifyPassword("secret124"));
  // An empty password is refused; it does not match the stored hash.
  EXPECT_FALSE(s->VerifyPassword(""));

  // Setting the same password again draws a new salt, so both salt and hash change while
  // verification still succeeds.
  ASSERT_TRUE(s->SetPassword("secret123"));
  auto again = parseJSON(*readFile(d.file("pw.json")));
  EXPECT_NE((*again)["salt"], salt);
  EXPECT_NE((*again)["hash"], hash);
  EXPECT_TRUE(s->VerifyPassword("secret123"));
  EXPECT_FALSE(pathExists(d.file("pw.json.tmp")));
}

// Verification ignores the case of the stored hex digits. It also accepts compact JSON written by
// hand, not only encodePasswordFile's layout.
TEST(PasswordTest, VerifyAcceptsUpperCaseHash) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  std::string salt = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(writeFile(d.file("pw.json"),
                        R"({"salt":")" + salt + R"(","hash":")" + toUpper(hashPassword(salt, "Passw0rd!")) + "\"}",
                        0600));
  EXPECT_TRUE(s->VerifyPassword("Passw0rd!"));
}

// The damaged texts are: empty, cut-off JSON, an array, no hash, a non-hex hash, a hash missing
// its first two digits, and a numeric salt. HasPassword stays true for each of them and turns
// false only once the file is removed. VerifyPassword refuses the right password every time.
TEST(PasswordTest, DamagedPwJsonRefusesEveryPassword) {
  std::string salt = "s";
  std::string good = R"({"salt":"s","hash":")" + hashPassword(salt, "abc12345") + "\"}";
  const std::string damaged[] = {
      "",
      "{",
      "[]",
      R"({"salt":"s"})",
      R"({"salt":"s","hash":"zz"})",
      R"({"salt":"s","hash":")" + hashPassword(salt, "abc12345").substr(2) + "\"}",
      R"({"salt":5,"hash":")" + hashPassword(salt, "abc12345") + "\"}",
  };
  TempDir d;
  auto s = Store::NewStore(d.path());
  ASSERT_TRUE(writeFile(d.file("pw.json"), good, 0600));
  // The good file verifies first, so each later refusal is caused by the damage and not by the
  // setup.
  ASSERT_TRUE(s->VerifyPassword("abc12345"));
  for (const auto& text : damaged) {
    ASSERT_TRUE(writeFile(d.file("pw.json"), text, 0600));
    EXPECT_TRUE(s->HasPassword());
    EXPECT_FALSE(s->VerifyPassword("abc12345")) << text;
  }
  fs::remove(d.file("pw.json"));
  EXPECT_FALSE(s->HasPassword());
  EXPECT_FALSE(s->VerifyPassword("abc12345"));
}

// Changes made outside the program show, whether the store looks pw.json up
// on each call or answers from memory while the host's watch runs; the
// store's own writes show at once either way.
TEST(PasswordTest, HasPasswordFollowsChangesMadeOutside) {
  // Every step runs twice: once with no watch thread, and once with passwordPresence().watch
  // running until ctx is cancelled.
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "looked up");
    TempDir d;
    auto s = Store::NewStore(d.path());
    Context ctx = Context::background().withCancel();
    std::thread watch;
    if (watched) watch = std::thread([&] { s->passwordPresence().watch(ctx); });
    // Outside changes reach a watched store through its notices: a short wait.
    auto shows = [&](bool want) {
      // Polls up to 400 times at 5 ms, about 2 seconds, for a watched store to notice an outside
      // change.
      for (int i = 0; i < 400; ++i) {
        if (s->HasPassword() == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    };
    const std::string pw = d.file("pw.json");
    const std::string good = encodePasswordFile("s", hashPassword("s", "abc12345"));
    EXPECT_FALSE(s->HasPassword());
    ASSERT_TRUE(writeFile(pw, good, 0600));
    EXPECT_TRUE(shows(true)) << "created outside";
    ASSERT_TRUE(writeFile(d.file("other.json"), good, 0600));
    // A rename puts a different file under the same name, which is a different change from writing
    // in place.
    ASSERT_EQ(::rename(d.file("other.json").c_str(), pw.c_str()), 0);
    EXPECT_TRUE(shows(true)) << "replaced by a rename";
    ASSERT_EQ(::unlink(pw.c_str()), 0);
    EXPECT_TRUE(shows(false)) << "the replacement deleted";
    ASSERT_TRUE(s->SetPassword("abc12345"));
    // Checked at once, without polling: the store's own write must show immediately.
    EXPECT_TRUE(s->HasPassword()) << "set through the store";
    ASSERT_EQ(::rename(pw.c_str(), d.file("pw.json.old").c_str()), 0);
    EXPECT_TRUE(shows(false)) << "renamed away";
    // Once pw.json has been renamed away, the old password is refused too.
    EXPECT_FALSE(s->VerifyPassword("abc12345"));
    // With pw.json gone, first-run setup succeeds again; a second call finds the file and fails
    // with kErrPasswordAlreadySet.
    ASSERT_TRUE(s->SetPasswordIfAbsent("xyz12345"));
    EXPECT_TRUE(s->HasPassword()) << "set at first run";
    auto again = s->SetPasswordIfAbsent("xyz12345");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(kErrPasswordAlreadySet));
    // Cancelling ends the watch, so the thread is joined before d and s go out of scope.
    ctx.cancel();
    if (watch.joinable()) watch.join();
  }
}

TEST(PasswordTest, SetPasswordFailureLeavesOldFile) {
  TempDir d;
  testkit::FakeDisk disk;
  StoreOptions o;
  // FakeDisk supplies the store's write function, so later writes can be made to fail on demand.
  o.write = disk.writer();
  auto s = Store::NewStore(d.path(), o);
  ASSERT_TRUE(s->SetPassword("first1234"));
  // From here on, every write through the fake fails with ENOSPC. The failed SetPassword must
  // leave the first password's file intact.
  disk.failWith(ENOSPC);
  EXPECT_FALSE(s->SetPassword("second1234"));
  EXPECT_TRUE(s->VerifyPassword("first1234"));
}

TEST(PasswordTest, SetPasswordIfAbsentSucceedsOnce) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  ASSERT_TRUE(s->SetPasswordIfAbsent("first1234"));
  struct stat st {};
  ASSERT_EQ(::stat(d.file("pw.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = s->SetPasswordIfAbsent("second1234");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kErrPasswordAlreadySet));
  EXPECT_TRUE(s->VerifyPassword("first1234"));
  EXPECT_FALSE(s->VerifyPassword("second1234"));
  // No private setup files are left behind.
  for (const auto& e : fs::directory_iterator(d.path())) {
    EXPECT_EQ(e.path().filename().string().find(".setup"), std::string::npos);
  }
}

// Two separate Store objects over one directory race eight setups. Exactly one must succeed, the
// other seven must fail with kErrPasswordAlreadySet, and only the winner's password may verify.
// Five rounds give the race several chances.
TEST(PasswordTest, ConcurrentSetupsOnlyFirstWins) {
  for (int round = 0; round < 5; round++) {
    TempDir d;
    auto a = Store::NewStore(d.path());
    auto b = Store::NewStore(d.path());  // two stores: no shared lock, only the file system decides
    std::atomic<int> ok{0}, taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
      // Odd i uses a and even i uses b, four threads each.
      Store* s = (i % 2 ? a : b).get();
      threads.emplace_back([&, s, i] {
        auto st = s->SetPasswordIfAbsent("pass" + std::to_string(i) + "word");
        if (st) ok++;
        else if (st.error().is(kErrPasswordAlreadySet)) taken++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(taken.load(), 7);
    int verified = 0;
    for (int i = 0; i < 8; i++) verified += a->VerifyPassword("pass" + std::to_string(i) + "word");
    EXPECT_EQ(verified, 1);
  }
}

// Eight threads each set ten passwords. The last write of all is some thread's tenth call, so
// exactly one "pw<i>x9" must verify; a torn or mixed file would verify none.
TEST(PasswordTest, ConcurrentSetPasswordLeavesOneWholeFile) {
  TempDir d;
  auto s = Store::NewStore(d.path());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; k++) {
        if (!s->SetPassword("pw" + std::to_string(i) + "x" + std::to_string(k))) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  int verified = 0;
  for (int i = 0; i < 8; i++) verified += s->VerifyPassword("pw" + std::to_string(i) + "x9");
  EXPECT_EQ(verified, 1);
}

}  // namespace
}  // namespace vorna::core
