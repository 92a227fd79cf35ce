#include "vra/compose_rules.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/temp_dir.h"

namespace vorna::vra {
namespace {

std::string check(const std::string& yaml) {
  TempDir dir;
  EXPECT_TRUE(dir.write("compose.yml", yaml));
  auto st = validateDockerCompose(dir.file("compose.yml"));
  if (!st) return st.error().message();
  auto fields = validateComposeWizardInterpolation(dir.file("compose.yml"));
  return fields ? "" : fields.error().message();
}

std::string web(const std::string& body) { return "services:\n  web:\n    image: busybox\n" + body; }

TEST(ComposeRules, Table) {
  const std::string socket = "Docker Compose service web mounts the Docker Socket";
  const std::string priv = "Docker Compose service web requests privileged mode";
  const std::string host = "Docker Compose service web uses host network_mode";
  struct Case {
    std::string yaml;
    std::string error;  // prefix; empty = passes
  };
  std::vector<Case> cases = {
      {web(""), ""},
      {"", "Docker Compose file must contain a mapping"},
      {"- a\n- b\n", "Docker Compose file must contain a mapping"},
      {"services: {}\n", "Docker Compose file must define at least one service"},
      {"version: '3'\n", "Docker Compose file must define at least one service"},
      {"services:\n  web: [1]\n", "Docker Compose service web must be a mapping"},
      {web("    build:\n"), "Docker Compose service web uses build; v0.1 only supports images"},
      {web("    privileged: true\n"), priv},
      {web("    privileged: 1\n"), priv},
      {web("    privileged: \"True\"\n"), priv},
      {web("    privileged: yes\n"), priv},
      {web("    privileged: on\n"), priv},
      {web("    privileged: false\n"), ""},
      {web("    privileged: 0\n"), ""},
      {web("    network_mode: host\n"), host},
      {web("    network_mode: \"host\"\n"), host},
      {web("    network_mode: HOST\n"), ""},
      {web("    network_mode: bridge\n"), ""},
      {web("    pid: host\n"), "Docker Compose service web uses host pid"},
      {web("    ipc: ' host '\n"), "Docker Compose service web uses host ipc"},
      {web("    volumes: ./data:/data\n"), "Docker Compose service web volumes must be a list"},
      {web("    volumes:\n      - /var/run/docker.sock:/var/run/docker.sock:ro\n"), socket},
      {web("    volumes:\n      - //var/run/docker.sock:/s\n"), socket},
      {web("    volumes:\n      - /var/run/./docker.sock:/s\n"), socket},
      {web("    volumes:\n      - /run/docker.sock\n"), socket},
      {web("    volumes:\n      - /var/run/../run/docker.sock:/s\n"), socket},
      {web("    volumes:\n      - type: bind\n        source: /var/run/docker.sock\n        target: /s\n"), socket},
      {web("    volumes:\n      - /home/me/var/run/docker.sock:/s\n"), ""},
      {web("    volumes:\n      - data:/data\n      - type: volume\n        target: /x\n"), ""},
      // Structure: aliases and merge keys take effect before the rules.
      {"x-h: &h host\n" + web("    network_mode: *h\n"), host},
      {"x-base: &base\n  privileged: true\nservices:\n  web:\n    <<: *base\n    image: busybox\n", priv},
      {"x-a: &a {image: x}\nx-b: &b {privileged: true}\nservices:\n  web:\n    <<: [*a, *b]\n", priv},
      {"x-v: &v\n  - /var/run/docker.sock:/s\n" + web("    volumes: *v\n"), socket},
      {"x-s: &s {image: x, privileged: true}\nservices:\n  web: *s\n", priv},
      {"x-base: &base\n  privileged: true\nservices:\n  web:\n    <<: *base\n    privileged: false\n    image: b\n", ""},
      {"x-common: &common\n  restart: always\n  image: busybox\nservices:\n  web:\n    <<: *common\n  db:\n    <<: *common\n", ""},
      {"x: &a [1]\nservices:\n  web:\n    image: *b\n", "decode Docker Compose file: Docker Compose file uses an undefined alias *b"},
      {"services:\n  web:\n    <<: 3\n", "decode Docker Compose file: Docker Compose file has a merge key whose value is not a mapping"},
      {web("    privileged: false\n    privileged: true\n"),
       "decode Docker Compose file: Docker Compose file repeats the key \"privileged\" in one mapping"},
      {web("") + "---\nservices: {}\n", "decode Docker Compose file: Docker Compose file must contain one YAML document"},
      {"services: [\n", "decode Docker Compose file: yaml: "},
      // Field references.
      {web("    environment:\n      A: ${field.port}\n"), "Docker Compose file refers to wizard fields with ${field.port}; "},
      {web("    labels:\n      ${field.b}: ${field.a}${field.b}\n"), "Docker Compose file refers to wizard fields with ${field.a}, ${field.b}; "},
      {"x-e: &e ${field.a}\n" + web("    environment: [*e]\n"), "Docker Compose file refers to wizard fields with ${field.a}; "},
      {web("    environment:\n      A: ${FIELD.port} ${field.Port} ${field.x:-y}\n"), ""},
  };
  for (const auto& c : cases) {
    std::string got = check(c.yaml);
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.yaml;
    } else {
      EXPECT_TRUE(hasPrefix(got, c.error)) << c.yaml << "\n got: " << got;
    }
  }
}

TEST(ComposeRules, AliasBombIsRefusedWithoutExpanding) {
  std::string y = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; i++) {
    y += fmt::format("a{}: &a{} [", i, i);
    for (int k = 0; k < 9; k++) y += fmt::format("{}*a{}", k ? ", " : "", i - 1);
    y += "]\n";
  }
  y += "services:\n  web:\n    image: x\n    command: *a9\n";
  std::string got = check(y);
  EXPECT_EQ(got, "decode Docker Compose file: Docker Compose file expands to more than 1000000 nodes through its aliases");
  // Deep nesting through aliases is bounded as well.
  std::string deep = "a0: &a0 [x]\n";
  for (int i = 1; i < 300; i++) deep += fmt::format("a{}: &a{} [*a{}]\n", i, i, i - 1);
  EXPECT_TRUE(hasPrefix(check(deep + "services: {web: {image: x}}\n"),
                        "decode Docker Compose file: Docker Compose file is nested deeper than 256 levels"));
}

