/*
 * Tests VerifyFile and ExtractFile against packages assembled byte by byte with RawTar, so that
 * malformed headers, hostile paths, bad checksums and oversize content can be produced on purpose.
 * writeValid and checksumsFor build a package that passes: manifest first, then the payload, then
 * checksums.json holding the SHA-256 of every other entry. Most refusal cases run both functions
 * on the same file and expect the identical message, so the two paths must apply the same checks.
 * Small PackageLimits values let the size and count caps be hit with kilobytes instead of
 * gigabytes.
 */
#include "vra/package.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/strings.h"
#include "testing/temp_dir.h"
#include "vra/test_kit.h"

namespace vorna::vra {
namespace {

using testkit::RawTar;

// A native application on a Unix socket whose executable is bin/app; ExtractFile looks for that
// path, so payloads here name it.
const char* kManifest = R"({"schema":1,"id":"raw.app","version":"1.0.0","name":"Raw","description":"d",
  "runtime":"native","web":{"listen":"socket"},"native":{"executable":"bin/app"}})";

// Produces checksums.json text: algorithm "sha256" and a files object mapping each given name to
// sha256Hex of its content. Callers leave checksums.json itself out, since a self-entry is
// refused.
std::string checksumsFor(const std::vector<std::pair<std::string, std::string>>& files) {
  Json f = Json::object();
  for (const auto& [name, content] : files) f[name] = sha256Hex(content);
  return Json{{"algorithm", "sha256"}, {"files", f}}.dump();
}

// A valid package of the given payload, written raw.
void writeValid(const std::string& path, std::vector<std::pair<std::string, std::string>> files = {{"bin/app", "#!/bin/sh\n"}}) {
  // Putting manifest.json in the list both writes it into the archive and includes its hash in the
  // checksums.
  files.insert(files.begin(), {"manifest.json", kManifest});
  RawTar t(path);
  for (const auto& [name, content] : files) t.file(name, content);
  // checksums.json is written last and is not part of the files it lists.
  t.file("checksums.json", checksumsFor(files));
}

// Returns "" on success, so comparing against "" asserts that a package verifies.
std::string verifyError(const std::string& path, const PackageLimits& limits = {}) {
  auto v = VerifyFile(path, limits);
  return v ? "" : v.error().message();
}

// Packages built from fixture sources must verify, and their manifest details must surface in
// VerifiedPackage.
TEST(PackageVerify, FixturesBuiltHereVerify) {
  TempDir dir;
  auto socket = testkit::buildPackage(testkit::fixtureSource("socket-app"), dir.path(), "s.vra");
  ASSERT_TRUE(socket) << socket.error().message();
  auto v = VerifyFile(*socket);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->ID, "fixture.socket");
  EXPECT_EQ(v->Runtime, "native");
  EXPECT_EQ(v->Listen, "socket");
  EXPECT_FALSE(v->HasWizard);
  EXPECT_EQ(v->PortField, "");
  EXPECT_TRUE(v->Bindings.empty());
  EXPECT_FALSE(v->InstallForm);
  EXPECT_FALSE(v->ConfigForm);
  EXPECT_EQ(v->FileCount, 4u);  // manifest, program, icon, checksums

  auto port = testkit::buildPackage(testkit::fixtureSource("port-app"), dir.path(), "p.vra");
  ASSERT_TRUE(port) << port.error().message();
  auto p = VerifyFile(*port);
  ASSERT_TRUE(p) << p.error().message();
  // A version with prerelease and build parts passes through unchanged.
  EXPECT_EQ(p->Version, "2.1.0-rc.1+build.7");
  EXPECT_EQ(p->Architectures, (std::vector<std::string>{"amd64", "arm64"}));
  EXPECT_EQ(p->OpenMode, "new-tab");
  EXPECT_TRUE(p->HasWizard);
  EXPECT_TRUE(p->HasConfigForm);
  EXPECT_EQ(p->PortField, "port");
  // Bindings maps each bound wizard field to the user-facing label of what it feeds.
  EXPECT_EQ(p->Bindings, (std::map<std::string, std::string>{{"port", "服务访问端口"},
                                                             {"password", "原生进程环境变量 APP_PASSWORD"}}));
  ASSERT_TRUE(p->InstallForm && p->ConfigForm);
  EXPECT_EQ(p->InstallForm->Steps.size(), 2u);
  EXPECT_EQ(p->ConfigForm->Steps[0].items.size(), 3u);

  auto docker = testkit::buildPackage(testkit::fixtureSource("docker-app"), dir.path(), "d.vra");
  ASSERT_TRUE(docker) << docker.error().message();
  auto d = VerifyFile(*docker);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Bindings, (std::map<std::string, std::string>{{"greeting", "容器环境变量 APP_GREETING"}}));
}

