// The VRA package file: a gzip-compressed tar archive holding manifest.json,
// checksums.json and the payload. VerifyFile checks a package completely
// without writing anything; ExtractFile unpacks one into an empty folder,
// keeping every entry inside it. Neither keeps state between calls; any
// number may run at once on different files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vra/manifest.h"
#include "vra/wizard.h"

namespace vorna::vra {

inline constexpr int64_t kMaxPackageFileSize = int64_t(2) << 30;
inline constexpr size_t kMaxPackageFiles = 20001;
inline constexpr size_t kMaxPackageMetadata = 8 << 20;
// All regular-file content of one package together, uncompressed.
inline constexpr int64_t kMaxPackageContent = int64_t(16) << 30;
// Directory entries carry nothing but still cost a remembered name each.
inline constexpr size_t kMaxPackageEntries = 2 * kMaxPackageFiles;

struct VerifiedPackage {
  std::string Path;
  std::string ID;
  std::string Version;
  std::string Name;
  std::string Runtime;
  std::string Listen;
  std::string OpenMode;
  std::vector<std::string> Architectures;
  size_t FileCount = 0;
  bool HasWizard = false;
  bool HasConfigForm = false;
  std::string PortField;
  std::map<std::string, std::string> Bindings;
  std::optional<WizardForm> InstallForm;
  std::optional<WizardForm> ConfigForm;
  // Uncompressed size of all regular files.
  int64_t TotalBytes = 0;
};

// The limits, adjustable so tests can reach them without gigabytes.
struct PackageLimits {
  int64_t maxFileSize = kMaxPackageFileSize;
  size_t maxFiles = kMaxPackageFiles;
  size_t maxMetadata = kMaxPackageMetadata;
  int64_t maxContent = kMaxPackageContent;
  size_t maxEntries = kMaxPackageEntries;
  // Free bytes for unprivileged writers in the folder; statvfs by default.
  std::function<Result<uint64_t>(const std::string&)> freeSpace;
};

Result<VerifiedPackage> VerifyFile(const std::string& path, const PackageLimits& limits = {});
// Unpacks into `destination` (created when missing, must be empty) and
// returns the package's manifest. Callers verify the same file first.
Result<Manifest> ExtractFile(const std::string& path, const std::string& destination, const PackageLimits& limits = {});

// The field named by the preferredPort binding, or empty.
std::string wizardPortField(const Manifest& m);
// What each bound field feeds, as the label shown to users.
std::map<std::string, std::string> wizardBindingTargets(const Manifest& m);

}  // namespace vorna::vra
