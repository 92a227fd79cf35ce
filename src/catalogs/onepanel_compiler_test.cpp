/*
 * Drives Compiler against a fake 1Panel server that serves one blog Compose file and one logo,
 * with a client and compiler built over a temporary data folder. The fixture's entry has two
 * versions, "1.0" and "2.1", and records "2.1" as the newest, so each compile fetches the 2.1
 * Compose path. The tests check a compiled package end to end (contents, file modes, returned
 * credentials, Cleanup), which inputs do and do not change the package version, how a version,
 * name and icon are chosen, which refusals reach the user, and how entry IDs map to source IDs.
 */
#include "catalogs/onepanel_compiler.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "catalogs/onepanel_ids.h"
#include "fake_onepanel.h"
#include "onepanel_fixtures.h"
#include "testing/temp_dir.h"
#include "vra/package.h"

namespace vorna::catalogs::onepanel {
namespace {

using test::FakeOnePanel;
using test::FakeReply;
using test::kFakeOfficialHost;
using test::onePanelFixture;
using namespace std::chrono_literals;

// One service maps PANEL_APP_PORT_HTTP to container port 8080, reads two form variables and binds
// ./data. This covers the port rewrite, a generated credential, a text answer and a relative bind.
constexpr std::string_view kBlogCompose =
    "services:\n"
    "  blog:\n"
    "    image: example/blog:2.1\n"
    "    ports:\n"
    "      - \"${PANEL_APP_PORT_HTTP}:8080\"\n"
    "    environment:\n"
    "      DB_PASSWORD: ${DB_PASSWORD}\n"
    "      SITE: ${SITE_NAME}\n"
    "    volumes:\n"
    "      - ./data:/var/lib/blog\n";

const std::string kComposePath = "/stable/1panel/blog/2.1/docker-compose.yml";
const std::string kLogoPath = "/stable/1panel/blog/logo.png";

// Builds a fake reply with the given body and status; the status defaults to 200.
FakeReply servedReply(std::string body, int status = 200) {
  FakeReply r;
  r.body = std::move(body);
  r.status = status;
  return r;
}

// Every field is Required. `random` marks the field whose value is generated. Text defaults are
// written as quoted YAML (for example "\"My blog\""), while the number default stays bare.
FormField blogField(std::string key, std::string type, std::string def, bool random = false) {
  FormField f;
  f.EnvKey = std::move(key);
  f.Type = std::move(type);
  f.Default = std::move(def);
  f.Required = true;
  f.Random = random;
  return f;
}

// Returns "" for a success, so the streamed ASSERT messages print text only when a step fails. It
// works for any Result type.
std::string compilerErrorText(const auto& r) { return r ? std::string() : r.error().message(); }

// Masks with 07777, so the special bits count as well as the permission bits. A failed stat gives
// 0, which makes a missing path fail a mode check instead of aborting the test.
mode_t fileModeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class OnePanelCompilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientOptions o;
    o.source.host = kFakeOfficialHost;
    // The host stays the official one, while connectTo and caFile send the traffic to the fake and
    // make the client trust its certificate.
    o.source.connectTo = fake.connectTo();
    o.source.caFile = fake.caFile();
    o.source.timeout = 10s;
    auto c = Client::NewClient(data.path(), std::move(o));
    ASSERT_TRUE(c) << compilerErrorText(c);
    client = std::move(*c);
    auto made = Compiler::NewCompiler(client.get(), data.path());
    ASSERT_TRUE(made) << compilerErrorText(made);
    compiler.emplace(std::move(*made));
    // The served paths follow /stable/1panel/<id>/<version name>/docker-compose.yml, and the logo
    // sits at the application level.
    fake.set(kComposePath, servedReply(std::string(kBlogCompose)));
    fake.set(kLogoPath, servedReply(onePanelFixture("logos/logo-64.png")));

    Version v;
    v.ID = "v-21";
    v.Name = "2.1";
    v.LastModified = 1'700'000'000;
    v.Files = {{"docker-compose.yml"}};
    // The fields are in form order: port, password and site name. Only the password is random, and
    // its default is an empty quoted string.
    v.Fields = {blogField("PANEL_APP_PORT_HTTP", "number", "8080"), blogField("DB_PASSWORD", "password", "\"\"", true),
                blogField("SITE_NAME", "text", "\"My blog\"")};
    // `old` copies v with an earlier name and time and goes first in Versions. It is only chosen
    // when the recorded newest version is unusable.
    Version old = v;
    old.Name = "1.0";
    old.LastModified = 1;
    entry.ID = "blog";
    entry.Name = "Blog";
    // The padding checks that the description is trimmed to "A small blog".
    entry.Description = "  A small blog  ";
    entry.Architectures = {"amd64", "arm64"};
    entry.Versions = {old, v};
    entry.NewestVersion = "2.1";
    entry.LastModified = v.LastModified;
  }
  // Lists every entry under onepanel/builds. An iteration error, such as a missing folder, simply
  // ends the list, so "no folders" covers both an empty folder and a removed one.
  std::vector<std::string> buildFolders() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(data.file("onepanel/builds"), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      out.push_back(it->path().string());
    return out;
  }

