// Turns one 1Panel catalogue entry into a VRA package file: the selected
// version's Compose file is fetched, its install form answered (defaults and
// fresh credentials) and the file normalised; a manifest is generated, and
// the package is built from a private folder under <data>/onepanel/builds
// into <data>/onepanel/packages/<app id>-<version>.vra.
//
// The package holds the generated credentials, so it is written 0600 in a
// 0700 folder, and the credentials come back once in the result for the
// install answer; they are never logged.
//
// The caller owns the products: once the package is installed (or the
// install failed) it runs Cleanup. A failed Compile leaves no build folder.
// The Compiler holds no state of its own; one source ID must not be compiled
// twice at once (the service's per-source install lock sees to that).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogs/onepanel_catalog.h"
#include "catalogs/onepanel_form_values.h"

namespace vorna::catalogs::onepanel {

// A failure whose message may be shown to the user as it is; the kind
// survives wrapping.
inline constexpr const char* kPublicErrorKind = "onepanel public";
Error publicError(std::string message);
// The text of a public failure, without the contexts put before it by
// callers; "" for any other error.
std::string PublicMessage(const Error& e);

struct compiledPackage {
  std::string PackagePath;
  std::string AppID;
  std::string Version;
  std::string SourceID;
  std::string Name;
  std::string Description;
  std::string ServiceName;
  std::string OpenPath;
  int Port = 0;
  // The generated credentials written into the Compose file, key to value;
  // shown to the user once.
  FormValues Credentials;
  // Removes the build folder and then the package; failures are ignored,
  // and running it again does nothing.
  std::function<void()> Cleanup;
};

class Compiler {
 public:
  // Errors: "1Panel client is required", the data folder's and the builds
  // folder's.
  static Result<Compiler> NewCompiler(Client* client, std::string_view dataDir);

  Result<compiledPackage> Compile(const Context& ctx, const Entry& entry) const;

 private:
  Compiler(Client* client, std::string dataDir) : client_(client), dataDir_(std::move(dataDir)) {}
  Client* client_;
  std::string dataDir_;
};

// The entry ID as a source ID: kept when it already is one, else "1panel."
// before it; "invalid 1Panel application ID" when neither is valid.
Result<std::string> sourceIDForEntry(std::string_view id);

// "1.0.0+" and the first 16 hex digits of the SHA-256 of the source ID, the
// version's name and last-modified time and the Compose bytes,
// NUL-separated.
std::string packageVersion(std::string_view sourceID, std::string_view compose, const Version& version);

// What the form resolution reads of a version's fields, in form order.
std::vector<FormFieldInput> formInputsOf(const Version& version);

}  // namespace vorna::catalogs::onepanel