TEST(ComposeRules, FileFaults) {
  auto missing = validateDockerCompose("/nonexistent.invalid/compose.yml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(hasPrefix(missing.error().message(), "read Docker Compose file: "));
  TempDir dir;
  ASSERT_TRUE(dir.write("c.yml", "services: [\n"));
  EXPECT_TRUE(validateComposeWizardInterpolation(dir.file("c.yml")));
  ASSERT_TRUE(dir.write("big.yml", std::string(kMaxComposeFileBytes + 1, '#')));
  auto big = validateDockerCompose(dir.file("big.yml"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "Docker Compose file is larger than 4194304 bytes");
}

TEST(ComposeRules, Helpers) {
  EXPECT_EQ(wizardFieldNamesInText("${field.port} ${field.Bad} ${field.x"), (std::vector<std::string>{"port"}));
  ComposeNode t;
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True", " true "}) {
    t.value = v;
    EXPECT_TRUE(scalarBoolean(&t)) << v;
  }
  for (const char* v : {"0", "false", "no", "off", "2", ""}) {
    t.value = v;
    EXPECT_FALSE(scalarBoolean(&t)) << v;
  }
  EXPECT_FALSE(scalarBoolean(nullptr));
  auto root = resolveComposeYAML("a: [x, {b: y}]\n");
  ASSERT_TRUE(root && *root);
  std::vector<std::string> seen;
  walkYamlScalars(**root, [&](const std::string& s) { seen.push_back(s); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "x", "b", "y"}));
}

}  // namespace
}  // namespace vorna::vra
