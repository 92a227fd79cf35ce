/*
 * Tests for the archive name helpers and the two operations. They use a fixture tree in a
 * temporary folder: src/A holds two files, an empty folder and a symlink, src/b.txt sits beside
 * it, and out starts empty. Archives are read back with libarchive and, for ZIP, checked with the
 * unzip tool. Hostile or unusual archives are built directly with libarchive or zlib, so their
 * names and sizes are unchecked. Several tests also assert that no temporary entry remains in the
 * destination folder.
 */
#include "files/archives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace vorna::files {
namespace {

mode_t umaskNow() {
  // umask can only be read by setting it, so this sets 022 and restores the old value at once.
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorted so comparisons do not depend on directory order.
  std::sort(out.begin(), out.end());
  return out;
}

// The entry names of an archive in stored order (libarchive reads both formats).
std::vector<std::string> entryNames(const std::string& path) {
  std::vector<std::string> out;
  archive* a = archive_read_new();
  // All filters and formats are enabled, so one helper reads both ZIP and tar.gz; reading stops at
  // the first header that is not ARCHIVE_OK.
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  if (archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK) {
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) out.push_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return out;
}

// A zip or tar.gz holding entries as given (names unchecked), with libarchive.
void writeRaw(const std::string& path, bool zip, const std::vector<std::pair<std::string, std::string>>& files,
              const std::string& symlinkName = "") {
  // symlinkName adds a link entry with an absolute target, to check that extraction skips links.
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open_filename(a, path.c_str());
  for (auto& [n, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, n.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, la_int64_t(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  if (!symlinkName.empty()) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, symlinkName.c_str());
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_symlink(e, "/etc/passwd");
    archive_write_header(a, e);
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Forks and runs unzip -tq on the file with its output discarded. Returns unzip's exit status, 127
// if it could not be started, or -1 if it did not exit normally.
int unzipTest(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("unzip", "unzip", "-tq", path.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ArchivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkdirAll(d.file("src/A/empty")));
    d.write("src/A/x.txt", "xx");
    d.write("src/A/sub.txt", "s");
    d.write("src/b.txt", "bbb");
    // src/A/link is a relative symlink to x.txt; packing must drop it and extracting must not
    // produce it.
    ASSERT_EQ(::symlink("x.txt", d.file("src/A/link").c_str()), 0);
    ASSERT_TRUE(mkdirAll(d.file("out")));
  }
  TempDir d;
};

TEST_F(ArchivesTest, NamesAndFormats) {
  struct Row {
    const char* format;
    const char* name;
    const char* want;
  } rows[] = {{"zip", "backup", "backup.zip"},   {"", "Backup.ZIP", "Backup.ZIP"},
              {" TAR ", "x", "x.tar.gz"},      {"tgz", "y.tgz", "y.tgz"},
              {"tar.gz", "z.TAR.GZ", "z.TAR.GZ"}};
  // Each row normalizes a format, then names a file in it; names already ending in a matching
  // extension keep their case.
  for (auto& r : rows) {
    auto f = normalizeArchiveFormat(r.format);
    ASSERT_TRUE(f) << r.format;
    EXPECT_EQ(*normalizeArchiveFileName(r.name, *f), r.want);
  }
  EXPECT_EQ(normalizeArchiveFormat("rar").error().message(), "不支持的压缩格式: rar");
  EXPECT_EQ(normalizeArchiveFileName("..", "zip").error().message(), "压缩包名称无效");
  EXPECT_EQ(normalizeArchiveFileName("a/b", "zip").error().message(), "压缩包名称不能包含路径分隔符");
  EXPECT_EQ(gzipOutputName("notes.txt.GZ"), "notes.txt");
  EXPECT_EQ(gzipOutputName(".gz"), "archive.out");
  EXPECT_EQ(archiveFormatForPath("a.TGZ"), "tar.gz");
  EXPECT_EQ(archiveFormatForPath("a.rar"), "");
  EXPECT_EQ(safeEntryPath("/r", "../x").error().message(), "压缩包包含越界路径: ../x");
  // Backslashes are separators, so this climbs two levels from a/ and lands above /r.
  EXPECT_EQ(safeEntryPath("/r", "a\\..\\..\\x").error().message(), "压缩包包含越界路径: a\\..\\..\\x");
  EXPECT_EQ(safeEntryPath("/r", "/etc/x").error().message(), "压缩包包含绝对路径: /etc/x");
  EXPECT_EQ(safeEntryPath("/r", "C:x").error().message(), "压缩包包含绝对路径: C:x");
  EXPECT_EQ(*safeEntryPath("/r", "a/./b"), "/r/a/b");
}

TEST_F(ArchivesTest, ZipOfRootsInOrderWithoutLinks) {
  // Roots are given as b.txt then A, but sort case-insensitively to A first. Folders are stored
  // with a trailing "/", and the link is absent.
  auto res = createFileArchive({d.file("src/b.txt"), d.file("src/A")}, d.file("out"), "backup", "zip");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->path, d.file("out/backup.zip"));
  EXPECT_EQ(unzipTest(res->path), 0);
  EXPECT_EQ(entryNames(res->path),
            (std::vector<std::string>{"A/", "A/empty/", "A/sub.txt", "A/x.txt", "b.txt"}));
  struct stat st {};
  ::stat(res->path.c_str(), &st);
  // The temporary 0600 mode must be widened to 0644 less the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~umaskNow());
  EXPECT_EQ(st.st_size, res->size);
  // Only the archive remains in out; the temporary file is gone.
  EXPECT_EQ(names(d.file("out")), std::vector<std::string>{"backup.zip"});

  auto again = createFileArchive({d.file("src/b.txt")}, d.file("out"), "backup", "zip");
  EXPECT_EQ(again.error().message(), "目标文件已存在: backup.zip");
  EXPECT_EQ(createFileArchive({}, "", "x", "").error().message(), "未指定要压缩的文件");
  EXPECT_EQ(createFileArchive({d.file("src/b.txt")}, "", "x", "rar").error().message(), "不支持的压缩格式: rar");
  // A symlink given as a root is refused rather than skipped.
  EXPECT_EQ(createFileArchive({d.file("src/A/link")}, "", "x", "").error().message(), "不支持压缩该类型: link");
  ASSERT_TRUE(mkdirAll(d.file("other")));
  d.write("other/b.txt", "");
  // Two roots with the same base name would clash at the archive's top level.
  EXPECT_EQ(createFileArchive({d.file("src/b.txt"), d.file("other/b.txt")}, d.file("out"), "y", "").error().message(),
            "压缩项名称重复: b.txt");
}

TEST_F(ArchivesTest, PackingAFolderIntoItselfLeavesTheArchiveOut) {
  // The destination lies inside the root, so the walk meets the temporary file and must skip it;
  // no entry for the target may appear either.
  auto res = createFileArchive({d.file("src/A")}, d.file("src/A"), "self", "tar.gz");
  ASSERT_TRUE(res) << res.error().message();
  auto n = entryNames(res->path);
  for (auto& e : n) EXPECT_EQ(e.find(".vorna-archive-"), std::string::npos) << e;
  EXPECT_EQ(std::count(n.begin(), n.end(), "A/self.tar.gz"), 0);
  EXPECT_EQ(std::count(n.begin(), n.end(), "A/x.txt"), 1);
}

TEST_F(ArchivesTest, TarGzRoundTripAndDestinations) {
  // Format "tar" normalizes to tar.gz, so the output is data.tar.gz.
  auto res = createFileArchive({d.file("src/A"), d.file("src/b.txt")}, d.file("out"), "data", "tar");
  ASSERT_TRUE(res) << res.error().message();
  // Into a missing folder.
  auto x = extractFileArchive(res->path, d.file("out/new"));
  ASSERT_TRUE(x) << x.error().message();
  EXPECT_EQ(d.read("out/new/A/x.txt"), "xx");
  EXPECT_EQ(d.read("out/new/b.txt"), "bbb");
  EXPECT_TRUE(isDir(d.file("out/new/A/empty")));
  EXPECT_FALSE(pathExists(d.file("out/new/A/link")));
  struct stat st {};
  ::stat(d.file("out/new").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~umaskNow()) << "an ordinary folder, not the temporary 0700";
  // Into an existing empty folder; a non-empty one is refused; so is the default.
  ASSERT_TRUE(mkdirAll(d.file("out/empty")));
  EXPECT_TRUE(extractFileArchive(res->path, d.file("out/empty")));
  EXPECT_EQ(d.read("out/empty/b.txt"), "bbb");
  EXPECT_EQ(extractFileArchive(res->path, d.file("out/new")).error().message(), "解压目标目录非空，请选择一个空目录");
  // The default destination is out itself, which now holds the archive and new, so it counts as
  // non-empty.
  EXPECT_EQ(extractFileArchive(res->path, "").error().message(), "解压目标目录非空，请选择一个空目录");
  EXPECT_EQ(extractFileArchive(d.file("src/A"), "").error().message(), "压缩包不存在或不是普通文件");
  d.write("src/x.rar", "r");
  EXPECT_EQ(extractFileArchive(d.file("src/x.rar"), "").error().message(), "不支持的压缩格式: x.rar");
  for (auto& n : names(d.file("out"))) EXPECT_EQ(n.find(".vorna-extract-"), std::string::npos);
}

TEST_F(ArchivesTest, EscapingEntriesAndLinks) {
  // ok.txt comes first and is written into the temporary folder before ../x fails, so the failure
  // must remove it along with the folder.
  writeRaw(d.file("evil.zip"), true, {{"ok.txt", "1"}, {"../x", "2"}});
  auto x = extractFileArchive(d.file("evil.zip"), d.file("out/e"));
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().message(), "解压失败: 压缩包包含越界路径: ../x");
  EXPECT_FALSE(pathExists(d.file("out/e")));
  EXPECT_TRUE(names(d.file("out")).empty()) << "no temporary folder left";
  EXPECT_FALSE(pathExists(d.file("out/x")));

  // The symlink entry named passwd is skipped, leaving only f.txt.
  writeRaw(d.file("links.tar.gz"), false, {{"f.txt", "f"}}, "passwd");
  ASSERT_TRUE(extractFileArchive(d.file("links.tar.gz"), d.file("out/l")));
  EXPECT_EQ(names(d.file("out/l")), std::vector<std::string>{"f.txt"});

  // Plain tar.
  archive* a = archive_write_new();
  // A plain USTAR tar with no gzip filter exercises the "tar" path, and the nested entry checks
  // that parent folders are created.
  archive_write_set_format_ustar(a);
  archive_write_open_filename(a, d.file("p.tar").c_str());
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "dir/p.txt");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0600);
  archive_entry_set_size(e, 2);
  archive_write_header(a, e);
  archive_write_data(a, "pp", 2);
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  ASSERT_TRUE(extractFileArchive(d.file("p.tar"), d.file("out/p")));
  EXPECT_EQ(d.read("out/p/dir/p.txt"), "pp");
}

