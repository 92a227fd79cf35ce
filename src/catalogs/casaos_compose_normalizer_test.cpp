/*
 * Tests for NormalizeCompose and localizedText, driven mostly by golden files and tables. Each
 * `*.in.yml` in the golden folder must normalise to exactly its stored `*.out.yml` and
 * `*.meta.json`, and that output must normalise again unchanged. Table tests pin the exact refusal
 * text for each rejected construct, including values hidden behind aliases, merge keys and
 * variable fallbacks. Other tests check the two node bounds, randomly mutated golden inputs and
 * locale selection, and optionally run `docker-compose config` on every output. findGoldenDir,
 * goldenDir and goldenNames locate and list the fixtures, and lookupPath walks the parsed YAML
 * trees.
 */
#include "catalogs/casaos_compose_normalizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/yaml_writer.h"
#include "catalogs/casaos_client.h"
#include "catalogs/casaos_metadata.h"
#include "platform/command.h"
#include "testing/temp_dir.h"

namespace vorna::catalogs::casaos {
namespace {

// The source tree's golden folder, found from the test program's place in
// the build tree (the build records its source folder in CMakeCache.txt).
std::filesystem::path findGoldenDir() {
  namespace fs = std::filesystem;
  // Path of the fixtures relative to the source root. It is tried against each ancestor of the
  // test binary, and is the last-resort answer relative to the working directory.
  const fs::path rel = fs::path("src") / "catalogs" / "testdata" / "casaos_compose";
  std::error_code ec;
  // Climbs from the executable's folder toward the root. If read_symlink fails it returns an empty
  // path, the loop never runs, and the relative path is returned.
  for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_directory(dir / rel)) return dir / rel;
    // A folder without CMakeCache.txt leaves the stream failed, so getline reads nothing and the
    // climb goes on.
    std::ifstream cache(dir / "CMakeCache.txt");
    // The first CMAKE_HOME_DIRECTORY entry wins and is returned without checking that the fixtures
    // exist there; a wrong tree surfaces later as a missing directory.
    for (std::string line; std::getline(cache, line);)
      if (line.starts_with("CMAKE_HOME_DIRECTORY:INTERNAL=")) return fs::path(line.substr(line.find('=') + 1)) / rel;
    // The parent of the root is the root itself, so without this break the loop would never end
    // once it reaches "/".
    if (dir == dir.root_path()) break;
  }
  return rel;
}

// Computed once on first use and kept for the whole run, so every test sees the same folder.
const std::filesystem::path& goldenDir() {
  static const std::filesystem::path dir = findGoldenDir();
  return dir;
}

// Binary mode keeps the bytes exact for the equality checks. An unreadable file yields an empty
// string, so a comparison fails instead of the test crashing.
std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ordered_json keeps insertion order, so the field order in `.meta.json` is fixed. `compose` is
// left out because it is compared against its own `.out.yml` file.
std::string metadataJSON(const NormalizedCompose& n) {
  nlohmann::ordered_json j;
  j["mainService"] = n.mainService;
  j["containerPort"] = n.containerPort;
  j["openPath"] = n.openPath;
  j["scheme"] = n.scheme;
  j["title"] = n.title;
  j["description"] = n.description;
  j["icon"] = n.icon;
  // dump(2) has no trailing newline; one is added so the result matches a file that ends in a
  // newline.
  return j.dump(2) + "\n";
}

// Strips the seven-character suffix `.in.yml`, so "x.in.yml" gives "x". The size check skips a
// file named just ".in.yml", which would give an empty name.
std::vector<std::string> goldenNames() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(goldenDir())) {
    std::string f = e.path().filename().string();
    if (f.size() > 7 && f.ends_with(".in.yml")) names.push_back(f.substr(0, f.size() - 7));
  }
  // directory_iterator order is unspecified. Sorting fixes the order of the golden tests and of
  // the seeded mutation sequence below.
  std::sort(names.begin(), names.end());
  return names;
}

