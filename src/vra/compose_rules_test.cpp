/*
 * Table-driven tests of the Compose checks. Each case writes a Compose file, and sometimes a .env
 * beside it, into a fresh temporary folder. It runs validateDockerCompose and then
 * validateComposeWizardInterpolation, and matches the first error message by prefix. The tables
 * cover the file's shape, service settings that widen the container's reach, alias and merge
 * resolution, interpolation from .env, host paths, top-level sections and the .env file itself.
 * Separate tests cover a Compose file below the package root with two .env locations and bound
 * names, filtering the environment handed to Compose, alias expansion limits, file faults and the
 * exported helpers.
 */
#include "vra/compose_rules.h"

#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "testing/temp_dir.h"

namespace vorna::vra {
namespace {

// Both checks, in their order, of `yaml` with `env` as the .env beside it
// (none when empty); "" when the file passes.
std::string check(const std::string& yaml, const std::string& env = {}) {
  // A new TempDir per call, so a .env left by an earlier case can never be read by a later one.
  TempDir dir;
  EXPECT_TRUE(dir.write("compose.yml", yaml));
  if (!env.empty()) {
    EXPECT_TRUE(dir.write(".env", env));
  }
  // The rule check runs first and its error wins; the wizard-field scan only sees files that
  // passed it. The last Table case shows that a setting holding ${field.*} does not fail the first
  // check, so its field reference is what gets reported.
  auto st = validateDockerCompose(dir.file("compose.yml"));
  if (!st) return st.error().message();
  auto fields = validateComposeWizardInterpolation(dir.file("compose.yml"));
  return fields ? "" : fields.error().message();
}

// One row for expectCases: the .env text, the Compose text and the expected error prefix.
struct DotEnvCase {
  std::string env;  // the packaged .env; empty: none
  std::string yaml;
  std::string error;  // prefix; empty = passes
};

// Runs each row through check; on failure the streamed .env and YAML identify the row, since rows
// carry no names.
void expectCases(const std::vector<DotEnvCase>& cases) {
  for (const auto& c : cases) {
    std::string got = check(c.yaml, c.env);
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.env << "\n" << c.yaml;
    } else {
      // Prefix match, because messages carry trailing detail such as the folder after "through "
      // or the text after "; ".
      EXPECT_TRUE(hasPrefix(got, c.error)) << c.env << "\n" << c.yaml << "\n got: " << got;
    }
  }
}

// Builds a minimal passing file with one service named web; body is appended at four spaces so it
// lands inside web's mapping. For example, web("    privileged: true\n") adds privileged to web.
std::string web(const std::string& body) { return "services:\n  web:\n    image: busybox\n" + body; }

// Rule cases with no .env. Truthy privileged forms (1, "True", yes, on) fail while false and 0
// pass. network_mode matches host case-sensitively, so HOST passes, yet ipc ' host ' with spaces
// fails. Socket mounts are found after path cleaning (//, ./, ..) and also at /run/docker.sock,
// but not below another folder such as /home/me.
TEST(ComposeRules, Table) {
  const std::string socket = "Docker Compose service web mounts the Docker Socket";
  const std::string priv = "Docker Compose service web requests privileged mode";
  const std::string host = "Docker Compose service web uses host network_mode";
  struct Case {
    std::string yaml;
    std::string error;  // prefix; empty = passes
  };
  // The alias and merge rows show that anchors and << are resolved before the rules run, and that
  // a key written after a merge overrides it (privileged: false wins). Decode faults carry the
  // prefix "decode Docker Compose file: ". Field references are reported sorted and once each:
  // ${field.b}, ${field.a}${field.b} gives "${field.a}, ${field.b}". Uppercase FIELD, capitalised
  // names and references with a default are not counted.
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
      // In a checked setting, the field reference is what is reported.
      {web("    privileged: ${field.p}\n    volumes: ['${field.dir}:/x']\n"),
       "Docker Compose file refers to wizard fields with ${field.dir}, ${field.p}; "},
  };
  // Same comparison as expectCases, without a .env.
  for (const auto& c : cases) {
    std::string got = check(c.yaml);
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.yaml;
    } else {
      EXPECT_TRUE(hasPrefix(got, c.error)) << c.yaml << "\n got: " << got;
    }
  }
}

