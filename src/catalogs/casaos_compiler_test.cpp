/*
 * Tests the compiler against a fake CasaOS client serving a Compose file and an icon, with a
 * compiler made on a temporary data folder in SetUp. The cases cover the package's fields and
 * contents, a version that depends only on its inputs, name and description limits, icon failures,
 * refusals that leave no files behind, and construction of the compiler. Each successful compile
 * is followed by Cleanup so no build folder leaks into the next check.
 */
#include "catalogs/casaos_compiler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>

#include "base/file.h"
#include "catalogs/casaos_ids.h"
#include "catalogs/casaos_test_client.h"
#include "catalogs/casaos_test_images.h"
#include "vra/package.h"

namespace vorna::catalogs::casaos {
namespace {

const std::string& kCompose = test::kWebCompose;

class CasaOSCompilerTest : public test::CasaOSClientFixture {
 protected:
  void SetUp() override {
    test::CasaOSClientFixture::SetUp();
    fake.setFile("Apps/Web/docker-compose.yml", kCompose);
    fake.setFile("Apps/Web/icon.png", test::pngHeaderBytes(64, 64));
    entry.Title = "Web server";
    entry.Icon = "Apps/Web/icon.png";
    c = client();
    auto made = Compiler::New(c.get(), tmp.path());
    // EXPECT rather than ASSERT here, so the failure message is recorded and compiler is left
    // empty when New fails.
    EXPECT_TRUE(made) << made.error().message();
    if (made) compiler.emplace(std::move(*made));
  }
  // Build folders left under casaos/builds.
  size_t buildFolders() const {
    size_t n = 0;
    std::error_code ec;
    // The error_code overload makes a missing builds folder count as zero instead of throwing.
    for (auto it = std::filesystem::directory_iterator(tmp.file("casaos/builds"), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      n++;
    return n;
  }
  std::unique_ptr<Client> c;
  std::optional<Compiler> compiler;
  Entry entry = test::webEntry();
};

TEST_F(CasaOSCompilerTest, BuildsAPackageThatVerifies) {
  auto p = compiler->Compile(ctx, entry);
  ASSERT_TRUE(p) << p.error().message();
  std::string appID = InternalID("Web");
  EXPECT_EQ(p->AppID, appID);
  EXPECT_TRUE(p->Version.starts_with("1.0.0+"));
  // Six characters for "1.0.0+" plus sixteen hex digits of the hash.
  EXPECT_EQ(p->Version.size(), 6u + 16u);
  EXPECT_EQ(p->Path, tmp.file("casaos/packages/" + appID + "-" + p->Version + ".vra"));
  EXPECT_EQ(p->SourceID, "Web");
  // The name comes from the Compose file's localised title, which wins over the entry's "Web
  // server".
  EXPECT_EQ(p->Name, "乙");
  EXPECT_EQ(p->Description, "A small web server");
  EXPECT_EQ(p->MainService, "web");
  EXPECT_EQ(p->OpenPath, "/admin");
  EXPECT_EQ(p->ContainerPort, 8080);

  auto verified = vra::VerifyFile(p->Path);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->ID, appID);
  EXPECT_EQ(verified->Runtime, "docker");
  EXPECT_EQ(verified->Listen, "port");

  // The package holds the normalised Compose file, the generated manifest and the icon.
  TempDir out;
  auto m = vra::ExtractFile(p->Path, out.file("x"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->icon, "icon.png");
  EXPECT_EQ(m->web.openPath, "/admin");
  EXPECT_EQ(m->web.healthPath, "/admin");
  // The manifest sets no preferred host port.
  EXPECT_EQ(m->web.preferredPort, 0);
  ASSERT_TRUE(m->docker);
  EXPECT_EQ(m->docker->compose, "docker-compose.yml");
  ASSERT_TRUE(m->store);
  EXPECT_EQ(m->store->category, "未分类");
  EXPECT_EQ(m->store->author, "Vorna");
  EXPECT_TRUE(m->architectures.empty());
  std::string compose = out.read("x/docker-compose.yml");
  // The main service's published port is rewritten to the variable, and container_name is dropped
  // by normalisation.
  EXPECT_NE(compose.find("${VORNA_PORT}"), std::string::npos) << compose;
  EXPECT_EQ(compose.find("container_name"), std::string::npos) << compose;

  // The build folder stays until Cleanup, which removes it and the package.
  EXPECT_EQ(buildFolders(), 1u);
  p->Cleanup();
  EXPECT_EQ(buildFolders(), 0u);
  EXPECT_FALSE(pathExists(p->Path));
  // A second Cleanup must be harmless when both the folder and the package are already gone.
  p->Cleanup();  // already gone: nothing happens
}

TEST_F(CasaOSCompilerTest, VersionFollowsItsInputs) {
  auto first = compiler->Compile(ctx, entry);
  ASSERT_TRUE(first) << first.error().message();
  auto second = compiler->Compile(ctx, entry);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->Version, second->Version);
  // Identical inputs give the same version and so the same path.
  EXPECT_EQ(first->Path, second->Path) << "the second build overwrites the first";
  EXPECT_EQ(packageVersion(kCompose, entry), first->Version);

  std::set<std::string> versions{first->Version};
  Entry v = entry;
  v.Version = "1.1";
  versions.insert(packageVersion(kCompose, v));
  Entry h = entry;
  h.ContentHash = "c2";
  versions.insert(packageVersion(kCompose, h));
  // A single trailing newline in the Compose bytes is enough to change the version; with the three
  // changed inputs, four distinct values are expected.
  versions.insert(packageVersion(kCompose + "\n", entry));
  EXPECT_EQ(versions.size(), 4u);
  first->Cleanup();
  second->Cleanup();
}

TEST_F(CasaOSCompilerTest, NamesAndTextLimits) {
  // No localised title: the entry's title, cut to 80 code points.
  std::string plain = kCompose.substr(0, kCompose.find("  title:"));
  fake.setFile("Apps/Web/docker-compose.yml", plain);
  std::string longTitle;
  for (int i = 0; i < 100; i++) longTitle += "名";
  entry.Title = longTitle;
  entry.Tagline = std::string(600, 'd');
  auto p = compiler->Compile(ctx, entry);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, truncateCodePoints(longTitle, 80));
  // Each of these characters is three bytes in UTF-8, so 80 code points are 240 bytes.
  EXPECT_EQ(p->Name.size(), 80u * 3u);
  // A 600-character tagline is cut to the 500-character description limit.
  EXPECT_EQ(p->Description, std::string(500, 'd'));
  p->Cleanup();

