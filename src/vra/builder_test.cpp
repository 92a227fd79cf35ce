/*
 * Builds the fixture sources named by testkit and checks the packages through testkit::listPackage
 * and VerifyFile. Two builds of one source must give the same tar stream, headers must carry
 * zeroed times and owners, and store defaults must rewrite the manifest. A blank output name must
 * become <id>-<version>.vra in the working folder, and each refused source must leave neither a
 * package nor a temporary file behind. The last tests cover a stale root checksums.json and the
 * 20000-file limit.
 */
#include "vra/builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/temp_dir.h"
#include "vra/package.h"
#include "vra/test_kit.h"

namespace vorna::vra {
namespace {

namespace fs = std::filesystem;

// The header fields the reproducibility test compares, each kept as the raw text of its ustar
// field.
struct RawHeader {
  std::string name, mtime, uid, gid, uname, gname;
};

// The ustar headers of an uncompressed stream, in order.
std::vector<RawHeader> rawHeaders(const std::string& stream) {
  // Steps through 512-byte header blocks, skipping each entry's content rounded up to whole
  // blocks. It stops at a block starting with NUL, the end-of-archive marker, or when fewer than
  // 512 bytes remain. A size of 700 skips 1024 content bytes, so the next header lies 1536 bytes
  // further on.
  std::vector<RawHeader> out;
  size_t off = 0;
  // Each field is cut at its first NUL, so an all-NUL field reads as "".
  auto field = [&](size_t at, size_t n) {
    std::string s = stream.substr(off + at, n);
    return s.substr(0, s.find('\0'));
  };
  while (off + 512 <= stream.size() && stream[off] != '\0') {
    out.push_back({field(0, 100), field(136, 12), field(108, 8), field(116, 8), field(265, 32), field(297, 32)});
    // The size field is octal text.
    int64_t size = std::stoll(field(124, 12), nullptr, 8);
    off += 512 + size_t((size + 511) / 512 * 512);
  }
  return out;
}

// Looks for the ".vra-build-" prefix Build gives its temporary files.
bool noTempLeft(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (hasPrefix(e.path().filename().string(), ".vra-build-")) return false;
  return true;
}

// Checks that a build is byte-reproducible and carries the fixed layout, modes, owners and times.
TEST(Builder, ReproducibleLayout) {
  TempDir dir;
  // Two outputs built from the same source must yield identical uncompressed tar streams.
  auto a = Build(testkit::fixtureSource("port-app"), dir.file("a.vra"), false);
  ASSERT_TRUE(a) << a.error().message();
  auto b = Build(testkit::fixtureSource("port-app"), dir.file("b.vra"), false);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->Output, dir.file("a.vra"));
  EXPECT_EQ(a->ID, "fixture.port");
  EXPECT_EQ(a->Version, "2.1.0-rc.1+build.7");
  EXPECT_TRUE(a->StoreDefaults.empty());
  std::string sa, sb;
  // listPackage also fills sa with the uncompressed stream, which rawHeaders parses below.
  auto ea = testkit::listPackage(a->Output, &sa);
  ASSERT_TRUE(ea && testkit::listPackage(b->Output, &sb));
  EXPECT_EQ(sa, sb);
  std::vector<std::string> names;
  int64_t total = 0;
  for (const auto& e : *ea) {
    names.push_back(e.name);
    total += e.size;
    EXPECT_EQ(e.type, kTarRegular);
    // Only the manifest's native executable is packed with 0755.
    EXPECT_EQ(e.mode, e.name == "bin/port-app" ? 0755u : 0644u) << e.name;
  }
  // Source files come in byte order of their paths, and checksums.json follows them even though it
  // would sort before manifest.json.
  EXPECT_EQ(names, (std::vector<std::string>{"assets/icon.svg", "bin/port-app", "manifest.json", "wizard/config.json",
                                             "wizard/install.json", "checksums.json"}));
  // FileCount and TotalBytes count checksums.json along with the source files.
  EXPECT_EQ(a->FileCount, names.size());
  EXPECT_EQ(a->TotalBytes, total);
  for (const auto& h : rawHeaders(sa)) {
    // The octal fields are NUL-terminated, so a 12-byte field shows 11 zeros and an 8-byte field
    // 7.
    EXPECT_EQ(h.mtime, "00000000000") << h.name;
    EXPECT_EQ(h.uid, "0000000");
    EXPECT_EQ(h.gid, "0000000");
    EXPECT_EQ(h.uname, "");
    EXPECT_EQ(h.gname, "");
  }
  // The manifest of a complete source is packed byte for byte.
  auto src = readFile(testkit::fixtureSource("port-app") + "/manifest.json");
  ASSERT_TRUE(src);
  // Entry 2 is manifest.json; with no store defaults applied it is not re-serialized.
  EXPECT_EQ((*ea)[2].content, *src);
  // checksums.json: sorted keys, two-space indent, final line feed.
  const std::string& sums = ea->back().content;
  EXPECT_TRUE(hasPrefix(sums, "{\n  \"algorithm\": \"sha256\",\n  \"files\": {\n    \"assets/icon.svg\": \"")) << sums;
  EXPECT_TRUE(hasSuffix(sums, "}\n"));
  // gzip header: no name flag, modification time 0.
  std::string raw = *readFile(a->Output);
  // Byte 3 of a gzip member is its flag byte, zero when no file name is stored; bytes 4 to 7 hold
  // the modification time.
  EXPECT_EQ(raw[3], '\0');
  EXPECT_EQ(raw.substr(4, 4), std::string(4, '\0'));

