/*
 * Tests of the catalogue documents. Each table test builds records with entry() and detail(),
 * breaks one thing per case, and compares the exact error text returned by validateResourcePath,
 * validateDefinition, validateIndex, the decoders or validateIconFile. Through errorOf, an empty
 * want means the call must succeed. The cache test round-trips a CacheFile through encodeCacheFile
 * and decodeCacheFile. The icon test writes each case to its own file in a temporary directory
 * before sniffing it.
 */
#include "catalogs/vornaapps_documents.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/time_format.h"
#include "testing/temp_dir.h"

namespace vorna::catalogs::vornaapps {
namespace {

using namespace std::string_literals;

// A minimal entry that passes validateDefinition(false, ...). The ID and package ID both derive
// from name, so entries made from different names are not duplicates. The display name is "Notes"
// for all of them.
Definition entry(const std::string& name = "notes") {
  Definition d;
  d.schema = 1;
  d.id = "vorna." + name;
  d.packageId = "com.example." + name;
  d.name = "Notes";
  d.version = "1.0.0";
  d.detail = "apps/" + name + ".json";
  return d;
}

// Adds the package block that validateDefinition(true, ...) needs: a relative path, 64 lowercase
// hex characters and a size of 1234, which lies between 1 and kMaxPackageBytes.
Definition detail() {
  Definition d = entry();
  d.package = {"packages/notes-1.0.0.vra", std::string(64, 'a'), 1234};
  return d;
}

// Maps success to "", so a table can write "" for a case that must pass and the exact message for
// one that must fail.
std::string errorOf(const Status& st) { return st ? "" : st.error().message(); }

// Blanks around a path are trimmed before the checks, so " icons/app.png " passes and "   " counts
// as missing. A dot directory other than .git is allowed, while a double slash or a trailing slash
// counts as unclean.
TEST(VornaAppsDocuments, ResourcePaths) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"icons/app.png", ""},
      {" icons/app.png ", ""},
      {".github/icon.png", ""},
      {"", "resource path is required"},
      {"   ", "resource path is required"},
      {std::string(513, 'a'), "resource path is too long"},
      {"a\\b", "resource path contains an invalid character"},
      {"a\0b"s, "resource path contains an invalid character"},
      {"a://b", "resource path cannot be an absolute URL or contain a query or fragment"},
      {"a.png?x=1", "resource path cannot be an absolute URL or contain a query or fragment"},
      {"a.png#top", "resource path cannot be an absolute URL or contain a query or fragment"},
      {"/icons/app.png", "resource path must be relative to /VRA/"},
      {"C:icons", "resource path must be relative to /VRA/"},
      {"icons//app.png", "resource path must be clean and cannot contain traversal"},
      {"./app.png", "resource path must be clean and cannot contain traversal"},
      {"a/../b", "resource path must be clean and cannot contain traversal"},
      {"../app.png", "resource path must be clean and cannot contain traversal"},
      {"..", "resource path must be clean and cannot contain traversal"},
      {"icons/", "resource path must be clean and cannot contain traversal"},
      {".git", "resource path cannot reference repository metadata"},
      {".git/config", "resource path cannot reference repository metadata"},
  };
  // The "a\0b"s case relies on the s suffix, which keeps the embedded NUL inside the std::string;
  // a plain literal would end the path at "a".
  for (const auto& c : cases) EXPECT_EQ(errorOf(validateResourcePath(c.path)), c.want) << c.path;
}

// The whole ID may be 160 bytes. "vorna." is 6 bytes, so 6 + 154 = 160 passes and 6 + 155 = 161
// fails. The padded ID passes because it is trimmed first. An uppercase prefix, an empty name, a
// name starting with '-' and an inner space are all refused.
TEST(VornaAppsDocuments, SourceIDs) {
  for (std::string ok : std::vector<std::string>{"vorna.app", " vorna.app ", "vorna.a-b_c.d", "vorna." + std::string(154, 'x')})
    EXPECT_TRUE(ValidSourceID(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"Vorna.app", "vorna.", "vorna.-app", "app", "vorna.a b", "vorna." + std::string(155, 'x')})
    EXPECT_FALSE(ValidSourceID(bad)) << bad;
}

