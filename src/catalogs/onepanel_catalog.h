// The 1Panel catalogue client: downloads the zipped catalogue through the
// official-source gate, keeps its installable part in <data>/onepanel/
// catalog.json for six hours, answers look-ups from that cache, and fetches
// a version's Compose file and an application's logo on request.
//
// Everything from the catalogue host is hostile: the archive passes the
// strict ZIP checks, the document's records are typed (a value of the wrong
// JSON type anywhere fails the whole document), logos are judged by their
// bytes and their header dimensions, and nothing is stored but through the
// package's atomic writer with mode 0600.
//
// Thread-safety: Find (and the listing operations built on catalogMutex())
// are serialised from the cache read to the cache write, download included;
// Compose, IconFile and the pure functions take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogs/onepanel_source.h"

namespace vorna::catalogs::onepanel {

// The cache is used while it is at most this old.
inline constexpr std::chrono::seconds kCatalogMaxAge{21'600};

struct VersionFile {
  std::string Name;
};

// One field of a version's install form.
struct FormField {
  // The JSON value as written in the catalogue (numbers keep their literal
  // text: 1e3 stays 1e3); empty when absent.
  std::string Default;
  std::string EnvKey;
  std::string Type;
  std::string Rule;
  bool Required = false;
  bool Random = false;
};

struct Version {
  std::string ID;
  std::string Name;  // also a path segment of the Compose file's address
  int64_t LastModified = 0;
  std::vector<VersionFile> Files;
  std::vector<FormField> Fields;

  const std::vector<FormField>& FormFields() const { return Fields; }
};

// One installable application as kept in the cache.
struct Entry {
  std::string ID;  // the 1Panel key
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Category;
  std::string Type;  // always "website"
  std::vector<std::string> Architectures;
  std::vector<Version> Versions;  // every version of the record, in source order
  std::string NewestVersion;      // name of the newest Compose version
  int64_t LastModified = 0;       // of that version
};

struct Catalog {
  int Schema = 1;
  std::string Source;
  WallTime RefreshedAt{};
  std::vector<Entry> Apps;
};

struct IconResult {
  std::string path;
  std::string contentType;
};

// Some member of the version's files is "docker-compose.yml" (trimmed,
// any case).
bool versionHasCompose(const Version& v);
// The version with a valid name and a Compose file that was modified last
// (ties: the greater name); nullptr when there is none.
const Version* newestComposeVersion(const std::vector<Version>& versions);

// The installable web applications of the unzipped catalogue document,
// sorted by lower-cased name, then key.
Result<std::vector<Entry>> parseCatalog(std::string_view json);

// catalog.json: two-space indented with a final newline.
std::string encodeCatalog(const Catalog& c);
Result<Catalog> decodeCatalog(std::string_view json);

struct ClientOptions {
  SourceOptions source;
  NowFn now = systemNow();
};

class Client {
 public:
  // <dataDir>/onepanel (absolute), created 0700 with its parents.
  static Result<std::unique_ptr<Client>> NewClient(std::string_view dataDir, ClientOptions opts);

  const std::string& dir() const { return dir_; }
  const OfficialSource& source() const { return *source_; }
  // "https://<host>/stable/1panel.json.zip"
  std::string catalogURL() const;

  // The entry of one source ID ("1panel.<key>"), from a fresh cache or a new
  // download; a stale cache stands in when the download fails. An ID the
  // catalogue lacks: "file does not exist" (ENOENT).
  Result<Entry> Find(const Context& ctx, std::string_view sourceID);
  // The version's docker-compose.yml, unparsed.
  Result<std::string> Compose(const Context& ctx, const Entry& entry, const Version& version) const;
  // Downloads and checks the logo and stores it as icons/<sha256><ext>.
  Result<IconResult> IconFile(const Context& ctx, const Entry& entry) const;

  // The steps the listing operations share with Find. The caller holds
  // catalogMutex() from loadCatalog to saveCatalog.
  std::mutex& catalogMutex() { return mu_; }
  Result<Catalog> fetchCatalog(const Context& ctx) const;
  // The cache when it decodes with schema 1, a refresh time and some apps.
  std::optional<Catalog> loadCatalog() const;
  Status saveCatalog(const Catalog& c) const;
  // At most six hours old (a time ahead of the clock counts as fresh).
  bool fresh(const Catalog& c) const;

 private:
  Client() = default;
  std::string dir_;
  ClientOptions opts_;
  std::unique_ptr<OfficialSource> source_;
  std::mutex mu_;
};

}  // namespace vorna::catalogs::onepanel
