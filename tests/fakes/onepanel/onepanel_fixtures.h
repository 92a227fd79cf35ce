// Tests only: the fixtures of the fake 1Panel host (catalogue archives and
// documents, Compose files, logos), made by make_fixtures.py once per test
// program into a temporary folder that goes away with the program.
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace vorna::catalogs::onepanel::test {

// The folder holding catalog/, json/, compose/ and logos/; empty when the
// script failed (the tests then fail on missing files).
inline const std::string& onePanelFixtureDir() {
  static TempDir dir("vorna-onepanel-fixtures");
  static std::once_flag once;
  std::call_once(once, [] {
    std::string cmd = fmt::format("python3 '{}' '{}'", VORNA_ONEPANEL_FIXTURE_SCRIPT, dir.path());
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "fixture script failed: %s\n", cmd.c_str());
  });
  return dir.path();
}

// The bytes of one fixture ("logos/logo.svg"); "" when missing.
inline std::string onePanelFixture(const std::string& name) {
  auto bytes = readFile(joinPath(onePanelFixtureDir(), name));
  return bytes ? *bytes : std::string();
}

}  // namespace vorna::catalogs::onepanel::test
