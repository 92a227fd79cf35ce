/*
 * Tests the pure steps of the 1Panel catalogue path against stored fixtures: the archive checks of
 * extractCatalogJSON, the typed parse and ordering of parseCatalog, the choice of the newest
 * Compose version, the cache encoding's byte-exact round trip, and prepareIcon's judgement of logo
 * bytes. Most cases compare whole error texts or their prefixes, so changing a message or the
 * order in which checks run breaks them. The tests share no state; each reads its fixtures afresh
 * through onePanelFixture.
 */
#include "catalogs/onepanel_catalog.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "catalogs/onepanel_logos.h"
#include "catalogs/onepanel_zip.h"
#include "onepanel_fixtures.h"

namespace vorna::catalogs::onepanel {
namespace {

using test::onePanelFixture;

// Gives the empty string for a success and the error's message otherwise, so a single equality
// covers both the accepted and the refused cases of a table.
std::string errorOf(const auto& r) { return r ? std::string() : r.error().message(); }

TEST(OnePanelZip, ChecksRunInOrderWithTheirMessages) {
  const std::string openArchive = "open 1Panel catalog archive: ";
  struct Case {
    const char* fixture;
    std::string want;  // "" : accepted
  };
  // An archive that breaks several rules reports only the first check it fails, so each message
  // here also fixes the order of the checks. The two ratio fixtures differ by one compressed byte
  // at a 1,048,576-byte document, which places the ratio limit inside that one byte.
  const Case cases[] = {
      {"good", ""},
      {"stored", ""},
      {"both-empty", ""},  // both sizes 0: an empty document
      {"ratio-200", ""},   // 1,048,576 / 5,217 = 200
      {"ratio-201", "1Panel catalog compression ratio is excessive"},  // / 5,216 = 201
      {"not-a-zip", openArchive + "zip: not a valid zip file"},
      {"directory-outside", openArchive + "zip: not a valid zip file"},
      {"zip64-sizes", openArchive + "zip: ZIP64 archives are not supported"},
      {"zip64-extra", openArchive + "zip: ZIP64 archives are not supported"},
      {"zip64-locator", openArchive + "zip: ZIP64 archives are not supported"},
      {"no-entries", "1Panel catalog archive must contain exactly one file"},
      {"two-entries", "1Panel catalog archive must contain exactly one file"},
      {"nested", "1Panel catalog archive contains an unexpected root"},
      {"other-case", "1Panel catalog archive contains an unexpected root"},
      {"folder", "1Panel catalog archive contains an unexpected root"},
      {"folder-attribute", "1Panel catalog archive contains an unexpected root"},
      {"encrypted", "encrypted 1Panel catalog entries are not supported"},
      {"too-large", "1Panel catalog JSON is too large"},
      {"ratio-invalid", "1Panel catalog compression ratio is invalid"},
      {"method-bzip2", "open 1Panel catalog entry: zip: unsupported compression algorithm"},
      {"bad-crc", "zip: checksum error"},
      {"size-short", "zip: not a valid zip file"},
      {"size-long", "unexpected EOF"},
      {"cut-stream", "unexpected EOF"},
      {"corrupt-stream", "zip: corrupt deflate data"},
  };
  // The fixture must be non-empty: a missing file read as empty would be refused as a bad archive
  // and could pass a refusing case by accident.
  for (const auto& c : cases) {
    std::string bytes = onePanelFixture(std::string("catalog/") + c.fixture + ".zip");
    ASSERT_FALSE(bytes.empty()) << c.fixture;
    auto json = extractCatalogJSON(bytes);
    EXPECT_EQ(errorOf(json), c.want) << c.fixture;
  }
  // The deflated and the stored archive must yield identical text, so both compression methods
  // lead to the same document.
  auto deflated = extractCatalogJSON(onePanelFixture("catalog/good.zip"));
  auto stored = extractCatalogJSON(onePanelFixture("catalog/stored.zip"));
  ASSERT_TRUE(deflated && stored);
  EXPECT_EQ(*deflated, *stored);
  // The archive right at the ratio limit gives exactly 1 MiB of text, and that text must still
  // parse as a catalogue.
  auto big = extractCatalogJSON(onePanelFixture("catalog/ratio-200.zip"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 1'048'576u);
  EXPECT_TRUE(parseCatalog(*big));
}

TEST(OnePanelZip, EveryCutOfAnArchiveFailsCleanly) {
  std::string bytes = onePanelFixture("catalog/single.zip");
  ASSERT_FALSE(bytes.empty());
  // Every prefix of a valid archive, from zero bytes up to one byte short of the whole, must come
  // back as an error.
  for (size_t n = 0; n < bytes.size(); n++) {
    EXPECT_FALSE(extractCatalogJSON(std::string_view(bytes).substr(0, n))) << n;
  }
  // A comment after the end record is allowed; one longer than what follows is not.
  EXPECT_TRUE(extractCatalogJSON(bytes.substr(0, bytes.size() - 2) + std::string{'\x03', '\0', 'a', 'b', 'c'}));
  // Dropping the last two bytes and appending a new little-endian length with three bytes of text
  // rewrites the end record's comment length: 3 matches the bytes that follow and is accepted,
  // while 9 runs past the end of the data and is refused.
  EXPECT_FALSE(extractCatalogJSON(bytes.substr(0, bytes.size() - 2) + std::string{'\x09', '\0', 'a', 'b', 'c'}));
}

// parseCatalog both drops the records that are not installable and sorts the rest; the IDs list
// checks both at once.
TEST(OnePanelCatalogParse, RecordRules) {
  auto entries = parseCatalog(onePanelFixture("json/rules.json"));
  ASSERT_TRUE(entries) << errorOf(entries);
  std::vector<std::string> ids;
  for (const auto& e : *entries) ids.push_back(e.ID);
  // Sorted by lower-cased name ("alpha" twice: by key), skipped records absent.
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha-a", "alpha-b", "from-id", "redis", "ties", "wordpress", "Zeta"}));

  // Index 5 is wordpress in the sorted order above.
  const Entry& wp = (*entries)[5];
  EXPECT_EQ(wp.Name, "WordPress");
  EXPECT_EQ(wp.Title, "WordPress title");
  EXPECT_EQ(wp.Description, "博客");
  EXPECT_EQ(wp.Category, "Website");
  EXPECT_EQ(wp.Type, "website");
  EXPECT_EQ(wp.Architectures, (std::vector<std::string>{"amd64", "arm64"}));
  EXPECT_EQ(wp.NewestVersion, "6.4");
  EXPECT_EQ(wp.LastModified, 20);
  ASSERT_EQ(wp.Versions.size(), 1u);
  const auto& fields = wp.Versions[0].FormFields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].Default, "1e3");  // the literal, not 1000.0
  EXPECT_EQ(fields[0].EnvKey, "LIMIT");
  EXPECT_TRUE(fields[0].Required);
  // A string default keeps its quotes, because the field holds JSON text: an empty JSON string is
  // two quote characters, while an absent default is the empty string.
  EXPECT_EQ(fields[1].Default, "\"\"");
  EXPECT_TRUE(fields[1].Random);
  EXPECT_EQ(fields[1].Rule, "paramComplexity");
  EXPECT_EQ(fields[2].Default, "");  // absent