// Each input gives exactly the stored output file and metadata.
TEST(CasaOSComposeNormalizer, GoldenFiles) {
  auto names = goldenNames();
  // A near-empty fixture folder would otherwise let every golden loop pass vacuously.
  ASSERT_GE(names.size(), 3u) << goldenDir();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto got = NormalizeCompose(readText(goldenDir() / (name + ".in.yml")));
    ASSERT_TRUE(got) << got.error().message();
    // With the variable set, the expected files are overwritten before the comparisons, so those
    // comparisons pass by construction. Review the diff of the files instead.
    if (getenv("VORNA_UPDATE_GOLDEN")) {  // rewrites the expected files after a deliberate change
      ASSERT_TRUE(writeFile((goldenDir() / (name + ".out.yml")).string(), got->compose, 0644));
      ASSERT_TRUE(writeFile((goldenDir() / (name + ".meta.json")).string(), metadataJSON(*got), 0644));
    }
    EXPECT_EQ(got->compose, readText(goldenDir() / (name + ".out.yml")));
    EXPECT_EQ(metadataJSON(*got), readText(goldenDir() / (name + ".meta.json")));
    // The output is a fixed point: normalising it again changes nothing
    // (once it names its main service again).
    auto again = NormalizeCompose(got->compose + "x-casaos:\n  main: " + got->mainService + "\n");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->compose, got->compose);
  }
}

// Follows `keys` through nested mappings, whose children alternate key, value. A repeated key
// resolves to its last value. A missing key or a non-mapping anywhere gives nullptr, and nullptr
// stays nullptr for the remaining keys.
const YAMLNode* lookupPath(const YAMLNode* n, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const YAMLNode* next = nullptr;
    if (n && n->kind == YAMLKind::kMapping)
      for (size_t i = 0; i + 1 < n->children.size(); i += 2)
        if (n->children[i]->value == k) next = n->children[i + 1].get();
    n = next;
  }
  return n;
}

