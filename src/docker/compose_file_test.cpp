/*
 * Drives the Compose reader and the image rewriter through their public functions, against real
 * files in a temporary folder. The fixture turns file names into paths inside that folder to build
 * a project record, so each test writes YAML, builds a record and calls the function under test.
 * Table cases pair an input with the exact bytes or token expected, or with null or empty to mean
 * the call must refuse. Every refusal is also checked to leave the file byte for byte as it was.
 */
#include "docker/compose_file.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace vorna::docker {
namespace {

class ComposeFileTest : public ::testing::Test {
 protected:
  // Each name becomes a path inside the temporary folder, which also serves as ProjectDir; the
  // project is always named "proj".
  ComposeProjectRecord record(std::vector<std::string> files) {
    ComposeProjectRecord r;
    r.Name = "proj";
    r.ProjectDir = dir.path();
    for (auto& f : files) r.ConfigFiles.push_back(dir.file(f));
    return r;
  }
  // Rewrites service "web" of a one-file project holding `yaml`.
  Result<ImageRewrite> rewrite(const std::string& yaml, const std::string& image) {
    // EXPECT rather than ASSERT: gtest's fatal assertions only work in functions returning void,
    // and this one returns the rewrite result.
    EXPECT_TRUE(dir.write("compose.yml", yaml));
    return replaceComposeServiceImage("web", image, record({"compose.yml"}));
  }
  // Counts every entry in the folder, subfolders included, so it gives a useful count only in
  // tests that create no subfolder.
  size_t filesInDir() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
    return n;
  }
  TempDir dir{"vorna-compose"};
};

TEST_F(ComposeFileTest, ServicesMergedOverFiles) {
  ASSERT_TRUE(dir.write("compose.yml",
                        "services:\n  web:\n    image: nginx:1.25\n    env_file: [a.env, A.env]\n  api:\n    build: .\n"
                        "  job:\n    build: ~\n    image: 'busybox'\n  empty:\n    build: {}\n"));
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("over")));
  ASSERT_TRUE(dir.write("over/override.yml", "services:\n  web:\n    env_file: ../b.env\n  job:\n    image: null\n"));
  auto s = composeProjectServiceConfigs(record({"compose.yml", "over/override.yml"}));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->size(), 4u);
  // Results are sorted by name, which fixes these indices: api, empty, job, web.
  const auto& api = (*s)[0];
  const auto& empty = (*s)[1];
  const auto& job = (*s)[2];
  const auto& web = (*s)[3];
  EXPECT_TRUE(api.Build);
  // An empty build mapping still counts as a build, while the null build of job below does not.
  EXPECT_TRUE(empty.Build);
  EXPECT_FALSE(job.Build);
  EXPECT_EQ(job.Image, "");  // cleared by the override
  EXPECT_FALSE(job.editable());
  EXPECT_EQ(web.Image, "nginx:1.25");
  // Line and column are 1-based: the value follows the 11 characters "    image: " on the third
  // line, so it starts at column 12.
  EXPECT_EQ(web.ImageLine, 3);
  EXPECT_EQ(web.ImageCol, 12);
  EXPECT_TRUE(web.editable());
  // EnvFiles holds two entries, while envFileRefs below keeps all three references as written,
  // A.env included.
  EXPECT_EQ(web.EnvFiles, (std::vector<std::string>{"a.env", "../b.env"}));
  EXPECT_EQ(web.envFileRefs.size(), 3u);

  auto managed = composeProjectManagedFiles(record({"compose.yml", "over/override.yml"}));
  EXPECT_FALSE(managed.error);
  // The override's relative env_file resolves against its own folder.
  EXPECT_EQ(managed.paths, (std::vector<std::string>{dir.file(".env"), dir.file("a.env"), dir.file("b.env"),
                                                     dir.file("compose.yml"), dir.file("over/override.yml")}));
}

TEST_F(ComposeFileTest, DocumentsThatAreNotProjects) {
  // An empty document, a top-level sequence and a bare scalar all give the same "not a mapping"
  // message.
  for (const char* text : {"", "- a\n", "just text\n"}) {
    auto r = parseComposeDocument(text, "/x/compose.yml");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "Compose 文件 /x/compose.yml 不是有效的 YAML 映射");
  }
  // An unclosed flow sequence is a parse error, not the "not a mapping" case.
  auto bad = parseComposeDocument("a: [\n", "/x/c.yml");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("解析 Compose 文件 /x/c.yml 失败："));
  // No services, or services of another kind: no services, no error.
  ASSERT_TRUE(dir.write("compose.yml", "services: [a]\n"));
  auto s = composeProjectServiceConfigs(record({"compose.yml"}));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->empty());
  // Deep nesting is refused, not followed.
  std::string deep(100000, '[');
  EXPECT_FALSE(parseYAML(deep));
}