TEST(PackageVerify, EntryRefusals) {
  TempDir dir;
  std::string pkg = dir.file("p.vra");
  // A content-less header carrying only a type and a linkname; the same shape serves symlink, hard
  // link and fifo types.
  auto link = [](char type, std::string name) {
    TarHeaderFields f;
    f.name = std::move(name);
    f.type = type;
    f.linkname = "bin/app";
    return f;
  };
  // A header of the given type with its content.
  auto special = [](RawTar& t, char type, std::string name, const std::string& content) -> RawTar& {
    TarHeaderFields f;
    f.name = std::move(name);
    f.type = type;
    f.size = int64_t(content.size());
    return t.entry(f, content);
  };
  struct Case {
    std::string name;
    std::function<void(RawTar&)> write;
    std::string error;
  };
  // Each case follows a valid manifest.json, and the expected message is the first failure, so
  // each entry check must fire before the later checksums.json-missing rule.
  std::vector<Case> cases = {
      {"symlink", [&](RawTar& t) { t.entry(link('2', "link")); }, "unsupported tar entry type for link"},
      {"hard link", [&](RawTar& t) { t.entry(link('1', "hard")); }, "unsupported tar entry type for hard"},
      {"fifo", [&](RawTar& t) { t.entry(link('6', "fifo")); }, "unsupported tar entry type for fifo"},
      {"pax g", [&](RawTar& t) { special(t, 'g', "pax_global_header", paxRecord("comment", "x")); },
       "unsupported tar entry type for pax_global_header"},
      {"dot slash", [&](RawTar& t) { t.file("./a", "x"); }, "package path must be a clean relative path"},
      {"trailing slash dir", [&](RawTar& t) { t.dir("dir/"); }, "package path must be a clean relative path"},
      {"absolute", [&](RawTar& t) { t.file("/etc/x", "x"); }, "package path must be package-relative"},
      {"climbing", [&](RawTar& t) { t.file("a/../../x", "x"); }, "package path cannot contain .."},
      {"duplicate", [&](RawTar& t) { t.dir("a").file("a", "x"); }, "duplicate package path: a"},
      {"bad checksum",
       [&](RawTar& t) {
         TarHeaderFields f;
         f.name = "x";
         // A header checksum counts its own eight-byte field as spaces, giving at least 8 × 32 =
         // 256, so a stored value of 1 can never match.
         f.checksum = 1;
         t.entry(f);
       },
       "read tar: invalid header checksum"},
      {"too large",
       [&](RawTar& t) {
         TarHeaderFields f;
         f.name = "big";
         // One byte over the per-file limit, with no content after the header: the refusal must
         // come from the header alone.
         f.size = kMaxPackageFileSize + 1;
         t.raw(tarHeaderBlock(f));
       },
       "invalid file size for big"},
      {"sparse pax", [&](RawTar& t) { special(t, 'x', "P/s", paxRecord("GNU.sparse.map", "0,1")).file("s", "x"); },
       "read tar: unsupported pax record GNU.sparse.map"},
      {"pax path climbing", [&](RawTar& t) { special(t, 'x', "P/ok", paxRecord("path", "../evil")).file("ok", "x"); },
       "package path cannot contain .."},
      {"GNU long name climbing", [&](RawTar& t) { special(t, 'L', "././@LongLink", "/etc/evil").file("ok", "x"); },
       "package path must be package-relative"},
      {"two pax headers",
       [&](RawTar& t) {
         special(t, 'x', "P", paxRecord("path", "a"));
         // The second extended header arrives before any file consumes the first, so it is refused
         // as repeated even though both records name the same path.
         special(t, 'x', "P", paxRecord("path", "a")).file("a", "x");
       },
       "read tar: invalid tar header: repeated extended header"},
  };
  for (const auto& c : cases) {
    {
      // The inner scope ends RawTar before the file is read back, so the archive is closed out
      // first.
      RawTar t(pkg);
      t.file("manifest.json", kManifest);
      c.write(t);
    }
    EXPECT_EQ(verifyError(pkg), c.error) << c.name;
    TempDir out;
    // The destination does not exist yet; extraction must fail with exactly the verification
    // message.
    auto e = ExtractFile(pkg, out.file("x"));
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().message(), c.error) << c.name;
  }
}