// The checks hold against what Compose reads after interpolation: values
// from the packaged .env, the run-time variables, and nothing else.
TEST(ComposeRules, InterpolationTable) {
  const std::string socket = "Docker Compose service web mounts the Docker Socket";
  const std::string priv = "Docker Compose service web requests privileged mode";
  // The message for a checked setting whose value rests on a variable with no fixed value before
  // run time. For example, unknown("privileged", "P") gives "... takes privileged from ${P}, whose
  // value is not known before the application runs".
  auto unknown = [](const std::string& what, const std::string& var) {
    return "Docker Compose service web takes " + what + " from ${" + var +
           "}, whose value is not known before the application runs";
  };
  // .env lines accept an export prefix, quotes, trailing comments, comment lines and CRLF. ":-"
  // applies its default when unset or empty, "-" only when unset (P= stays empty, hence false),
  // and ":+" and "+" mirror that for the alternative. "$$" is literal text. A name missing from
  // .env, given twice, or whose value holds $, a backslash or mixed quoting is unknown, as are
  // nested defaults and the VORNA_ run-time names. VORNA_DATA_DIR and VORNA_LOG_DIR are accepted
  // only as the leading part of a volume source, without a default and without climbing out.
  std::vector<DotEnvCase> cases = {
      // Every form of reference reads the .env value.
      {"P=true\n", web("    privileged: ${P}\n"), priv},
      {"P=true\n", web("    privileged: $P\n"), priv},
      {"P=1\n", web("    privileged: \"${P}\"\n"), priv},
      {"export P=yes\n", web("    privileged: ${P}\n"), priv},
      {"P=' true'\n", web("    privileged: ${P}\n"), priv},
      {"P=\"true\" # on\n", web("    privileged: ${P}\n"), priv},
      {"P=true # comment\n", web("    privileged: ${P}\n"), priv},
      {"# P=false\nP=true\r\n", web("    privileged: ${P}\n"), priv},
      {"P=\n", web("    privileged: ${P:-true}\n"), priv},
      {"P=false\n", web("    privileged: ${P:-true}\n"), ""},
      {"P=\n", web("    privileged: ${P-true}\n"), ""},
      {"P=x\n", web("    privileged: ${P:+true}\n"), priv},
      {"P=\n", web("    privileged: ${P+true}\n"), priv},
      {"P=\n", web("    privileged: ${P:+true}\n"), ""},
      {"P=true\n", web("    privileged: ${P:?must be set}\n"), priv},
      {"P=\n", web("    privileged: ${P:?must be set}\n"),
       "Docker Compose service web cannot read privileged: required variable P is empty: must be set"},
      {"P=true\n", web("    privileged: ${P?gone}\n"), priv},
      {"A=tr\nB=ue\n", web("    privileged: ${A}${B}\n"), priv},
      {"P=true\n", web("    privileged: $${P}\n"), ""},  // an escaped $ is text
      {"P=false\n", web("    privileged: ${P}\n"), ""},
      {"N=host\n", web("    network_mode: ${N}\n"), "Docker Compose service web uses host network_mode"},
      {"N=host\n", web("    pid: \"$N\"\n"), "Docker Compose service web uses host pid"},
      {"N=ho\n", web("    ipc: ${N}st\n"), "Docker Compose service web uses host ipc"},
      {"N=bridge\n", web("    network_mode: ${N}\n"), ""},
      {"SRC=/\n", web("    volumes:\n      - ${SRC}:/x\n"), socket + " through /"},
      {"SRC=/var/run/docker.sock\n", web("    volumes:\n      - $SRC:/s\n"), socket},
      {"D=/var/run\n", web("    volumes:\n      - ${D}/docker.sock:/s:ro\n"), socket},
      {"SRC=/run\n", web("    volumes:\n      - type: bind\n        source: ${SRC}\n        target: /x\n"),
       socket + " through /run"},
      {"SRC=/srv/data\n", web("    volumes:\n      - ${SRC}:/x\n"), ""},
      {"T=/run\n", web("    volumes:\n      - ./data:${T}\n"), ""},  // only the container side
      {"", web("    volumes:\n      - ./data:${TARGET}\n"), ""},
      // Values that are not known before the application runs.
      {"", web("    privileged: ${P}\n"), unknown("privileged", "P")},
      {"", web("    privileged: ${P:-false}\n"), unknown("privileged", "P")},
      {"", web("    network_mode: ${NET}\n"), unknown("network_mode", "NET")},
      {"", web("    volumes:\n      - ${SRC}:/x\n"), unknown("a volume source", "SRC")},
      {"", web("    volumes:\n      - /srv/${SUB}:/x\n"), unknown("a volume source", "SUB")},
      {"P", web("    privileged: ${P}\n"), unknown("privileged", "P")},  // from the environment
      {"P=true\nP=false\n", web("    privileged: ${P}\n"), unknown("privileged", "P")},
      {"P=\"$X\"\n", web("    privileged: ${P}\n"), unknown("privileged", "P")},
      {"P=a\\b\n", web("    privileged: ${P}\n"), unknown("privileged", "P")},
      {"P='x'y\n", web("    privileged: ${P}\n"), unknown("privileged", "P")},
      {"P=false\n", web("    privileged: ${P:-${Q}}\n"), unknown("privileged", "P")},
      {"", web("    privileged: ${VORNA_PORT}\n"), unknown("privileged", "VORNA_PORT")},
      {"", web("    network_mode: ${VORNA_APP_ID}\n"), unknown("network_mode", "VORNA_APP_ID")},
      {"VORNA_APP_ID=bridge\n", web("    network_mode: ${VORNA_APP_ID}\n"), unknown("network_mode", "VORNA_APP_ID")},
      {"", web("    volumes:\n      - /var/${VORNA_APP_ID}:/x\n"), unknown("a volume source", "VORNA_APP_ID")},
      {"", web("    privileged: ${P.x}\n"), "Docker Compose service web cannot read privileged: invalid variable reference"},
      {"", web("    privileged: a$\n"), "Docker Compose service web cannot read privileged: invalid variable reference"},
      {"", web("    volumes:\n      - ${1}:/x\n"), "Docker Compose service web cannot read a volume source: invalid variable reference"},
      // The application's own folders, as long as nothing climbs out of them.
      {"", web("    volumes:\n      - ${VORNA_DATA_DIR}:/data\n      - $VORNA_LOG_DIR/x:/logs\n"), ""},
      {"", web("    volumes:\n      - ${VORNA_DATA_DIR}/../../..:/x\n"),
       "Docker Compose service web climbs out of ${VORNA_DATA_DIR} in a volume source"},
      {"", web("    volumes:\n      - ${VORNA_DATA_DIR:-/run}:/x\n"), unknown("a volume source", "VORNA_DATA_DIR")},
      {"", web("    volumes:\n      - /x${VORNA_DATA_DIR}:/x\n"), unknown("a volume source", "VORNA_DATA_DIR")},
      // Environment and labels are not checked: any variable may be used there.
      {"", web("    environment:\n      A: ${ANY:-x}\n    labels: [\"b=$$c\"]\n"), ""},
  };
  // Each row is checked with its own .env.
  expectCases(cases);
}