TEST_F(ComposeFileTest, RewritesOneValueAndNothingElse) {
  struct Case {
    const char* before;
    const char* image;
    const char* after;
  };
  // A null after means the rewrite must fail and leave the file untouched.
  const Case cases[] = {
      {"services:\n  web:\n    image: \"nginx:1.25\" # pin\n    ports: ['80:80']\n", "nginx:1.27",
       "services:\n  web:\n    image: \"nginx:1.27\" # pin\n    ports: ['80:80']\n"},
      {"services:\n  web:\n    image: 'nginx:1.25'\n", "team/app:2", "services:\n  web:\n    image: 'team/app:2'\n"},
      {"services:\n  web:\n    image: nginx:1.25   # c\n", "nginx:1.27", "services:\n  web:\n    image: nginx:1.27   # c\n"},
      // A ":" at the end would make the plain value a key: it is quoted.
      {"services:\n  web:\n    image: nginx\n", "nginx:", "services:\n  web:\n    image: \"nginx:\"\n"},
      // What is no image reference never reaches the file.
      {"services:\n  web:\n    image: nginx\n", "a: b", nullptr},
      {"services:\n  web:\n    image: nginx\n", "@odd", nullptr},
      {"services:\n  web:\n    image: nginx\n", "nginx:1\x01", nullptr},
      {"services:\r\n  web:\r\n    image: nginx:1\r\n", "nginx:2", "services:\r\n  web:\r\n    image: nginx:2\r\n"},
      {"services:\n  web:\n    image: nginx:1", "nginx:2", "services:\n  web:\n    image: nginx:2"},
      {"services:\n  web: {image: nginx:1}\n", "nginx:2", nullptr},  // refused: the key is not at the line's start
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(dir.write("compose.yml", c.before));
    // A mode other than the default 0644, so the check below proves the rewrite keeps the old
    // file's mode.
    ASSERT_EQ(::chmod(dir.file("compose.yml").c_str(), 0640), 0);
    auto r = replaceComposeServiceImage("web", c.image, record({"compose.yml"}));
    if (!c.after) {
      EXPECT_FALSE(r) << c.before;
      EXPECT_EQ(dir.read("compose.yml"), c.before);
      continue;
    }
    ASSERT_TRUE(r) << c.before << ": " << r.error().message();
    EXPECT_EQ(r->previous, c.before);
    EXPECT_EQ(dir.read("compose.yml"), c.after) << c.before;
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("compose.yml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The folder holds only compose.yml, so any extra entry is a leftover from the write.
    EXPECT_EQ(filesInDir(), 1u) << "a temporary file was left";
  }
}

TEST(ComposeImageReplacement, TheNewValueReadsBackExactlyOrIsRefused) {
  struct Case {
    std::string oldToken;
    unsigned style;
    std::string image;
    std::string token;  // empty: refused
  };
  // An empty token means the image must be refused. Plain style quotes the value only when a plain
  // scalar would read back differently, as with a trailing ":", a leading "@" or " #". A
  // single-quoted token doubles an inner quote: it's:1 becomes 'it''s:1'.
  const Case cases[] = {
      {"nginx", 0, "nginx:1.27", "nginx:1.27"},
      {"nginx", 0, "nginx:", "\"nginx:\""},
      {"nginx", 0, "a: b", "\"a: b\""},
      {"nginx", 0, "@odd", "\"@odd\""},
      {"nginx", 0, "\"", "\"\\\"\""},
      {"nginx", 0, "'", "\"'\""},
      {"nginx", 0, "%x", "\"%x\""},
      {"nginx", 0, "]", "\"]\""},
      {"nginx", 0, "}x", "\"}x\""},
      {"nginx", 0, "a #b", "\"a #b\""},
      {"nginx", 0, "x\"y\\z", "x\"y\\z"},
      {"nginx", 0, "名字:1", "名字:1"},
      {"'nginx'", kYAMLSingleQuoted, "it's:1", "'it''s:1'"},
      {"\"nginx\"", kYAMLDoubleQuoted, "a\"b", "\"a\\\"b\""},
      // Control bytes, invalid UTF-8 and characters the reader refuses.
      {"nginx", 0, "nginx:1\x01", ""},
      {"'nginx'", kYAMLSingleQuoted, "a\x1b[31m", ""},
      {"nginx", 0, "a\tb", ""},
      {"nginx", 0, "a\x7f", ""},
      {"nginx", 0, "a\xc2\x85", ""},
      {"nginx", 0, "nginx:\xff", ""},
      {"nginx", 0, "\xef\xbf\xbe", ""},
      {"nginx", 0, "bad\nimage", ""},
      {"nginx", 0, std::string("a\0b", 3), ""},
      {"nginx", 0, "  ", ""},
  };
  for (const auto& c : cases) {
    auto r = composeImageReplacement(c.oldToken, c.image, c.style);
    if (c.token.empty()) {
      ASSERT_FALSE(r) << ::testing::PrintToString(c.image);
      EXPECT_EQ(r.error().message(), "新镜像引用为空或包含无效字符");
      continue;
    }
    ASSERT_TRUE(r) << ::testing::PrintToString(c.image) << ": " << r.error().message();
    EXPECT_EQ(*r, c.token) << ::testing::PrintToString(c.image);
    // In its place in a file, the token reads back as exactly the new value.
    auto doc = parseComposeDocument("services:\n  web:\n    image: " + *r + " # c\n", "compose.yml");
    ASSERT_TRUE(doc) << *r << ": " << doc.error().message();
    const YAMLNode* image = yamlMappingEntry(yamlMappingEntry(yamlMappingEntry(doc->get(), "services"), "web"), "image");
    ASSERT_NE(image, nullptr) << *r;
    EXPECT_EQ(image->value, c.image) << *r;
  }
}

TEST_F(ComposeFileTest, RefusesWhatItCannotPlace) {
  const std::string path = dir.file("compose.yml");
  struct Case {
    const char* yaml;
    std::string msg;
  };
  // An alias, an anchor, a value on the next line, a plain value that continues onto another line,
  // a build service and a missing service are each refused with their own message.
  const Case cases[] = {
      {"x: &img nginx:1\nservices:\n  web:\n    image: *img\n", "服务「web」的 image 配置无法安全定位"},
      {"services:\n  web:\n    image: &a nginx:1\n", "Compose 文件 " + path + " 的 image 行无法安全解析"},
      {"services:\n  web:\n    image:\n      nginx:1\n", "Compose 文件 " + path + " 的 image 行无法安全解析"},
      {"services:\n  web:\n    image: nginx:1\n      continued\n", "Compose 文件 " + path + " 已发生变化，请刷新项目后重试"},
      {"services:\n  web:\n    build: .\n    image: nginx:1\n", "服务「web」使用 build 配置，不能改为固定镜像标签"},
      {"services:\n  api:\n    image: nginx:1\n", "Compose 项目中未找到服务「web」"},
  };
  for (const auto& c : cases) {
    auto r = rewrite(c.yaml, "nginx:2");
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().message(), c.msg) << c.yaml;
    EXPECT_EQ(dir.read("compose.yml"), c.yaml);
  }
  auto r = rewrite("services:\n  web:\n    image: nginx:1\n", "bad\nimage");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "新镜像引用为空或包含无效字符");
  // The same reference: nothing is written.
  auto same = rewrite("services:\n  web:\n    image:   nginx:1  \n", "nginx:1");
  ASSERT_TRUE(same);
  EXPECT_EQ(dir.read("compose.yml"), "services:\n  web:\n    image:   nginx:1  \n");
}

TEST(ComposeImageToken, FindsTheValueOnItsLine) {
  // The escaped quote inside the double-quoted value does not end the token, and the trailing
  // comment is left out.
  auto t = composeImageScalarToken("    image: \"a\\\"b\" # x", 12);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "\"a\\\"b\"");
  t = composeImageScalarToken("  image: 'it''s' x", 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "'it''s'");
  // A "#" opens a comment only after whitespace, so the token is a#b.
  t = composeImageScalarToken("  image: a#b #c", 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "a#b");
  // The key must be exactly image; images does not match, and a blank value gives no token.
  EXPECT_FALSE(composeImageScalarToken("  images: a", 0));
  EXPECT_FALSE(composeImageScalarToken("  image:   ", 0));
  EXPECT_TRUE(composePlainImageValue("registry:5000/a/b:1"));
  // Plain values refused here include the empty string and values starting with a space, "-", "?"
  // or a backtick, or holding a space or "#".
  for (const char* q : {"", " a", "-a", "a b", "a#b", "?a", "`a"}) EXPECT_FALSE(composePlainImageValue(q)) << q;
}

}  // namespace
}  // namespace vorna::docker
