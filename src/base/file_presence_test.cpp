#include "base/file_presence.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;

// Runs a watch on a thread of its own for the test's length.
struct Watching {
  FilePresence presence;
  Context ctx = Context::background().withCancel();
  std::thread thread;
  explicit Watching(const FilePresence& p) : presence(p) {
    thread = std::thread([this] { presence.watch(ctx); });
  }
  ~Watching() { stop(); }
  void stop() {
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }
};

// Waits (2 s at most) until the answer is `want`.
bool becomes(const FilePresence& p, bool want) {
  for (int i = 0; i < 400; ++i) {
    if (p.exists() == want) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Waits until the watch remembers answers: two questions in a row cost at most one lookup.
bool remembering(const FilePresence& p) {
  for (int i = 0; i < 400; ++i) {
    (void)p.exists();
    uint64_t before = p.lookups();
    (void)p.exists();
    if (p.lookups() == before) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool localTemp(const TempDir& d) {
  struct statfs fs {};
  return ::statfs(d.path().c_str(), &fs) == 0 && localFileSystemType(static_cast<unsigned long>(fs.f_type));
}

TEST(FilePresence, WithoutAWatchEveryQuestionLooksTheFileUp) {
  TempDir d;
  FilePresence p(d.file("pw.json"));
  EXPECT_FALSE(p.exists());
  ASSERT_TRUE(d.write("pw.json", "x"));
  EXPECT_TRUE(p.exists());
  ASSERT_EQ(::unlink(d.file("pw.json").c_str()), 0);
  EXPECT_FALSE(p.exists());
  EXPECT_EQ(p.lookups(), 3u);
}

// Every way another process can make, replace or take the file away is seen
// while the answer is otherwise remembered; a change of a neighbour is not a
// reason to look again.
TEST(FilePresence, AWatchRemembersTheAnswerAndSeesEveryChangeMadeOutside) {
  TempDir d;
  if (!localTemp(d)) GTEST_SKIP() << "the temporary folder is not on a local file system";
  const std::string file = d.file("pw.json");
  FilePresence p(file);
  Watching w(p);
  ASSERT_TRUE(remembering(p));
  EXPECT_FALSE(p.exists());

  struct Step {
    const char* what;
    std::function<void()> change;
    bool after;
  };
  const std::vector<Step> steps = {
      {"created", [&] { ASSERT_TRUE(d.write("pw.json", "a")); }, true},
      {"deleted", [&] { ASSERT_EQ(::unlink(file.c_str()), 0); }, false},
      {"renamed in", [&] {
         ASSERT_TRUE(d.write("new.json", "b"));
         ASSERT_EQ(::rename(d.file("new.json").c_str(), file.c_str()), 0);
       }, true},
      {"replaced by a rename", [&] {
         ASSERT_TRUE(d.write("other.json", "c"));
         ASSERT_EQ(::rename(d.file("other.json").c_str(), file.c_str()), 0);
       }, true},
      {"renamed away", [&] { ASSERT_EQ(::rename(file.c_str(), d.file("old.json").c_str()), 0); }, false},
      {"hard-linked in", [&] { ASSERT_EQ(::link(d.file("old.json").c_str(), file.c_str()), 0); }, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    EXPECT_TRUE(becomes(p, s.after));
    EXPECT_TRUE(remembering(p)) << "the answer is remembered again";
  }
  uint64_t before = p.lookups();
  ASSERT_TRUE(d.write("neighbour.json", "n"));
  ASSERT_EQ(::unlink(d.file("neighbour.json").c_str()), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(p.exists());
  EXPECT_EQ(p.lookups(), before) << "a neighbour's change";
}

// This process's own change shows at the next question, whatever the watch has read.
TEST(FilePresence, AnOwnChangeAnnouncedShowsAtOnce) {
  TempDir d;
  if (!localTemp(d)) GTEST_SKIP() << "the temporary folder is not on a local file system";
  FilePresence p(d.file("pw.json"));
  Watching w(p);
  ASSERT_TRUE(remembering(p));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(d.write("pw.json", "x"));
    p.changed();
    ASSERT_TRUE(p.exists()) << i;
    ASSERT_EQ(::unlink(d.file("pw.json").c_str()), 0);
    p.changed();
    ASSERT_FALSE(p.exists()) << i;
  }
}

// A link is never remembered: its target can change without a notice here.
TEST(FilePresence, ALinkIsLookedUpEachTime) {
  TempDir d, elsewhere;
  if (!localTemp(d)) GTEST_SKIP() << "the temporary folder is not on a local file system";
  ASSERT_TRUE(elsewhere.write("target", "t"));
  ASSERT_EQ(::symlink(elsewhere.file("target").c_str(), d.file("pw.json").c_str()), 0);
  FilePresence p(d.file("pw.json"));
  Watching w(p);
  ASSERT_TRUE(becomes(p, true));
  ASSERT_EQ(::unlink(elsewhere.file("target").c_str()), 0);
  EXPECT_FALSE(p.exists()) << "the target removed in another folder";
  ASSERT_TRUE(elsewhere.write("target", "t"));
  EXPECT_TRUE(p.exists());
}

// The watch ends when cancelled or when its folder goes; from then on every
// question is a lookup again, so a folder made anew at the same place counts.
TEST(FilePresence, AfterTheWatchEndsQuestionsLookTheFileUpAgain) {
  TempDir d;
  if (!localTemp(d)) GTEST_SKIP() << "the temporary folder is not on a local file system";
  const std::string sub = d.file("data");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  FilePresence p(sub + "/pw.json");
  {
    Watching w(p);
    ASSERT_TRUE(remembering(p));
    auto t0 = std::chrono::steady_clock::now();
    w.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "a cancel ends the watch";
  }
  uint64_t before = p.lookups();
  (void)p.exists();
  EXPECT_EQ(p.lookups(), before + 1);

  Watching w(p);
  ASSERT_TRUE(remembering(p));
  EXPECT_FALSE(p.exists());
  std::filesystem::rename(sub, d.file("moved"));
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(sub + "/pw.json", "x", 0600));
  // The new folder raises no notice: only the end of the watch lets this show.
  EXPECT_TRUE(becomes(p, true)) << "the watched folder moved away";
  ASSERT_EQ(::unlink((sub + "/pw.json").c_str()), 0);
  EXPECT_FALSE(p.exists()) << "unwatched: at once";
}

TEST(FilePresence, LocalFileSystemTypes) {
  EXPECT_TRUE(localFileSystemType(0xEF53));       // ext4
  EXPECT_TRUE(localFileSystemType(0x01021994));   // tmpfs
  EXPECT_FALSE(localFileSystemType(0x6969));      // NFS
  EXPECT_FALSE(localFileSystemType(0xFF534D42));  // CIFS
  EXPECT_FALSE(localFileSystemType(0x65735546));  // FUSE
}

}  // namespace
}  // namespace vorna
