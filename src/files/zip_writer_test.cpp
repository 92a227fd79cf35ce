/*
 * Tests the ZIP writer by building archives through it and checking them with the system unzip
 * tool, skipping those tests when it is absent. They cover folders, stored and deflated files and
 * a UTF-8 name in classic and forced ZIP64 form, a sink of unknown length, more than 65535
 * entries, and an entry over 4 GiB. The rest check the failure rules: an outgrown size hint, a
 * break mid-entry, call-order mistakes and refused names. runTool runs unzip without a shell and
 * collects what it prints.
 */
#include "files/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace vorna::files {
namespace {

// Runs a program without a shell; returns its exit status and its output.
int runTool(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  pid_t pid = ::fork();
  // The child sends both stdout and stderr into the pipe; a failed exec exits with 127.
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) *out = text;
  // A pipe failure or a child that did not exit normally gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveUnzip() { return runTool({"unzip", "-v"}) == 0; }

std::string randomBytes(size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every run; random bytes barely compress, so they test
  // deflate on data that does not shrink.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng() & 0xff);
  return s;
}

struct Sample {
  std::string name;
  std::string data;
  bool deflate = true;
};

// Writes a small archive of folders and files into `path` through the writer.
void writeSample(const std::string& path, const ZipOptions& opts, const std::vector<Sample>& files) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ZipWriter w(zipFdSink(fd), opts);
  ASSERT_TRUE(w.addDirectory({.name = "top", .mode = S_IFDIR | 0755, .mtime = 1700000000}));
  ASSERT_TRUE(w.addDirectory({.name = "top/empty/", .mode = S_IFDIR | 0700, .mtime = 1700000000}));
  for (const auto& f : files) {
    ZipEntry e{.name = f.name, .mode = S_IFREG | 0640, .mtime = 1700000000, .deflate = f.deflate};
    // The hint is the exact size, so entries stay classic unless ZIP64 is forced.
    ASSERT_TRUE(w.beginFile(e, f.data.size()));
    // In uneven pieces, as a reader would hand them over.
    size_t pos = 0, step = 1;
    while (pos < f.data.size()) {
      size_t n = std::min(step, f.data.size() - pos);
      ASSERT_TRUE(w.writeData(std::string_view(f.data).substr(pos, n)));
      pos += n;
      // Pieces grow 1, 10, 73, 514, 3601 bytes and so on, so writes fall across buffer boundaries
      // at uneven points.
      step = step * 7 + 3;
    }
    ASSERT_TRUE(w.endFile());
  }
  ASSERT_TRUE(w.finish());
  EXPECT_TRUE(w.finished());
  // The files plus the two folders.
  EXPECT_EQ(w.entryCount(), files.size() + 2);
  ::close(fd);
  struct stat st {};
  ::stat(path.c_str(), &st);
  // finish flushed everything, so the file holds exactly the bytes the writer counted.
  EXPECT_EQ(uint64_t(st.st_size), w.bytesWritten());
}

std::vector<Sample> sampleFiles() {
  return {
      {"top/a.txt", "hello zip\n"},
      {"top/empty.bin", ""},
      {"top/random.bin", randomBytes(300000, 1)},
      {"top/stored.bin", randomBytes(70000, 2), false},
      {"top/重复 name ü.txt", std::string(200000, 'x')},
      {"b.txt", "second root"},
  };
}

class ZipWriterFormats : public ::testing::TestWithParam<bool> {};

