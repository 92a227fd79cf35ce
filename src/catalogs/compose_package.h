// The part of turning a catalogue entry into a VRA package that the
// catalogue compilers (CasaOS, 1Panel) share: a private build folder under
// <catalog>/builds, the generated manifest, the normalised Compose file and
// the icon in it, and the package built from it into
// <catalog>/packages/<app id>-<version>.vra.
//
// A failed build leaves no build folder behind; a successful one hands the
// caller a clean-up that removes the folder and then the package.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vorna::catalogs {

inline constexpr size_t kMaxPackageNameChars = 80;
inline constexpr size_t kMaxPackageDescriptionChars = 500;
inline constexpr int64_t kMaxPackageIconBytes = 2'097'152;

// The first `n` code points of a UTF-8 text.
std::string truncateCodePoints(std::string_view text, size_t n);

struct ComposePackageInput {
  std::string catalogDir;       // <data>/casaos, <data>/onepanel
  std::string buildPrefix;      // ".casaos-build-"
  std::string manifestContext;  // "build CasaOS VRA manifest"
  std::string appID;
  std::string version;
  std::string name;
  std::string description;
  std::string openPath;
  std::string compose;  // the normalised Compose file
  // The path of the prepared icon; asked once the build folder exists. Any
  // failure just leaves the package without an icon.
  std::function<Result<std::string>()> iconPath;
  // The package holds secrets: its folder is made 0700 and the file 0600.
  bool privatePackage = false;
};

struct ComposePackage {
  std::string path;  // the builder's output
  std::string name;  // as written into the manifest
  std::string description;
  std::string icon;  // "icon<ext>", or "" without an icon
  // Removes the build folder and then the package; failures are ignored,
  // and running it again does nothing.
  std::function<void()> cleanup;
};

// The icon step over a catalogue client whose IconFile(ctx, entry) answers a
// record with the stored path. Holds references: use it within the call.
template <class ClientT, class EntryT>
std::function<Result<std::string>()> clientIconPath(ClientT& client, const Context& ctx, const EntryT& entry) {
  return [&client, &ctx, &entry]() -> Result<std::string> {
    auto icon = client.IconFile(ctx, entry);
    if (!icon) return std::unexpected(icon.error());
    return icon->path;
  };
}

// <catalogDir>/builds must exist. Manifest failures are wrapped in
// manifestContext; folder, write and builder errors come back unchanged.
Result<ComposePackage> buildComposePackage(const ComposePackageInput& in);

}  // namespace vorna::catalogs