TEST(PackageVerify, FileCountLimit) {
  TempDir dir;
  std::string pkg = dir.file("many.vra");
  {
    RawTar t(pkg);
    t.file("manifest.json", kManifest);
    // 20001 payload files plus manifest.json make 20002 regular files, one over the limit;
    // manifest.json counts toward it.
    for (int i = 0; i < 20001; i++) t.file(fmt::format("f/{:05}", i), "");
  }
  EXPECT_EQ(verifyError(pkg), "package contains more than 20001 files");
  // At the limit the count passes and the next rule speaks.
  {
    RawTar t(pkg);
    t.file("manifest.json", kManifest);
    // 20000 plus manifest.json is exactly 20001, which is allowed; the next rule to fail is the
    // missing checksums.json.
    for (int i = 0; i < 20000; i++) t.file(fmt::format("f/{:05}", i), "");
  }
  EXPECT_EQ(verifyError(pkg), "checksums.json is missing");
}

TEST(PackageVerify, MetadataAndChecksums) {
  TempDir dir;
  std::string pkg = dir.file("p.vra");
  std::vector<std::pair<std::string, std::string>> files = {{"manifest.json", kManifest}, {"bin/app", "prog"}};
  // An empty checksums argument omits checksums.json entirely, which the "" case relies on.
  auto write = [&](const std::string& checksums, std::string manifest = kManifest) {
    RawTar t(pkg);
    t.file("manifest.json", manifest).file("bin/app", "prog");
    if (!checksums.empty()) t.file("checksums.json", checksums);
  };
  std::string good = checksumsFor(files);
  Json j = Json::parse(good);
  // Each edit works on a copy of the parsed good checksums, so cases do not leak into one another.
  auto with = [&](auto edit) {
    Json c = j;
    edit(c);
    return c.dump();
  };
  struct Case {
    std::string checksums;
    std::string error;
  };
  // The correct digest in uppercase is refused as an invalid checksum rather than a mismatch, so
  // only lowercase hex is accepted.
  std::string upper = sha256Hex("prog");
  for (auto& ch : upper) ch = char(std::toupper(ch));
  for (const auto& c : std::vector<Case>{
           {good, ""},
           {"", "checksums.json is missing"},
           {with([&](Json& c) { c["files"]["bin/app"] = upper; }), "invalid checksum for bin/app"},
           {with([](Json& c) { c["files"].erase("bin/app"); }), "checksum file list does not match package contents"},
           {with([](Json& c) {
              // Replacing bin/app with a checksums.json entry keeps the count the same; the
              // self-reference gets its own message rather than the list mismatch.
              c["files"].erase("bin/app");
              c["files"]["checksums.json"] = sha256Hex("");
            }),
            "checksums.json cannot checksum itself"},
           {with([](Json& c) { c["algorithm"] = "SHA256"; }), "checksums.json must use sha256"},
           {with([](Json& c) { c["extra"] = 1; }), "decode checksums.json: json: unknown field \"extra\""},
           {good + good, "checksums.json contains trailing data"},
           {good + " x", "checksums.json contains trailing data"},
           {with([](Json& c) { c["files"]["bin/app"] = sha256Hex("prog!"); }), "checksum mismatch for bin/app"},
           {with([](Json& c) { c["files"]["manifest.json"] = sha256Hex("{}"); }), "checksum mismatch for manifest.json"},
       }) {
    write(c.checksums);
    EXPECT_EQ(verifyError(pkg), c.error) << c.checksums;
  }
  // An empty manifest.json entry is reported the same way as an absent one.
  write(good, "");
  EXPECT_EQ(verifyError(pkg), "manifest.json is missing");
  {
    RawTar t(pkg);
    t.file("bin/app", "prog").file("checksums.json", good);
  }
  EXPECT_EQ(verifyError(pkg), "manifest.json is missing");

  // 8 MiB of manifest is read (and then fails as JSON); one byte more is refused.
  std::string big(kMaxPackageMetadata, ' ');
  // Exactly kMaxPackageMetadata bytes of spaces are read in full and then fail as JSON.
  write(good, big);
  EXPECT_TRUE(hasPrefix(verifyError(pkg), "decode manifest: ")) << verifyError(pkg);
  // One byte more is refused by the size limit before any decoding.
  write(good, big + " ");
  EXPECT_EQ(verifyError(pkg), "package metadata is too large");
}

