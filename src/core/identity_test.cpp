/*
 * Tests InstanceIdentity and bearerToken, using a fresh temporary directory for each test. They
 * cover first and repeated starts, run-once caching under concurrency, trimming of a stored value,
 * blank paths, creation of parent directories, each damaged file form, unreadable or folder paths
 * and failing disk writes. The fixture supplies the instance.json path, lists the copies set aside
 * and reads permission bits. FakeClock, FakeDisk and log capture stand in for the clock, the
 * writer and the log.
 */
#include "core/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "re2/re2.h"
#include "testing/fake_clock.h"
#include "testing/fake_disk.h"
#include "testing/temp_dir.h"

namespace vorna::core {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = std::make_unique<TempDir>();
    dir = tmp->path();
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full rights on the directory again before the temporary directory is
    // removed, in case a test narrowed them; errors are ignored.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    tmp.reset();
  }
  std::unique_ptr<TempDir> tmp;

  std::string file() const { return joinPath(dir, "instance.json"); }
  std::vector<std::string> corruptCopies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      // Matches only the prefix; the tests check the stamp part themselves.
      if (name.starts_with("instance.json.corrupt-")) out.push_back(e.path().string());
    }
    return out;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps only the permission bits so they compare directly with 0600.
    return st.st_mode & 0777;
  }

  std::string dir;
};

TEST_F(IdentityTest, MissingFileIsCreatedAndReusedByTheNextStart) {
  std::string id = InstanceIdentity(file()).ID();
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{32}")) << id;
  EXPECT_EQ(modeOf(file()), 0600u);
  auto text = readFile(file());
  ASSERT_TRUE(text.has_value());
  // Pins the exact layout: two-space indent and no trailing newline.
  EXPECT_EQ(*text, "{\n  \"instance_id\": \"" + id + "\"\n}");
  EXPECT_EQ(InstanceIdentity(file()).ID(), id) << "a second start returns the same identifier";
}

TEST_F(IdentityTest, IdentifierIsComputedOnceAndKept) {
  InstanceIdentity ident(file());
  std::string first = ident.ID();
  // Rewrites the file behind the object's back; the second call must still return the cached
  // value, showing the file is read only once.
  ASSERT_TRUE(writeFile(file(), R"({"instance_id":"other"})", 0600).has_value());
  EXPECT_EQ(ident.ID(), first);
}

TEST_F(IdentityTest, ConcurrentFirstCallersSeeOneValue) {
  InstanceIdentity ident(file());
  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> threads;
    // Each jthread joins when the vector leaves the block, so all results are written before they
    // are compared.
    for (size_t i = 0; i < got.size(); i++) threads.emplace_back([&, i] { got[i] = ident.ID(); });
  }
  std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_EQ(InstanceIdentity(file()).ID(), got[0]);
}

TEST_F(IdentityTest, StoredIdentifierIsTrimmedAndAcceptedWithoutFormatCheck) {
  // Extra members are ignored and only surrounding whitespace is trimmed; no corrupt copy is made.
  ASSERT_TRUE(writeFile(file(), R"({"instance_id":"  abc \n","other":1})", 0600).has_value());
  EXPECT_EQ(InstanceIdentity(file()).ID(), "abc");
  EXPECT_TRUE(corruptCopies().empty());
}

TEST_F(IdentityTest, BlankDataDirectoryGivesEmptyIdentifier) {
  EXPECT_EQ(InstanceIdentity("").ID(), "");
  EXPECT_EQ(InstanceIdentity("  ").ID(), "");
}

TEST_F(IdentityTest, MissingDataDirectoryIsCreated) {
  // Two missing levels of parents, which the save creates.
  std::string sub = joinPath(dir, "a/b/instance.json");
  std::string id = InstanceIdentity(sub).ID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(InstanceIdentity(sub).ID(), id);
}