TEST_F(ArchivesTest, SingleGzipFiles) {
  auto gzipTo = [&](const std::string& path, const std::string& data) {
    gzFile g = gzopen(path.c_str(), "wb");
    gzwrite(g, data.data(), unsigned(data.size()));
    gzclose(g);
  };
  gzipTo(d.file("notes.txt.gz"), "hello");
  ASSERT_TRUE(extractFileArchive(d.file("notes.txt.gz"), d.file("out/n")));
  EXPECT_EQ(d.read("out/n/notes.txt"), "hello");
  // A file named just ".gz" leaves no name, so the output falls back to archive.out.
  gzipTo(d.file(".gz"), "anon");
  ASSERT_TRUE(extractFileArchive(d.file(".gz"), d.file("out/g")));
  EXPECT_EQ(d.read("out/g/archive.out"), "anon");
  // Not gzip data, which zlib would pass through, so extraction must fail on the header and leave
  // no destination folder.
  d.write("plain.gz", "not gzip at all");
  EXPECT_FALSE(extractFileArchive(d.file("plain.gz"), d.file("out/bad")));
  EXPECT_FALSE(pathExists(d.file("out/bad")));
}

TEST_F(ArchivesTest, GzipBeyondOneGiBIsRefused) {
  // 1 GiB + 1 byte of zeros compresses to about a megabyte.
  gzFile g = gzopen(d.file("bomb.gz").c_str(), "wb1");
  std::string block(8 << 20, '\0');
  // 128 blocks of 8 MiB make exactly 1 GiB, the limit, and the extra byte puts the total one over.
  for (int i = 0; i < 128; ++i) gzwrite(g, block.data(), unsigned(block.size()));
  gzwrite(g, "x", 1);
  gzclose(g);
  auto x = extractFileArchive(d.file("bomb.gz"), d.file("out/b"));
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().message(), "解压失败: 压缩包解压后体积超过限制");
  // Both the output and the temporary folder are gone after the refusal.
  EXPECT_TRUE(names(d.file("out")).empty());
}

}  // namespace
}  // namespace vorna::files
