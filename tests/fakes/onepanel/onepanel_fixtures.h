// Tests only: the fixtures of the fake 1Panel host (catalogue archives and
// documents, Compose files, logos), made by make_fixtures.py when a test
// first needs them. Every test runs as a program of its own, so the folder
// is shared: it lives in the build tree under a name that carries the
// digest of the script (an edited script makes a new one), and is made in a
// private folder first and renamed into place, so parallel tests never see
// half of it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/file.h"
#include "base/random.h"

namespace vorna::catalogs::onepanel::test {

// The folder holding catalog/, json/, compose/ and logos/; the tests fail on
// missing files when the script could not run.
inline const std::string& onePanelFixtureDir() {
  static std::string dir;
  static std::once_flag once;
  std::call_once(once, [] {
    auto script = readFile(VORNA_ONEPANEL_FIXTURE_SCRIPT);
    dir = fmt::format("{}-{}", VORNA_ONEPANEL_FIXTURE_DIR, sha256Hex(script ? *script : "").substr(0, 16));
    std::error_code ec;
    if (std::filesystem::exists(dir, ec)) return;
    std::string work = fmt::format("{}.{}.tmp", dir, ::getpid());
    std::filesystem::remove_all(work, ec);
    std::string cmd = fmt::format("python3 '{}' '{}'", VORNA_ONEPANEL_FIXTURE_SCRIPT, work);
    if (std::system(cmd.c_str()) == 0) {
      std::filesystem::rename(work, dir, ec);  // another test may have won: its copy is the same
    } else {
      std::fprintf(stderr, "fixture script failed: %s\n", cmd.c_str());
    }
    std::filesystem::remove_all(work, ec);
  });
  return dir;
}

// The bytes of one fixture ("logos/logo.svg"); "" when missing.
inline std::string onePanelFixture(const std::string& name) {
  auto bytes = readFile(joinPath(onePanelFixtureDir(), name));
  return bytes ? *bytes : std::string();
}

}  // namespace vorna::catalogs::onepanel::test
