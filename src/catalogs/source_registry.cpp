/*
 * Keeps the list of extra catalogue sources. It checks and normalises specs, converts them to and
 * from JSON, stores them in a 0600 JSON file, and builds one catalogue client per enabled source.
 * Load and SetSpecs both end by swapping in a freshly built entry list under mu_. setMu_ is held
 * across each read-or-write-then-build step, so the file and the in-memory list change together.
 * Readers take mu_ shared and receive a copy of the list or a single resolved client; problems in
 * the stored file are logged and produce an empty list rather than an error.
 */
#include "catalogs/source_registry.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/url.h"
#include "vra/manager.h"
#include "vra/manifest.h"

namespace vorna::catalogs::vornaapps {
namespace {

// The message begins with the kind text and the error carries the kind, so callers can match it
// with is(kErrInvalidSourceConfig).
std::unexpected<Error> refuseSources(const std::string& rule) {
  return fail(Error(fmt::format("{}: {}", kErrInvalidSourceConfig, rule), kErrInvalidSourceConfig));
}

SourceSpec normalizeSourceSpec(const SourceSpec& s) {
  // Keys are lower-cased after trimming, so "  MySrc " becomes "mysrc". Names and URLs keep their
  // case, and Enabled is copied as is.
  return SourceSpec{toLower(trimSpace(s.Key)), trimSpace(s.Name), trimSpace(s.URL), s.Enabled};
}

}  // namespace

Status validateSourceURL(std::string_view url) {
  std::string u = trimSpace(url);
  if (u.empty()) return fail("address is required");
  // The length limit counts bytes of the trimmed address; scheme and host rules are left to
  // validateBaseURL.
  if (u.size() > kMaxSourceURLBytes) return fail(fmt::format("address is longer than {} characters", kMaxSourceURLBytes));
  auto parsed = http::URL::parse(u);
  if (!parsed) return fail("address is not a valid URL");
  return validateBaseURL(*parsed);
}

Result<std::vector<SourceSpec>> normalizeSourceSpecs(const std::vector<SourceSpec>& specs) {
  // The count is checked before any entry, so an over-long list gets this message even if its
  // entries are also broken.
  if (specs.size() > kMaxSources)
    return refuseSources(fmt::format("at most {} application sources are supported", kMaxSources));
  std::vector<SourceSpec> out;
  out.reserve(specs.size());
  for (size_t i = 0; i < specs.size(); i++) {
    SourceSpec s = normalizeSourceSpec(specs[i]);
    // Positions in messages are 1-based.
    size_t pos = i + 1;
    if (!ValidSourceKey(s.Key))
      return refuseSources(fmt::format(
          "source {} has an invalid key {}; use 2-24 lowercase letters, digits or dashes, and no dots", pos,
          quote(s.Key)));
    // Keys are compared after normalisation, so "Acme" and "acme" collide. The list holds at most
    // 20 specs, so the pairwise scan stays small.
    for (const auto& earlier : out)
      if (earlier.Key == s.Key) return refuseSources(fmt::format("source {} repeats the key {}", pos, quote(s.Key)));
    // Counts characters rather than bytes, so sixty three-byte characters pass. A name of only
    // blanks is empty after trimming and is refused.
    size_t chars = vra::characterCount(s.Name);
    if (chars == 0 || chars > kMaxSourceNameChars)
      return refuseSources(fmt::format("source {} needs a name of at most {} characters", pos, kMaxSourceNameChars));
    // Disabled sources are checked as well; the first failing rule is reported with the source's
    // position.
    if (auto st = validateSourceURL(s.URL); !st)
      return refuseSources(fmt::format("source {}: {}", pos, st.error().message()));
    out.push_back(std::move(s));
  }
  return out;
}

Json sourceSpecJSON(const SourceSpec& s) {
  return Json{{"key", s.Key}, {"name", s.Name}, {"url", s.URL}, {"enabled", s.Enabled}};
}

Result<SourceSpec> decodeSourceSpec(const Json& j) {
  if (!j.is_object()) return fail("json: cannot unmarshal " + jsonTypeName(j) + " into an application source");
  SourceSpec s;
  if (auto st = readString(j, "key", s.Key); !st) return fail(st.error());
  if (auto st = readString(j, "name", s.Name); !st) return fail(st.error());
  if (auto st = readString(j, "url", s.URL); !st) return fail(st.error());
  if (auto st = readBool(j, "enabled", s.Enabled); !st) return fail(st.error());
  return s;
}

Result<std::vector<SourceSpec>> decodeSourceSpecs(const Json& j) {
  std::vector<SourceSpec> out;
  // A null value reads as an empty list, not an error.
  if (j.is_null()) return out;
  if (!j.is_array()) return fail("json: cannot unmarshal " + jsonTypeName(j) + " into the application sources");
  for (const auto& e : j) {
    auto s = decodeSourceSpec(e);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// ---- the registry ----

SourceRegistry::SourceRegistry(std::string dataDir, std::shared_ptr<vra::Manager> manager,
                               std::shared_ptr<Service> official, SourceRegistryOptions opts)
    : dataDir_(std::move(dataDir)),
      manager_(std::move(manager)),
      official_(std::move(official)),
      opts_(std::move(opts)),
      file_(joinPath(joinPath(dataDir_, "vornaapps"), "sources.json"), encodeConfig, decodeConfig, opts_.file) {}

Result<std::shared_ptr<SourceRegistry>> SourceRegistry::New(const std::string& dataDir,
                                                            std::shared_ptr<vra::Manager> manager,
                                                            std::shared_ptr<Service> official,
                                                            SourceRegistryOptions opts) {
  if (!manager) return fail("VRA application manager is required");
  std::string dir = trimSpace(dataDir);
  if (dir.empty()) return fail("data directory is required");
  // The file is always written with mode 0600, whatever the caller put in opts.
  opts.file.mode = 0600;
  // A plain new is used because the constructor is private, which std::make_shared could not
  // reach.
  return std::shared_ptr<SourceRegistry>(
      new SourceRegistry(std::move(dir), std::move(manager), std::move(official), std::move(opts)));
}

std::string SourceRegistry::configPath() const { return file_.path(); }

Json SourceRegistry::encodeConfig(const Config& c) {
  Json sources = Json::array();
  for (const auto& s : c.sources) sources.push_back(sourceSpecJSON(s));
  return Json{{"version", c.version}, {"sources", std::move(sources)}};
}

Status SourceRegistry::decodeConfig(const Json& j, Config& c) {
  if (!j.is_object()) return fail("json: cannot unmarshal " + jsonTypeName(j) + " into the sources file");
  // Starts from 0 instead of the struct default of 1, so that default cannot pass readConfig's
  // check for version 1.
  c.version = 0;
  if (auto st = readInt64(j, "version", c.version); !st) return st;
  const Json* sources = findMember(j, "sources");
  // A missing sources member is read as null, that is, an empty list.
  auto list = decodeSourceSpecs(sources ? *sources : Json(nullptr));
  if (!list) return fail(list.error());
  c.sources = std::move(*list);
  return {};
}

std::vector<SourceSpec> SourceRegistry::readConfig() {
  // The load reports a state instead of failing; every state except kLoaded yields no sources.
  auto loaded = file_.load(Config{});
  switch (loaded.state) {
    case core::JsonFileState::kMissing:
      return {};
    case core::JsonFileState::kUnreadable:
      log::printf("application sources config read failed: {}", loaded.error.message());
      return {};
    // The damaged file could not be copied aside, so it is left exactly as it was and nothing is
    // rewritten.
    case core::JsonFileState::kKept:
      log::printf("application sources config backup failed: {}", loaded.error.message());
      return {};
    case core::JsonFileState::kRepaired:
      log::printf("application sources config was corrupt and has been backed up to {}", loaded.backup);
      // The damaged bytes were already copied aside. Writing a default Config leaves version 1
      // with an empty list, so the next load finds a valid file.
      if (auto st = file_.save(Config{}); !st)
        log::printf("application sources config reset failed: {}", st.error().message());
      return {};
    case core::JsonFileState::kLoaded:
      break;
  }
  // An unknown version, or a list that breaks a rule, is logged and ignored without touching the
  // file.
  if (loaded.value.version != 1) {
    log::printf("application sources config version {} is unsupported, ignoring it", loaded.value.version);
    return {};
  }
  auto specs = normalizeSourceSpecs(loaded.value.sources);
  if (!specs) {
    log::printf("application sources config is invalid, ignoring it: {}", specs.error().message());
    return {};
  }
  return std::move(*specs);
}

std::vector<SourceEntry> SourceRegistry::buildEntries(const std::vector<SourceSpec>& specs) const {
  std::vector<SourceEntry> out;
  out.reserve(specs.size());
  for (const auto& spec : specs) {
    // A disabled spec still gets an entry, with a null service, so Entries lists it.
    SourceEntry e{spec, nullptr, {}};
    if (spec.Enabled) {
      // A client that cannot be made does not fail the build. Its error text is kept on the entry
      // and logged, and the entry stays with a null service.
      auto svc = Service::newService(dataDir_, manager_, spec.URL, "/", spec.Key, opts_.service);
      if (svc) {
        e.service = std::move(*svc);
      } else {
        e.Err = svc.error().message();
        log::printf("application source {} disabled: {}", quote(spec.Key), e.Err);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

Status SourceRegistry::Load() {
  // setMu_ stops a concurrent SetSpecs from writing between this read and the swap. mu_ is taken
  // only for the swap, so readers are not blocked while clients are built.
  std::lock_guard set(setMu_);
  auto entries = buildEntries(readConfig());
  std::unique_lock lk(mu_);
  entries_ = std::move(entries);
  return {};
}

Status SourceRegistry::SetSpecs(const std::vector<SourceSpec>& specs) {
  // Validation runs before taking setMu_, since it touches no shared state.
  auto normalized = normalizeSourceSpecs(specs);
  if (!normalized) return fail(normalized.error());
  std::lock_guard set(setMu_);
  // The file is written first, with version 1. If the write fails, the function returns before the
  // entries change.
  if (auto st = file_.save(Config{1, *normalized}); !st) return st;
  auto entries = buildEntries(*normalized);
  std::unique_lock lk(mu_);
  entries_ = std::move(entries);
  return {};
}

std::vector<SourceEntry> SourceRegistry::Entries() const {
  std::shared_lock lk(mu_);
  // Returns a copy; the shared_ptr copies keep each client alive after the lock is released.
  return entries_;
}

bool SourceRegistry::HasAny() const {
  std::shared_lock lk(mu_);
  for (const auto& e : entries_)
    if (e.Spec.Enabled && e.service) return true;
  return false;
}

std::optional<SourceRegistry::Resolved> SourceRegistry::Resolve(std::string_view publicID) const {
  std::string id = trimSpace(publicID);
  if (id.empty()) return std::nullopt;
  if (hasPrefix(id, "vorna.")) {
    // IDs with the official prefix go to the official client, which may be absent.
    if (!official_ || !ValidSourceID(id)) return std::nullopt;
    return Resolved{official_, id};
  }
  size_t dot = id.find('.');
  // Splits at the first dot. "acme" (no dot) and "acme." (empty rest) resolve to nothing.
  if (dot == std::string::npos || dot + 1 == id.size()) return std::nullopt;
  std::string key = id.substr(0, dot);
  // The key is checked as written, not lower-cased, so "Acme.notes" finds no source.
  if (!ValidSourceKey(key)) return std::nullopt;
  std::shared_lock lk(mu_);
  for (const auto& e : entries_)
    if (e.Spec.Key == key && e.Spec.Enabled && e.service) return Resolved{e.service, "vorna." + id.substr(dot + 1)};
  return std::nullopt;
}

}  // namespace vorna::catalogs::vornaapps