  FakeOnePanel fake;
  TempDir data{"vorna-onepanel"};
  std::unique_ptr<Client> client;
  std::optional<Compiler> compiler;
  Entry entry;
  Context ctx = Context::background();
};

TEST_F(OnePanelCompilerTest, BuildsAPackageThatVerifies) {
  auto p = compiler->Compile(ctx, entry);
  ASSERT_TRUE(p) << compilerErrorText(p);
  const std::string appID = InternalID("1panel.blog");
  EXPECT_EQ(p->AppID, appID);
  EXPECT_EQ(p->SourceID, "1panel.blog");
  // The version is "1.0.0+" (6 characters) followed by 16 lowercase hex digits.
  ASSERT_EQ(p->Version.size(), 6u + 16u);
  EXPECT_TRUE(p->Version.starts_with("1.0.0+"));
  EXPECT_EQ(p->Version.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_EQ(p->PackagePath, data.file("onepanel/packages/" + appID + "-" + p->Version + ".vra"));
  EXPECT_EQ(p->Name, "Blog");
  EXPECT_EQ(p->Description, "A small blog");
  EXPECT_EQ(p->ServiceName, "blog");
  EXPECT_EQ(p->OpenPath, "/");
  // 8080 is the container side of "${PANEL_APP_PORT_HTTP}:8080".
  EXPECT_EQ(p->Port, 8080);
  EXPECT_EQ(fake.requestCount(kComposePath), 1u);

  // The generated credential comes back once, and only it.
  ASSERT_EQ(p->Credentials.size(), 1u);
  const std::string secret = p->Credentials.at("DB_PASSWORD");
  EXPECT_EQ(secret.size(), 22u);

  auto verified = vra::VerifyFile(p->PackagePath);
  ASSERT_TRUE(verified) << compilerErrorText(verified);
  EXPECT_EQ(verified->ID, appID);
  EXPECT_EQ(verified->Version, p->Version);
  EXPECT_EQ(verified->Runtime, "docker");
  EXPECT_EQ(verified->Listen, "port");

  // The package and its build folder hold a secret: private to the process.
  EXPECT_EQ(fileModeOf(p->PackagePath), 0600u);
  EXPECT_EQ(fileModeOf(data.file("onepanel/packages")), 0700u);
  auto folders = buildFolders();
  ASSERT_EQ(folders.size(), 1u);
  // The build folder has the ".onepanel-build-" prefix, and each of its three files is 0600.
  EXPECT_TRUE(baseName(folders[0]).starts_with(".onepanel-build-"));
  EXPECT_EQ(fileModeOf(folders[0]), 0700u);
  for (const char* name : {"manifest.json", "docker-compose.yml", "icon.png"})
    EXPECT_EQ(fileModeOf(joinPath(folders[0], name)), 0600u) << name;

  TempDir out;
  auto m = vra::ExtractFile(p->PackagePath, out.file("x"));
  ASSERT_TRUE(m) << compilerErrorText(m);
  EXPECT_EQ(m->name, "Blog");
  EXPECT_EQ(m->description, "A small blog");
  EXPECT_EQ(m->icon, "icon.png");
  EXPECT_EQ(m->runtime, "docker");
  EXPECT_EQ(m->web.listen, "port");
  EXPECT_EQ(m->web.openPath, "/");
  EXPECT_EQ(m->web.healthPath, "/");
  // The manifest sets no preferred port and no architectures, even though the entry lists amd64
  // and arm64.
  EXPECT_EQ(m->web.preferredPort, 0);
  EXPECT_TRUE(m->architectures.empty());
  ASSERT_TRUE(m->docker);
  EXPECT_EQ(m->docker->compose, "docker-compose.yml");
  EXPECT_EQ(*readFile(out.file("x/icon.png")), onePanelFixture("logos/logo-64.png"));
  // The normalised file, with the form answered.
  auto compose = readFile(out.file("x/docker-compose.yml"));
  ASSERT_TRUE(compose);
  EXPECT_EQ(*compose, *readFile(joinPath(folders[0], "docker-compose.yml")));
  EXPECT_TRUE(contains(*compose, secret));
  EXPECT_TRUE(contains(*compose, "My blog"));
  // The host port variable becomes ${VORNA_PORT}, and no trace of the 1Panel name is left.
  EXPECT_TRUE(contains(*compose, "${VORNA_PORT}"));
  EXPECT_FALSE(contains(*compose, "PANEL_APP_PORT_HTTP"));

  p->Cleanup();
  EXPECT_FALSE(pathExists(p->PackagePath));
  EXPECT_TRUE(buildFolders().empty());
  // A second call must find nothing to remove and must not fail.
  p->Cleanup();  // nothing left to remove
}

TEST_F(OnePanelCompilerTest, TheVersionNamesTheCatalogueContentNotTheCredentials) {
  auto first = compiler->Compile(ctx, entry);
  ASSERT_TRUE(first) << compilerErrorText(first);
  auto second = compiler->Compile(ctx, entry);
  ASSERT_TRUE(second) << compilerErrorText(second);
  // The two compiles generate different passwords but produce the same version and the same path,
  // so the generated credentials do not feed the version.
  EXPECT_EQ(second->Version, first->Version);
  EXPECT_EQ(second->PackagePath, first->PackagePath);  // written over
  EXPECT_NE(second->Credentials.at("DB_PASSWORD"), first->Credentials.at("DB_PASSWORD"));
  EXPECT_TRUE(vra::VerifyFile(second->PackagePath));
  first->Cleanup();
  second->Cleanup();

  // The version's ID is not part of it; its name, its time and the file are.
  struct Change {
    const char* name;
    std::function<void(Entry&)> apply;
    bool same;
  } changes[] = {
      {"version ID", [](Entry& e) { e.Versions[1].ID = "v-other"; }, true},
      {"credential default", [](Entry& e) { e.Versions[1].Fields[1].Default = "\"x\""; }, true},
      {"last modified", [](Entry& e) { e.Versions[1].LastModified++; }, false},
      {"text default", [](Entry& e) { e.Versions[1].Fields[2].Default = "\"Other\""; }, false},
      {"version name", [](Entry& e) {
         e.Versions[1].Name = "2.2";
         e.NewestVersion = "2.2";
       },
       false},
  };
  // Serves the 2.2 path so that the renamed version can download.
  fake.set("/stable/1panel/blog/2.2/docker-compose.yml", servedReply(std::string(kBlogCompose)));
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    Entry changed = entry;
    c.apply(changed);
    auto p = compiler->Compile(ctx, changed);
    ASSERT_TRUE(p) << compilerErrorText(p);
    EXPECT_EQ(p->Version == first->Version, c.same);
    p->Cleanup();
  }
  // One extra line in the served Compose file must give a new version.
  fake.set(kComposePath, servedReply(std::string(kBlogCompose) + "    command: [\"serve\"]\n"));
  auto edited = compiler->Compile(ctx, entry);
  ASSERT_TRUE(edited) << compilerErrorText(edited);
  EXPECT_NE(edited->Version, first->Version);

  // Without credentials the version is the Part's digest of the package's file.
  entry.Versions[1].Fields.erase(entry.Versions[1].Fields.begin() + 1);
  fake.set(kComposePath, servedReply("services:\n  blog:\n    image: example/blog:2.1\n    ports:\n      - \"8080\"\n"));
  auto plain = compiler->Compile(ctx, entry);
  ASSERT_TRUE(plain) << compilerErrorText(plain);
  EXPECT_TRUE(plain->Credentials.empty());
  TempDir out;
  ASSERT_TRUE(vra::ExtractFile(plain->PackagePath, out.file("x")));
  // Recomputes the version from the extracted Compose bytes and the chosen version, and it must
  // equal the compiled version.
  EXPECT_EQ(plain->Version, packageVersion("1panel.blog", *readFile(out.file("x/docker-compose.yml")), entry.Versions[1]));
}