// Host paths that hand the Docker socket to a container, or whose place is
// not known when the package is checked.
TEST(ComposeRules, HostPathTable) {
  // The message names the mounted folder after this prefix, cleaned of // and "..".
  const std::string through = "Docker Compose service web mounts the Docker Socket through ";
  // Mounts of the socket's parent folders (/var/run, /run, /var, /) are refused, with the cleaned
  // folder named: /var/lib/.. becomes /var and // becomes /. So are /proc/<pid> root, cwd, fd and
  // task paths, and mounts starting at ~. Relative sources that climb above the package folder are
  // refused, including a long-form source holding a colon. /proc itself, /proc/cpuinfo and /varx
  // pass, the last because matching is by whole path segment.
  std::vector<std::pair<std::string, std::string>> rows = {  // entries below `volumes:`, error
      {"- /var/run:/host/run", through + "/var/run"},
      {"- /run/:/r:ro", through + "/run"},
      {"- /var:/v", through + "/var"},
      {"- /:/host", through + "/"},
      {"- //:/host", through + "/"},
      {"- /var/lib/..:/v", through + "/var"},
      {"- /var/run/../..:/v", through + "/"},
      {"- type: bind\n  source: /var/run\n  target: /x", through + "/var/run"},
      {"- /proc/1/root:/host", through + "/proc/1/root"},
      {"- /proc/self/root/run:/r", through + "/proc/self/root/run"},
      {"- /proc/1/cwd:/c", through + "/proc/1/cwd"},
      {"- /proc/self/fd/3:/f", through + "/proc/self/fd/3"},
      {"- /proc/1/task/1/root:/t", through + "/proc/1/task/1/root"},
      {"- ~/:/home", "Docker Compose service web mounts a path under the home folder"},
      {"- ~:/home", "Docker Compose service web mounts a path under the home folder"},
      {"- ../../../../../../../../../../run:/r", "Docker Compose service web mounts \"../../../../../../../../../../run\", which is outside the package"},
      {"- ..:/up", "Docker Compose service web mounts \"..\", which is outside the package"},
      {"- type: bind\n  source: a/../../../../run\n  target: /x",
       "Docker Compose service web mounts \"a/../../../../run\", which is outside the package"},
      {"- type: bind\n  source: \"a:/../../../../run\"\n  target: /x", "Docker Compose service web mounts \"a:/../../../../run\""},
      // Harmless: deeper folders, own files, names.
      {"- /var/lib/app:/data", ""},
      {"- /run/app/x.sock:/s", ""},
      {"- /proc:/host/proc:ro", ""},
      {"- /proc/cpuinfo:/c:ro", ""},
      {"- /varx:/v", ""},
      {"- ./data:/data\n- data:/d\n- ./a/../b:/b", ""},
  };
  std::vector<DotEnvCase> cases;
  // Indents each row line by six spaces so long-form keys nest under the list item. For example,
  // "- type: bind\n  source: x" becomes "      - type: bind\n        source: x".
  for (const auto& [volumes, error] : rows) {
    std::string yaml = web("    volumes:\n");
    for (const auto& line : split(volumes, "\n")) yaml += "      " + line + "\n";
    cases.push_back({"", yaml, error});
  }
  expectCases(cases);
}