  // Where two records share a key, this entry's name and newest version come from the later
  // record.
  EXPECT_EQ((*entries)[3].Name, "Redis");  // the second record of the key
  EXPECT_EQ((*entries)[3].NewestVersion, "7.2");
  EXPECT_EQ((*entries)[4].NewestVersion, "2.0");  // tie on the stamp: the greater name
  EXPECT_EQ((*entries)[4].LastModified, 7);
  EXPECT_EQ((*entries)[4].Versions.size(), 5u);  // every version kept, unfiltered
  const Entry& fromID = (*entries)[2];
  EXPECT_EQ(fromID.Name, "From Id");
  EXPECT_EQ(fromID.Description, "plain");
  EXPECT_EQ(fromID.Category, "Tools");
  // "Zeta" sorts last despite its capital letter because names are compared lower-cased, and its
  // key keeps its original case.
  EXPECT_EQ((*entries)[6].Name, "Zeta");
}

// Each bad document must fail. A prefix is enough where the rest of the message varies, as with
// the overflowing number.
TEST(OnePanelCatalogParse, DocumentErrors) {
  const std::string decode = "decode 1Panel catalog: ";
  struct Case {
    std::string text;
    std::string wantPrefix;
  };
  // A missing or null apps field counts as a document with no applications rather than a decode
  // error, while a top-level array is a decode error. A wrongly typed value inside any record
  // (tags, additionalProperties, files) fails the whole document instead of skipping that record.
  // 18446744073709551615 does not fit an int64. Text after the document is invalid, and 100 nested
  // arrays exceed the 64-level depth limit.
  const Case cases[] = {
      {onePanelFixture("json/empty-apps.json"), "1Panel catalog contains no applications"},
      {"{}", "1Panel catalog contains no applications"},
      {"null", "1Panel catalog contains no applications"},
      {onePanelFixture("json/none-installable.json"), "1Panel catalog contains no installable web applications"},
      {onePanelFixture("json/wrong-type.json"), decode + "json: cannot unmarshal string into Go struct field .lastModified of type int64"},
      {onePanelFixture("json/float-stamp.json"), decode + "json: cannot unmarshal number into Go struct field .lastModified of type int64"},
      {onePanelFixture("json/apps-object.json"), decode + "json: cannot unmarshal object into Go struct field .apps of type array"},
      {onePanelFixture("json/not-json.json"), decode + "invalid JSON"},
      {"[]", decode + "json: cannot unmarshal array into a 1Panel catalog"},
      {R"({"apps":[{"tags":[1]}]})", decode + "json: cannot unmarshal number into Go struct field .tags of type string"},
      {R"({"apps":[{"additionalProperties":[]}]})", decode + "json: cannot unmarshal array into Go struct field .additionalProperties of type object"},
      {R"({"apps":[{"versions":[{"files":["x"]}]}]})", decode + "json: cannot unmarshal string into Go struct field .files of type object"},
      {R"({"apps":[{"lastModified":18446744073709551615}]})", decode + "json: cannot unmarshal number"},
      {R"({"apps":[7]})", decode + "json: cannot unmarshal number into Go struct field .apps of type object"},
      {"{\"apps\":[]} x", decode + "invalid JSON"},
      {std::string(100, '[') + std::string(100, ']'), decode + "invalid JSON: nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto r = parseCatalog(c.text);
    // Only the first 80 characters are shown, which keeps the long fixture texts out of failure
    // output.
    ASSERT_FALSE(r) << c.text.substr(0, 80);
    EXPECT_TRUE(r.error().message().starts_with(c.wantPrefix)) << r.error().message();
  }
}

// A document of hundreds of thousands of records that are nothing: each is
// judged and dropped as it is read (holding them all decoded took gigabytes
// at the 16 MiB the archive check lets through), and a broken record after
// them still fails the whole document.
TEST(OnePanelCatalogParse, ManyEmptyRecords) {
  // The loop stops at 1,048,578 bytes: the 9-byte opening plus 349,523 empty records of 3 bytes
  // each.
  std::string doc = "{\"apps\":[";
  while (doc.size() < (size_t(1) << 20)) doc += "{},";
  // A single installable record placed after all the empty ones must still be found.
  std::string installable =
      R"({"additionalProperties":{"key":"last","type":"website"},"versions":[{"name":"1","files":[{"name":"docker-compose.yml"}]}]})";
  auto good = parseCatalog(doc + installable + "]}");
  ASSERT_TRUE(good) << errorOf(good);
  ASSERT_EQ(good->size(), 1u);
  EXPECT_EQ(good->front().ID, "last");
  // The same document ending in one more empty record is valid JSON but has nothing installable.
  EXPECT_EQ(errorOf(parseCatalog(doc + "{}]}")), "1Panel catalog contains no installable web applications");
  // A wrongly typed field in the very last record still fails the document, so records dropped as
  // they are read are still type-checked.
  EXPECT_EQ(errorOf(parseCatalog(doc + R"({"name":7}]})")),
            "decode 1Panel catalog: json: cannot unmarshal number into Go struct field .name of type string");
}

TEST(OnePanelCatalogParse, NewestComposeVersion) {
  // Builds a version from its name, modification stamp and file names.
  auto v = [](std::string name, int64_t modified, std::vector<std::string> files) {
    Version out;
    out.Name = std::move(name);
    out.LastModified = modified;
    for (auto& f : files) out.Files.push_back({std::move(f)});
    return out;
  };
  EXPECT_EQ(newestComposeVersion({}), nullptr);
  // Neither version qualifies: the first has no Compose file, and the second's empty name is not a
  // valid segment.
  EXPECT_EQ(newestComposeVersion({v("1.0", 1, {"README.md"}), v("", 2, {"docker-compose.yml"})}), nullptr);
  // The padded, upper-case " DOCKER-compose.yml " still counts as a Compose file. "." is refused
  // even with stamp 99, so "a..b" wins on its stamp of 99.
  std::vector<Version> vs = {v("1.0", 5, {"docker-compose.yml"}), v("0.9", 9, {" DOCKER-compose.yml "}),
                             v("a..b", 99, {"docker-compose.yml"}), v(".", 99, {"docker-compose.yml"})};
  // "a..b" is a valid segment: two dots inside a name are not a dot segment.
  EXPECT_EQ(newestComposeVersion(vs)->Name, "a..b");
  // Without "a..b", "." stays invalid, and "0.9" with stamp 9 beats "1.0" with stamp 5.
  vs.erase(vs.begin() + 2);
  EXPECT_EQ(newestComposeVersion(vs)->Name, "0.9");
}

// A catalogue of the fixture's entries with a refresh time that has a nanosecond part. If the
// parse fails, Apps stays empty and the callers' non-empty assertions stop the test.
Catalog sampleCatalog() {
  auto entries = parseCatalog(onePanelFixture("json/rules.json"));
  Catalog c;
  c.Source = "https://onepanel-official.test/stable/1panel.json.zip";
  c.RefreshedAt = WallTime(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  if (entries) c.Apps = std::move(*entries);
  return c;
}

TEST(OnePanelCatalogCache, EncodesAndDecodesLosslessly) {
  Catalog c = sampleCatalog();
  ASSERT_FALSE(c.Apps.empty());
  // Texts that look like the encoder's own placeholders stay texts.
  c.Apps[0].Title = "\x01literal-0-0~";
  c.Apps[0].Description = "\x01literal-1-0~ and \"quotes\"";
  // The encoder writes each default's raw literal in place of a marker text, so user text shaped
  // like a marker must be written and read back as plain text.
  std::string text = encodeCatalog(c);
  EXPECT_TRUE(text.ends_with("}\n"));
  // The output is two-space indented with schema first, the default is the bare literal 1e3 rather
  // than a string or 1000, and the refresh time keeps all nine fractional digits.
  EXPECT_NE(text.find("\n  \"schema\": 1,\n"), std::string::npos);
  EXPECT_NE(text.find("\"default\": 1e3"), std::string::npos);
  EXPECT_NE(text.find("\"refreshedAt\": \"2023-11-14T22:13:20.123456789Z\""), std::string::npos);
  // The output is valid JSON even with raw literals spliced in.
  ASSERT_TRUE(parseJSON(text));
  auto back = decodeCatalog(text);
  ASSERT_TRUE(back) << errorOf(back);
  // Encoding the decoded catalogue must reproduce the text byte for byte, not merely an equal
  // structure.
  EXPECT_EQ(encodeCatalog(*back), text);
  EXPECT_EQ(back->Apps[0].Title, c.Apps[0].Title);
  EXPECT_EQ(back->RefreshedAt, c.RefreshedAt);
  const auto& fields = back->Apps[5].Versions[0].FormFields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].Default, "1e3");
  EXPECT_EQ(fields[2].Default, "");  // written as null

  // Many defaults, each put back in its own place.
  Catalog many = c;
  // 2000 fields with distinct literals check that each literal returns to its own field. For
  // example, i = 194 writes "194e5", since 194 % 7 is 5.
  auto& manyFields = many.Apps[5].Versions[0].Fields;
  manyFields.clear();
  for (int i = 0; i < 2000; i++) {
    FormField f;
    f.Default = fmt::format("{}e{}", i, i % 7);
    manyFields.push_back(std::move(f));
  }
  auto manyBack = decodeCatalog(encodeCatalog(many));
  ASSERT_TRUE(manyBack);
  const auto& backFields = manyBack->Apps[5].Versions[0].Fields;
  ASSERT_EQ(backFields.size(), 2000u);
  // Samples every 97th field: 0, 97, 194, and so on up to 1940.
  for (int i = 0; i < 2000; i += 97) EXPECT_EQ(backFields[i].Default, fmt::format("{}e{}", i, i % 7));

  // A default that is not JSON (built in code, not parsed) is written as null.
  c.Apps[5].Versions[0].Fields[0].Default = "not json";
  // The unparseable default is written as null and so reads back as absent.
  auto again = decodeCatalog(encodeCatalog(c));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Apps[5].Versions[0].Fields[0].Default, "");