TEST_F(OnePanelCompilerTest, VersionChoiceNamesAndIcons) {
  // The recorded version is used even when another is newer.
  entry.Versions[0].LastModified = entry.Versions[1].LastModified + 1;
  auto p = compiler->Compile(ctx, entry);
  ASSERT_TRUE(p) << compilerErrorText(p);
  EXPECT_EQ(fake.requestCount("/stable/1panel/blog/1.0/docker-compose.yml"), 0u);
  p->Cleanup();
  // An unusable recorded version falls back to the newest Compose version.
  entry.NewestVersion = "9.9";
  entry.Versions[0].LastModified = 1;
  p = compiler->Compile(ctx, entry);
  ASSERT_TRUE(p) << compilerErrorText(p);
  EXPECT_EQ(fake.requestCount(kComposePath), 2u);
  p->Cleanup();

  // Names and descriptions are cut by code points; the name falls back to
  // the title and the key.
  entry.Name = std::string(20, ' ');
  entry.Title = "";
  entry.Description = "";
  p = compiler->Compile(ctx, entry);
  ASSERT_TRUE(p) << compilerErrorText(p);
  EXPECT_EQ(p->Name, "blog");
  EXPECT_EQ(p->Description, "");
  p->Cleanup();
  std::string longName;
  // Each character is 3 bytes in UTF-8, so keeping 80 code points keeps 240 bytes. The 600-byte
  // description is cut to 500.
  for (int i = 0; i < 100; i++) longName += "名";
  entry.Name = longName;
  entry.Description = std::string(600, 'd');
  p = compiler->Compile(ctx, entry);
  ASSERT_TRUE(p) << compilerErrorText(p);
  EXPECT_EQ(p->Name, longName.substr(0, 80 * 3));
  EXPECT_EQ(p->Description, std::string(500, 'd'));
  p->Cleanup();

  // Icon trouble never fails the compilation.
  for (FakeReply logo : {servedReply("", 404), servedReply(onePanelFixture("logos/logo.svg")),
                         servedReply(onePanelFixture("logos/logo-5000x10.png"))}) {
    fake.set(kLogoPath, logo);
    p = compiler->Compile(ctx, entry);
    ASSERT_TRUE(p) << compilerErrorText(p);
    TempDir out;
    auto m = vra::ExtractFile(p->PackagePath, out.file("x"));
    ASSERT_TRUE(m) << compilerErrorText(m);
    EXPECT_EQ(m->icon, "");
    p->Cleanup();
  }
}