// Unlike the name, the package ID is not trimmed, so a leading space fails it. A version may carry
// '+' and '~', but may not start with a space or '-' or run to 81 characters. Detail and icon
// messages are prefixed with the field name and a colon.
TEST(VornaAppsDocuments, DefinitionRulesInOrder) {
  struct Case {
    const char* what;
    std::function<void(Definition&)> change;
    std::string want;
  } cases[] = {
      {"good", [](Definition&) {}, ""},
      {"schema", [](Definition& d) { d.schema = 2; }, "unsupported application schema 2"},
      {"id", [](Definition& d) { d.id = "Vorna.app"; }, "invalid application ID"},
      {"package id case", [](Definition& d) { d.packageId = "COM.EXAMPLE"; }, "invalid package ID"},
      {"package id space", [](Definition& d) { d.packageId = " com.example.notes"; }, "invalid package ID"},
      {"name missing", [](Definition& d) { d.name = "  "; }, "name is required"},
      {"name 160", [](Definition& d) { d.name = std::string(160, 'n'); }, ""},
      {"name 161", [](Definition& d) { d.name = std::string(161, 'n'); }, "name is too long"},
      {"name NUL", [](Definition& d) { d.name = "a\0b"s; }, "name contains invalid text"},
      {"name UTF-8", [](Definition& d) { d.name = "a\xff"; }, "name contains invalid text"},
      {"version build", [](Definition& d) { d.version = "1.0.0+build~2"; }, ""},
      {"version space", [](Definition& d) { d.version = " 1.0"; }, "invalid application version"},
      {"version dash", [](Definition& d) { d.version = "-1"; }, "invalid application version"},
      {"version long", [](Definition& d) { d.version = std::string(81, '1'); }, "invalid application version"},
      {"summary", [](Definition& d) { d.summary = std::string(4001, 's'); }, "summary is too long"},
      {"detail escape", [](Definition& d) { d.detail = "../x.json"; },
       "detail: resource path must be clean and cannot contain traversal"},
      {"icon absolute", [](Definition& d) { d.icon = "https://evil.test/x.png"; },
       "icon: resource path cannot be an absolute URL or contain a query or fragment"},
      {"introduction", [](Definition& d) { d.introduction = std::string(16001, 'i'); }, "introduction is too long"},
      {"architectures", [](Definition& d) { d.architectures = {"amd64", " "}; },
       "architectures cannot contain an empty value"},
  };
  for (const auto& c : cases) {
    Definition d = entry();
    c.change(d);
    // Each case starts from a fresh entry(). requirePackage is false, so these entries pass
    // without a package block.
    EXPECT_EQ(errorOf(validateDefinition(false, d)), c.want) << c.what;
  }
}

// entry() has no package block. It passes as an index entry but fails as a detail, with the
// resource path message prefixed by "package path: ".
TEST(VornaAppsDocuments, PackageBlockOnlyInDetails) {
  EXPECT_EQ(errorOf(validateDefinition(false, entry())), "");
  EXPECT_EQ(errorOf(validateDefinition(true, entry())), "package path: resource path is required");
  struct Case {
    std::function<void(PackageRef&)> change;
    std::string want;
  } cases[] = {
      {[](PackageRef&) {}, ""},
      {[](PackageRef& p) { p.size = int64_t(4) << 30; }, ""},
      {[](PackageRef& p) { p.size = 0; }, "package size is outside the supported range"},
      {[](PackageRef& p) { p.size = (int64_t(4) << 30) + 1; }, "package size is outside the supported range"},
      {[](PackageRef& p) { p.sha256 = std::string(64, 'A'); },
       "package sha256 must be 64 lowercase hexadecimal characters"},
      {[](PackageRef& p) { p.sha256 = std::string(63, 'a'); },
       "package sha256 must be 64 lowercase hexadecimal characters"},
      {[](PackageRef& p) { p.path = "/etc/passwd"; }, "package path: resource path must be relative to /VRA/"},
  };
  // Sizes from 1 to kMaxPackageBytes inclusive pass: 4 << 30 = 4294967296 passes, while zero and
  // one byte more fail. The digest must be exactly 64 lowercase hex characters, so 64 'A's and 63
  // 'a's both fail.
  for (const auto& c : cases) {
    Definition d = detail();
    c.change(d.package);
    EXPECT_EQ(errorOf(validateDefinition(true, d)), c.want);
  }
}