// Other files and top-level settings that would bring in what the service
// rules never saw.
TEST(ComposeRules, TopLevelTable) {
  // include, and extends naming another file, are refused because the service rules would never
  // see that file; extends of a service in the same file passes. Secret and config file paths, and
  // a named volume's driver_opts device, go through the host-path and variable rules. A tmpfs
  // device and an nfs ":/export" pass. In the .env, names Compose reads as its own settings are
  // refused. Every other non-blank, non-comment line must be NAME=value; a name may hold . and -
  // but not start with a digit, and a quoted value must close on its line.
  std::vector<DotEnvCase> cases = {
      {"", "include:\n  - other.yml\n" + web(""), "Docker Compose file includes other Compose files"},
      {"", web("    extends:\n      file: other.yml\n      service: base\n"),
       "Docker Compose service web extends a service of another file"},
      {"", "services:\n  base:\n    image: x\n  web:\n    extends: base\n", ""},
      {"", web("") + "secrets:\n  s:\n    file: /var/run/docker.sock\n", "Docker Compose secret s mounts the Docker Socket"},
      {"F=/run/docker.sock\n", web("") + "configs:\n  c:\n    file: ${F}\n", "Docker Compose config c mounts the Docker Socket"},
      {"", web("") + "configs:\n  c:\n    file: ../../../../../../etc\n", "Docker Compose config c mounts \"../../../../../../etc\""},
      {"", web("") + "secrets:\n  s:\n    file: ./secret.txt\n", ""},
      {"", web("") + "secrets:\n  s:\n    file: ${S}\n", "Docker Compose secret s takes its file from ${S}, whose value"},
      {"", web("") + "volumes:\n  v:\n    driver: local\n    driver_opts: {type: none, o: bind, device: /run}\n",
       "Docker Compose volume v mounts the Docker Socket through /run"},
      {"", web("") + "volumes:\n  v:\n    driver_opts: {device: \"${DEV}\"}\n",
       "Docker Compose volume v takes its device from ${DEV}"},
      {"", web("") + "volumes:\n  v:\n    driver_opts: {type: tmpfs, device: tmpfs}\n  w: {}\n", ""},
      {"", web("") + "volumes:\n  v:\n    driver_opts: {type: nfs, device: \":/export\"}\n", ""},
      // The .env file itself.
      {"COMPOSE_FILE=evil.yml\n", web(""), "Docker Compose .env file sets COMPOSE_FILE, a setting of Compose itself"},
      {"DOCKER_HOST=tcp://x.invalid:2375\n", web(""), "Docker Compose .env file sets DOCKER_HOST, a setting of Compose itself"},
      {"A=1\nnot an assignment\n", web(""), "Docker Compose .env file line 2 is not NAME=value"},
      {"1A=x\n", web(""), "Docker Compose .env file line 1 is not NAME=value"},
      {"A='multi\nline'\n", web(""), "Docker Compose .env file line 1 has a quoted value that does not end on its line"},
      {"\n# only comments\n  \nA.b-c=1\nexport B=2\n", web(""), ""},
  };
  expectCases(cases);
}

