#include "catalogs/onepanel_compose_normalizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "base/yaml_writer.h"
#include "platform/command.h"
#include "testing/temp_dir.h"

namespace vorna::catalogs::onepanel {
namespace {

// A 1Panel-style file: a web service with its form port, a database, the
// shared external network and the catalogue's own keys.
constexpr std::string_view kWordPress = R"(name: wordpress
additionalProperties:
  key: wordpress
x-common: &common
  restart: always
  networks:
    - 1panel-network
services:
  wordpress:
    <<: *common
    image: wordpress:6.5
    container_name: ${CONTAINER_NAME}
    ports:
      - ${PANEL_APP_PORT_HTTP}:80
    environment:
      WORDPRESS_DB_HOST: ${DB_HOST:-mysql}
      WORDPRESS_DB_PASSWORD: ${DB_PASSWORD}
      APP_URL: ${APP_URL}
      HOME_LITERAL: $$HOME
    volumes:
      - ./data:/var/www/html
      - type: bind
        source: ./conf/php.ini
        target: /usr/local/etc/php/php.ini
    labels:
      createdBy: "Apps"
  mysql:
    <<: *common
    image: mysql:8.4
    expose:
      - 3306
    ports:
      - 3306:3306
    volumes:
      - mysqldata:/var/lib/mysql
    environment:
      - MYSQL_ROOT_PASSWORD=${DB_PASSWORD}
networks:
  1panel-network:
    external: true
volumes:
  mysqldata:
)";

FormValues wordPressForm() {
  return {{"PANEL_APP_PORT_HTTP", "8080"}, {"DB_PASSWORD", "s3cret-Value_1234567890"},
          {"APP_URL", "http://localhost:${VORNA_PORT}"}};
}

// Only one service may publish; the database of the sample publishes too.
std::string wordPressOnePublisher() { return replaceAll(kWordPress, "    ports:\n      - 3306:3306\n", ""); }

TEST(OnePanelComposeNormalizer, WordPressOutput) {
  auto got = NormalizeCompose(wordPressOnePublisher(), wordPressForm());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->primaryService, "wordpress");
  EXPECT_EQ(got->containerPort, 80);
  EXPECT_EQ(got->openPath, "/");
  EXPECT_EQ(got->compose, R"(services:
  wordpress:
    image: wordpress:6.5
    ports:
    - target: "80"
      published: ${VORNA_PORT}
      protocol: tcp
    environment:
      WORDPRESS_DB_HOST: mysql
      WORDPRESS_DB_PASSWORD: s3cret-Value_1234567890
      APP_URL: http://localhost:${VORNA_PORT}
      HOME_LITERAL: $$HOME
    volumes:
    - ${VORNA_DATA_DIR}/data:/var/www/html
    - type: bind
      source: ${VORNA_DATA_DIR}/conf/php.ini
      target: /usr/local/etc/php/php.ini
    labels:
      createdBy: "Apps"
    restart: "no"
    networks:
    - 1panel-network
  mysql:
    image: mysql:8.4
    expose:
    - 3306
    volumes:
    - mysqldata:/var/lib/mysql
    environment:
    - MYSQL_ROOT_PASSWORD=s3cret-Value_1234567890
    restart: "no"
    networks:
    - 1panel-network
networks:
  1panel-network: {}
volumes:
  mysqldata:
)");
  // A fixed point: the output normalises to itself.
  auto again = NormalizeCompose(got->compose, {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->compose, got->compose);
}

std::string composeFile(std::string_view webExtra, std::string_view topExtra = "", std::string_view webPorts = "    ports:\n      - \"8080:80\"\n") {
  return fmt::format("services:\n  web:\n    image: nginx:1.25\n{}{}{}", webPorts, webExtra, topExtra);
}

struct Accepted {
  const char* name;
  std::string input;
  std::vector<std::string> present;  // texts the output holds
  std::vector<std::string> absent;   // texts it does not hold
  int port = 80;
  FormValues form = {};
  bool composeReads = true;  // false: the input already breaks Compose's schema
};

std::vector<Accepted> acceptedCases() {
  return {
      {"relative bind", composeFile("    volumes: [\"./data:/data\"]\n"), {"${VORNA_DATA_DIR}/data:/data"}, {}},
      {"folder itself", composeFile("    volumes: [\".:/app\"]\n"), {"${VORNA_DATA_DIR}:/app"}, {}},
      {"backslashes", composeFile("    volumes: ['.\\conf:/c:ro']\n"), {"${VORNA_DATA_DIR}/conf:/c:ro"}, {}},
      {"dot file", composeFile("    volumes: [\".env:/e\"]\n"), {"${VORNA_DATA_DIR}/.env:/e"}, {}},
      {"climbing back in", composeFile("    volumes: [\"./a/../b:/b\"]\n"), {"${VORNA_DATA_DIR}/b:/b"}, {}},
      {"named volume", composeFile("    volumes: [\"pgdata:/var/lib/postgresql/data\"]\n", "volumes:\n  pgdata:\n"),
       {"pgdata:/var/lib/postgresql/data"}, {}},
      {"anonymous volume", composeFile("    volumes: [\"/var/cache/x\"]\n"), {"/var/cache/x"}, {}},
      {"data folder", composeFile("    volumes: [\"${VORNA_DATA_DIR}:/d\", \"${VORNA_DATA_DIR}/a/../b:/e\"]\n"),
       {"${VORNA_DATA_DIR}:/d", "${VORNA_DATA_DIR}/a/../b:/e"}, {}},
      {"long volume", composeFile("    volumes:\n      - type: volume\n        source: cache\n        target: /c\n", "volumes:\n  cache: {}\n"),
       {"      source: cache"}, {}},
      {"expose only", composeFile("    expose: [3000]\n", "", ""),
       {"    - target: \"3000\"", "      published: ${VORNA_PORT}", "      protocol: tcp"}, {}, 3000},
      {"expose as a scalar", composeFile("    expose: \"3000\"\n", "", ""), {"    - target: \"3000\""}, {}, 3000, {}, false},
      {"two items, one port", composeFile("", "", "    ports: [\"8080:80\", \"9090:80/tcp\", \"127.0.0.1:1:80/TCP\"]\n"),
       {"    - target: \"80\""}, {"8080", "9090"}},
      {"long port", composeFile("", "", "    ports:\n      - target: 8000\n        published: 1\n"), {"    - target: \"8000\""},
       {"published: 1"}, 8000},
      {"form port", composeFile("", "", "    ports: [\"${PANEL_APP_PORT_HTTP}:80\"]\n"), {"    - target: \"80\""}, {"8080"}, 80,
       {{"PANEL_APP_PORT_HTTP", "8080"}}},
      {"form port as container port", composeFile("", "", "    ports: [\"${PORT}\"]\n"), {"    - target: \"5000\""}, {}, 5000,
       {{"PORT", "5000"}}},
      {"fallbacks", composeFile("    environment:\n      A: ${DB_HOST:-db}\n      B: ${X-}\n      C: ${VORNA_DATA_DIR:-x}\n      D: $$HOME\n      E: ${VORNA_APP_ID}-$VORNA_PORT\n"),
       {"      A: db", "      B: \"\"", "      C: x", "      D: $$HOME", "      E: ${VORNA_APP_ID}-$VORNA_PORT"}, {}},
      // Compose itself refuses a lone "$"; it is left for it to report.
      {"lone dollar", composeFile("    environment:\n      E: cost $-5 or 5$\n"), {"      E: cost $-5 or 5$"}, {}, 80, {}, false},
      {"form value as a whole number stays a string", composeFile("    environment:\n      N: ${N}\n"), {"      N: \"1e3\""}, {}, 80,
       {{"N", "1e3"}}},
      {"short form reference", composeFile("    command: [\"run\", \"$USER_NAME\"]\n"), {"\"run\", \"admin\""}, {"USER_NAME"}, 80,
       {{"USER_NAME", "admin"}}},
      {"bridge", composeFile("    network_mode: Bridge\n"), {}, {"network_mode"}},
      {"empty host keys", composeFile("    pid: \"\"\n    cap_add: []\n    sysctls: {}\n"), {}, {"pid", "cap_add", "sysctls"}},
      {"privileged off", composeFile("    privileged: false\n    read_only: true\n"), {"    privileged: false"}, {}},
      {"privileged 0", composeFile("    privileged: 0\n"), {"    privileged: 0"}, {}, 80, {}, false},
      {"no new privileges", composeFile("    security_opt: [\"no-new-privileges:true\"]\n"), {"no-new-privileges:true"}, {}},
      {"restart replaced", composeFile("    restart: unless-stopped\n"), {"    restart: \"no\""}, {"unless-stopped"}},
      {"container name with an unknown variable", composeFile("    container_name: ${NOT_IN_FORM}\n"), {},
       {"container_name", "NOT_IN_FORM"}},
      {"second service", composeFile("", "  db:\n    image: postgres:16\n    expose: [5432]\n    ports: []\n"),
       {"    expose: [5432]", "  db:"}, {"ports: []"}},
      {"root keys", "name: x\nversion: \"3\"\nadditionalProperties: {a: 1}\nx-common: 1\nconfigs: {}\n" + composeFile(""),
       {"version: \"3\"", "configs: {}"}, {"name: x", "additionalProperties", "x-common"}},
      {"external network and volume", composeFile("", "networks:\n  n:\n    external: true\n    name: host\nvolumes:\n  v:\n    external: true\n    labels: {a: b}\n"),
       {"  n: {}", "    labels:"}, {"external", "name: host"}},
      {"service extension key stays", composeFile("    x-note: kept\n"), {"    x-note: kept"}, {}},
      {"merge key", "x-base: &base\n  image: busybox\n  environment: {A: \"1\"}\nservices:\n  web:\n    <<: *base\n    expose: [80]\n",
       {"    image: busybox", "{A: \"1\"}"}, {"<<", "&base", "*base"}},
  };
}

// Checks each accepted case's output; the output reads back as a file the
// normaliser accepts unchanged.
TEST(OnePanelComposeNormalizer, AcceptedTable) {
  for (const Accepted& c : acceptedCases()) {
    auto got = NormalizeCompose(c.input, c.form);
    if (!got) {
      ADD_FAILURE() << c.name << ": " << got.error().message();
      continue;
    }
    EXPECT_EQ(got->containerPort, c.port) << c.name;
    EXPECT_EQ(got->primaryService, "web") << c.name;
    for (const auto& line : c.present)
      EXPECT_NE(got->compose.find(line), std::string::npos) << c.name << ": no " << line << "\n" << got->compose;
    for (const auto& text : c.absent)
      EXPECT_EQ(got->compose.find(text), std::string::npos) << c.name << ": " << text << "\n" << got->compose;
    EXPECT_NE(got->compose.find("    restart: \"no\"\n"), std::string::npos) << c.name;
    auto again = NormalizeCompose(got->compose, {});
    ASSERT_TRUE(again) << c.name << ": " << again.error().message() << "\n" << got->compose;
    EXPECT_EQ(again->compose, got->compose) << c.name;
  }
}

std::string aliasBomb() {
  std::string bomb = "x-a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; c++)
    bomb += fmt::format("x-{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, char(c - 1));
  return bomb;
}

// Every way a file is refused, with the text the store shows.
TEST(OnePanelComposeNormalizer, RefusalTable) {
  std::string longScalar = "x-s: &s " + std::string(100'000, 'x') + "\nx-l: [" + replaceAll(std::string(100, '.'), ".", "*s, ") + "*s]\n";
  struct Case {
    const char* name;
    std::string input;
    std::string error;
    FormValues form = {};
  } cases[] = {
      // structure
      {"empty file", "", "1Panel Compose must contain a mapping"},
      {"list at the top", "- a\n", "1Panel Compose must contain a mapping"},
      {"not YAML", "services: [\n", "decode 1Panel Compose: yaml: line 2: did not find expected node content"},
      {"second document", composeFile("") + "---\nservices: {}\n",
       "decode 1Panel Compose: Docker Compose file must contain one YAML document"},
      {"second empty document", composeFile("") + "---\n",
       "decode 1Panel Compose: Docker Compose file must contain one YAML document"},
      {"include", composeFile("", "include:\n"), "1Panel Compose include is not supported"},
      {"configs", composeFile("", "configs:\n  c:\n    file: ./c\n"), "1Panel Compose top-level configs is not supported"},
      {"secrets", composeFile("", "secrets: [a]\n"), "1Panel Compose top-level secrets is not supported"},
      {"unknown top-level key", composeFile("", "models:\n  m: {}\n"), "1Panel Compose top-level models is not supported"},
      {"no services", "services: {}\n", "1Panel Compose must define at least one service"},
      {"services a list", "services: [web]\n", "1Panel Compose must define at least one service"},
      {"service not a mapping", composeFile("", "  db: 3\n"), "1Panel service db must be a mapping"},
      {"repeated key", composeFile("    privileged: false\n    privileged: true\n"),
       "decode 1Panel Compose: Docker Compose file repeats the key \"privileged\" in one mapping"},
      {"keys alike once substituted", composeFile("    privileged: false\n    ${P}: true\n"),
       "compose.services.web repeats the key \"privileged\"", {{"P", "privileged"}}},
      {"alias bomb", aliasBomb() + composeFile(""),
       "decode 1Panel Compose: Docker Compose file expands to more than 1000000 nodes through its aliases"},
      {"long scalar aliased", longScalar + composeFile(""),
       "decode 1Panel Compose: yaml: document expands to more than 8388608 bytes"},
      // variables
      {"unterminated form", composeFile("    environment:\n      - A=${X\n"), "1Panel Compose contains an unterminated variable"},
      {"NUL in a form value", composeFile("    environment:\n      - A=${X}\n"), "1Panel form value X contains NUL",
       {{"X", std::string("a\0b", 3)}}},
      {"nested fallback", composeFile("    environment:\n      - A=${X:-$Y}\n"), "1Panel Compose uses a nested fallback for X"},
      {"empty name", composeFile("    environment:\n      - A=${:-x}\n"), "Compose variable name is empty"},
      {"required form", composeFile("    environment:\n      - A=${A:?err}\n"), "unsupported Compose variable expression A:?err"},
      {"undefined", composeFile("    environment:\n      DB_HOST: ${DB_HOST}\n"),
       "compose.services.web.environment.DB_HOST uses unknown Compose variable DB_HOST"},
      {"undefined short", composeFile("    environment:\n      - HOME=$HOME\n"),
       "compose.services.web.environment[0] uses unknown Compose variable $HOME"},
      {"form value with an unknown reference", composeFile("    command: ${CMD}\n"),
       "compose.services.web.command uses unknown Compose variable HOME", {{"CMD", "${HOME}"}}},
      {"form value with a nested fallback", composeFile("    command: ${CMD}\n"),
       "compose.services.web.command uses a nested fallback for X", {{"CMD", "${X:-$Y}"}}},
      {"form value with a bad expression", composeFile("    command: ${CMD}\n"),
       "compose.services.web.command: unsupported Compose variable expression X?", {{"CMD", "${X?}"}}},
      {"form value with a nested runtime fallback", composeFile("    command: ${CMD}\n"),
       "compose.services.web.command uses a nested fallback for VORNA_BASE_PATH", {{"CMD", "${VORNA_BASE_PATH:-$HOME}"}}},
      {"form value repeated past the bound", composeFile("    environment:\n" + [] {
         std::string env;
         for (int i = 0; i < 100; i++) env += fmt::format("      A{}: ${{BIG}}\n", i);
         return env;
       }()),
       "1Panel Compose grows past 8388608 bytes with its form values", {{"BIG", std::string(100'000, 'x')}}},
      // One scalar naming a long value many times fails before its text is
      // built (4096 x 64 KiB would be 256 MiB); an error later in the same
      // scalar still wins, as it would once the text were built.
      {"one scalar repeating a form value past the bound", composeFile("    command: \"" + [] {
         std::string refs;
         for (int i = 0; i < 4096; i++) refs += "${BIG}";
         return refs;
       }() + "\"\n"),
       "1Panel Compose grows past 8388608 bytes with its form values", {{"BIG", std::string(65'536, 'x')}}},
      {"one scalar past the bound, then a NUL value", composeFile("    command: \"" + [] {
         std::string refs;
         for (int i = 0; i < 200; i++) refs += "${BIG}";
         return refs + "${X}";
       }() + "\"\n"),
       "1Panel form value X contains NUL", {{"BIG", std::string(65'536, 'x')}, {"X", std::string("a\0b", 3)}}},
      {"form value unterminated", composeFile("    command: ${CMD}\n"),
       "compose.services.web.command contains an unterminated Compose variable", {{"CMD", "${X"}}},
      // primary service and port
      {"two publishers", composeFile("", "  db:\n    image: a\n    ports: [\"1:1\"]\n"),
       "1Panel Compose must have exactly one service with published HTTP ports"},
      {"no publisher", composeFile("", "", ""), "1Panel Compose must have exactly one service with published HTTP ports"},
      {"two HTTP ports", composeFile("", "", "    ports: [\"8080:80\", \"8443:443\"]\n"),
       "1Panel main service must expose exactly one HTTP container port"},
      {"ports and expose differ", composeFile("    expose: [81]\n"), "1Panel main service must expose exactly one HTTP container port"},
      {"udp", composeFile("", "", "    ports: [\"53:53/udp\"]\n"), "1Panel main service must publish HTTP over TCP"},
      {"long udp", composeFile("", "", "    ports:\n      - target: 53\n        protocol: udp\n"),
       "1Panel main service must publish HTTP over TCP"},
      {"range", composeFile("", "", "    ports: [\"8000-8010:8000-8010\"]\n"), "invalid container port \"8000-8010\""},
      {"port zero", composeFile("", "", "    ports: [\"0\"]\n"), "invalid container port \"0\""},
      {"port too big", composeFile("", "", "    ports: [\"65536\"]\n"), "invalid container port \"65536\""},
      {"long without target", composeFile("", "", "    ports:\n      - published: 80\n"), "invalid container port \"\""},
      {"ports mapping", composeFile("", "", "    ports: {a: 1}\n"), "1Panel main service ports must be a list or scalar"},
      {"empty port item", composeFile("", "", "    ports: [\"80\", ~]\n"), "1Panel Compose contains an empty port mapping"},
      {"list port item", composeFile("", "", "    ports: [[80]]\n"), "1Panel Compose contains an invalid port mapping"},
      // services
      {"build", composeFile("    build: .\n"), "1Panel service web uses build; only published images are supported"},
      {"null build", composeFile("    build:\n"), "1Panel service web uses build; only published images are supported"},
      {"no image", "services:\n  web:\n    ports: [\"80\"]\n", "1Panel service web must use an image"},
      {"privileged", composeFile("    privileged: true\n"), "1Panel service web requests privileged mode"},
      {"privileged string", composeFile("    privileged: \"true\"\n"), "1Panel service web requests privileged mode"},
      {"privileged 1", composeFile("    privileged: 1\n"), "1Panel service web requests privileged mode"},
      {"privileged from a form", composeFile("    privileged: ${P}\n"), "1Panel service web requests privileged mode",
       {{"P", "True"}}},
      {"privileged left to Compose", composeFile("    privileged: ${P}\n"), "1Panel service web requests privileged mode",
       {{"P", "${VORNA_BASE_PATH:-true}"}}},
      {"privileged through a merge key", "x-p: &p\n  privileged: true\n" + composeFile("    <<: *p\n"),
       "1Panel service web requests privileged mode"},
      {"cap_add", composeFile("    cap_add: [SYS_ADMIN]\n"), "1Panel service web uses unsupported field cap_add"},
      {"cap_add through an alias", "x-caps: &caps [NET_ADMIN]\n" + composeFile("    cap_add: *caps\n"),
       "1Panel service web uses unsupported field cap_add"},
      {"devices", composeFile("    devices: [\"/dev/sda:/dev/sda\"]\n"), "1Panel service web uses unsupported field devices"},
      {"volumes_from", composeFile("    volumes_from: [db]\n"), "1Panel service web uses unsupported field volumes_from"},
      {"extends", composeFile("    extends: {file: a.yml, service: b}\n"), "1Panel service web uses unsupported field extends"},
      {"env_file", composeFile("    env_file: .env\n"), "1Panel service web uses unsupported field env_file"},
      {"external_links", composeFile("    external_links: [x]\n"), "1Panel service web uses unsupported field external_links"},
      {"service secrets", composeFile("    secrets: [s]\n"), "1Panel service web uses unsupported field secrets"},
      {"service configs", composeFile("    configs: [c]\n"), "1Panel service web uses unsupported field configs"},
      {"network_mode host", composeFile("    network_mode: HOST\n"), "1Panel service web uses unsupported network_mode \"host\""},
      {"network_mode through an alias", "x-m: &m host\n" + composeFile("    network_mode: *m\n"),
       "1Panel service web uses unsupported network_mode \"host\""},
      {"network_mode as a list", composeFile("    network_mode: [host]\n"),
       "1Panel service web uses unsupported field network_mode"},
      {"pid", composeFile("    pid: host\n"), "1Panel service web uses unsupported pid \"host\""},
      {"ipc", composeFile("    ipc: Host\n"), "1Panel service web uses unsupported ipc \"host\""},
      {"userns_mode", composeFile("    userns_mode: host\n"), "1Panel service web uses unsupported userns_mode \"host\""},
      {"security_opt unconfined", composeFile("    security_opt: [\"seccomp:unconfined\"]\n"),
       "1Panel service web uses unsafe security_opt seccomp:unconfined"},
      {"security_opt disabled", composeFile("    security_opt: [\"apparmor=Disabled\"]\n"),
       "1Panel service web uses unsafe security_opt apparmor=disabled"},
      {"security_opt label type", composeFile("    security_opt: [\"label=type:spc_t\"]\n"),
       "1Panel service web uses unsafe security_opt label=type:spc_t"},
      {"security_opt null", composeFile("    security_opt:\n"), "1Panel service web security_opt must be a list"},
      {"device_cgroup_rules", composeFile("    device_cgroup_rules: [\"c 1:3 mr\"]\n"),
       "1Panel service web uses unsupported field device_cgroup_rules"},
      {"uts", composeFile("    uts: host\n"), "1Panel service web uses unsupported field uts"},
      {"cgroup", composeFile("    cgroup: host\n"), "1Panel service web uses unsupported field cgroup"},
      {"cgroup_parent", composeFile("    cgroup_parent: /\n"), "1Panel service web uses unsupported field cgroup_parent"},
      {"sysctls", composeFile("    sysctls:\n      net.ipv4.ip_forward: 1\n"), "1Panel service web uses unsupported field sysctls"},
      {"runtime", composeFile("    runtime: other\n"), "1Panel service web uses unsupported field runtime"},
      {"group_add", composeFile("    group_add: [docker]\n"), "1Panel service web uses unsupported field group_add"},
      {"GPU devices", composeFile("    deploy:\n      resources:\n        reservations:\n          devices:\n            - capabilities: [gpu]\n"),
       "1Panel service web uses unsupported field deploy.resources.reservations.devices"},
      {"key outside the allow-list", composeFile("    post_start:\n      - command: id\n        privileged: true\n"),
       "1Panel service web uses unsupported field post_start"},
      // volumes
      {"volumes not a list", composeFile("    volumes: /x\n"), "1Panel service web volumes must be a list"},
      {"invalid volume", composeFile("    volumes: [[a]]\n"), "1Panel service web contains an invalid volume"},
      {"null volume", composeFile("    volumes: [~]\n"), "1Panel service web contains an invalid volume"},
      {"host bind", composeFile("    volumes: [\"/etc:/etc\"]\n"), "1Panel service web: uses unsafe host bind mount /etc"},
      {"home bind", composeFile("    volumes: [\"~/x:/x\"]\n"), "1Panel service web: uses unsafe host bind mount ~/x"},
      {"climbing", composeFile("    volumes: [\"../x:/x\"]\n"), "1Panel service web: bind mount ../x escapes the application data directory"},
      {"climbing inside", composeFile("    volumes: [\"./a/../../x:/x\"]\n"),
       "1Panel service web: bind mount ./a/../../x escapes the application data directory"},
      {"docker socket", composeFile("    volumes: [\"/var/run/docker.sock:/var/run/docker.sock\"]\n"),
       "1Panel service web mounts the Docker Socket"},
      {"docker socket as a target", composeFile("    volumes: [\"sock:/run/docker.sock\"]\n"), "1Panel service web mounts the Docker Socket"},
      {"data folder climbing", composeFile("    volumes: [\"${VORNA_DATA_DIR}/../../..:/host\"]\n"),
       "1Panel service web: uses unsafe host bind mount ${VORNA_DATA_DIR}/../../.."},
      {"base path", composeFile("    volumes: [\"${VORNA_BASE_PATH}/etc:/x\"]\n"),
       "1Panel service web: uses unsafe host bind mount ${VORNA_BASE_PATH}/etc"},
      {"another runtime folder", composeFile("    volumes: [\"${VORNA_APP_ROOT}:/x\"]\n"),
       "1Panel service web: uses unsafe host bind mount ${VORNA_APP_ROOT}"},
      {"variable below the data folder", composeFile("    volumes: [\"${VORNA_DATA_DIR}/${VORNA_BASE_PATH}..:/x\"]\n"),
       "1Panel service web: uses unsafe host bind mount ${VORNA_DATA_DIR}/${VORNA_BASE_PATH}.."},
      {"variable in a relative path", composeFile("    volumes: [\"./${VORNA_BASE_PATH}..:/x\"]\n"),
       "1Panel service web: uses unsafe host bind mount ./${VORNA_BASE_PATH}.."},
      {"short variable", composeFile("    volumes: [\"$VORNA_DATA_DIR:/x\"]\n"),
       "1Panel service web: uses unsafe host bind mount $VORNA_DATA_DIR"},
      {"data folder as a prefix", composeFile("    volumes: [\"${VORNA_DATA_DIR}x:/x\"]\n"),
       "1Panel service web: uses unsafe host bind mount ${VORNA_DATA_DIR}x"},
      {"fallback to the root", composeFile("    volumes: [\"${X:-/}:/host\"]\n"), "1Panel service web: uses unsafe host bind mount /"},
      {"runtime fallback to the root", composeFile("    volumes: [\"${VORNA_DATA_DIR:-/}:/host\"]\n"),
       "1Panel service web: uses unsafe host bind mount /"},
      {"form value with a fallback", composeFile("    volumes: [\"${D}:/host\"]\n"),
       "1Panel service web: uses unsafe host bind mount ${VORNA_DATA_DIR", {{"D", "${VORNA_DATA_DIR:-/}"}}},
      {"drive letter", composeFile("    volumes: ['C:\\x:/x']\n"), "1Panel service web: uses unsafe host bind mount C:\\x"},
      {"long bind", composeFile("    volumes:\n      - type: bind\n        source: /srv\n        target: /srv\n"),
       "1Panel service web: uses unsafe host bind mount /srv"},
      // A bare name is a volume's name only for a volume: a bind mount reads
      // it as a file beside the Compose file, inside the installed package.
      {"long bind of a bare name", composeFile("    volumes:\n      - type: bind\n        source: manifest.json\n        target: /m\n"),
       "1Panel service web: uses unsafe host bind mount manifest.json"},
      {"long volume with a variable", composeFile("    volumes:\n      - type: volume\n        source: ${VORNA_BASE_PATH}/etc\n        target: /x\n"),
       "1Panel service web: uses unsafe host bind mount ${VORNA_BASE_PATH}/etc"},
      {"long climbing", composeFile("    volumes:\n      - source: ${VORNA_DATA_DIR}/../x\n        target: /x\n"),
       "1Panel service web: uses unsafe host bind mount ${VORNA_DATA_DIR}/../x"},
      // top-level volumes and networks
      {"volume bind to the root", composeFile("    volumes: [\"data:/d\"]\n", "volumes:\n  data:\n    driver: local\n    driver_opts:\n      o: bind\n      type: none\n      device: /\n"),
       "1Panel Compose volume data uses unsupported field driver"},
      {"volume driver_opts", composeFile("", "volumes:\n  data:\n    driver_opts: {device: /}\n"),
       "1Panel Compose volume data uses unsupported field driver_opts"},
      {"network driver", composeFile("", "networks:\n  n:\n    driver: host\n"), "1Panel Compose network n uses unsupported field driver"},
      {"network driver_opts", composeFile("", "networks:\n  n:\n    driver_opts: {a: b}\n"),
       "1Panel Compose network n uses unsupported field driver_opts"},
      {"volumes as a list", composeFile("", "volumes: [data]\n"), "1Panel Compose top-level volumes must be a mapping"},
      {"volume as a scalar", composeFile("", "volumes:\n  data: x\n"), "1Panel Compose volume data must be a mapping"},
  };
  for (const Case& c : cases) {
    auto got = NormalizeCompose(c.input, c.form);
    if (got) {
      ADD_FAILURE() << c.name << ": accepted\n" << got->compose;
      continue;
    }
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

// Docker's own Compose reader accepts every output. The tool starts slowly,
// so a few files are checked at a time.
TEST(OnePanelComposeNormalizer, ComposeToolAcceptsTheOutput) {
  auto tool = platform::findProgram("docker-compose");
  if (!tool) GTEST_SKIP() << "docker-compose is not installed; the output is not checked by Compose itself";
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> outputs;
  auto add = [&](const std::string& name, const Result<NormalizedCompose>& got) {
    if (!got) ADD_FAILURE() << name << ": " << got.error().message();
    else outputs.emplace_back(name, got->compose);
  };
  add("wordpress", NormalizeCompose(wordPressOnePublisher(), wordPressForm()));
  for (const Accepted& c : acceptedCases())
    if (c.composeReads) add(c.name, NormalizeCompose(c.input, c.form));
  std::vector<std::string> failures(outputs.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < outputs.size();) {
      std::string file = fmt::format("compose-{}.yml", i);
      if (!dir.write(file, outputs[i].second)) {
        failures[i] = "cannot write " + file;
        continue;
      }
      platform::CommandSpec spec;
      spec.program = *tool;
      spec.args = {"-p", fmt::format("vra-onepanel-test-{}", i), "-f", dir.file(file), "config"};
      spec.dir = dir.path();
      spec.env = {"PATH=/usr/bin:/bin",
                  "HOME=" + dir.path(),
                  "VORNA_PORT=18080",
                  "VORNA_DATA_DIR=" + dir.file("data"),
                  "VORNA_APP_ID=onepanel.wordpress.ece39fe9",
                  "VORNA_APP_VERSION=6.5",
                  "VORNA_APP_ROOT=" + dir.file("root"),
                  "VORNA_VAR_DIR=" + dir.file("var"),
                  "VORNA_RUN_DIR=" + dir.file("run"),
                  "VORNA_LOG_DIR=" + dir.file("log"),
                  "VORNA_SOCKET=",
                  "VORNA_BASE_PATH="};
      platform::CommandOutput out;
      auto st = platform::runCommand(Context::background().withTimeout(std::chrono::seconds(120)), spec, out);
      if (!st) failures[i] = st.error().message() + "\n" + out.output;
      else if (out.output.find("published: 18080") == std::string::npos) failures[i] = "no published port\n" + out.output;
    }
  };
  std::vector<std::thread> workers;
  for (int k = 0; k < 3; k++) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
  for (size_t i = 0; i < outputs.size(); i++)
    EXPECT_EQ(failures[i], "") << outputs[i].first << "\n" << outputs[i].second;
}

}  // namespace
}  // namespace vorna::catalogs::onepanel