TEST_F(OnePanelCompilerTest, Refusals) {
  // `want` is the exact message. `isPublic` says whether PublicMessage still finds it after the
  // message is wrapped. `downloads` says whether any request reached the fake before the refusal.
  struct Case {
    const char* name;
    std::function<void(Entry&)> apply;
    std::string want;
    bool isPublic;
    bool downloads;
  } cases[] = {
      {"arm64 only", [](Entry& e) { e.Architectures = {"aarch64"}; }, "The application does not support amd64.",
       true, false},
      {"no Compose version",
       [](Entry& e) {
         for (auto& v : e.Versions) v.Files = {{"README.md"}};
       },
       "The application does not publish a supported Compose version.", true, false},
      {"bad key", [](Entry& e) { e.ID = "-blog"; }, "invalid 1Panel application ID", false, false},
      {"form error", [](Entry& e) { e.Versions[1].Fields.push_back(blogField("SITE_NAME", "text", "\"x\"")); },
       "duplicate 1Panel form field SITE_NAME", true, true},
      {"download error", [](Entry& e) { e.NewestVersion = "1.0"; e.Versions[1].LastModified = 0; },
       "1Panel source returned HTTP 404", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e = entry;
    c.apply(e);
    size_t before = fake.requests().size();
    auto p = compiler->Compile(ctx, e);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.want);
    // Wraps the error with a context, and PublicMessage must strip that context again.
    EXPECT_EQ(PublicMessage(p.error().wrap("prepare 1Panel application")), c.isPublic ? c.want : "");
    EXPECT_EQ(fake.requests().size() > before, c.downloads);
    EXPECT_TRUE(buildFolders().empty());
  }

  // The normaliser's refusal is the user's message.
  fake.set(kComposePath, servedReply(std::string(kBlogCompose) + "    privileged: true\n"));
  auto refused = compiler->Compile(ctx, entry);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(PublicMessage(refused.error()).empty());
  EXPECT_EQ(PublicMessage(refused.error()), refused.error().message());
  fake.set(kComposePath, servedReply(std::string(kBlogCompose)));

  // A failed build leaves no build folder and no package.
  ASSERT_TRUE(writeFile(data.file("onepanel/packages"), "not a folder", 0600));
  auto failed = compiler->Compile(ctx, entry);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(buildFolders().empty());
}

TEST(OnePanelCompiler, SourceIDsAndConstruction) {
  struct Case {
    const char* id;
    const char* want;  // "" = refused
  } cases[] = {
      {"wordpress", "1panel.wordpress"},   {" wordpress ", "1panel.wordpress"},
      {"1panel.wordpress", "1panel.wordpress"}, {"a.b_c-d", "1panel.a.b_c-d"},
      {"-x", ""}, {"a b", ""}, {"", ""}, {"../x", ""},
  };
  for (const auto& c : cases) {
    auto got = sourceIDForEntry(c.id);
    if (*c.want) {
      ASSERT_TRUE(got) << c.id;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(compilerErrorText(got), "invalid 1Panel application ID") << c.id;
    }
  }
  // 128 characters are accepted and 129 are refused.
  EXPECT_TRUE(sourceIDForEntry(std::string(128, 'a')));
  EXPECT_FALSE(sourceIDForEntry(std::string(129, 'a')));

  // A null client is refused before any folder is checked.
  EXPECT_EQ(compilerErrorText(Compiler::NewCompiler(nullptr, "/tmp")), "1Panel client is required");
}

}  // namespace
}  // namespace vorna::catalogs::onepanel