TEST(PackageVerify, OneChangedPayloadByteIsAMismatch) {
  TempDir dir;
  auto built = testkit::buildPackage(testkit::fixtureSource("port-app"), dir.path(), "p.vra");
  ASSERT_TRUE(built) << built.error().message();
  auto entries = testkit::listPackage(*built);
  ASSERT_TRUE(entries);
  // Covers the payload, the manifest and a wizard form, each checked against the unchanged
  // checksums.json.
  for (const std::string target : {"bin/port-app", "manifest.json", "wizard/config.json"}) {
    std::string pkg = dir.file("changed.vra");
    {
      RawTar t(pkg);
      for (auto e : *entries) {
        // Replaces the last byte with a space, or with a newline if it was already a space, so
        // exactly one byte always differs from the built content.
        if (e.name == target) e.content[e.content.size() - 1] = e.content.back() == ' ' ? '\n' : ' ';
        t.file(e.name, e.content, e.mode);
      }
    }
    EXPECT_EQ(verifyError(pkg), "checksum mismatch for " + target);
  }
}

TEST(PackageVerify, WizardForms) {
  TempDir dir;
  std::string src = testkit::copySource(testkit::fixtureSource("port-app"), dir.file("src"));
  auto built = testkit::buildPackage(src, dir.path(), "p.vra");
  ASSERT_TRUE(built);
  auto entries = testkit::listPackage(*built);
  ASSERT_TRUE(entries);
  // Copies the built package without checksums.json and without the entry named by drop (an empty
  // drop matches nothing), optionally replaces wizard/install.json, and writes fresh checksums, so
  // only the wizard rule under test can fail.
  auto rewrite = [&](const std::string& drop, const std::string& replaceWith) {
    RawTar t(dir.file("w.vra"));
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : *entries) {
      if (e.name == "checksums.json" || e.name == drop) continue;
      std::string content = e.name == "wizard/install.json" && !replaceWith.empty() ? replaceWith : e.content;
      t.file(e.name, content, e.mode);
      files.emplace_back(e.name, content);
    }
    t.file("checksums.json", checksumsFor(files));
  };
  rewrite("wizard/install.json", "");
  EXPECT_EQ(verifyError(dir.file("w.vra")), "wizard file is missing: wizard/install.json");
  // One byte over kMaxWizardFormBytes.
  rewrite("", std::string(kMaxWizardFormBytes + 1, ' '));
  EXPECT_EQ(verifyError(dir.file("w.vra")), "wizard file is too large: wizard/install.json");
  // The form declares only port, while the fixture manifest's native arguments reference
  // admin_user.
  rewrite("", R"({"steps":[{"items":[{"type":"number","field":"port","label":"P"}]}]})");
  EXPECT_EQ(verifyError(dir.file("w.vra")),
            "native.args[3] references wizard field \"admin_user\", which is not declared in wizard/install.json");
  // The icon is not part of verification.
  rewrite("assets/icon.svg", "");
  EXPECT_EQ(verifyError(dir.file("w.vra")), "");
}