TEST_P(ZipWriterFormats, ArchiveTestsCleanAndUnpacksIdentically) {
  if (!haveUnzip()) GTEST_SKIP() << "unzip is not installed";
  TempDir d;
  ZipOptions opts;
  opts.forceZip64 = GetParam();
  // With 1000 bytes the buffer is flushed often and larger pieces go straight to the sink.
  opts.bufferSize = 1000;  // many small sink writes
  auto files = sampleFiles();
  writeSample(d.file("t.zip"), opts, files);

  std::string out;
  EXPECT_EQ(runTool({"unzip", "-t", d.file("t.zip")}, &out), 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;

  ASSERT_EQ(runTool({"unzip", "-q", d.file("t.zip"), "-d", d.file("x")}, &out), 0) << out;
  for (const auto& f : files) {
    auto got = readFile(d.file("x/" + f.name));
    ASSERT_TRUE(got) << f.name;
    EXPECT_EQ(*got, f.data) << f.name;
  }
  EXPECT_TRUE(isDir(d.file("x/top/empty")));
  struct stat st {};
  ASSERT_EQ(::stat(d.file("x/top/a.txt").c_str(), &st), 0);
  // Checks that the mode put in the external attributes and the extended timestamp both reach the
  // extracted file.
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "Unix mode travels in the external attributes";
  EXPECT_EQ(st.st_mtime, 1700000000) << "extended timestamp is read back";

  // The listing shows each entry once, UTF-8 name intact.
  ASSERT_EQ(runTool({"unzip", "-Z1", d.file("t.zip")}, &out), 0);
  EXPECT_NE(out.find("top/重复 name ü.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("top/empty/"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(PlainAndZip64, ZipWriterFormats, ::testing::Values(false, true));

TEST(ZipWriter, StreamsIntoASinkWithoutLength) {
  if (!haveUnzip()) GTEST_SKIP() << "unzip is not installed";
  // A response body: bytes arrive in order, the writer never seeks, and the size
  // of a file is unknown until its end (no hint) — it becomes ZIP64 on the fly.
  std::string body;
  size_t calls = 0;
  ZipWriter w(
      [&](std::string_view b) -> Status {
        body.append(b);
        ++calls;
        return {};
      },
      ZipOptions{.bufferSize = 4096});
  // No hint makes the entry ZIP64 from its local header on.
  ASSERT_TRUE(w.beginFile({.name = "s.txt", .mode = S_IFREG | 0644, .mtime = 1600000000}, std::nullopt));
  std::string data = randomBytes(1000000, 9);
  for (size_t pos = 0; pos < data.size(); pos += 10000) ASSERT_TRUE(w.writeData(std::string_view(data).substr(pos, 10000)));
  ASSERT_TRUE(w.endFile());
  ASSERT_TRUE(w.finish());
  // A million random bytes deflate to far more than ten 4096-byte buffers, so the sink must be
  // called as data arrives rather than once at the end.
  EXPECT_GT(calls, 10u) << "bytes leave in buffer-sized pieces as they come";
  EXPECT_EQ(body.size(), w.bytesWritten());
  TempDir d;
  ASSERT_TRUE(writeFile(d.file("s.zip"), body, 0600));
  std::string out;
  EXPECT_EQ(runTool({"unzip", "-t", d.file("s.zip")}, &out), 0) << out;
  ASSERT_EQ(runTool({"unzip", "-p", d.file("s.zip"), "s.txt"}, &out), 0);
  EXPECT_EQ(out, data);
}

TEST(ZipWriter, ManyEntriesUseZip64EndRecords) {
  if (!haveUnzip()) GTEST_SKIP() << "unzip is not installed";
  TempDir d;
  int fd = ::open(d.file("many.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ZipWriter w(zipFdSink(fd));
  // 70000 is past 65535, so finish must write the ZIP64 end records.
  const int n = 70000;  // beyond the 16-bit entry count of the classic end record
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(w.beginFile({.name = fmt::format("d/{}", i), .mode = S_IFREG | 0644, .mtime = 1700000000}, 1));
    ASSERT_TRUE(w.writeData("x"));
    ASSERT_TRUE(w.endFile());
  }
  ASSERT_TRUE(w.finish());
  ::close(fd);
  std::string out;
  EXPECT_EQ(runTool({"unzip", "-tq", d.file("many.zip")}, &out), 0) << out.substr(0, 2000);
  ASSERT_EQ(runTool({"unzip", "-Z1", d.file("many.zip")}, &out), 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), n);
}

// A file larger than 4 GiB, of zeros so that the archive itself stays small.
TEST(ZipWriter, EntryLargerThanFourGiB) {
  if (!haveUnzip()) GTEST_SKIP() << "unzip is not installed";
  TempDir d;
  int fd = ::open(d.file("big.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Level 1 keeps deflating 4 GiB of zeros quick, and the zeros shrink so the archive stays small.
  ZipWriter w(zipFdSink(fd), ZipOptions{.level = 1});
  // Just over 4 GiB, so the uncompressed size can only be stored in ZIP64 fields.
  const uint64_t size = (uint64_t(1) << 32) + 12345;
  ASSERT_TRUE(w.addDirectory({.name = "pad", .mode = S_IFDIR | 0755, .mtime = 1700000000}));
  ASSERT_TRUE(w.beginFile({.name = "zeros.bin", .mode = S_IFREG | 0644, .mtime = 1700000000}, size));
  std::string block(4 << 20, '\0');
  uint64_t left = size;
  while (left > 0) {
    size_t n = size_t(std::min<uint64_t>(left, block.size()));
    ASSERT_TRUE(w.writeData(std::string_view(block).substr(0, n)));
    left -= n;
  }
  ASSERT_TRUE(w.endFile());
  ASSERT_TRUE(w.addDirectory({.name = "after", .mode = S_IFDIR | 0755, .mtime = 1700000000}));
  ASSERT_TRUE(w.finish());
  ::close(fd);
  std::string out;
  EXPECT_EQ(runTool({"unzip", "-t", d.file("big.zip")}, &out), 0) << out;
  ASSERT_EQ(runTool({"unzip", "-Zl", d.file("big.zip"), "zeros.bin"}, &out), 0);
  // unzip -Zl lists the uncompressed size, which must show the full 64-bit value.
  EXPECT_NE(out.find(std::to_string(size)), std::string::npos) << out;
}

TEST(ZipWriter, SmallHintThatIsOutgrownFailsTheArchive) {
  // Sizes that do not fit a classic header are never written as if they did.
  std::string body;
  ZipWriter w([&](std::string_view b) -> Status { body.append(b); return {}; }, ZipOptions{.level = 1});
  // A hint of 10 makes the entry classic.
  ASSERT_TRUE(w.beginFile({.name = "z", .mode = S_IFREG | 0644}, 10));
  std::string block(64 << 20, '\0');
  Status st;
  // A default Status counts as success, so the loop starts; the 64th 64 MiB block brings the
  // uncompressed count to 2^32, past kMax32, and that call fails.
  for (int i = 0; i < 65 && st; ++i) st = w.writeData(block);
  EXPECT_FALSE(st);
  EXPECT_TRUE(w.failed());
  EXPECT_FALSE(w.finish());
}

// Every way an entry can break off: the archive must never come out valid.
TEST(ZipWriter, FailureMidEntryLeavesAnInvalidArchive) {
  if (!haveUnzip()) GTEST_SKIP() << "unzip is not installed";
  enum Case { kAbandon, kReadError, kSinkError };
  for (Case c : {kAbandon, kReadError, kSinkError}) {
    SCOPED_TRACE(int(c));
    TempDir d;
    int fd = ::open(d.file("cut.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    size_t sinkBytes = 0;
    auto fdSink = zipFdSink(fd);
    ZipWriter w(
        [&](std::string_view b) -> Status {
          sinkBytes += b.size();
          // The sink fails once more than 100000 bytes have passed, which the second writeData of
          // 350000 random bytes crosses.
          if (c == kSinkError && sinkBytes > 100000) return fail("disk full");
          return fdSink(b);
        },
        ZipOptions{.bufferSize = 8192});
    ASSERT_TRUE(w.beginFile({.name = "whole.txt", .mode = S_IFREG | 0644}, 5));
    ASSERT_TRUE(w.writeData("whole"));
    ASSERT_TRUE(w.endFile());
    std::string data = randomBytes(400000, 3);
    if (c == kReadError) {
      // A folder opened for reading fails read() with EISDIR.
      int dirfd = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY);
      // The hint of 100 keeps the entry classic; the read fails before any data is written.
      auto st = w.addFileFromFd({.name = "cut.bin", .mode = S_IFREG | 0644}, dirfd, 100);
      ::close(dirfd);
      EXPECT_FALSE(st);
    } else {
      ASSERT_TRUE(w.beginFile({.name = "cut.bin", .mode = S_IFREG | 0644}, data.size()));
      Status st = w.writeData(std::string_view(data).substr(0, 50000));
      ASSERT_TRUE(st);
      if (c == kAbandon) {
        w.abandon();
      } else {
        st = w.writeData(std::string_view(data).substr(50000));
        EXPECT_FALSE(st);
        EXPECT_NE(st.error().message().find("disk full"), std::string::npos);
      }
    }
    EXPECT_TRUE(w.failed());
    // Each call after the failure is refused, whatever its kind.
    EXPECT_FALSE(w.writeData("more")) << "failure is sticky";
    EXPECT_FALSE(w.endFile());
    EXPECT_FALSE(w.addDirectory({.name = "late/"}));
    EXPECT_FALSE(w.finish()) << "no central directory after a failure";
    ::close(fd);
    std::string out;
    // unzip must reject the file, as it has no end record.
    EXPECT_NE(runTool({"unzip", "-t", d.file("cut.zip")}, &out), 0) << out;
  }
}

TEST(ZipWriter, CallOrderMistakesFail) {
  std::string body;
  ZipWriter w([&](std::string_view b) -> Status { body.append(b); return {}; });
  ASSERT_TRUE(w.beginFile({.name = "a"}, 0));
  // Finishing with an entry open breaks the archive, so failed() turns true.
  EXPECT_FALSE(w.finish()) << "finish with an entry open";
  EXPECT_TRUE(w.failed());

  ZipWriter w2([&](std::string_view b) -> Status { body.append(b); return {}; });
  EXPECT_FALSE(w2.writeData("x")) << "data outside an entry";
}

TEST(ZipWriter, EntryNamesAreChecked) {
  struct Row {
    const char* name;
    bool ok;
  } rows[] = {
      {"a.txt", true},         {"dir/sub/file", true},  {"dir/", true},     {"名字.txt", true},
      {"", false},             {"/abs", false},         {"../up", false},   {"a/../b", false},
      {"a//b", false},         {"./a", false},          {"a\\b", false},    {"/", false},
      {"a/./b", false},        {"..", false},
  };
  for (const auto& r : rows) EXPECT_EQ(bool(validateZipEntryName(r.name)), r.ok) << r.name;
  // The length is given explicitly so the NUL stays inside the name.
  EXPECT_FALSE(validateZipEntryName(std::string("a\0b", 3)));
  // 70000 bytes exceed the 16-bit name length field.
  EXPECT_FALSE(validateZipEntryName(std::string(70000, 'a')));

  // A refused name fails that call only; the archive stays usable.
  std::string body;
  ZipWriter w([&](std::string_view b) -> Status { body.append(b); return {}; });
  EXPECT_FALSE(w.beginFile({.name = "../evil"}, 1));
  EXPECT_FALSE(w.beginFile({.name = "dir/"}, 1)) << "a file entry may not look like a folder";
  // Name errors fail only their call, so the writer is still usable and finish succeeds.
  EXPECT_FALSE(w.failed());
  EXPECT_TRUE(w.addDirectory({.name = "ok"}));
  EXPECT_TRUE(w.finish());
}

}  // namespace
}  // namespace vorna::files