TEST(VornaAppsDocuments, IndexRules) {
  Index x;
  x.schema = 1;
  // The cap is inclusive: 1000 entries pass, and the 1001st entry pushed below is refused.
  for (int i = 0; i < 1000; i++) x.apps.push_back(entry("app" + std::to_string(i)));
  EXPECT_EQ(errorOf(validateIndex(x)), "");
  x.apps.push_back(entry("one-more"));
  EXPECT_EQ(errorOf(validateIndex(x)), "catalog contains more than 1000 applications");

  // Application numbers in messages count from one, so a fault in apps[1] reads "application 2".
  // An empty detail gives the required-field message, while a blank one is trimmed and fails the
  // resource path check. Duplicates are found by exact byte comparison, so "vorna.A" beside
  // "vorna.a" is accepted.
  struct Case {
    std::function<void(Index&)> change;
    std::string want;
  } cases[] = {
      {[](Index& i) { i.schema = 0; }, "unsupported catalog schema 0"},
      {[](Index& i) { i.name = std::string(161, 'c'); }, "catalog name is too long"},
      {[](Index& i) { i.updatedAt = std::string(81, 'u'); }, "catalog updatedAt is too long"},
      {[](Index& i) { i.apps[1].detail = " "; },
       "application 2: detail: resource path is required"},
      {[](Index& i) { i.apps[1].detail = ""; }, "application 2: detail is required"},
      {[](Index& i) { i.apps[1].icon = "a/../../b.png"; },
       "application 2: icon: resource path must be clean and cannot contain traversal"},
      {[](Index& i) { i.apps[1].id = i.apps[0].id; }, "duplicate application ID \"vorna.a\""},
      {[](Index& i) { i.apps[1].packageId = i.apps[0].packageId; },
       "duplicate package ID \"com.example.a\""},
      {[](Index& i) { i.apps[1].id = "vorna.A"; }, ""},  // IDs differing in case are different IDs
  };
  for (const auto& c : cases) {
    Index i;
    i.schema = 1;
    i.apps = {entry("a"), entry("b")};
    c.change(i);
    EXPECT_EQ(errorOf(validateIndex(i)), c.want);
  }
}

TEST(VornaAppsDocuments, StrictDecoding) {
  // Decoding succeeds for an entry that has no package block and no optional texts.
  auto ok = decodeIndex(Json::parse(R"({"schema":1,"apps":[{"schema":1,"id":"vorna.a","packageId":"aaa",
      "name":"A","version":"1","detail":"a.json","architectures":["amd64"]}]})"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->apps.at(0).architectures, std::vector<std::string>{"amd64"});
  // Each bad document breaks the structure once: an unknown key at the top, in an entry or in a
  // package block; a string, a fraction or an object where a number or an array belongs; a number
  // or a string where a string or an array belongs; or an array as the whole document.
  for (const char* bad : {
           R"({"schema":1,"apps":[],"extra":true})",
           R"({"schema":1,"apps":[{"schema":1,"id":"vorna.a","surprise":1}]})",
           R"({"schema":"1","apps":[]})",
           R"({"schema":1.5,"apps":[]})",
           R"({"schema":1,"apps":{}})",
           R"({"schema":1,"apps":[{"schema":1,"name":7}]})",
           R"({"schema":1,"apps":[{"schema":1,"architectures":"amd64"}]})",
           R"({"schema":1,"apps":[{"schema":1,"package":{"size":"12"}}]})",
           R"({"schema":1,"apps":[{"schema":1,"package":{"path":"p","oops":1}}]})",
           R"([1,2])",
       })
    EXPECT_FALSE(decodeIndex(Json::parse(bad))) << bad;
}