  // Blank titles everywhere: the entry's ID.
  entry.Title = "  ";
  p = compiler->Compile(ctx, entry);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "Web");
  p->Cleanup();

  // With a limit of 2 the multi-byte character is kept whole and the following "b" is dropped.
  EXPECT_EQ(truncateCodePoints("a乙b", 2), "a乙");
  EXPECT_EQ(truncateCodePoints("a乙b", 5), "a乙b");
  EXPECT_EQ(truncateCodePoints("", 0), "");
}

TEST_F(CasaOSCompilerTest, IconProblemsLeaveThePackageWithoutIcon) {
  struct Case {
    const char* name;
    std::string icon;
  } cases[] = {
      {"download fails", "Apps/Web/missing.png"},
      {"refused type", "Apps/Web/icon.gif"},
  };
  // The GIF is served, so the download succeeds and only its type is refused.
  fake.setFile("Apps/Web/icon.gif", test::gifHeaderBytes(4, 4));
  for (const auto& k : cases) {
    entry.Icon = k.icon;
    auto p = compiler->Compile(ctx, entry);
    ASSERT_TRUE(p) << k.name << ": " << p.error().message();
    TempDir out;
    auto m = vra::ExtractFile(p->Path, out.file("x"));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->icon, "") << k.name;
    p->Cleanup();
  }
}

TEST_F(CasaOSCompilerTest, RefusalsLeaveNothingBehind) {
  Entry arm = entry;
  // Only arm64 is listed, while the host is amd64 (asserted at the end of the file).
  arm.Architectures = {"arm64"};
  auto refused = compiler->Compile(ctx, arm);
  ASSERT_FALSE(refused);
  EXPECT_EQ(PublicMessage(refused.error()), "当前应用不支持 amd64 架构");
  EXPECT_TRUE(fake.requests().empty()) << "nothing is fetched";

  Entry bad = entry;
  // An ID with a parent step is refused before any download.
  bad.ID = "../x";
  refused = compiler->Compile(ctx, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid CasaOS source ID");

  std::string privileged = kCompose;
  // A privileged service is refused by normalisation, which gives a public message naming the
  // field.
  privileged.insert(privileged.find("    ports:"), "    privileged: true\n");
  fake.setFile("Apps/Web/docker-compose.yml", privileged);
  refused = compiler->Compile(ctx, entry);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(PublicMessage(refused.error()).empty());
  EXPECT_NE(refused.error().message().find("privileged"), std::string::npos) << refused.error().message();

  Entry missing = entry;
  // The fake serves nothing at this URL, so the failure is the download's and carries no public
  // text.
  missing.ComposeURL = "Apps/Missing/docker-compose.yml";
  refused = compiler->Compile(ctx, missing);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(PublicMessage(refused.error()).empty()) << "the download's error is not the user's message";

  EXPECT_EQ(buildFolders(), 0u);
  EXPECT_FALSE(pathExists(tmp.file("casaos/packages")));

  // A build that cannot write its package removes its folder too.
  fake.setFile("Apps/Web/docker-compose.yml", kCompose);
  // A plain file where the packages folder belongs makes the package write fail after the build
  // folder exists.
  ASSERT_TRUE(tmp.write("casaos/packages", "a file where the folder should be"));
  refused = compiler->Compile(ctx, entry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(buildFolders(), 0u);
}

TEST_F(CasaOSCompilerTest, NewCompiler) {
  auto none = Compiler::New(nullptr, tmp.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "CasaOS client is required");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("casaos/builds").c_str(), &st), 0);
  // SetUp's New already created the builds folder; only the owner may read, write or enter it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(tmp.write("blocked", "a file"));
  // A data folder that is a file makes creating casaos/builds below it fail.
  EXPECT_FALSE(Compiler::New(c.get(), tmp.file("blocked")));
  EXPECT_EQ(CurrentArchitecture(), "amd64");
}

}  // namespace
}  // namespace vorna::catalogs::casaos
