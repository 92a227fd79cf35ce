/*
 * Exercises the archive extraction routines against real archives built on the fly with
 * libarchive. writeArchive turns a list of Entry values into a stored zip or a gzip-compressed pax
 * tar, passing names through unchanged. The ArchiveTest fixture writes that archive into a
 * temporary directory, extracts it into an "out" subdirectory, and lists what landed on disk with
 * tree(). The table test calls safeArchivePath directly with root "/r" to pin the accepted
 * normalisations and the exact refusal texts. The fixture tests cover contents, permissions,
 * overwriting, refused escaping names, skipped links, the total size cap, checksum failures and
 * damaged inputs.
 */
#include "core/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace vorna::core {
namespace {

namespace fs = std::filesystem;

// One archive member; only the name is required, and the defaults make it a regular file with mode
// 0644, no data and no link target.
struct Entry {
  Entry(std::string n, std::string d = {}, mode_t t = AE_IFREG, mode_t p = 0644, std::string sym = {}, std::string hard = {})
      : name(std::move(n)), data(std::move(d)), type(t), perm(p), symlink(std::move(sym)), hardlink(std::move(hard)) {}
  std::string name;
  std::string data;
  mode_t type;
  mode_t perm;
  std::string symlink;   // AE_IFLNK target
  std::string hardlink;  // tar hard link target
};

// Writes a real archive with libarchive, names exactly as given.
void writeArchive(const std::string& path, bool zip, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
    // Storing without compression keeps the payload bytes verbatim inside the zip, which
    // ZipWithWrongCRCFails relies on to find and flip one of them.
    archive_write_set_options(a, "zip:compression=store");
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // A fatal assertion inside this void helper returns only from writeArchive, not from the calling
  // test, which then carries on with whatever file exists.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& en : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, en.name.c_str());
    archive_entry_set_filetype(e, en.type);
    archive_entry_set_perm(e, en.perm);
    if (!en.symlink.empty()) archive_entry_set_symlink(e, en.symlink.c_str());
    if (!en.hardlink.empty()) archive_entry_set_hardlink(e, en.hardlink.c_str());
    // Hard links and non-regular entries get size zero so no payload follows their header; a plain
    // regular file gets the byte length of its data.
    archive_entry_set_size(e, en.type == AE_IFREG && en.hardlink.empty() ? la_int64_t(en.data.size()) : 0);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    // Empty regular files skip archive_write_data, which keeps the stream consistent with the zero
    // size written in their header.
    if (en.type == AE_IFREG && !en.data.empty()) archive_write_data(a, en.data.data(), en.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

class ArchiveTest : public ::testing::Test {
 protected:
  // dest_ sits one level below the temporary root so that tree() also reveals anything an
  // extraction wrote beside the output directory.
  void SetUp() override {
    base_ = tmp_.path();
    dest_ = base_ + "/out";
  }
  TempDir tmp_;
  // Every call rewrites the same archive path, so a loop over formats or cases replaces the
  // previous archive; the destination directory is not cleared here.
  Status extract(bool zip, const std::vector<Entry>& entries, ExtractOptions opts = {}) {
    std::string p = base_ + (zip ? "/a.zip" : "/a.tar.gz");
    writeArchive(p, zip, entries);
    return zip ? extractZip(p, dest_, opts) : extractTarGz(p, dest_, opts);
  }
  // Every path under base_, relative and sorted, except the archive the fixture wrote itself; a
  // file that escaped dest_ into base_ would appear in this list.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    if (!fs::exists(base_)) return out;
    for (auto& e : fs::recursive_directory_iterator(base_)) {
      std::string rel = fs::relative(e.path(), base_).string();
      if (rel == "a.zip" || rel == "a.tar.gz") continue;
      out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string base_, dest_;
};

// Each case holds either the expected joined path under "/r" or, when ok is false, the exact error
// text; the refused names show backslashes treated as separators and reported back with
// backslashes, e.g. "a/../../b" appears as a\..\..\b, while "a/../b" stays inside and becomes
// "/r/b".
TEST(SafeArchivePath, Table) {
  struct Case {
    const char* name;
    const char* want;  // path, or the error text
    bool ok;
  } cases[] = {
      {"a.txt", "/r/a.txt", true},
      {"dir/sub/b.txt", "/r/dir/sub/b.txt", true},
      {"a/../b", "/r/b", true},
      {"./", "/r", true},
      {"  spaced.txt  ", "/r/spaced.txt", true},
      {"a\\b.txt", "/r/a/b.txt", true},
      {"../evil.txt", "压缩包包含越界路径: ..\\evil.txt", false},
      {"a/../../b", "压缩包包含越界路径: a\\..\\..\\b", false},
      {"..\\..\\x", "压缩包包含越界路径: ..\\..\\x", false},
      {"..", "压缩包包含越界路径: ..", false},
      {"/etc/passwd", "压缩包包含绝对路径: \\etc\\passwd", false},
      {"\\\\server\\share\\x", "压缩包包含绝对路径: \\\\server\\share\\x", false},
      {"C:x", "压缩包包含绝对路径: C:x", false},
      {"c:\\windows\\x", "压缩包包含绝对路径: c:\\windows\\x", false},
      {"   ", "压缩包包含空文件名", false},
      {"", "压缩包包含空文件名", false},
  };
  for (const auto& c : cases) {
    auto r = safeArchivePath("/r", c.name);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      // The streamed *r is evaluated only when the assertion fails, which is exactly when r
      // unexpectedly holds a path.
      ASSERT_FALSE(r) << c.name << " -> " << *r;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

// dest_ is removed before each pass so the zip pass cannot succeed on files left behind by the tar
// pass.
TEST_F(ArchiveTest, ExtractsFilesAndFoldersBothFormats) {
  for (bool zip : {false, true}) {
    fs::remove_all(dest_);
    auto st = extract(zip, {{"dir/", "", AE_IFDIR, 0755},
                            {"dir/a.txt", "alpha"},
                            {"b/c/d.bin", "delta", AE_IFREG, 0600},
                            {"zero.txt", "z", AE_IFREG, 0}});
    ASSERT_TRUE(st) << zip << ": " << st.error().message();
    EXPECT_EQ(*readFile(dest_ + "/dir/a.txt"), "alpha");
    EXPECT_EQ(*readFile(dest_ + "/b/c/d.bin"), "delta");
    struct stat s {};
    ASSERT_EQ(::stat((dest_ + "/b/c/d.bin").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u) << zip;
    ASSERT_EQ(::stat((dest_ + "/zero.txt").c_str(), &s), 0);
    // The umask can only be read by setting it, so it is set to 0 and restored at once; a stored
    // mode of 0 must come out as 0644 filtered by the umask, e.g. umask 027 gives 0640.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(s.st_mode & 0777, 0644u & ~mask) << zip;
  }
}

TEST_F(ArchiveTest, OverwritesExistingFile) {
  ASSERT_TRUE(mkdirAll(dest_));
  // The old content is longer than the new, so any leftover tail would show if extraction did not
  // truncate the file.
  ASSERT_TRUE(writeFile(dest_ + "/a.txt", "old content that is longer", 0644));
  ASSERT_TRUE(extract(true, {{"a.txt", "new"}}));
  EXPECT_EQ(*readFile(dest_ + "/a.txt"), "new");
}

// Each refusal must also leave no evil.txt one level up in base_ or inside dest_, covering both a
// resolved escape and a stripped, kept name.
TEST_F(ArchiveTest, EscapingNamesAreRefusedAndNothingIsWrittenOutside) {
  struct Case {
    const char* name;
    const char* msg;
  } cases[] = {
      {"../evil.txt", "压缩包包含越界路径: ..\\evil.txt"},
      {"a/../../evil.txt", "压缩包包含越界路径: a\\..\\..\\evil.txt"},
      {"/tmp/evil.txt", "压缩包包含绝对路径: \\tmp\\evil.txt"},
      {"C:x", "压缩包包含绝对路径: C:x"},
  };
  for (bool zip : {false, true}) {
    for (const auto& c : cases) {
      auto st = extract(zip, {{c.name, "evil"}});
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.msg) << zip << " " << c.name;
      EXPECT_FALSE(fs::exists(base_ + "/evil.txt"));
      EXPECT_FALSE(fs::exists(dest_ + "/evil.txt"));
    }
  }
}

// The tar mixes a symlink to an absolute target, a symlink whose own name leaves the root and a
// hard link; extraction must still succeed and create only real.txt, so a link's bad name does not
// fail the run.
TEST_F(ArchiveTest, LinksAreSkippedEvenWithBadNames) {
  auto st = extract(false, {{"real.txt", "data"},
                            {"sym", "", AE_IFLNK, 0777, "/etc/passwd"},
                            {"../outside-link", "", AE_IFLNK, 0777, "real.txt"},
                            {"hard", "", AE_IFREG, 0644, "", "real.txt"}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tree(), (std::vector<std::string>{"out", "out/real.txt"}));

  fs::remove_all(dest_);
  auto z = extract(true, {{"real.txt", "data"}, {"../zsym", "", AE_IFLNK, 0777, "/etc/passwd"}});
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_EQ(tree(), (std::vector<std::string>{"out", "out/real.txt"}));
}

// Three 10-byte files: a cap of 30 admits them all, while 29 lets a and b through (20 bytes) and
// refuses c because 30 would exceed it; the tree shows c is never created.
TEST_F(ArchiveTest, SizeCapCheckedBeforeCrossingFileIsCreated) {
  for (bool zip : {false, true}) {
    fs::remove_all(dest_);
    std::vector<Entry> entries = {{"a", std::string(10, 'a')}, {"b", std::string(10, 'b')}, {"c", std::string(10, 'c')}};
    ExtractOptions exact;
    exact.maxTotalBytes = 30;
    ASSERT_TRUE(extract(zip, entries, exact)) << zip;

    fs::remove_all(dest_);
    ExtractOptions small;
    small.maxTotalBytes = 29;
    auto st = extract(zip, entries, small);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "压缩包解压后体积超过限制");
    EXPECT_EQ(tree(), (std::vector<std::string>{"out", "out/a", "out/b"})) << zip;
  }
}

// The payload is located in the stored zip and bit 0x20 of its fourth byte flipped, so the data no
// longer matches the recorded CRC and the error must mention CRC.
TEST_F(ArchiveTest, ZipWithWrongCRCFails) {
  std::string p = base_ + "/a.zip";
  std::string payload = "PAYLOAD-PAYLOAD-PAYLOAD";
  writeArchive(p, true, {{"f.txt", payload}});
  auto bytes = *readFile(p);
  auto pos = bytes.find(payload);
  ASSERT_NE(pos, std::string::npos);
  bytes[pos + 3] ^= 0x20;
  ASSERT_TRUE(writeFile(p, bytes, 0644));
  auto st = extractZip(p, dest_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("CRC"), std::string::npos) << st.error().message();
}

// A valid gzip tar of 5000 repeated bytes is the base for the mutations, each written over the
// same bad path; missing files and a zip with a bogus body must fail too.
TEST_F(ArchiveTest, DamagedArchivesFail) {
  std::string good = base_ + "/good.tar.gz";
  writeArchive(good, false, {{"a.txt", std::string(5000, 'q')}});
  auto bytes = *readFile(good);
  struct Mutation {
    const char* what;
    std::string data;
  } muts[] = {
      {"truncated", bytes.substr(0, bytes.size() / 2)},
      {"not gzip", "plain text, not an archive"},
      {"empty", ""},
  };
  for (const auto& m : muts) {
    std::string p = base_ + "/bad.tar.gz";
    ASSERT_TRUE(writeFile(p, m.data, 0644));
    EXPECT_FALSE(extractTarGz(p, dest_)) << m.what;
  }
  EXPECT_FALSE(extractTarGz(base_ + "/missing.tar.gz", dest_));
  EXPECT_FALSE(extractZip(base_ + "/missing.zip", dest_));
  ASSERT_TRUE(writeFile(base_ + "/junk.zip", "PK junk", 0644));
  EXPECT_FALSE(extractZip(base_ + "/junk.zip", dest_));
}

}  // namespace
}  // namespace vorna::core