// Each damaged form of a good file is copied aside and replaced.
TEST_F(IdentityTest, DamagedFileIsCopiedAsideAndReplaced) {
  const std::string damaged[] = {
      R"({"instance_id":"abc")",            // truncated
      R"({"instance_id":"abc"}x)",          // trailing garbage
      R"({"instance_id":""})",              // empty
      R"({"instance_id":"   "})",           // blanks only
      R"({"instance_id":42})",              // wrong type
      R"({})",                              // member missing
      R"(["abc"])",                         // not an object
      "",                                   // empty file
      "\xff\xfe",                           // not text
  };
  for (const auto& raw : damaged) {
    SCOPED_TRACE(raw);
    // A fresh directory per case, so exactly one copy is expected each time.
    TearDown();
    SetUp();
    // Written 0644 to show the copy is made 0600 regardless of the original mode.
    ASSERT_TRUE(writeFile(file(), raw, 0644).has_value());
    FakeClock clock;
    log::ScopedCapture cap;
    std::string id = InstanceIdentity(file(), clock.fn()).ID();
    EXPECT_EQ(id.size(), 32u);
    auto copies = corruptCopies();
    ASSERT_EQ(copies.size(), 1u);
    // Stamp format: eight digits, a dash, six digits, a dot and nine fractional digits.
    EXPECT_TRUE(RE2::FullMatch(copies[0], ".*/instance\\.json\\.corrupt-\\d{8}-\\d{6}\\.\\d{9}")) << copies[0];
    EXPECT_EQ(readFile(copies[0]).value_or("?"), raw);
    EXPECT_EQ(modeOf(copies[0]), 0600u);
    EXPECT_EQ(InstanceIdentity(file()).ID(), id) << "the replacement was saved";
    EXPECT_TRUE(cap.contains("[link]"));
  }
}

TEST_F(IdentityTest, UnreadableFileIsNeverOverwritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
  const std::string original = R"({"instance_id":"keep-me"})";
  // Mode 0000 makes the read fail with an error other than not found, which loads as kUnreadable.
  ASSERT_TRUE(writeFile(file(), original, 0000).has_value());
  log::ScopedCapture cap;
  std::string id = InstanceIdentity(file()).ID();
  EXPECT_EQ(id.size(), 32u) << "a fresh identifier for this process";
  EXPECT_TRUE(cap.contains("读取实例标识失败"));
  // Read permission is restored only to check the original bytes are unchanged.
  fs::permissions(file(), fs::perms::owner_read, fs::perm_options::add);
  EXPECT_EQ(readFile(file()).value_or("?"), original);
}

TEST_F(IdentityTest, FileThatIsAFolderIsLeftAlone) {
  // A directory at the file path also fails to read without being missing, so it takes the
  // unreadable path: no copy and no save.
  ASSERT_TRUE(mkdirAll(file()).has_value());
  log::ScopedCapture cap;
  std::string id = InstanceIdentity(file()).ID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(isDir(file()));
  EXPECT_TRUE(cap.contains("读取实例标识失败"));
  EXPECT_TRUE(corruptCopies().empty());
}

TEST_F(IdentityTest, SaveFailureIsLoggedAndTheIdentifierStillReturned) {
  testkit::FakeDisk disk;
  // Every write through the fake writer fails with ENOSPC.
  disk.failWith(ENOSPC);
  log::ScopedCapture cap;
  std::string id = InstanceIdentity(file(), systemNow(), disk.writer()).ID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(cap.contains("[link] 写入实例标识失败: ")) << cap.text();
  // The failed save leaves nothing at the path.
  EXPECT_FALSE(pathExists(file()));
}

TEST(BearerToken, ParsesTheAuthorizationHeader) {
  struct Case {
    std::string header, want;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"  Bearer   abc  ", "abc"},
      {"Bearer a b", "a b"},
      {"Bearer ", ""},
      {"Bearer", ""},
      {"", ""},
      {"Basic dXNlcjpwYXNz", ""},
      {"Bearerabc", ""},
      {"Bearer\tabc", ""},
      {"Token abc", ""},
  };
  // The header is printed in brackets so blank and padded cases are visible in a failure.
  for (const auto& c : cases) EXPECT_EQ(bearerToken(c.header), c.want) << "[" << c.header << "]";
}

}  // namespace
}  // namespace vorna::core