  // A text holding thousands of the placeholder markers (and look-alikes that
  // are not one: a leading zero, no number, no closing "-") still encodes
  // losslessly, its literals in place.
  Catalog crowded = sampleCatalog();
  // Malformed look-alikes: a leading zero, no number, a number with no closing "-", and one cut
  // off mid-marker.
  std::string markers = "\x01literal-01-\x01literal-\x01literal-5000 \x01literal-\x01literal-3-";
  // 5000 well-formed markers follow, numbered 0 to 4999. All of them must come back unchanged, and
  // the real 1e3 default must still be written bare.
  for (int i = 0; i < 5000; i++) markers += fmt::format("\x01literal-{}-0~", i);
  crowded.Apps[0].Description = markers;
  std::string crowdedText = encodeCatalog(crowded);
  EXPECT_NE(crowdedText.find("\"default\": 1e3"), std::string::npos);
  auto crowdedBack = decodeCatalog(crowdedText);
  ASSERT_TRUE(crowdedBack) << errorOf(crowdedBack);
  EXPECT_EQ(crowdedBack->Apps[0].Description, markers);
  EXPECT_EQ(crowdedBack->Apps[5].Versions[0].FormFields()[0].Default, "1e3");
  // Re-encoding the decoded crowded catalogue gives the same text again.
  EXPECT_EQ(encodeCatalog(*crowdedBack), crowdedText);
}