  auto v = VerifyFile(a->Output);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->FileCount, a->FileCount);
}

TEST(Builder, StoreDefaultsRewriteTheManifest) {
  TempDir dir;
  auto r = Build(testkit::fixtureSource("socket-app"), dir.file("s.vra"), false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->StoreDefaults, (std::vector<std::string>{"store", "category", "author", "developer"}));
  auto entries = testkit::listPackage(r->Output);
  ASSERT_TRUE(entries);
  std::string packed;
  for (const auto& e : *entries)
    if (e.name == "manifest.json") packed = e.content;
  auto m = ParseManifest(packed);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->store);
  EXPECT_EQ(m->store->category, "未分类");
  EXPECT_EQ(m->store->author, "Vorna");
  EXPECT_EQ(m->store->developer, "Socket Fixture");
  EXPECT_TRUE(hasSuffix(packed, "}\n"));
  // The rewritten manifest uses a two-space indent and ends with a line feed.
  EXPECT_TRUE(hasPrefix(packed, "{\n  \"schema\": 1,\n  \"id\": \"fixture.socket\",")) << packed;
}

// Covers the default output name, refusal of an existing output, and replacement when overwrite is
// set.
TEST(Builder, DefaultOutputNameAndOverwrite) {
  TempDir dir;
  std::string cwd = fs::current_path().string();
  // The default name is resolved against the working folder, so the build runs inside the
  // temporary folder; the old folder is restored before any assertion that could end the test.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // A blank output trims to empty and selects the default name.
  auto r = Build(testkit::fixtureSource("docker-app"), "  ", false);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, dir.file("fixture.docker-0.3.0.vra"));
  auto again = Build(testkit::fixtureSource("docker-app"), r->Output, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "output already exists: " + r->Output);
  // The existing output now holds other bytes; with overwrite it is replaced and must still
  // verify.
  ASSERT_TRUE(dir.write("fixture.docker-0.3.0.vra", "old"));
  auto over = Build(testkit::fixtureSource("docker-app"), r->Output, true);
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_TRUE(VerifyFile(r->Output));
  // No temporary file may remain beside the replaced package.
  EXPECT_TRUE(noTempLeft(dir.path()));
}

