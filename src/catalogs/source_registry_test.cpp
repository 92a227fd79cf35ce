/*
 * Tests the source-list rules and the registry built on them: validation and normalisation
 * messages, construction arguments, the exact file form and mode, and recovery from damaged or
 * foreign files. They also cover resolving public IDs, reusing a source's disk cache after removal
 * and re-adding, and agreement of file and memory after concurrent replacements. Each test makes
 * its own OwnCatalogues fixture, which supplies the data folder, the application manager, a
 * catalogue host and registries over that folder.
 */
#include "catalogs/source_registry.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "catalogs/store_test_kit.h"

namespace vorna::catalogs::vornaapps {
namespace {

using storetest::OwnCatalogues;
using storetest::ownApp;
namespace fs = std::filesystem;

// The defaults give an enabled source with a valid HTTPS address and a name, so each case changes
// only what it tests.
SourceSpec spec(std::string key, std::string url = "https://apps.example.test/", bool enabled = true,
                std::string name = "Apps") {
  return SourceSpec{std::move(key), std::move(name), std::move(url), enabled};
}

// Returns the refusal text, or an empty string when the list is accepted. A refusal of another
// kind also fails the test.
std::string refusal(const std::vector<SourceSpec>& list) {
  auto r = normalizeSourceSpecs(list);
  if (r) return "";
  EXPECT_TRUE(r.error().is(kErrInvalidSourceConfig)) << r.error().message();
  return r.error().message();
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(SourceSpecs, ListRules) {
  std::vector<SourceSpec> twenty, twentyOne;
  // Puts src0 to src19 in twenty and src20 in twentyOne; the insert below puts the twenty in
  // front, giving 21 specs.
  for (int i = 0; i < 21; i++) (i < 20 ? twenty : twentyOne).push_back(spec("src" + std::to_string(i)));
  twentyOne.insert(twentyOne.begin(), twenty.begin(), twenty.end());
  EXPECT_EQ(refusal(twenty), "");
  EXPECT_EQ(refusal(twentyOne), "invalid application source configuration: at most 20 application sources are supported");

  const std::string invalidKey =
      "invalid application source configuration: source 1 has an invalid key {}; use 2-24 lowercase letters, "
      "digits or dashes, and no dots";
  // Covers a key that is too short, one with a dot, three names the test expects refused though
  // they are well formed, and an empty key. Each is refused as source 1 with the key quoted.
  for (std::string key : {"a", "acme.x", "1panel", "vorna", "casaos", ""})
    EXPECT_EQ(refusal({spec(key)}), fmt::format(fmt::runtime(invalidKey), quote(key))) << key;

  // The first spec lower-cases to "acme", so the second is reported as the repeat.
  EXPECT_EQ(refusal({spec("Acme"), spec("acme")}),
            "invalid application source configuration: source 2 repeats the key \"acme\"");
  // Sixty CJK characters are 180 bytes but pass, since the limit counts characters.
  EXPECT_EQ(refusal({spec("acme", "https://a.test/", true, repeat("名", 60))}), "");
  // An empty name, a blank one that trims to empty, and 61 characters all get the same message.
  for (std::string name : {std::string(), std::string("   "), repeat("名", 61)})
    EXPECT_EQ(refusal({spec("acme", "https://a.test/", true, name)}),
              "invalid application source configuration: source 1 needs a name of at most 60 characters");

  struct Case {
    std::string url;
    std::string message;
  } urls[] = {
      {"", "address is required"},
      {"https://a.test/" + std::string(2040, 'x'), "address is longer than 2048 characters"},
      {"ftp://a.test/", "Vorna application source must use HTTP or HTTPS"},
      {"http://apps.example.test/", "non-loopback Vorna application sources must use HTTPS"},
      {"https://user@a.test/", "invalid Vorna application source URL"},
      {"https://a.test/?q=1", "invalid Vorna application source URL"},
  };
  // The long address is 15 + 2040 = 2055 bytes, over 2048. The other cases show the base-URL rule
  // messages, prefixed with the source position.
  for (const auto& c : urls) {
    EXPECT_EQ(refusal({spec("acme", c.url)}), "invalid application source configuration: source 1: " + c.message)
        << c.url;
    // A disabled source is checked all the same.
    EXPECT_EQ(refusal({spec("acme", c.url, false)}), "invalid application source configuration: source 1: " + c.message);
  }

  // Blanks around every field are trimmed and the key is lower-cased. A loopback address passes
  // over plain HTTP.
  auto ok = normalizeSourceSpecs({spec("  MySrc ", " http://127.0.0.1:9/x/ ", false, "  我的源 ")});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].Key, "mysrc");
  EXPECT_EQ((*ok)[0].Name, "我的源");
  EXPECT_EQ((*ok)[0].URL, "http://127.0.0.1:9/x/");
  EXPECT_FALSE((*ok)[0].Enabled);
}

TEST(SourceRegistryTest, ConstructionNeedsManagerAndFolder) {
  OwnCatalogues c;
  EXPECT_EQ(SourceRegistry::New(c.data, nullptr, nullptr).error().message(), "VRA application manager is required");
  EXPECT_EQ(SourceRegistry::New("  ", c.manager, nullptr).error().message(), "data directory is required");
}

TEST(SourceRegistryTest, FileFormAndRefusalsKeepTheList) {
  OwnCatalogues c;
  auto reg = c.registry();
  ASSERT_TRUE(reg);
  // No file exists until the first SetSpecs writes one.
  EXPECT_FALSE(pathExists(reg->configPath()));
  ASSERT_TRUE(reg->SetSpecs({spec("MySrc", c.sourceURL("mysrc"), true, " Mine ")}));
  auto text = readFile(reg->configPath());
  ASSERT_TRUE(text);
  // The file holds the normalised key and name in a two-space indented layout.
  EXPECT_EQ(*text,
            "{\n  \"version\": 1,\n  \"sources\": [\n    {\n      \"key\": \"mysrc\",\n      \"name\": \"Mine\",\n"
            "      \"url\": \"" + c.sourceURL("mysrc") + "\",\n      \"enabled\": true\n    }\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(reg->configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(reg->HasAny());

  // A refused list changes neither the entries nor a byte of the file.
  auto refused = reg->SetSpecs({spec("1panel")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kErrInvalidSourceConfig));
  ASSERT_EQ(reg->Entries().size(), 1u);
  EXPECT_EQ(reg->Entries()[0].Spec.Key, "mysrc");
  EXPECT_EQ(*readFile(reg->configPath()), *text);

  // A new registry over the same folder reads the same list.
  auto again = c.registry();
  // A second registry over the same folder reads the list back from the file.
  ASSERT_EQ(again->Entries().size(), 1u);
  EXPECT_EQ(again->Entries()[0].Spec.Name, "Mine");

  // An empty list is still written, as an empty array.
  ASSERT_TRUE(reg->SetSpecs({}));
  EXPECT_EQ(*readFile(reg->configPath()), "{\n  \"version\": 1,\n  \"sources\": []\n}");
  EXPECT_FALSE(reg->HasAny());
}

TEST(SourceRegistryTest, DamagedAndForeignFiles) {
  OwnCatalogues c;
  std::string path = joinPath(c.data, "vornaapps/sources.json");
  ASSERT_TRUE(mkdirAll(dirName(path)));
  // A truncated document stands for a damaged file.
  ASSERT_TRUE(writeFile(path, "{", 0600));
  auto reg = c.registry();  // Load succeeds
  EXPECT_TRUE(reg->Entries().empty());
  // The damaged file is replaced by version 1 with an empty list.
  EXPECT_EQ(*readFile(path), "{\n  \"version\": 1,\n  \"sources\": []\n}");
  int copies = 0;
  for (const auto& e : fs::directory_iterator(dirName(path)))
    if (hasPrefix(e.path().filename().string(), "sources.json.corrupt-")) {
      copies++;
      EXPECT_EQ(*readFile(e.path().string()), "{");
    }
  // Exactly one damaged copy is kept, and it holds the original bytes.
  EXPECT_EQ(copies, 1);

  // Another version, or a list that breaks a rule: ignored and left alone.
  for (std::string body : {R"({"version":2,"sources":[]})",
                           R"({"version":1,"sources":[{"key":"vorna","name":"x","url":"https://a.test/","enabled":true}]})"}) {
    // Version 2, and a list with a refused key, are left untouched on disk and give no entries.
    ASSERT_TRUE(writeFile(path, body, 0600));
    auto r = c.registry();
    EXPECT_TRUE(r->Entries().empty());
    EXPECT_EQ(*readFile(path), body);
  }
}

TEST(SourceRegistryTest, ResolveOwnerOfAnID) {
  OwnCatalogues c;
  auto official = c.official();
  auto reg = c.registry(official);
  ASSERT_TRUE(reg->SetSpecs({spec("acme", c.sourceURL("acme")), spec("off", c.sourceURL("off"), false)}));
  // Surrounding blanks are trimmed, and the remote ID takes the official prefix in place of the
  // key.
  auto acme = reg->Resolve(" acme.notes ");
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->service, reg->Entries()[0].service);
  EXPECT_EQ(acme->remoteID, "vorna.notes");
  auto own = reg->Resolve("vorna.notes");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->service, official);
  // The cases are: no rest, no dot, a disabled source, an unknown key, empty input, an official ID
  // that fails the ID check, and an upper-case key.
  for (std::string id : {"acme.", "acme", "off.notes", "other.notes", "", "vorna.-x", "Acme.notes"})
    EXPECT_FALSE(reg->Resolve(id)) << id;
  // Disabling the only source removes it from resolution and from HasAny.
  ASSERT_TRUE(reg->SetSpecs({spec("acme", c.sourceURL("acme"), false)}));
  EXPECT_FALSE(reg->Resolve("acme.notes"));
  EXPECT_FALSE(reg->HasAny());
}

TEST(SourceRegistryTest, DiskCacheSurvivesRemoveAndReAdd) {
  OwnCatalogues c;
  c.publish("acme", {ownApp("notes", "Notes"), ownApp("todo", "Todo")});
  auto reg = c.registry();
  ASSERT_TRUE(reg->SetSpecs({spec("acme", c.sourceURL("acme"))}));
  // The fresh client has nothing cached; List then fetches the index once.
  EXPECT_FALSE(reg->Entries()[0].service->CachedStatus().found);
  auto listed = reg->Entries()[0].service->List(Context::background(), false);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->Apps[0].SourceID, "acme.notes");

