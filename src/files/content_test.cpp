/*
 * Tests the atomic whole-file replacement and the media typing used by the file routes. The
 * replacement tests check four things: a writer killed part-way leaves the old bytes, folders,
 * FIFOs and missing folders are refused with no temporary file left behind, a 255-byte name still
 * fits, and concurrent readers never see mixed content. The media test checks names against their
 * MIME type and the brand checks of HEIC detection.
 */
#include "files/content.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "files/media_type.h"
#include "testing/temp_dir.h"

namespace vorna::files {
namespace {

TEST(WriteFileReplacing, AWriterKilledMidWayLeavesTheOldContentWhole) {
  TempDir d;
  std::string p = d.file("doc.txt");
  std::string old(100000, 'o');
  ASSERT_TRUE(writeFile(p, old, 0644));
  // The size limit and its signal are set only in the forked child, so the test process keeps
  // writing normally.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A file-size limit kills the writer (SIGXFSZ) part of the way through.
    ::signal(SIGXFSZ, SIG_DFL);
    struct rlimit rl {};
    // The 1 MiB write passes this 4096-byte limit, so the child gets SIGXFSZ while the temporary
    // file is still being filled.
    rl.rlim_cur = rl.rlim_max = 4096;
    ::setrlimit(RLIMIT_FSIZE, &rl);
    (void)writeFileReplacing(p, std::string(1 << 20, 'n'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A normal exit would mean the write finished or failed without the signal, and the test would
  // prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was meant to die mid-way";
  EXPECT_EQ(*readFile(p), old);
  // The next write cleans nothing up by itself, but never trips over the leftover.
  EXPECT_TRUE(writeFileReplacing(p, "new"));
  EXPECT_EQ(*readFile(p), "new");
}

TEST(WriteFileReplacing, RefusesFoldersAndFIFOsAndLeavesNoTemporaryFile) {
  TempDir d;
  mkdirAll(d.file("dir"));
  EXPECT_FALSE(writeFileReplacing(d.file("dir"), "x"));
  ::mkfifo(d.file("fifo").c_str(), 0644);
  EXPECT_FALSE(writeFileReplacing(d.file("fifo"), "x"));
  EXPECT_FALSE(writeFileReplacing(d.file("missing/x"), "x"));
  std::string longName(255, 'n');
  EXPECT_TRUE(writeFileReplacing(d.file(longName), "long names fit")) << "the temporary name does not grow with it";
  struct stat st {};
  ::stat(d.file(longName).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(d.path())) {
    (void)e;
    n++;
  }
  // Three entries: the folder, the FIFO and the long-named file; any leftover temporary file from
  // the refused writes would make four.
  EXPECT_EQ(n, 3);
}

TEST(WriteFileReplacing, ReadersNeverSeeAHalfWrittenFile) {
  TempDir d;
  std::string p = d.file("shared.txt");
  // The two contents differ in both byte and length, so a mix of them or a cut-off copy can never
  // match either.
  const std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(writeFileReplacing(p, a));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto t = readFile(p);
      // A failed read is not counted; only content that is neither whole a nor whole b counts as
      // torn.
      if (t && *t != a && *t != b) torn++;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; i++)
    writers.emplace_back([&, i] {
      // Alternating on (i + k) % 2 makes the four writers interleave both contents over 80 writes
      // in all.
      for (int k = 0; k < 20; k++) EXPECT_TRUE(writeFileReplacing(p, (i + k) % 2 ? a : b));
    });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(MediaType, ByNameAndByBrand) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"a.JPG", "image/jpeg"}, {"/x/y.Mp4", "video/mp4"}, {"a.ts", ""},          {"a.rmvb", "application/vnd.rn-realmedia-vbr"},
               {"noext", ""},           {"a.txt", ""},            {"dir.png/file", ""}, {"a.opus", "audio/ogg"}};
  // The extension is matched without regard to case, only in the last path component, and some
  // extensions (.ts, .txt) give no type.
  for (const auto& c : cases) EXPECT_EQ(previewMediaMimeType(c.name), c.type) << c.name;
  std::string heic("\0\0\0\x18" "ftypmif1\0\0\0\0mif1heic", 24);
  EXPECT_TRUE(isHEICMedia(heic)) << "a compatible brand counts";
  EXPECT_FALSE(isHEICMedia(heic.substr(0, 15)));
  std::string notBrand("\0\0\0\x10" "ftypmif1heic", 16);
  EXPECT_FALSE(isHEICMedia(notBrand)) << "bytes 12 to 15 are no brand";
  std::string shortBox("\0\0\0\x10" "ftypmif1\0\0\0\0heic", 20);
  EXPECT_FALSE(isHEICMedia(shortBox)) << "brands past the box's end do not count";
}

}  // namespace
}  // namespace vorna::files
