/*
 * Tests the catalogue Compose rules. A table of small Compose texts, each built on one busybox
 * service, lists an empty expected text for those that must pass and otherwise a piece of the
 * refusal message. A second test builds a native package, which passes without any Compose check,
 * and a docker package with cap_add, which is refused with the exact message. It then checks that
 * the unpacked folder was removed.
 */
#include "catalogs/vornaapps_compose.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "testing/temp_dir.h"
#include "vra/test_kit.h"

namespace vorna::catalogs::vornaapps {
namespace {

std::string service(const std::string& extra) {
  // The extra text is indented to sit inside the web service, so cases add service keys with it.
  // Cases that need top-level sections append them after the returned text.
  return "services:\n  web:\n    image: busybox:latest\n" + extra;
}

TEST(VornaAppsCompose, CatalogRules) {
  // Among the cases, the last one hides privileged behind a YAML anchor merge, and
  // ${VORNA_DATA_DIR:-/} tries a default value that would reach the host root.
  struct Case {
    std::string text;
    std::string want;  // "" passes; otherwise a text the refusal holds
  } cases[] = {
      {service(""), ""},
      {service("    volumes:\n      - ${VORNA_DATA_DIR}:/data\n      - ${VORNA_DATA_DIR}/db:/db:ro\n"), ""},
      {service("    volumes:\n      - cache:/cache\n      - /anonymous\n"), ""},
      {service("    volumes:\n      - type: bind\n        source: ${VORNA_DATA_DIR}/x\n        target: /x\n"), ""},
      {service("    network_mode: bridge\n"), ""},
      {service("    volumes:\n      - /etc:/host-etc\n"), "mounts \"/etc\""},
      {service("    volumes:\n      - ./conf:/conf\n"), "mounts \"./conf\""},
      {service("    volumes:\n      - ${VORNA_DATA_DIR}/../..:/up\n"), "mounts"},
      {service("    volumes:\n      - ${VORNA_DATA_DIR:-/}:/x\n"), "mounts"},
      {service("    volumes:\n      - ${HOME}:/home\n"), "mounts"},
      {service("    volumes:\n      - type: bind\n        source: /\n        target: /host\n"), "mounts \"/\""},
      {service("    volumes:\n      - type: tmpfs\n        target: /t\n"), "volume of type \"tmpfs\""},
      {service("    privileged: false\n"), "sets privileged"},
      {service("    cap_add: [NET_ADMIN]\n"), "sets cap_add"},
      {service("    devices: [\"/dev/kmsg:/dev/kmsg\"]\n"), "sets devices"},
      {service("    security_opt: [\"apparmor:unconfined\"]\n"), "sets security_opt"},
      {service("    sysctls: {net.ipv4.ip_forward: 1}\n"), "sets sysctls"},
      {service("    pid: host\n"), "sets pid"},
      {service("    userns_mode: host\n"), "sets userns_mode"},
      {service("    network_mode: host\n"), "sets network_mode"},
      {service("") + "volumes:\n  data:\n    driver: local\n    driver_opts: {type: none, device: /, o: bind}\n",
       "sets driver"},
      {service("") + "networks:\n  outside:\n    external: true\n", "sets external"},
      {"x-bad: &b\n  privileged: true\nservices:\n  web:\n    <<: *b\n    image: busybox\n", "sets privileged"},
  };
  // A passing case prints the refusal if it fails. A refused case must fail and must contain the
  // expected text as a substring.
  for (const auto& c : cases) {
    auto st = checkCatalogCompose(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.text << "\n" << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    }
  }
}

TEST(VornaAppsCompose, PackagesOfOtherRuntimesPass) {
  TempDir t("vornaapps-compose");
  std::string src = t.file("src");
  ASSERT_TRUE(mkdirAll(joinPath(src, "bin")));
  ASSERT_TRUE(writeFile(joinPath(src, "bin/app"), "#!/bin/sh\nexit 0\n", 0755));
  // A native manifest has no docker section, so checkCatalogPackage succeeds without reading any
  // Compose file.
  Json m = {{"schema", 1}, {"id", "cat-native"}, {"version", "1.0.0"}, {"name", "n"}, {"runtime", "native"},
            {"web", {{"listen", "socket"}, {"healthPath", "/health"}}}, {"native", {{"executable", "bin/app"}}}};
  ASSERT_TRUE(writeFile(joinPath(src, "manifest.json"), m.dump(), 0644));
  auto native = vra::testkit::buildPackage(src, t.path(), "native.vra");
  ASSERT_TRUE(native);
  EXPECT_TRUE(checkCatalogPackage(*native, t.path()));

  std::string dsrc = t.file("dsrc");
  ASSERT_TRUE(mkdirAll(dsrc));
  Json d = {{"schema", 1}, {"id", "cat-docker"}, {"version", "1.0.0"}, {"name", "d"}, {"runtime", "docker"},
            {"web", {{"listen", "port"}, {"preferredPort", 18090}}}, {"docker", {{"compose", "compose.yml"}}}};
  ASSERT_TRUE(writeFile(joinPath(dsrc, "manifest.json"), d.dump(), 0644));
  // This Compose file suits the package format but carries cap_add, which only the catalogue rules
  // refuse.
  ASSERT_TRUE(writeFile(joinPath(dsrc, "compose.yml"), service("    cap_add: [SYS_ADMIN]\n"), 0644));
  auto docker = vra::testkit::buildPackage(dsrc, t.path(), "docker.vra");
  ASSERT_TRUE(docker) << docker.error().message();
  auto st = checkCatalogPackage(*docker, t.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Docker Compose service web sets cap_add, which catalog applications may not use");
  // The unpacked copy is gone again.
  std::vector<std::string> left;
  // Only the two source folders and the two packages remain, so no .extract- folder is left
  // behind.
  for (const auto& e : std::filesystem::directory_iterator(t.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"docker.vra", "dsrc", "native.vra", "src"}));
}

}  // namespace
}  // namespace vorna::catalogs::vornaapps