// A Compose file below the package root: .env is read where either Compose
// version looks for it, relative mounts may reach the root but not beyond,
// and bound names are never known.
TEST(ComposeRules, PackageFolderAndBindings) {
  // The Compose file lives in docker/, one level below the package root that run passes as
  // packageRoot.
  TempDir dir;
  ASSERT_TRUE(mkdirAll(dir.file("docker")));
  // Writes both .env files on every call and deletes one whose text is empty, so nothing carries
  // over between calls. bound lists names whose value the wizard supplies.
  auto run = [&](const std::string& yaml, const std::string& nearEnv, const std::string& rootEnv,
                 std::set<std::string> bound = {}) {
    EXPECT_TRUE(dir.write("docker/compose.yml", yaml));
    for (auto [name, text] : {std::pair{"docker/.env", nearEnv}, std::pair{".env", rootEnv}}) {
      if (text.empty()) {
        ::unlink(dir.file(name).c_str());
      } else {
        EXPECT_TRUE(dir.write(name, text));
      }
    }
    ComposeVariables vars;
    vars.packageRoot = dir.path();
    vars.boundNames = std::move(bound);
    auto st = validateDockerCompose(dir.file("docker/compose.yml"), vars);
    return st ? std::string() : st.error().message();
  };
  std::string priv = web("    privileged: ${P}\n");
  // Both .env files agree, so P is known and true.
  EXPECT_EQ(run(priv, "P=true\n", "P=true\n"), "Docker Compose service web requests privileged mode");
  EXPECT_EQ(run(priv, "P=false\n", "P=false\n"), "");
  // Read by one Compose version only, or read differently: not known.
  for (auto [nearEnv, rootEnv] : {std::pair{"P=false\n", ""}, std::pair{"", "P=false\n"},
                                  std::pair{"P=false\n", "P=true\n"}})
    EXPECT_TRUE(hasPrefix(run(priv, nearEnv, rootEnv), "Docker Compose service web takes privileged from ${P}"))
        << nearEnv << "|" << rootEnv;
  // The root .env is checked for Compose's own settings too, not only docker/.env.
  EXPECT_TRUE(hasPrefix(run(priv, "", "COMPOSE_PROJECT_NAME=other\n"), "Docker Compose .env file sets COMPOSE_PROJECT_NAME"));
  // A bound name takes the wizard's value, whatever .env says.
  EXPECT_TRUE(hasPrefix(run(priv, "P=false\n", "P=false\n", {"P"}), "Docker Compose service web takes privileged from ${P}"));
  // environment is unchecked, so a bound name may appear there.
  EXPECT_EQ(run(web("    environment:\n      P: ${P}\n"), "", "", {"P"}), "");
  // From docker/, ../data reaches the package root and is allowed, while ../../data goes one level
  // beyond it.
  EXPECT_EQ(run(web("    volumes: [\"../data:/data\", \"./x:/x\"]\n"), "", ""), "");
  EXPECT_EQ(run(web("    volumes: [\"../../data:/data\"]\n"), "", ""),
            "Docker Compose service web mounts \"../../data\", which is outside the package");
  // A .env that is a folder, or too large, is refused rather than skipped.
  ASSERT_TRUE(mkdirAll(dir.file("docker/.env")));
  EXPECT_EQ(run(web(""), "", ""), "Docker Compose .env file is not a regular file");
  ::rmdir(dir.file("docker/.env").c_str());
  // One byte over kMaxComposeDotEnvBytes; the message states the limit.
  EXPECT_EQ(run(web(""), std::string(kMaxComposeDotEnvBytes + 1, '#'), ""),
            "Docker Compose .env file is larger than 1048576 bytes");
}