TEST(PackageVerify, StreamFaults) {
  TempDir dir;
  ASSERT_TRUE(dir.write("plain.vra", "not gzip at all"));
  // Bytes without a gzip header fail when the stream is opened.
  EXPECT_EQ(verifyError(dir.file("plain.vra")), "open gzip stream: gzip: invalid header");
  ASSERT_TRUE(dir.write("empty.vra", ""));
  // An empty file fails at the same stage with end-of-file.
  EXPECT_EQ(verifyError(dir.file("empty.vra")), "open gzip stream: EOF");
  // A missing file is checked by error kind, not by message text.
  auto missing = VerifyFile(dir.file("none.vra"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound());

  writeValid(dir.file("ok.vra"), {{"bin/app", std::string(200000, 'x') + "tail"}});
  EXPECT_EQ(verifyError(dir.file("ok.vra")), "");
  std::string bytes = dir.read("ok.vra");
  // Truncated at half its compressed bytes, the stream ends mid-archive, and the failure is
  // reported by the tar reader.
  ASSERT_TRUE(dir.write("cut.vra", bytes.substr(0, bytes.size() / 2)));
  EXPECT_TRUE(hasPrefix(verifyError(dir.file("cut.vra")), "read tar: ")) << verifyError(dir.file("cut.vra"));
  std::string flipped = bytes;
  // XOR with 0x55 flips four bits of the middle byte; only the presence of an error is asserted,
  // since the message depends on where the damage lands.
  flipped[flipped.size() / 2] ^= 0x55;
  ASSERT_TRUE(dir.write("flip.vra", flipped));
  EXPECT_NE(verifyError(dir.file("flip.vra")), "");
}

TEST(PackageVerify, ContentCapAndBombs) {
  TempDir dir;
  // All content together is capped even when every file is within its own limit.
  writeValid(dir.file("two.vra"), {{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
  PackageLimits small;
  small.maxContent = 1000;
  EXPECT_EQ(verifyError(dir.file("two.vra"), small), "package content is too large");
  EXPECT_EQ(verifyError(dir.file("two.vra")), "");
  TempDir out;
  // Verification and extraction both refuse, and extraction writes nothing.
  auto refusedWithoutWriting = [&](const std::string& pkg, const std::string& error, const PackageLimits& l = {}) {
    EXPECT_EQ(verifyError(pkg, l), error);
    // Using the package's base name gives each call its own destination. std::filesystem::is_empty
    // throws on a missing path, so the check below also requires that the folder was created and
    // left empty.
    std::string dest = out.file(baseName(pkg));
    auto e = ExtractFile(pkg, dest, l);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), error);
    EXPECT_TRUE(std::filesystem::is_empty(dest));
  };
  refusedWithoutWriting(dir.file("two.vra"), "package content is too large", small);

  // A header that claims 17 GiB over a stream of zeros is refused at the
  // header: nothing is inflated past it and nothing is written.
  std::string bomb = dir.file("bomb.vra");
  {
    RawTar t(bomb);
    t.file("manifest.json", kManifest);
    TarHeaderFields f;
    f.name = "zeros";
    // 17 GiB exceeds both the 2 GiB per-file limit and the 16 GiB total; the per-file check
    // reports first.
    f.size = int64_t(17) << 30;
    t.raw(tarHeaderBlock(f));
    std::string zeros(1 << 20, '\0');
    for (int i = 0; i < 64; i++) t.raw(zeros);
    t.finish(false);
  }
  refusedWithoutWriting(bomb, "invalid file size for zeros");

  // A stream of nothing but zeros ends at its first block: refused at once.
  std::string zeros = dir.file("zeros.vra");
  {
    RawTar t(zeros);
    std::string block(1 << 20, '\0');
    // 64 MiB of zero blocks with no header: the first zero block ends the archive, so the only
    // complaint is the missing manifest.
    for (int i = 0; i < 64; i++) t.raw(block);
    t.finish(false);
  }
  refusedWithoutWriting(zeros, "manifest.json is missing");

  // Directory entries are bounded too.
  std::string dirs = dir.file("dirs.vra");
  {
    RawTar t(dirs);
    // Four directory entries against maxEntries of 3.
    t.dir("a").dir("b").dir("c").dir("d");
  }
  PackageLimits few;
  few.maxEntries = 3;
  EXPECT_EQ(verifyError(dirs, few), "package contains more than 3 entries");

  // The running total is checked at each header.
  std::string many = dir.file("many.vra");
  {
    RawTar t(many);
    TarHeaderFields f;
    f.name = "z";
    // One 16-byte entry against maxContent of 15, with no manifest present: the content total is
    // checked at the header, before the manifest rule.
    f.size = 16;
    t.entry(f, std::string(16, '\0'));
    t.finish(false);
  }
  PackageLimits tiny;
  tiny.maxContent = 15;
  EXPECT_EQ(verifyError(many, tiny), "package content is too large");
}

// The native program is executable; a docker package's Compose file, which
// may carry generated credentials, is the owner's alone.
TEST(PackageExtract, ExtractsInsideAnEmptyFolder) {
  struct Case {
    const char* fixture;
    const char* id;
    std::vector<std::pair<const char*, mode_t>> modes;
  };
  const Case cases[] = {
      {"port-app",
       "fixture.port",
       {{"bin/port-app", 0755},
        {"manifest.json", 0644},
        {"checksums.json", 0644},
        {"wizard/install.json", 0644},
        {"assets/icon.svg", 0644}}},
      {"docker-app",
       "fixture.docker",
       {{"compose.yml", 0600}, {"manifest.json", 0644}, {"checksums.json", 0644}, {"wizard/install.json", 0644}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    TempDir dir;
    auto built = testkit::buildPackage(testkit::fixtureSource(c.fixture), dir.path(), "p.vra");
    ASSERT_TRUE(built);
    // Two missing levels deep; extraction must create both.
    std::string dest = dir.file("out/deeper");
    // Surrounding spaces are trimmed from the destination before use.
    auto m = ExtractFile(*built, "  " + dest + " ");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->id, c.id);
    for (const auto& [f, mode] : c.modes) {
      struct stat st {};
      ASSERT_EQ(::stat((dest + "/" + f).c_str(), &st), 0) << f;
      // Masks off the file-type bits and compares the permission, setuid, setgid and sticky bits.
      EXPECT_EQ(st.st_mode & 07777, mode) << f;
    }
    // The folder now holds the package, so a second extraction is refused.
    auto again = ExtractFile(*built, dest);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "extract destination is not empty");
  }
}

TEST(PackageExtract, NativeProgramMustBeAFile) {
  TempDir dir;
  {
    RawTar t(dir.file("p.vra"));
    // bin/app exists only as a directory entry.
    t.file("manifest.json", kManifest).dir("bin").dir("bin/app");
  }
  auto m = ExtractFile(dir.file("p.vra"), dir.file("out"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "native executable is not a regular file");
  {
    RawTar t(dir.file("q.vra"));
    t.file("manifest.json", kManifest);
  }
  // A package without bin/app at all fails with the path-bearing missing message.
  auto q = ExtractFile(dir.file("q.vra"), dir.file("out2"));
  ASSERT_FALSE(q);
  EXPECT_TRUE(hasPrefix(q.error().message(), "native executable is missing: ")) << q.error().message();
}

TEST(PackageExtract, FreeSpaceIsCheckedFirst) {
  TempDir dir;
  // 5000 bytes of payload cannot fit in the reported 4096 free bytes.
  writeValid(dir.file("p.vra"), {{"bin/app", std::string(5000, 'x')}});
  PackageLimits limits;
  limits.freeSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t(4096); };
  auto m = ExtractFile(dir.file("p.vra"), dir.file("out"), limits);
  ASSERT_FALSE(m);
  EXPECT_TRUE(hasPrefix(m.error().message(), "not enough free space to extract package: ")) << m.error().message();
  // The destination is created but nothing is unpacked into it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));
}

// The Compose file's mode is decided by the manifest read in the first pass;
// a package whose manifest differs in the second is refused.
TEST(PackageExtract, AManifestChangedBetweenThePassesIsRefused) {
  TempDir dir;
  writeValid(dir.file("p.vra"));
  PackageLimits limits;
  // The hook rewrites the file after ExtractFile has read it once, adding one byte to
  // manifest.json, so the next read sees a different manifest.
  limits.freeSpace = [&](const std::string&) -> Result<uint64_t> {
    RawTar t(dir.file("p.vra"));
    t.file("manifest.json", std::string(kManifest) + " ").file("bin/app", "#!/bin/sh\n");
    return uint64_t(1) << 30;
  };
  auto m = ExtractFile(dir.file("p.vra"), dir.file("out"), limits);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "package changed during extraction");
}

TEST(PackageArchive, LongNamesRoundTrip) {
  TempDir dir;
  std::string longDir = std::string(120, 'd') + "/" + std::string(90, 'e');  // prefix + name
  std::string longName = std::string(150, 'n') + ".txt";                     // pax path
  {
    // Written with the real GzipWriter and TarWriter, so the writer's encoding of long names, in
    // the prefix field and as a pax path, is read back through verification.
    int fd = ::open(dir.file("w.vra").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    GzipWriter gz(fd);
    TarWriter tar(gz);
    std::vector<std::pair<std::string, std::string>> files = {
        {"manifest.json", kManifest}, {"bin/app", "x"}, {longDir, "1"}, {longName, "2"}};
    for (const auto& [n, c] : files) {
      ASSERT_TRUE(tar.header(n, 0644, int64_t(c.size())));
      ASSERT_TRUE(tar.write(c.data(), c.size()));
      ASSERT_TRUE(tar.endEntry());
    }
    std::string sums = checksumsFor(files);
    ASSERT_TRUE(tar.header("checksums.json", 0644, int64_t(sums.size())));
    ASSERT_TRUE(tar.write(sums.data(), sums.size()));
    ASSERT_TRUE(tar.endEntry());
    ASSERT_TRUE(tar.close());
    // The tar is closed before the gzip stream is finished, and both before the descriptor is
    // closed.
    ASSERT_TRUE(gz.finish());
    ::close(fd);
  }
  auto v = VerifyFile(dir.file("w.vra"));
  ASSERT_TRUE(v) << v.error().message();
  auto entries = testkit::listPackage(dir.file("w.vra"));
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // Entries come back in the order they were written, with both long names intact.
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "bin/app", longDir, longName, "checksums.json"}));
}

}  // namespace
}  // namespace vorna::vra
