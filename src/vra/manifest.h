// The manifest of a VRA package (manifest.json): what the application is,
// how it runs, how it is reached, its wizard and its catalogue metadata.
// Everything here is computation on values; only LoadManifest reads a file.
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vorna::vra {

struct WebSpec {
  std::string listen;         // "socket" or "port"
  int64_t preferredPort = 0;  // 0 = none
  std::string openPath;
  std::string healthPath;
  std::string openMode;  // "", "in-app" or "new-tab"
};

struct NativeSpec {
  std::string executable;
  std::vector<std::string> args;
  std::string workingDir;
};

struct DockerSpec {
  std::string compose;
};

struct WizardEnvironmentSpec {
  std::map<std::string, std::string> env;  // variable name -> field reference
};

struct WizardBindings {
  std::string preferredPort;
  std::optional<WizardEnvironmentSpec> native;
  std::optional<WizardEnvironmentSpec> docker;
};

struct WizardSpec {
  std::string install;
  std::string config;
  std::optional<WizardBindings> bindings;
};

struct StoreSpec {
  std::string category;
  std::string author;
  std::string developer;
  std::string introduction;
  std::string summary;
};

struct Manifest {
  int64_t schema = 0;
  std::string id;
  std::string version;
  std::string name;
  std::string description;
  std::vector<std::string> architectures;
  std::string icon;
  std::string runtime;
  WebSpec web;
  std::optional<NativeSpec> native;
  std::optional<DockerSpec> docker;
  std::optional<WizardSpec> wizard;
  std::optional<StoreSpec> store;

  // Every rule in its order; the first failure.
  Status Validate() const;
  // "none", "install+config", "install" or "config".
  std::string WizardSummary() const;
  // Trims and folds the fields as reading a file does.
  void normalize();
};

inline constexpr std::string_view kAppIDPattern = "^[a-z0-9][a-z0-9._-]{2,63}$";
inline constexpr std::string_view kWizardFieldPattern = "^[a-z][a-z0-9_]{0,63}$";
inline constexpr std::string_view kEnvKeyPattern = "^[A-Za-z_][A-Za-z0-9_]{0,63}$";

Result<Manifest> LoadManifest(const std::string& path);
// Strict decode of exactly one JSON object, normalize, Validate.
Result<Manifest> ParseManifest(std::string_view bytes);
// The manifest as the builder writes it: keys in the format's order, optional
// keys left out when empty.
Json manifestJSON(const Manifest& m);

std::string NormalizeArchitecture(std::string_view name);
std::vector<std::string> NormalizeArchitectures(const std::vector<std::string>& names);
// (ok, message): message is the user-facing refusal (Chinese).
std::pair<bool, std::string> CheckArchitecture(const std::vector<std::string>& declared, std::string_view device);

// The path itself when it is a clean package-relative path.
Result<std::string> CleanPackagePath(std::string_view path);
// The manifest with its store block filled, and the names of what was filled.
std::pair<Manifest, std::vector<std::string>> ApplyStoreDefaults(Manifest m);

// ("name", true) for a text that is exactly one field reference ${field.name}
// (surrounding white space allowed).
std::pair<std::string, bool> wizardFieldName(std::string_view text);

// Pattern tests shared by the other files of this folder.
bool matchesAppID(std::string_view s);
bool matchesWizardField(std::string_view s);
bool matchesSHA256Hex(std::string_view s);
bool isReservedWizardFieldName(std::string_view s);
// The ten variables Vorna gives every application when it runs.
std::span<const std::string_view> runtimeVariableNames();
// Unicode code points; an invalid byte counts as one.
size_t characterCount(std::string_view s);
// Valid UTF-8 without U+0000.
bool validText(std::string_view s);

// Internal steps, exposed for the other files and the tests.
Status validatePackageRelativePath(std::string_view label, std::string_view value);
Status validateHTTPPath(std::string_view label, std::string_view value);
Status validateArgumentTemplate(size_t index, std::string_view arg);

}  // namespace vorna::vra