// withoutComposeDotEnvNames drops environment entries whose whole name the .env defines: PWD=/ and
// A=2 go. AB=3 stays because names match exactly, not by prefix, and B, having no "=", stays too.
TEST(ComposeRules, EnvironmentForComposeDropsDotEnvNames) {
  auto vars = parseComposeDotEnv("PWD=/srv/app\nA=1\n");
  ASSERT_TRUE(vars);
  EXPECT_EQ(withoutComposeDotEnvNames({"PATH=/bin", "PWD=/", "A=2", "AB=3", "B"}, *vars),
            (std::vector<std::string>{"PATH=/bin", "AB=3", "B"}));
}

// Each level anchors a list of nine references to the level before, so *a9 would expand to 9^10 =
// 3,486,784,401 scalars. The test needs the limit error without that expansion ever being done.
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
  // A path that cannot be read gives an error prefixed "read Docker Compose file: ".
  auto missing = validateDockerCompose("/nonexistent.invalid/compose.yml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(hasPrefix(missing.error().message(), "read Docker Compose file: "));
  TempDir dir;
  ASSERT_TRUE(dir.write("c.yml", "services: [\n"));
  // The field scan passes a file that does not parse; parse errors are left to
  // validateDockerCompose, which check runs first.
  EXPECT_TRUE(validateComposeWizardInterpolation(dir.file("c.yml")));
  // One byte over kMaxComposeFileBytes; the message states the limit.
  ASSERT_TRUE(dir.write("big.yml", std::string(kMaxComposeFileBytes + 1, '#')));
  auto big = validateDockerCompose(dir.file("big.yml"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "Docker Compose file is larger than 4194304 bytes");
}

TEST(ComposeRules, Helpers) {
  // Only a closed reference with a lowercase name is found: ${field.Bad} and the unclosed
  // ${field.x are skipped.
  EXPECT_EQ(wizardFieldNamesInText("${field.port} ${field.Bad} ${field.x"), (std::vector<std::string>{"port"}));
  ComposeNode t;
  // Leading and trailing spaces are trimmed before comparison, as " true " shows.
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True", " true "}) {
    t.value = v;
    EXPECT_TRUE(scalarBoolean(&t)) << v;
  }
  // "no", "off" and "2" are false here.
  for (const char* v : {"0", "false", "no", "off", "2", ""}) {
    t.value = v;
    EXPECT_FALSE(scalarBoolean(&t)) << v;
  }
  EXPECT_FALSE(scalarBoolean(nullptr));
  // Both the result and the node it holds must be set before dereferencing.
  auto root = resolveComposeYAML("a: [x, {b: y}]\n");
  ASSERT_TRUE(root && *root);
  std::vector<std::string> seen;
  // Keys and values are visited in document order, so a, x, b, y.
  walkYamlScalars(**root, [&](const std::string& s) { seen.push_back(s); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "x", "b", "y"}));
}

}  // namespace
}  // namespace vorna::vra
