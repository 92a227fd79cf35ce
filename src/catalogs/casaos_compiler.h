// Turns one CasaOS catalogue entry into a VRA package file: its Compose file
// is fetched and normalised, a manifest is generated, and the package is
// built from a private folder under <data>/casaos/builds into
// <data>/casaos/packages/<app id>-<version>.vra.
//
// The caller owns the products: once the package is installed (or the
// install failed) it runs Cleanup, which removes the build folder and the
// package. A failed Compile leaves neither behind. The Compiler holds no
// state of its own; different entries compile in parallel, one entry must
// not be compiled twice at once (the store's install lock sees to that).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogs/casaos_client.h"
#include "catalogs/compose_package.h"

namespace vorna::catalogs::casaos {

// A failure whose message may be shown to the user as it is; the error's
// kind survives wrapping.
inline constexpr const char* kPublicErrorKind = "casaos public";
Error PublicError(std::string message);
// The context the store service puts before a failed compile. A public
// failure keeps its own text for the user behind it.
inline constexpr std::string_view kPrepareContext = "prepare CasaOS application";
// The text of a public failure (without the service's context); "" for any
// other error.
std::string PublicMessage(const Error& e);

using catalogs::kMaxPackageDescriptionChars;
using catalogs::kMaxPackageIconBytes;
using catalogs::kMaxPackageNameChars;
using catalogs::truncateCodePoints;

struct CompiledPackage {
  std::string Path;
  std::string AppID;
  std::string Version;
  std::string SourceID;
  std::string Name;
  std::string Description;
  std::string MainService;
  std::string OpenPath;
  int ContainerPort = 0;
  // Removes the build folder and then the package; failures are ignored,
  // and running it again does nothing.
  std::function<void()> Cleanup;
};

class Compiler {
 public:
  // Errors: "CasaOS client is required", the data folder's and the builds
  // folder's.
  static Result<Compiler> New(Client* client, std::string_view dataDir);

  Result<CompiledPackage> Compile(const Context& ctx, const Entry& entry) const;

 private:
  Compiler(Client* client, std::string dataDir) : client_(client), dataDir_(std::move(dataDir)) {}
  Client* client_;
  std::string dataDir_;
};

// "1.0.0+" and the first 16 hex digits of the SHA-256 of the entry's ID,
// version and content hash and the Compose bytes, NUL-separated.
std::string packageVersion(std::string_view composeBytes, const Entry& entry);

// The device architecture packages are compiled for: this machine's.
std::string CurrentArchitecture();

}  // namespace vorna::catalogs::casaos