  ASSERT_TRUE(reg->SetSpecs({}));
  ASSERT_TRUE(reg->SetSpecs({spec("acme", c.sourceURL("acme"))}));
  // The re-added source gets a new client that finds the earlier cache, with the same count and
  // refresh time, and the index was fetched only once in total.
  auto status = reg->Entries()[0].service->CachedStatus();
  EXPECT_TRUE(status.found);
  EXPECT_EQ(status.count, 2u);
  EXPECT_EQ(status.refreshedAt, listed->RefreshedAt);
  EXPECT_EQ(c.host.hits("/acme/index.json"), 1);
}

TEST(SourceRegistryTest, ConcurrentReplacementsLeaveFileAndEntriesAgreeing) {
  OwnCatalogues c;
  auto reg = c.registry();
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 10; i++)
        EXPECT_TRUE(reg->SetSpecs({spec("src" + std::to_string(w), c.sourceURL("x"), i % 2 == 0)}));
    });
  for (auto& t : writers) t.join();
  // A registry loaded from the file must match the in-memory entries of the last replacement. This
  // holds only because saving and swapping happen together under setMu_.
  auto again = c.registry();
  ASSERT_EQ(again->Entries().size(), 1u);
  EXPECT_EQ(again->Entries()[0].Spec.Key, reg->Entries()[0].Spec.Key);
  EXPECT_EQ(again->Entries()[0].Spec.Enabled, reg->Entries()[0].Spec.Enabled);
}

}  // namespace
}  // namespace vorna::catalogs::vornaapps