// The Jellyfin-like file, read back: the values and their types.
TEST(CasaOSComposeNormalizer, JellyfinOutputReadsBackAsStrings) {
  auto got = NormalizeCompose(readText(goldenDir() / "jellyfin.in.yml"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->containerPort, 8096);
  EXPECT_EQ(got->openPath, "/admin");
  EXPECT_EQ(got->title, "乙");
  // Parses the output back to check node types, not just text.
  auto doc = parseYAML(got->compose);
  ASSERT_TRUE(doc);
  // The parse result is a document node whose first child is the top-level mapping.
  const YAMLNode* top = (*doc)->children[0].get();
  // The normaliser drops the project name and the `x-casaos` block.
  EXPECT_EQ(lookupPath(top, {"name"}), nullptr);
  EXPECT_EQ(lookupPath(top, {"x-casaos"}), nullptr);
  const YAMLNode* svc = lookupPath(top, {"services", "jellyfin"});
  ASSERT_TRUE(svc);
  EXPECT_EQ(lookupPath(svc, {"container_name"}), nullptr);
  const YAMLNode* restart = lookupPath(svc, {"restart"});
  ASSERT_TRUE(restart);
  // A bare `no` would resolve to a boolean under YAML 1.1 rules. Checking the resolved tag proves
  // the output quotes it, so Compose reads the string restart policy "no".
  EXPECT_EQ(restart->value, "no");
  EXPECT_EQ(resolvedYAMLTag(*restart), kYAMLStrTag);
  const YAMLNode* ports = lookupPath(svc, {"ports"});
  ASSERT_TRUE(ports && ports->children.size() == 1);
  const YAMLNode* port = ports->children[0].get();
  // The short port "8096" becomes long syntax, with every field a string tag, including the
  // literal `${VORNA_PORT}` left for Compose to substitute.
  for (auto [key, value] : {std::pair{"target", "8096"}, {"published", "${VORNA_PORT}"}, {"protocol", "tcp"}}) {
    const YAMLNode* v = lookupPath(port, {key});
    ASSERT_TRUE(v) << key;
    EXPECT_EQ(v->value, value);
    EXPECT_EQ(resolvedYAMLTag(*v), kYAMLStrTag) << key;
  }
  const YAMLNode* volumes = lookupPath(svc, {"volumes"});
  ASSERT_TRUE(volumes && volumes->children.size() == 2);
  // The short-syntax volume keeps its form with the source moved under `${VORNA_DATA_DIR}`; the
  // long-syntax entry has its `source` rewritten the same way.
  EXPECT_EQ(volumes->children[0]->value, "${VORNA_DATA_DIR}/config:/config");
  EXPECT_EQ(lookupPath(volumes->children[1].get(), {"source"})->value, "${VORNA_DATA_DIR}/cache");
  const YAMLNode* env = lookupPath(svc, {"environment"});
  ASSERT_TRUE(env && env->children.size() == 3);
  EXPECT_EQ(env->children[0]->value, "PUID=1000");
  EXPECT_EQ(env->children[2]->value, "TZ=Etc/UTC");
}

// Builds a minimal accepted file: service `web` with an image and one short port, then `x-casaos`.
// `webExtra` is inserted inside `web` and needs four-space indentation. `topExtra` goes at the top
// level after `services`. `before` comes first, so anchors it defines precede the aliases that use
// them. `xcasaos` is the body of `x-casaos`.
std::string composeFile(std::string_view webExtra, std::string_view topExtra = "", std::string_view before = "",
                        std::string_view xcasaos = "  main: web\n") {
  return fmt::format(
      "{}services:\n  web:\n    image: nginx:1.25\n    ports:\n      - \"8080:80\"\n{}{}x-casaos:\n{}", before, webExtra,
      topExtra, xcasaos);
}

// Every way a file is refused, with the text the store shows.
TEST(CasaOSComposeNormalizer, RefusalTable) {
  // Alias bomb: `x-a` holds 10 scalars and each later key lists its predecessor 10 times. `x-j`
  // (the 10th letter) therefore expands to 10^10 scalars, far beyond the 1000000-node bound in the
  // expected message.
  std::string bomb = "x-a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; c++)
    bomb += fmt::format("x-{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, char(c - 1));
  // Each case gives input and the exact error text, so a rule change that alters a message fails
  // here as well as in the store.
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  } cases[] = {
      // structure
      {"empty file", "", "CasaOS Compose must contain a mapping"},
      {"list at the top", "- a\n", "CasaOS Compose must contain a mapping"},
      {"not YAML", "services: [\n", "decode CasaOS Compose: yaml: line 2: did not find expected node content"},
      {"include", composeFile("", "include: []\n"), "CasaOS Compose include is not supported"},
      {"secrets", composeFile("", "secrets:\n  s:\n    file: ./s\n"), "CasaOS Compose top-level secrets is not supported"},
      {"unknown top-level key", composeFile("", "extra: 1\n"), "CasaOS Compose top-level extra is not supported"},
      {"no services", "services: {}\nx-casaos:\n  main: web\n", "CasaOS Compose must define at least one service"},
      {"no main", composeFile("", "", "", "  index: /\n"), "CasaOS Compose must identify a main service"},
      {"main missing", composeFile("", "", "", "  main: api\n"), "CasaOS main service \"api\" is missing"},
      {"second document", composeFile("") + "---\nservices: {}\n",
       "decode CasaOS Compose: Docker Compose file must contain one YAML document"},
      {"repeated key", composeFile("    privileged: false\n    privileged: true\n"),
       "decode CasaOS Compose: Docker Compose file repeats the key \"privileged\" in one mapping"},
      {"keys alike once substituted", composeFile("    environment:\n      A: x\n      ${X-A}: y\n"),
       "compose.services.web.environment repeats the key \"A\""},
      // ports
      {"two ports", composeFile("    expose:\n      - 81\n"),
       "CasaOS main service must expose exactly one HTTP container port"},
      {"port range", composeFile("    expose: \"8000-8010\"\n"), "invalid container port \"8000-8010\""},
      {"ports mapping", composeFile("    expose: {a: 1}\n"), "CasaOS main service expose must be a list or scalar"},
      // services
      {"privileged", composeFile("    privileged: true\n"), "CasaOS service web requests privileged mode"},
      {"privileged yes", composeFile("    privileged: yes\n"), "CasaOS service web requests privileged mode"},
      {"privileged through a merge key", composeFile("    <<: *priv\n", "", "x-priv: &priv\n  privileged: true\n"),
       "CasaOS service web requests privileged mode"},
      {"privileged from a fallback", composeFile("    privileged: ${P:-true}\n"), "CasaOS service web requests privileged mode"},
      {"build", composeFile("    build: .\n"), "CasaOS service web uses build; only published images are supported"},
      {"no image", "services:\n  web:\n    ports: [\"80\"]\nx-casaos:\n  main: web\n", "CasaOS service web must use an image"},
      {"network_mode host", composeFile("    network_mode: host\n"), "CasaOS service web uses unsupported network_mode \"host\""},
      {"network_mode through an alias", composeFile("    network_mode: *mode\n", "", "x-mode: &mode host\n"),
       "CasaOS service web uses unsupported network_mode \"host\""},
      {"network_mode of a container", composeFile("    network_mode: \"container:db\"\n"),
       "CasaOS service web uses unsupported network_mode \"container:db\""},
      {"pid host", composeFile("    pid: host\n"), "CasaOS service web uses unsupported pid \"host\""},
      {"userns_mode host", composeFile("    userns_mode: host\n"), "CasaOS service web uses unsupported userns_mode \"host\""},
      {"env_file", composeFile("    env_file: [.env]\n"), "CasaOS service web uses env_file"},
      {"cap_add", composeFile("    cap_add: [SYS_ADMIN]\n"), "CasaOS service web uses unsupported field cap_add"},
      {"devices", composeFile("    devices: [\"/dev/sda:/dev/sda\"]\n"), "CasaOS service web uses unsupported field devices"},
      {"device_cgroup_rules", composeFile("    device_cgroup_rules: [\"c 1:3 mr\"]\n"),
       "CasaOS service web uses unsupported field device_cgroup_rules"},
      {"cgroup", composeFile("    cgroup: host\n"), "CasaOS service web uses unsupported field cgroup"},
      {"uts", composeFile("    uts: host\n"), "CasaOS service web uses unsupported field uts"},
      {"sysctls", composeFile("    sysctls:\n      net.ipv4.ip_forward: 1\n"), "CasaOS service web uses unsupported field sysctls"},
      {"runtime", composeFile("    runtime: runc-other\n"), "CasaOS service web uses unsupported field runtime"},
      {"cgroup_parent", composeFile("    cgroup_parent: /\n"), "CasaOS service web uses unsupported field cgroup_parent"},
      {"group_add", composeFile("    group_add: [docker]\n"), "CasaOS service web uses unsupported field group_add"},
      {"volumes_from", composeFile("    volumes_from: [other]\n"), "CasaOS service web uses unsupported field volumes_from"},
      {"extends", composeFile("    extends:\n      file: other.yml\n      service: x\n"),
       "CasaOS service web uses unsupported field extends"},
      {"key outside the allow-list", composeFile("    volume_driver: other\n"),
       "CasaOS service web uses unsupported field volume_driver"},
      {"GPU devices", composeFile("    deploy:\n      resources:\n        reservations:\n          devices:\n            - capabilities: [gpu]\n"),
       "CasaOS service web uses unsupported field deploy.resources.reservations.devices"},
      {"security_opt unconfined", composeFile("    security_opt: [\"seccomp:unconfined\"]\n"),
       "CasaOS service web uses unsafe security_opt seccomp:unconfined"},
      {"security_opt profile", composeFile("    security_opt: [\"apparmor=other\"]\n"),
       "CasaOS service web uses unsafe security_opt apparmor=other"},
      {"security_opt not a list", composeFile("    security_opt: label=disable\n"),
       "CasaOS service web security_opt must be a list"},
      {"service not a mapping", "services:\n  web:\n    image: a\n    expose: [80]\n  db: 3\nx-casaos:\n  main: web\n",
       "CasaOS service db must be a mapping"},
      // volumes
      {"host bind", composeFile("    volumes: [\"/etc:/etc\"]\n"), "CasaOS service web uses unsafe host bind mount /etc"},
      {"home bind", composeFile("    volumes: [\"~/x:/x\"]\n"), "CasaOS service web uses unsafe host bind mount ~/x"},
      {"relative bind", composeFile("    volumes: [\"./x:/x\"]\n"), "CasaOS service web uses unsafe host bind mount ./x"},
      {"drive bind", composeFile("    volumes: ['C:\\x:/x']\n"), "CasaOS service web uses unsafe host bind mount C:\\x"},
      {"long syntax bind", composeFile("    volumes:\n      - type: bind\n        source: /srv\n        target: /srv\n"),
       "CasaOS service web uses unsafe host bind mount /srv"},
      {"long syntax bind of a bare name", composeFile("    volumes:\n      - type: bind\n        source: manifest.json\n        target: /m\n"),
       "CasaOS service web uses unsafe host bind mount manifest.json"},
      {"long syntax bind named through a variable", composeFile("    volumes:\n      - type: ${T:-bind}\n        source: docker-compose.yml\n        target: /c\n"),
       "CasaOS service web uses unsafe host bind mount docker-compose.yml"},
      {"long syntax bind without a source", composeFile("    volumes:\n      - type: bind\n        target: /m\n"),
       "CasaOS service web uses unsafe host bind mount "},
      {"docker socket", composeFile("    volumes: [\"/var/run/docker.sock:/var/run/docker.sock\"]\n"),
       "CasaOS service web mounts the Docker Socket"},
      {"fallback to the root", composeFile("    volumes: [\"${X-/}:/host\"]\n"),
       "compose.services.web.volumes[0] uses a fallback for X in a volume source"},
      {"fallback to /etc", composeFile("    volumes: [\"${X:-/etc}:/host\"]\n"),
       "compose.services.web.volumes[0] uses a fallback for X in a volume source"},
      {"fallback of an allowed name", composeFile("    volumes: [\"${VORNA_DATA_DIR:-/}:/host\"]\n"),
       "compose.services.web.volumes[0] uses a fallback for VORNA_DATA_DIR in a volume source"},
      {"fallback in a long source", composeFile("    volumes:\n      - source: ${X:-/}\n        target: /h\n"),
       "compose.services.web.volumes[0].source uses a fallback for X in a volume source"},
      {"climbing out of the data folder", composeFile("    volumes: [\"${VORNA_DATA_DIR}/../../..:/h\"]\n"),
       "CasaOS service web uses unsafe host bind mount ${VORNA_DATA_DIR}/../../.."},
      {"climbing out of the CasaOS data folder", composeFile("    volumes: [\"/DATA/AppData/$AppID/../../etc:/h\"]\n"),
       "CasaOS service web uses unsafe host bind mount ${VORNA_DATA_DIR}/../../etc"},
      {"data folder as a prefix", composeFile("    volumes: [\"${VORNA_DATA_DIR}x:/h\"]\n"),
       "CasaOS service web uses unsafe host bind mount ${VORNA_DATA_DIR}x"},
      {"another Vorna folder", composeFile("    volumes: [\"${VORNA_APP_ROOT}:/h\"]\n"),
       "CasaOS service web uses unsafe host bind mount ${VORNA_APP_ROOT}"},
      {"volumes not a list", composeFile("    volumes: /x\n"), "CasaOS service web volumes must be a list"},
      {"invalid volume", composeFile("    volumes: [[a]]\n"), "CasaOS service web contains an invalid volume"},
      // top-level volumes and networks
      {"volume device", composeFile("    volumes: [\"data:/d\"]\n", "volumes:\n  data:\n    driver_opts:\n      device: /\n      o: bind\n"),
       "CasaOS Compose volume data uses unsupported field driver_opts"},
      {"volume driver", composeFile("", "volumes:\n  data:\n    driver: local\n"),
       "CasaOS Compose volume data uses unsupported field driver"},
      {"external volume", composeFile("", "volumes:\n  data:\n    external: true\n"),
       "CasaOS Compose volume data uses unsupported field external"},
      {"volume name", composeFile("", "volumes:\n  data:\n    name: other_project_data\n"),
       "CasaOS Compose volume data uses unsupported field name"},
      {"network driver", composeFile("", "networks:\n  net:\n    driver: host\n"),
       "CasaOS Compose network net uses unsupported field driver"},
      {"external network", composeFile("", "networks:\n  net:\n    external: true\n"),
       "CasaOS Compose network net uses unsupported field external"},
      {"volumes as a list", composeFile("", "volumes: [data]\n"), "CasaOS Compose top-level volumes must be a mapping"},
      // variables
      {"unknown variable", composeFile("    environment:\n      - HOME=${HOME}\n"),
       "compose.services.web.environment[0] uses unknown Compose variable HOME"},
      {"unknown bare variable", composeFile("    environment:\n      - HOME=$HOME\n"),
       "compose.services.web.environment[0] uses unknown Compose variable $HOME"},
      {"nested fallback", composeFile("    environment:\n      - A=${X:-$Y}\n"),
       "compose.services.web.environment[0] uses a nested fallback for X"},
      {"required form", composeFile("    environment:\n      - A=${X:?missing}\n"),
       "compose.services.web.environment[0]: unsupported Compose variable expression X:?missing"},
      {"empty name", composeFile("    environment:\n      - A=${}\n"),
       "compose.services.web.environment[0]: Compose variable name is empty"},
      {"unterminated", composeFile("    environment:\n      - A=${X\n"),
       "compose.services.web.environment[0] contains an unterminated Compose variable"},
      {"variable in a service's x-casaos", composeFile("    x-casaos:\n      a: ${HOME}\n"),
       "compose.services.web.x-casaos.a uses unknown Compose variable HOME"},
      // scheme, after every service passed
      {"https", composeFile("", "", "", "  main: web\n  scheme: HTTPS\n"),
       "CasaOS applications that require HTTPS are not supported"},
      {"alias bomb", bomb + composeFile(""),
       "decode CasaOS Compose: Docker Compose file expands to more than 1000000 nodes through its aliases"},
  };
  // Any accepted input is a failure. Its output is printed to show what got through, and the loop
  // continues so every case reports.
  for (const Case& c : cases) {
    auto got = NormalizeCompose(c.input);
    if (got) {
      // got->compose is only read on this success branch.
      ADD_FAILURE() << c.name << ": accepted\n" << got->compose;
      continue;
    }
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

// Values Compose would still fill in, which no check could read: a
// variable below the data folder (an empty VORNA_BASE_PATH makes it climb),
// privileged mode from a runtime variable's fallback, and a runtime
// variable's fallback that names another variable.
TEST(CasaOSComposeNormalizer, RuntimeVariablesCannotHideValues) {
  // Cases where only Compose's own substitution at run time would reveal the value. The normaliser
  // must refuse them as written rather than assume what VORNA_BASE_PATH will hold.
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  } cases[] = {
      {"variable below the data folder", composeFile("    volumes: [\"${VORNA_DATA_DIR}/${VORNA_BASE_PATH}..:/h\"]\n"),
       "CasaOS service web uses unsafe host bind mount ${VORNA_DATA_DIR}/${VORNA_BASE_PATH}.."},
      {"privileged from a runtime fallback", composeFile("    privileged: ${VORNA_BASE_PATH:-true}\n"),
       "CasaOS service web requests privileged mode"},
      {"nested runtime fallback", composeFile("    environment:\n      - A=${VORNA_BASE_PATH:-$HOME}\n"),
       "compose.services.web.environment[0] uses a nested fallback for VORNA_BASE_PATH"},
  };
  for (const Case& c : cases) {
    auto got = NormalizeCompose(c.input);
    // gtest evaluates the streamed message only when the assertion fails, so got->compose is only
    // read when got holds a value.
    ASSERT_FALSE(got) << c.name << "\n" << got->compose;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

// An alias bomb under the package rules' bound still stops at the
// normaliser's own, smaller one.
TEST(CasaOSComposeNormalizer, ExpansionIsBounded) {
  // Same shape as the refusal bomb but stopping at `x-e`: a=10, b=100, c=10^3, d=10^4, e=10^5
  // scalars. Counting the nested list nodes too, `x-e` is about 111,111 nodes, and three aliases
  // of it give about 333,000.
  std::string text = "x-a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'e'; c++)
    text += fmt::format("x-{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, char(c - 1));
  text += "x-f: [*e, *e, *e]\n";  // about 333,000 nodes
  auto got = NormalizeCompose(text + composeFile(""));
  ASSERT_FALSE(got);
  // This expected text differs from the bomb case's "Docker Compose file expands…" message. The
  // test therefore requires kMaxNormalizedComposeNodes to be below roughly 333,000, so that the
  // normaliser's own bound fires first.
  EXPECT_EQ(got.error().message(),
            fmt::format("decode CasaOS Compose: yaml: document expands to more than {} nodes", kMaxNormalizedComposeNodes));
}

// Two bytes of flow list make one node: a file within the size limit holding
// more nodes than the expansion accepts is refused while it is read, and so
// is its metadata.
TEST(CasaOSComposeNormalizer, ManyShortNodesAreRefusedWhileRead) {
  // Each "a," is one scalar in two bytes. The loop writes kMaxNormalizedComposeNodes + 1 of them,
  // and the closing "a" adds one more, so the list alone exceeds the node bound.
  std::string text = "x-a: [";
  for (size_t i = 0; i <= kMaxNormalizedComposeNodes; i++) text += "a,";
  text += "a]\n" + composeFile("", "", "", "  main: web\n  title: T\n");
  // Confirms the file is within the byte limit, so the refusal must come from the node count while
  // reading, not from file size.
  ASSERT_LE(int64_t(text.size()), kComposeLimit);
  auto got = NormalizeCompose(text);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "decode CasaOS Compose: yaml: document too large");
  // The metadata reader must refuse the same text. Its message carries no "decode CasaOS Compose:"
  // prefix.
  auto texts = parseComposeMetadata(text);
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error().message(), "yaml: document too large");
}

// Mutated golden inputs: each is refused, or gives an output that parses,
// passes the rules again unchanged and keeps no restart policy of its own.
TEST(CasaOSComposeNormalizer, MutatedInputsAreRefusedOrStable) {
  // Fragments at various indentations. Some break the YAML, some violate a rule (privileged, root
  // bind, alias to `host`, merge of a scalar, fallback to the root, document separator, climbing
  // out of the data folder, two ports, a tab), and some are harmless where they land.
  const char* pieces[] = {"    privileged: true\n", "    volumes: [\"/:/host\"]\n", "x-a: &a host\n",
                          "    network_mode: *a\n", "    <<: *a\n", "      - ${X-/}:/h\n", "  other:\n",
                          "    image: busybox\n", "---\n", "    cap_add: []\n", "    environment: {A: ${PUID}}\n",
                          "      - \"${VORNA_DATA_DIR}/../x:/x\"\n", "    restart: always\n", "  - 9090\n",
                          "    ports: [\"1:1\", \"2:2\"]\n", "\t\n", "    tmpfs: /run\n", "volumes: {d: {driver: local}}\n"};
  // Fixed seed and sorted names make every run apply the same mutations, so a failure can be
  // reproduced.
  std::mt19937 rng(49);
  size_t accepted = 0, refused = 0;
  for (const auto& name : goldenNames()) {
    std::string base = readText(goldenDir() / (name + ".in.yml"));
    std::vector<std::string> lines;
    for (const auto& l : split(base, "\n")) lines.push_back(l + "\n");
    for (int round = 0; round < 150; round++) {
      std::vector<std::string> m = lines;
      // One to three edits per round: insert a fragment, delete a line or duplicate a line. `at`
      // may equal the size, which appends on insert and is skipped for delete and duplicate.
      for (int k = 0, n = 1 + int(rng() % 3); k < n; k++) {
        size_t at = rng() % (m.size() + 1);
        switch (rng() % 3) {
          case 0: m.insert(m.begin() + long(at), pieces[rng() % std::size(pieces)]); break;
          case 1: if (at < m.size()) m.erase(m.begin() + long(at)); break;
          default: if (at < m.size()) m.insert(m.begin() + long(at), m[at]); break;
        }
      }
      std::string input;
      for (const auto& l : m) input += l;
      auto got = NormalizeCompose(input);
      if (!got) {
        refused++;
        // A refusal must always carry text, since the store shows it as the reason.
        EXPECT_FALSE(got.error().message().empty());
        continue;
      }
      accepted++;
      // Same fixed-point check as the golden test, now on mutated inputs.
      auto again = NormalizeCompose(got->compose + "x-casaos:\n  main: " + got->mainService + "\n");
      ASSERT_TRUE(again) << again.error().message() << "\n--- input\n" << input << "--- output\n" << got->compose;
      EXPECT_EQ(again->compose, got->compose) << input;
      auto doc = parseYAML(got->compose);
      ASSERT_TRUE(doc);
      const YAMLNode* services = lookupPath((*doc)->children[0].get(), {"services"});
      ASSERT_TRUE(services);
      // Children of `services` alternate name and definition. Starting at 1 in steps of two visits
      // each definition, whose restart must be "no" even when "restart: always" was inserted.
      for (size_t i = 1; i < services->children.size(); i += 2)
        EXPECT_EQ(lookupPath(services->children[i].get(), {"restart"})->value, "no") << got->compose;
    }
  }
  // Both outcomes must occur, so the mutations neither break every file nor leave every file
  // trivially acceptable.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

TEST(CasaOSComposeNormalizer, LocalizedTexts) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"t:\n  en_US: Media\n  zh-CN: 媒体\n", "媒体"},
      {"t:\n  fr_fr: Toile\n  de_de: Netz\n", "Netz"},
      {"t: \"  Plain  \"\n", "Plain"},
      {"t:\n  en_us: \"\"\n", ""},
      {"t:\n  EN: English\n  zh_Hans: 简体\n", "简体"},
      {"t: [a]\n", ""},
  };
  for (const Case& c : cases) {
    auto doc = parseYAML(c.yaml);
    ASSERT_TRUE(doc);
    // children[0] is the top mapping and its children[1] is the value of key `t`.
    EXPECT_EQ(localizedText((*doc)->children[0]->children[1].get()), c.want) << c.yaml;
  }
  EXPECT_EQ(localizedText(nullptr), "");
}

// Docker's own Compose reader accepts every golden output.
TEST(CasaOSComposeNormalizer, ComposeToolAcceptsTheOutput) {
  // Optional: without the tool the test is skipped, not failed.
  auto tool = platform::findProgram("docker-compose");
  if (!tool) GTEST_SKIP() << "docker-compose is not installed; the output is not checked by Compose itself";
  TempDir dir;
  ASSERT_TRUE(dir.write(".keep", ""));
  for (const auto& name : goldenNames()) {
    SCOPED_TRACE(name);
    auto got = NormalizeCompose(readText(goldenDir() / (name + ".in.yml")));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(dir.write("docker-compose.yml", got->compose));
    platform::CommandSpec spec;
    spec.program = *tool;
    // A fixed project name and `config` only render the resolved file; nothing is started.
    spec.args = {"-p", "vra-casaos-test", "-f", dir.file("docker-compose.yml"), "config"};
    spec.dir = dir.path();
    // Only PATH, HOME and the Vorna variables are set, so the result does not depend on the
    // developer's environment. The values mirror what the installer would supply.
    spec.env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "VORNA_PORT=18080",
                "VORNA_DATA_DIR=" + dir.file("data"), "VORNA_APP_ID=casaos.test.01234567"};
    platform::CommandOutput out;
    // The 60-second timeout keeps a hung tool from stalling the suite.
    auto st = platform::runCommand(Context::background().withTimeout(std::chrono::seconds(60)), spec, out);
    ASSERT_TRUE(st) << st.error().message() << "\n" << out.output << "\n" << got->compose;
    // The rendered file must show `${VORNA_PORT}` substituted as the published port 18080.
    EXPECT_NE(out.output.find("published: 18080"), std::string::npos) << out.output;
  }
}

}  // namespace
}  // namespace vorna::catalogs::casaos