// Each case edits a copy of a fixture so that Build refuses it, and compares the whole error
// message.
TEST(Builder, Refusals) {
  struct Case {
    std::string name;
    std::string fixture;
    std::function<void(const std::string& src)> edit;
    std::string output;  // relative to the source when it starts with "src:"
    std::string error;   // "<src>" is replaced by the source path
  };
  // Every case reaches a different refusal, from the walk, the manifest, the wizard files, the
  // Compose checks or the output location.
  std::vector<Case> cases = {
      {"symlink", "socket-app", [](const std::string& s) { fs::create_symlink("icon.png", s + "/bin/link"); }, "",
       "symbolic links are not allowed: bin/link"},
      {"dir symlink", "socket-app", [](const std::string& s) { fs::create_directory_symlink("/", s + "/root"); }, "",
       "symbolic links are not allowed: root"},
      {"output inside", "socket-app", nullptr, "src:out/p.vra", "output package must be outside the source directory"},
      {"output is the source", "socket-app", nullptr, "src:", "output package must be outside the source directory"},
      {"missing icon", "socket-app", [](const std::string& s) { fs::remove(s + "/icon.png"); }, "",
       "icon is missing: icon.png"},
      {"missing program", "socket-app", [](const std::string& s) { fs::remove(s + "/bin/socket-app"); }, "",
       "native executable is missing: bin/socket-app"},
      {"missing compose", "docker-app", [](const std::string& s) { fs::remove(s + "/compose.yml"); }, "",
       "Compose file is missing: compose.yml"},
      {"bad compose", "docker-app",
       [](const std::string& s) { ASSERT_TRUE(writeFile(s + "/compose.yml", "services:\n  web:\n    image: x\n    privileged: true\n", 0644)); },
       "", "Docker Compose service web requests privileged mode"},
      {"compose .env privileged", "docker-app",
       [](const std::string& s) {
         // The .env value makes privileged resolve to true, so the check sees through the
         // variable.
         ASSERT_TRUE(writeFile(s + "/compose.yml", "services:\n  web:\n    image: x\n    privileged: ${P}\n", 0644));
         ASSERT_TRUE(writeFile(s + "/.env", "P=true\n", 0644));
       },
       "", "Docker Compose service web requests privileged mode"},
      {"compose bound source", "docker-app",
       [](const std::string& s) {
         // APP_GREETING has a value in .env here, yet the volume source is refused because that
         // value is not known before the application runs.
         ASSERT_TRUE(writeFile(s + "/compose.yml", "services:\n  web:\n    image: x\n    volumes: ['${APP_GREETING}:/x']\n", 0644));
         ASSERT_TRUE(writeFile(s + "/.env", "APP_GREETING=./data\n", 0644));
       },
       "",
       "Docker Compose service web takes a volume source from ${APP_GREETING}, whose value is not known before the "
       "application runs"},
      {"compose field reference", "docker-app",
       [](const std::string& s) { ASSERT_TRUE(writeFile(s + "/compose.yml", "services:\n  web:\n    image: ${field.b}${field.a}\n", 0644)); },
       "",
       "Docker Compose file refers to wizard fields with ${field.a}, ${field.b}; Compose only interpolates environment "
       "variable names, so use the environment variable name instead (for example ${APP_HOST})"},
      {"missing wizard", "port-app", [](const std::string& s) { fs::remove(s + "/wizard/config.json"); }, "",
       "wizard file is missing: wizard/config.json"},
      {"large wizard", "port-app",
       [](const std::string& s) { ASSERT_TRUE(writeFile(s + "/wizard/config.json", std::string(kMaxWizardFormBytes + 1, ' '), 0644)); },
       "", "wizard file is too large: wizard/config.json"},
      {"bad name", "socket-app", [](const std::string& s) { ASSERT_TRUE(writeFile(s + "/a:b", "", 0644)); }, "",
       "package path must be package-relative"},
      {"fifo", "socket-app", [](const std::string& s) { ASSERT_EQ(::mkfifo((s + "/pipe").c_str(), 0644), 0); }, "",
       "unsupported special file: pipe"},
      {"bad manifest", "socket-app", [](const std::string& s) { ASSERT_TRUE(writeFile(s + "/manifest.json", "{}", 0644)); },
       "", "unsupported schema 0"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Each case gets a fresh copy of its fixture, so an edit never reaches another case.
    std::string src = testkit::copySource(testkit::fixtureSource(c.fixture), dir.file("src"));
    if (c.edit) c.edit(src);
    // "src:" with nothing after it names the source folder itself; cases without that prefix write
    // to out/p.vra beside the copy.
    std::string out = hasPrefix(c.output, "src:") ? joinPath(src, c.output.substr(4)) : dir.file("out/p.vra");
    auto r = Build(src, out, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // Checked in every case, including those whose output points into the source.
    EXPECT_FALSE(pathExists(dir.file("out/p.vra"))) << c.name;
    // The out folder exists only when Build got as far as creating the output folder.
    if (pathExists(dir.file("out"))) {
      EXPECT_TRUE(noTempLeft(dir.file("out"))) << c.name;
    }
    // The source folder must hold no temporary file either, which matters for the cases aimed
    // inside it.
    EXPECT_TRUE(noTempLeft(src)) << c.name;
  }
  TempDir dir;
  ASSERT_TRUE(dir.write("file", "x"));
  // A regular file as source is refused before any manifest is read.
  auto notDir = Build(dir.file("file"), dir.file("p.vra"), false);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "source must be a directory");
}

// A stale checksums.json at the root is replaced, while one in a subfolder is packed like any
// file.
TEST(Builder, ChecksumsAtTheRootAreReplaced) {
  TempDir dir;
  std::string src = testkit::copySource(testkit::fixtureSource("socket-app"), dir.file("src"));
  // The stale root file is dropped and a generated one is appended; the nested one is packed once.
  ASSERT_TRUE(writeFile(src + "/checksums.json", "{\"stale\": true}", 0644));
  ASSERT_TRUE(mkdirAll(src + "/docs"));
  ASSERT_TRUE(writeFile(src + "/docs/checksums.json", "kept", 0644));
  auto r = Build(src, dir.file("p.vra"), false);
  ASSERT_TRUE(r) << r.error().message();
  auto entries = testkit::listPackage(r->Output);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->back().name, "checksums.json");
  EXPECT_NE(entries->back().content.find("\"algorithm\": \"sha256\""), std::string::npos);
  size_t docs = 0;
  for (const auto& e : *entries) docs += e.name == "docs/checksums.json";
  EXPECT_EQ(docs, 1u);
  EXPECT_TRUE(VerifyFile(r->Output));
}

// Exactly 20000 source files build; one more is refused.
TEST(Builder, FileCountLimit) {
  TempDir dir;
  std::string src = testkit::copySource(testkit::fixtureSource("socket-app"), dir.file("src"));
  ASSERT_TRUE(mkdirAll(src + "/many"));
  // The fixture holds three files; 19997 more make 20000.
  for (int i = 0; i < 19997; i++) ASSERT_TRUE(writeFile(fmt::format("{}/many/{:05}", src, i), "", 0644));
  auto r = Build(src, dir.file("p.vra"), false);
  ASSERT_TRUE(r) << r.error().message();
  // The 20000 source files plus the generated checksums.json.
  EXPECT_EQ(r->FileCount, 20001u);
  auto v = VerifyFile(r->Output);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->FileCount, 20001u);
  // One more file passes the limit, and the build is refused with the limit in its message.
  ASSERT_TRUE(writeFile(src + "/many/extra", "", 0644));
  auto over = Build(src, dir.file("q.vra"), false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "package contains more than 20000 files");
}

}  // namespace
}  // namespace vorna::vra
