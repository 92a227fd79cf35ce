// The package builder: turns a source folder (manifest.json beside the
// application's files) into one reproducible .vra file. It checks the source
// with the rules installation applies later, fills missing catalogue
// metadata, and writes entries in byte order of their paths with fixed times
// and owners, checksums.json last. The package reaches its path only once
// complete. No state between calls; two builds must not share an output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorna::vra {

inline constexpr size_t kMaxBuildFiles = 20000;

struct BuildResult {
  std::string Output;
  std::string ID;
  std::string Version;
  size_t FileCount = 0;
  int64_t TotalBytes = 0;
  std::vector<std::string> StoreDefaults;
};

struct packageFile {
  std::string Path;
  std::string Absolute;
  bool Executable = false;
  int64_t Size = 0;
  std::optional<std::string> Data;
};

// An empty output means <id>-<version>.vra in the working folder.
Result<BuildResult> Build(const std::string& source, const std::string& output, bool overwrite);

}  // namespace vorna::vra