TEST(VornaAppsDocuments, CacheFileRoundTripAndRefusals) {
  CacheFile c;
  // 1,800,000,000 seconds plus 250 milliseconds. The encoding writes the fraction as .25, with
  // trailing zeros dropped, and decoding must give back the same instant.
  c.fetchedAt = WallTime(std::chrono::seconds(1'800'000'000) + std::chrono::milliseconds(250));
  c.catalog.schema = 1;
  c.catalog.name = "Test";
  c.catalog.apps = {entry("a")};
  std::string text = encodeCacheFile(c);
  EXPECT_EQ(text.back(), '\n');
  // The key is followed by a colon and one space, as indented output writes it.
  EXPECT_NE(text.find("\"fetchedAt\": \"2027-01-15T08:00:00.25Z\""), std::string::npos) << text;
  // Index entries carry an empty package block in the cache.
  Json written = Json::parse(text);
  EXPECT_EQ(written["catalog"]["apps"][0]["package"], Json::parse(R"({"path":"","sha256":"","size":0})"));
  // The seven keys are schema, id, packageId, name, version, detail and package. Summary,
  // category, author, developer, architectures, icon and introduction are empty and left out.
  EXPECT_EQ(written["catalog"]["apps"][0].size(), 7u) << "optional texts left out when empty";
  auto back = decodeCacheFile(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->fetchedAt, c.fetchedAt);
  EXPECT_EQ(back->catalog, c.catalog);

  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"schema":1,"fetchedAt":"0001-01-01T00:00:00Z","catalog":{"schema":1,"apps":[]}})", "invalid catalog cache"},
      {R"({"schema":2,"fetchedAt":"2026-01-01T00:00:00Z","catalog":{"schema":1,"apps":[]}})", "invalid catalog cache"},
      {R"({"schema":1,"catalog":{"schema":1,"apps":[]}})", "invalid catalog cache"},
      {R"({"schema":1,"fetchedAt":"2026-01-01T00:00:00Z","catalog":{"schema":3,"apps":[]}})",
       "unsupported catalog schema 3"},
      {R"({"schema":1,"fetchedAt":"2026-01-01T00:00:00Z","catalog":{"schema":1,"apps":[]},"more":1})",
       "json: unknown field \"more\""},
      {std::string(size_t(kMaxDocumentBytes) + 1, ' '), "catalog cache is too large"},
  };
  // Every refusal is checked by its exact message. A zero or missing fetchedAt and a cache schema
  // other than 1 share "invalid catalog cache". The catalog's own schema error passes through
  // unchanged. The size check comes before parsing, so one space over kMaxDocumentBytes fails as
  // too large rather than as bad JSON.
  for (const auto& k : cases) {
    auto r = decodeCacheFile(k.text);
    ASSERT_FALSE(r) << k.text.substr(0, 80);
    EXPECT_EQ(r.error().message(), k.want);
  }
}

// The extension is trimmed and lower-cased before comparison, and an empty one accepts any known
// type; an extension outside the five image types fails as a mismatch. An SVG with leading bytes
// and blank lines passes, but one whose svg element sits behind an XML declaration and 600 spaces
// is not recognized. Sizes from 1 to kMaxIconBytes inclusive pass.
TEST(VornaAppsDocuments, IconFiles) {
  TempDir t("vornaapps-icon");
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";
  struct Case {
    std::string content;
    std::string ext;
    std::string want;  // type, or "!" + error
  } cases[] = {
      {png, ".png", "image/png"},
      {png, " .PNG ", "image/png"},
      {png, "", "image/png"},
      {png, ".jpg", "!application icon extension does not match its content"},
      {png, ".ico", "!application icon extension does not match its content"},
      {"\xff\xd8\xff\xe0", ".jpeg", "image/jpeg"},
      {"GIF89a", ".gif", "image/gif"},
      {"RIFF\x01\x00\x00\x00WEBPABCD"s, ".webp", "image/webp"},
      // XML namespace names below are identifiers only: never fetched or resolved.
      {"\xef\xbb\xbf\n\n<svg xmlns='http://www.w3.org/2000/svg'/>", ".svg", "image/svg+xml"},
      {"<?xml version='1.0'?>" + std::string(600, ' ') + "<svg/>", ".svg",
       "!application icon must be PNG, JPEG, GIF, WebP, or SVG"},
      {"<html>hi</html>", "", "!application icon must be PNG, JPEG, GIF, WebP, or SVG"},
      {"", ".png", "!application icon has an invalid size or file type"},
      {png + std::string(size_t(kMaxIconBytes) - png.size(), '\0'), ".png", "image/png"},
      {png + std::string(size_t(kMaxIconBytes) - png.size() + 1, '\0'), ".png",
       "!application icon has an invalid size or file type"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file (icon0, icon1, ...), so no result depends on an earlier case's
    // content. n is already incremented when printed, so messages number the cases from one.
    std::string path = t.file("icon" + std::to_string(n++));
    ASSERT_TRUE(writeFile(path, c.content, 0644));
    auto r = validateIconFile(path, c.ext);
    EXPECT_EQ(r ? *r : "!" + r.error().message(), c.want) << n << " " << c.ext;
  }
  // A directory fails with the size-or-type message. A missing file fails with an error that
  // reports notFound, so callers can tell absence from a bad file.
  auto dir = validateIconFile(t.path(), ".png");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "application icon has an invalid size or file type");
  auto missing = validateIconFile(t.file("none.png"), ".png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().notFound());
}

}  // namespace
}  // namespace vorna::catalogs::vornaapps
