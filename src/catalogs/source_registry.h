// The catalogue sources the administrator subscribed to, besides the official
// one: at most 20 own-format catalogues, each an address with a short key and
// a display name, kept in <data>/vornaapps/sources.json. The registry holds
// one catalogue client per enabled source and tells which client owns a
// public application ID ("<key>.<name>").
//
// Each source's disk cache lives under vornaapps/sources/<key>/ and is never
// removed with the source, so a source added again under the same key finds
// its last catalogue at once.
//
// Thread-safety: every method may be called from any thread. Entries are
// never changed once built; readers copy the list under a shared lock and use
// the copies without it. Replacements of the list (SetSpecs) run one at a
// time, so the file and the entries always end with the same list.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "catalogs/vornaapps_service.h"
#include "core/json_file.h"

namespace vorna::vra {
class Manager;
}

namespace vorna::catalogs::vornaapps {

// Kind of every refusal of a source list; its text begins every such message.
inline constexpr const char* kErrInvalidSourceConfig = "invalid application source configuration";
inline constexpr size_t kMaxSources = 20;
inline constexpr size_t kMaxSourceNameChars = 60;
inline constexpr size_t kMaxSourceURLBytes = 2048;

struct SourceSpec {
  std::string Key;
  std::string Name;
  std::string URL;
  bool Enabled = false;
};

// One configured source as the registry built it.
struct SourceEntry {
  SourceSpec Spec;
  std::shared_ptr<Service> service;  // null: disabled, or its client could not be made
  std::string Err;                   // why the client could not be made
};

// The list checked and normalised (keys lower-cased, blanks trimmed), or a
// refusal of kind kErrInvalidSourceConfig naming the first broken rule.
Result<std::vector<SourceSpec>> normalizeSourceSpecs(const std::vector<SourceSpec>& specs);
Status validateSourceURL(std::string_view url);

// The JSON form of one spec (file and API), and its lenient reading: members
// outside the four are ignored; a member of the wrong type is an error.
Json sourceSpecJSON(const SourceSpec& s);
Result<SourceSpec> decodeSourceSpec(const Json& j);
// A JSON array of specs (null reads as empty).
Result<std::vector<SourceSpec>> decodeSourceSpecs(const Json& j);

struct SourceRegistryOptions {
  // Handed to every source's client (time limits, CA file in tests).
  ServiceOptions service;
  // The file's clock (stamps of damaged copies) and writer (tests).
  core::JsonFileOptions file;
};

class SourceRegistry {
 public:
  // Starts with no entries; Load reads the file.
  static Result<std::shared_ptr<SourceRegistry>> New(const std::string& dataDir, std::shared_ptr<vra::Manager> manager,
                                                     std::shared_ptr<Service> official,
                                                     SourceRegistryOptions opts = {});

  // Reads sources.json and builds the entries. File problems are logged and
  // leave the registry without sources; Load itself never fails.
  Status Load();
  // Replaces the whole list: checked, written to the file, then the entries
  // are rebuilt. A refusal or a failed write leaves file and entries as they were.
  Status SetSpecs(const std::vector<SourceSpec>& specs);
  std::vector<SourceEntry> Entries() const;
  // Some entry is enabled and has a client.
  bool HasAny() const;

  struct Resolved {
    std::shared_ptr<Service> service;
    std::string remoteID;  // "vorna.<rest>"
  };
  // The client that owns a public ID: "vorna.…" the official one, "<key>.<rest>"
  // an enabled source with a client.
  std::optional<Resolved> Resolve(std::string_view publicID) const;

  std::string configPath() const;

 private:
  struct Config {
    int64_t version = 1;
    std::vector<SourceSpec> sources;
  };
  SourceRegistry(std::string dataDir, std::shared_ptr<vra::Manager> manager, std::shared_ptr<Service> official,
                 SourceRegistryOptions opts);
  std::vector<SourceSpec> readConfig();
  std::vector<SourceEntry> buildEntries(const std::vector<SourceSpec>& specs) const;
  static Json encodeConfig(const Config& c);
  static Status decodeConfig(const Json& j, Config& c);

  std::string dataDir_;
  std::shared_ptr<vra::Manager> manager_;
  std::shared_ptr<Service> official_;
  SourceRegistryOptions opts_;
  core::JsonFile<Config> file_;

  std::mutex setMu_;  // one replacement at a time: file and entries agree
  mutable std::shared_mutex mu_;
  std::vector<SourceEntry> entries_;
};

}  // namespace vorna::catalogs::vornaapps