// prepareIcon decides the type from the bytes and the size from the image header, and returns the
// original bytes with the matching extension.
TEST(OnePanelLogos, PrepareIcon) {
  struct Case {
    const char* fixture;
    const char* wantExtension;  // nullptr: refused with wantError
    std::string wantError;
  };
  // A 4096-pixel side is accepted and 4097 is refused; a 5000×10 image is refused on its long
  // side. Failures from the image decoder only need the "decode 1Panel icon: " prefix, since the
  // decoder's own text follows it.
  const Case cases[] = {
      {"logo-64.png", ".png", ""},
      {"logo.jpg", ".jpg", ""},
      {"logo-4096.webp", ".webp", ""},
      {"logo.svg", nullptr, "unsupported 1Panel icon type text/xml; charset=utf-8"},
      {"logo.gif", nullptr, "unsupported 1Panel icon type image/gif"},
      {"logo-5000x10.png", nullptr, "1Panel icon dimensions are invalid"},
      {"logo-0x5.png", nullptr, "decode 1Panel icon: "},  // the PNG reader refuses a zero side
      {"logo-4097.webp", nullptr, "1Panel icon dimensions are invalid"},
      {"logo-cut.png", nullptr, "decode 1Panel icon: "},
  };
  for (const auto& c : cases) {
    std::string bytes = onePanelFixture(std::string("logos/") + c.fixture);
    ASSERT_FALSE(bytes.empty()) << c.fixture;
    auto icon = prepareIcon(bytes);
    if (c.wantExtension) {
      ASSERT_TRUE(icon) << c.fixture << ": " << errorOf(icon);
      EXPECT_EQ(icon->extension, c.wantExtension);
      EXPECT_EQ(icon->bytes, bytes);  // never re-encoded
    } else {
      ASSERT_FALSE(icon) << c.fixture;
      EXPECT_TRUE(icon.error().message().starts_with(c.wantError)) << c.fixture << ": " << icon.error().message();
    }
  }
  // The type is detected from the content alone, so plain words and even an empty input are
  // reported as text/plain and refused.
  EXPECT_EQ(errorOf(prepareIcon("plain words")), "unsupported 1Panel icon type text/plain; charset=utf-8");
  EXPECT_EQ(errorOf(prepareIcon("")), "unsupported 1Panel icon type text/plain; charset=utf-8");
}

}  // namespace
}  // namespace vorna::catalogs::onepanel
