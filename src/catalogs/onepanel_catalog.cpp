/*
 * Turns the official 1Panel catalogue into sorted Entry records of installable web applications
 * and caches them as catalog.json in <data>/onepanel. parseCatalog decodes the downloaded document
 * with number literals kept. It keeps each record whose type is website and which has a version
 * publishing docker-compose.yml, and keeps only the first record for each key. encodeCatalog and
 * decodeCatalog write and read the cache; form defaults keep their literal JSON text through
 * placeholder strings that are swapped back in after indentation. Client::Find reuses the cached
 * catalogue while it is fresh; otherwise it fetches, saves and hands the result to pruneRecords,
 * then looks the key up. Compose and IconFile download one application's files from official URLs.
 */
#include "catalogs/onepanel_catalog.h"

#include <algorithm>
#include <climits>
#include <set>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/json_literals.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "catalogs/onepanel_ids.h"
#include "catalogs/onepanel_logos.h"
#include "catalogs/onepanel_zip.h"
#include "catalogs/store_files.h"

namespace vorna::catalogs::onepanel {

namespace {

// Accept headers for the three downloads: the catalogue zip, a version's compose file and the
// logo.
constexpr const char* kCatalogAcceptZip = "application/zip,application/octet-stream";
constexpr const char* kComposeAccept = "application/yaml,text/yaml,text/plain";
constexpr const char* kLogoAccept = "image/png,image/jpeg,image/webp";
// Shared by Find, Compose and IconFile when the ID or key fails validation.
constexpr const char* kInvalidAppID = "invalid 1Panel application ID";

// ---- decoding: numbers that are not integers keep their literal text, so
// that an install-form default of 1e3 is not read back as 1000.0 ----

// A value of the parse above as compact JSON text, literals as written.
std::string literalJSONText(const Json& v) {
  // A kept literal arrives as a binary value and is emitted byte for byte, so a default of 1e3
  // stays 1e3. Arrays and objects are rebuilt recursively, and every other value goes through
  // dumpCompact.
  if (v.is_binary()) return std::string(v.get_binary().begin(), v.get_binary().end());
  if (v.is_array()) {
    std::string out = "[";
    for (const auto& item : v) {
      // The opening bracket makes the size 1, so the comma goes before every item but the first.
      if (out.size() > 1) out += ",";
      out += literalJSONText(item);
    }
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (out.size() > 1) out += ",";
      // Keys go through dumpCompact so they come out quoted and escaped.
      out += dumpCompact(Json(it.key())) + ":" + literalJSONText(it.value());
    }
    return out + "}";
  }
  return dumpCompact(v);
}

// The member readers of the JSON module serve the scalars and string lists
// (a kept literal is a number of the wrong kind for all of them); these two
// give the containers the same message.
Error catalogTypeError(const Json& v, std::string_view name, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}", jsonTypeName(v), name,
                           want));
}

// The object member `name`: nullptr when absent or null; another type fails.
Result<const Json*> catalogObject(const Json& obj, std::string_view name) {
  const Json* v = findMember(obj, name);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return fail(catalogTypeError(*v, name, "object"));
  return v;
}

// The array member `name`: empty when absent or null; another type fails.
Result<std::vector<const Json*>> catalogArray(const Json& obj, std::string_view name) {
  std::vector<const Json*> out;
  const Json* v = findMember(obj, name);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return fail(catalogTypeError(*v, name, "array"));
  for (const auto& item : *v) {
    // Null items are kept, and each decode function returns at once on null, so they become empty
    // records. The pointers refer into obj and are valid only as long as it is.
    if (!item.is_null() && !item.is_object()) return fail(catalogTypeError(item, name, "object"));
    out.push_back(&item);
  }
  return out;
}

Status decodeFormField(const Json& j, FormField& f) {
  if (j.is_null()) return {};
  // The default may be any JSON value and is stored as its text: the string x is stored with its
  // quotes, and the number 1e3 as 1e3. A null or absent default leaves the field as it was.
  if (const Json* d = findMember(j, "default"); d && !d->is_null()) f.Default = literalJSONText(*d);
  if (auto st = readString(j, "envKey", f.EnvKey); !st) return st;
  if (auto st = readString(j, "type", f.Type); !st) return st;
  if (auto st = readString(j, "rule", f.Rule); !st) return st;
  if (auto st = readBool(j, "required", f.Required); !st) return st;
  return readBool(j, "random", f.Random);
}

Status decodeVersion(const Json& j, Version& v) {
  if (j.is_null()) return {};
  if (auto st = readString(j, "id", v.ID); !st) return st;
  if (auto st = readString(j, "name", v.Name); !st) return st;
  if (auto st = readInt64(j, "lastModified", v.LastModified); !st) return st;
  // Null file items stay as entries with an empty name, since only objects are read.
  auto files = catalogArray(j, "files");
  if (!files) return fail(files.error());
  for (const Json* f : *files) {
    VersionFile file;
    if (f->is_object()) {
      if (auto st = readString(*f, "name", file.Name); !st) return st;
    }
    v.Files.push_back(std::move(file));
  }
  // Form fields sit under additionalProperties.formFields; a missing or null additionalProperties
  // leaves Fields empty.
  auto props = catalogObject(j, "additionalProperties");
  if (!props) return fail(props.error());
  if (*props) {
    auto fields = catalogArray(**props, "formFields");
    if (!fields) return fail(fields.error());
    for (const Json* f : *fields) {
      FormField field;
      if (auto st = decodeFormField(*f, field); !st) return st;
      v.Fields.push_back(std::move(field));
    }
  }
  return {};
}

// Appends to out; the first bad version fails the whole record.
Status decodeVersions(const Json& j, std::vector<Version>& out) {
  auto items = catalogArray(j, "versions");
  if (!items) return fail(items.error());
  for (const Json* item : *items) {
    Version v;
    if (auto st = decodeVersion(*item, v); !st) return st;
    out.push_back(std::move(v));
  }
  return {};
}

// One record of the source document, as read.
struct SourceApp {
  std::string id, name, title, description;
  std::vector<std::string> tags;
  std::string propKey, propName, propType, propShortDescZh, propShortDescEn;
  std::vector<std::string> propArchitectures, propTags;
  std::vector<Version> versions;
};

Status decodeSourceApp(const Json& j, SourceApp& a) {
  if (j.is_null()) return {};
  // icon and lastModified are read only so that a value of the wrong type fails the record; their
  // contents are discarded.
  std::string ignoredIcon;
  int64_t ignoredModified = 0;
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &a.id}, {"icon", &ignoredIcon}, {"name", &a.name}, {"title", &a.title}, {"description", &a.description}};
  for (auto [key, field] : texts) {
    if (auto st = readString(j, key, *field); !st) return st;
  }
  if (auto st = readInt64(j, "lastModified", ignoredModified); !st) return st;
  if (auto st = readStringList(j, "tags", a.tags); !st) return st;
  auto props = catalogObject(j, "additionalProperties");
  if (!props) return fail(props.error());
  if (*props) {
    const Json& p = **props;
    const std::pair<const char*, std::string*> propTexts[] = {{"key", &a.propKey},
                                                              {"name", &a.propName},
                                                              {"type", &a.propType},
                                                              {"shortDescZh", &a.propShortDescZh},
                                                              {"shortDescEn", &a.propShortDescEn}};
    for (auto [key, field] : propTexts) {
      if (auto st = readString(p, key, *field); !st) return st;
    }
    if (auto st = readStringList(p, "architectures", a.propArchitectures); !st) return st;
    if (auto st = readStringList(p, "tags", a.propTags); !st) return st;
  }
  return decodeVersions(j, a.versions);
}

// Reads the keys catalogToJson writes; the version member fills NewestVersion.
Status decodeCacheEntry(const Json& j, Entry& e) {
  if (j.is_null()) return {};
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &e.ID},         {"name", &e.Name}, {"title", &e.Title},          {"description", &e.Description},
      {"category", &e.Category}, {"type", &e.Type}, {"version", &e.NewestVersion}};
  for (auto [key, field] : texts) {
    if (auto st = readString(j, key, *field); !st) return st;
  }
  if (auto st = readStringList(j, "architectures", e.Architectures); !st) return st;
  if (auto st = readInt64(j, "lastModified", e.LastModified); !st) return st;
  return decodeVersions(j, e.Versions);
}

// ---- encoding ----

// Form defaults are written as their literal text, which the JSON library
// cannot hold: each goes in as a placeholder string that nothing else in the
// document contains and is put back into the indented text afterwards.
struct LiteralSlots {
  // marker is a prefix the document holds nowhere else; literal i is written as the marker, then
  // i, then a tilde, inside a JSON string.
  std::string marker;
  std::vector<std::string> literals;

  Json placeholder(const std::string& literal) {
    // A default that is empty or does not parse is written as null and is not restored.
    if (literal.empty() || !parseJSON(literal)) return nullptr;
    literals.push_back(literal);
    // Example: with marker M, the third kept literal becomes the string M2~.
    return marker + std::to_string(literals.size() - 1) + "~";
  }
};

// Without slots every default is written as null, and encodeCatalog uses that form to pick a
// marker. files is omitted when empty and additionalProperties is always present. rule, required
// and random are written only when set.
Json versionToJson(const Version& v, LiteralSlots* slots) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["lastModified"] = v.LastModified;
  if (!v.Files.empty()) {
    Json files = Json::array();
    for (const auto& f : v.Files) files.push_back(Json{{"name", f.Name}});
    j["files"] = std::move(files);
  }
  Json props = Json::object();
  if (!v.Fields.empty()) {
    Json fields = Json::array();
    for (const auto& f : v.Fields) {
      Json fj = Json::object();
      fj["default"] = slots ? slots->placeholder(f.Default) : Json(nullptr);
      fj["envKey"] = f.EnvKey;
      fj["type"] = f.Type;
      if (!f.Rule.empty()) fj["rule"] = f.Rule;
      if (f.Required) fj["required"] = true;
      if (f.Random) fj["random"] = true;
      fields.push_back(std::move(fj));
    }
    props["formFields"] = std::move(fields);
  }
  j["additionalProperties"] = std::move(props);
  return j;
}

// id, name and type are always written; the other members only when non-empty or non-zero.
Json catalogToJson(const Catalog& c, LiteralSlots* slots) {
  Json j = Json::object();
  j["schema"] = c.Schema;
  j["source"] = c.Source;
  // parseRFC3339Nanos in decodeCatalog reads this text back.
  j["refreshedAt"] = formatRFC3339(c.RefreshedAt, TimeZoneForm::kUTC, true);
  Json apps = Json::array();
  for (const auto& e : c.Apps) {
    Json a = Json::object();
    a["id"] = e.ID;
    a["name"] = e.Name;
    auto opt = [&](const char* key, const std::string& v) {
      if (!v.empty()) a[key] = v;
    };
    opt("title", e.Title);
    opt("description", e.Description);
    opt("category", e.Category);
    a["type"] = e.Type;
    if (!e.Architectures.empty()) a["architectures"] = e.Architectures;
    if (!e.Versions.empty()) {
      Json versions = Json::array();
      for (const auto& v : e.Versions) versions.push_back(versionToJson(v, slots));
      a["versions"] = std::move(versions);
    }
    opt("version", e.NewestVersion);
    if (e.LastModified != 0) a["lastModified"] = e.LastModified;
    apps.push_back(std::move(a));
  }
  j["apps"] = std::move(apps);
  return j;
}

// The smallest n whose marker "\x01literal-<n>-" the written document does
// not hold, found in one pass: a catalogue text can hold many of them, and
// trying each n in turn would search the whole document once per marker.
uint64_t freeLiteralMarker(std::string_view written) {
  // The stem is searched for in the escaped form the written text holds. Dumping it as a JSON
  // string and cutting the two quotes gives exactly that form.
  std::string dumped = dumpCompact(Json("\x01literal-"));
  std::string_view stem = std::string_view(dumped).substr(1, dumped.size() - 2);
  std::set<uint64_t> held;
  // Searching again from at + 1 also finds overlapping occurrences.
  for (size_t at = written.find(stem); at != std::string_view::npos; at = written.find(stem, at + 1)) {
    size_t i = at + stem.size(), digits = 0;
    uint64_t n = 0;
    // At most 18 digits are read, so n stays below 10^18 and cannot overflow.
    while (i < written.size() && written[i] >= '0' && written[i] <= '9' && digits < 18) {
      n = n * 10 + uint64_t(written[i++] - '0');
      digits++;
    }
    // Only a number as the marker writes it: "01" is not marker 1.
    bool canonical = digits == 1 || (digits > 1 && written[at + stem.size()] != '0');
    // A trailing hyphen is required, as in the marker itself.
    if (canonical && i < written.size() && written[i] == '-') held.insert(n);
  }
  uint64_t n = 0;
  while (held.contains(n)) n++;
  return n;
}

Error fileDoesNotExistError() { return Error("file does not exist", {}, ENOENT); }

}  // namespace

// ---- the source document ----

bool versionHasCompose(const Version& v) {
  // A version counts when any file name, trimmed, equals docker-compose.yml ignoring case.
  return std::any_of(v.Files.begin(), v.Files.end(),
                     [](const VersionFile& f) { return equalFold(trimSpace(f.Name), "docker-compose.yml"); });
}

// Among versions with a valid name and a compose file, picks the one with the greatest
// LastModified. Ties go to the greater name in byte order, so of 1.9 and 1.10 with equal times,
// 1.9 wins. Returns nullptr when none qualify; otherwise the pointer is into versions.
const Version* newestComposeVersion(const std::vector<Version>& versions) {
  const Version* newest = nullptr;
  for (const auto& v : versions) {
    if (!validVersionSegment(v.Name) || !versionHasCompose(v)) continue;
    if (!newest || v.LastModified > newest->LastModified ||
        (v.LastModified == newest->LastModified && v.Name > newest->Name))
      newest = &v;
  }
  return newest;
}

Result<std::vector<Entry>> parseCatalog(std::string_view json) {
  // A null document is accepted and ends in the no-applications error below.
  auto doc = parseJSONKeepingNumberLiterals(json);
  if (!doc) return fail(doc.error().wrap("decode 1Panel catalog"));
  if (!doc->is_object() && !doc->is_null())
    return fail(Error("json: cannot unmarshal " + jsonTypeName(*doc) + " into a 1Panel catalog")
                    .wrap("decode 1Panel catalog"));
  // Each record is judged as soon as it is read and only installable ones
  // are kept: a document of millions of empty records would otherwise hold
  // one decoded record per few bytes of text at once.
  std::set<std::string> taken;
  std::vector<Entry> entries;
  size_t records = 0;
  if (doc->is_object()) {
    auto items = catalogArray(*doc, "apps");
    if (!items) return fail(items.error().wrap("decode 1Panel catalog"));
    records = items->size();
    for (const Json* item : *items) {
      SourceApp a;
      if (auto st = decodeSourceApp(*item, a); !st) return fail(st.error().wrap("decode 1Panel catalog"));
      // The key is additionalProperties.key, else the record id.
      std::string key = firstNonEmpty({a.propKey, a.id});
      std::string type = toLower(trimSpace(a.propType));
      // A record is skipped when its key is invalid, when an earlier kept record already took the
      // key, or when its trimmed, lower-cased type is not website.
      if (!validKey(key) || taken.contains(key) || type != "website") continue;
      const Version* newest = newestComposeVersion(a.versions);
      if (!newest) continue;  // the key stays free for a later record
      taken.insert(key);
      Entry e;
      e.ID = key;
      e.Name = firstNonEmpty({a.propName, a.name, a.title, key});
      e.Title = trimSpace(a.title);
      e.Description = firstNonEmpty({a.propShortDescZh, a.propShortDescEn, a.description});
      e.Category = firstString({a.propTags, a.tags});
      e.Type = type;
      e.Architectures = normalizeArchitectures(a.propArchitectures);
      // newest points into a.versions, so its name and time are copied before the vector is moved
      // below.
      e.NewestVersion = newest->Name;
      e.LastModified = newest->LastModified;
      e.Versions = std::move(a.versions);
      entries.push_back(std::move(e));
    }
  }
  // records counts every item, kept or skipped, so an empty apps list and a list with nothing
  // installable give different errors.
  if (records == 0) return fail("1Panel catalog contains no applications");
  if (entries.empty()) return fail("1Panel catalog contains no installable web applications");
  // Ordered by lower-cased Name, ties broken by ID in byte order: Alpha with ID b and alpha with
  // ID a sort a first.
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    std::string lx = toLower(x.Name), ly = toLower(y.Name);
    return lx != ly ? lx < ly : x.ID < y.ID;
  });
  return entries;
}

// ---- the cache document ----

std::string encodeCatalog(const Catalog& c) {
  // A marker that the document does not already hold, so that only the
  // placeholders match it.
  LiteralSlots slots;
  // The first encoding has null defaults, so any marker text in it comes from catalogue strings.
  // Choosing a number absent there means only the placeholders match.
  slots.marker = fmt::format("\x01literal-{}-", freeLiteralMarker(dumpIndent(catalogToJson(c, nullptr))));
  std::string dumped = dumpCompact(Json(slots.marker));
  // A placeholder ends with a tilde and the closing quote.
  std::string opening = dumped.substr(0, dumped.size() - 1);  // a placeholder as written: a quote and the marker
  std::string text = dumpIndent(catalogToJson(c, &slots));
  // One pass: every placeholder, in document order, becomes its literal.
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  // Placeholders are made in the order the text holds them, each in its own array element, so one
  // forward search per literal is enough.
  for (const auto& literal : slots.literals) {
    size_t at = text.find(opening, from);
    size_t end = at == std::string::npos ? std::string::npos : text.find("~\"", at);
    // If a placeholder is not found, the rest of the text is copied unchanged.
    if (end == std::string::npos) break;
    out.append(text, from, at - from);
    out += literal;
    // Skips the tilde and the closing quote.
    from = end + 2;
  }
  out.append(text, from);
  return out + "\n";
}

// A schema outside the int range becomes 0, and an empty refreshedAt leaves RefreshedAt unset;
// loadCatalogShared rejects both.
Result<Catalog> decodeCatalog(std::string_view json) {
  auto doc = parseJSONKeepingNumberLiterals(json);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("1Panel catalog cache is not an object");
  Catalog c;
  int64_t schema = 0;
  std::string refreshed;
  if (auto st = readInt64(*doc, "schema", schema); !st) return fail(st.error());
  if (auto st = readString(*doc, "source", c.Source); !st) return fail(st.error());
  if (auto st = readString(*doc, "refreshedAt", refreshed); !st) return fail(st.error());
  auto apps = catalogArray(*doc, "apps");
  if (!apps) return fail(apps.error());
  for (const Json* item : *apps) {
    Entry e;
    if (auto st = decodeCacheEntry(*item, e); !st) return fail(st.error());
    c.Apps.push_back(std::move(e));
  }
  c.Schema = schema >= INT_MIN && schema <= INT_MAX ? int(schema) : 0;
  if (!refreshed.empty()) {
    auto ns = parseRFC3339Nanos(refreshed);
    if (!ns) return fail(ns.error());
    // Nanoseconds since the epoch are cast to WallTime's duration, dropping any finer part.
    c.RefreshedAt = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(*ns)));
  }
  return c;
}

// ---- the client ----

Result<std::unique_ptr<Client>> Client::NewClient(std::string_view dataDir, ClientOptions opts) {
  // The source is checked before the directory is created, so a bad source creates nothing. The
  // folder is <data>/onepanel with mode 0700, and an empty clock becomes systemNow.
  std::string d = trimSpace(dataDir);
  if (d.empty()) return fail("1Panel data directory is required");
  auto abs = absPath(d);
  if (!abs) return fail(abs.error());
  auto source = OfficialSource::New(opts.source);
  if (!source) return fail(source.error());
  std::unique_ptr<Client> c(new Client());
  c->dir_ = joinPath(*abs, "onepanel");
  if (auto st = mkdirAll(c->dir_, 0700); !st) return fail(st.error());
  if (!opts.now) opts.now = systemNow();
  c->opts_ = std::move(opts);
  c->source_ = std::move(*source);
  return c;
}

std::string Client::catalogURL() const { return fmt::format("https://{}{}", source_->host(), kCatalogPath); }

Result<Catalog> Client::fetchCatalog(const Context& ctx) const {
  std::string url = catalogURL();
  auto u = http::URL::parse(url);
  // The built URL is parsed and checked against the source's official-URL rules and the exact
  // catalogue path before any download.
  if (!u || !source_->validateOfficialURL(*u) || u->path != kCatalogPath) return fail("invalid 1Panel catalog URL");
  // kCatalogLimit bounds the download; extractCatalogJSON then takes the JSON out of the zip.
  auto zipped = source_->getBytes(ctx, *u, kCatalogLimit, kCatalogAcceptZip);
  if (!zipped) return fail(zipped.error().wrap("download 1Panel catalog"));
  auto json = extractCatalogJSON(*zipped);
  if (!json) return fail(json.error());
  auto entries = parseCatalog(*json);
  if (!entries) return fail(entries.error());
  Catalog c;
  // Schema 1 is the value loadCatalogShared requires.
  c.Schema = 1;
  c.Source = std::move(url);
  c.RefreshedAt = opts_.now();
  c.Apps = std::move(*entries);
  return c;
}

// Reads catalog.json on every call but decodes it only when its bytes differ from the last decoded
// text; otherwise the decoded catalogue is shared. decodedMu_ is released while decoding, so two
// callers can decode the same bytes and the last one stores its result. A failed decode leaves the
// previous pair in place.
std::shared_ptr<const Catalog> Client::loadCatalogShared() const {
  auto text = readFile(joinPath(dir_, "catalog.json"));
  if (!text) return nullptr;
  std::shared_ptr<const Catalog> c;
  {
    std::lock_guard lk(decodedMu_);
    if (decoded_ && *text == decodedText_) c = decoded_;
  }
  if (!c) {
    auto d = decodeCatalog(*text);
    if (!d) return nullptr;
    c = std::make_shared<const Catalog>(std::move(*d));
    std::lock_guard lk(decodedMu_);
    decodedText_ = std::move(*text);
    decoded_ = c;
  }
  // These checks apply to a reused copy too: a schema other than 1, a zero RefreshedAt or no apps
  // counts as no cache.
  if (c->Schema != 1 || c->RefreshedAt == WallTime{} || c->Apps.empty()) return nullptr;
  return c;
}

// Copies the shared catalogue for callers that need their own.
std::optional<Catalog> Client::loadCatalog() const {
  auto c = loadCatalogShared();
  if (!c) return std::nullopt;
  return *c;
}

Status Client::saveCatalog(const Catalog& c) const {
  // The next load sees new bytes and decodes them once.
  return writeAtomic(joinPath(dir_, "catalog.json"), encodeCatalog(c), 0600);
}

// A RefreshedAt in the future gives a negative age and counts as fresh.
bool Client::fresh(const Catalog& c) const { return opts_.now() - c.RefreshedAt <= kCatalogMaxAge; }

// mu_ serialises lookups, so only one refetch of a stale or missing cache runs at a time. A failed
// fetch falls back to a stale cache when there is one. A failed save fails the lookup even though
// the fetch worked.
Result<Entry> Client::Find(const Context& ctx, std::string_view sourceID) {
  auto parsed = ParseSourceID(sourceID);
  if (!parsed.ok) return fail(kInvalidAppID);
  std::lock_guard lk(mu_);
  std::shared_ptr<const Catalog> catalog = loadCatalogShared();
  if (!catalog || !fresh(*catalog)) {
    auto fetched = fetchCatalog(ctx);
    if (fetched) {
      if (auto st = saveCatalog(*fetched); !st) return fail(st.error());
      pruneRecords(*fetched);
      catalog = std::make_shared<const Catalog>(std::move(*fetched));
    } else if (!catalog) {
      return fail(fetched.error());
    }
  }
  for (const auto& e : catalog->Apps) {
    // The parsed key is compared exactly with each entry's ID.
    if (e.ID == parsed.key) return e;
  }
  // An unknown key gives a file-does-not-exist error carrying ENOENT.
  return fail(fileDoesNotExistError());
}

// The key and version name are checked before the path
// stable/1panel/<key>/<version>/docker-compose.yml is built; the body is returned as text within
// kComposeLimit.
Result<std::string> Client::Compose(const Context& ctx, const Entry& entry, const Version& version) const {
  std::string key = trimSpace(entry.ID);
  if (!validKey(key)) return fail(kInvalidAppID);
  if (!validVersionSegment(version.Name)) return fail("invalid 1Panel application version");
  if (!versionHasCompose(version)) return fail("1Panel version does not publish docker-compose.yml");
  std::string name = trimSpace(version.Name);
  auto u = source_->officialURL({"stable", "1panel", key, name, "docker-compose.yml"});
  return source_->getBytes(ctx, u, kComposeLimit, kComposeAccept);
}

// Downloads logo.png for the key and passes it through prepareIcon. The result is saved under the
// client's icons folder, and the saved path is returned with prepareIcon's content type.
Result<IconResult> Client::IconFile(const Context& ctx, const Entry& entry) const {
  std::string key = trimSpace(entry.ID);
  if (!validKey(key)) return fail(kInvalidAppID);
  auto bytes = source_->getBytes(ctx, source_->officialURL({"stable", "1panel", key, "logo.png"}), kLogoLimit,
                                 kLogoAccept);
  if (!bytes) return fail(bytes.error());
  auto icon = prepareIcon(*bytes);
  if (!icon) return fail(icon.error());
  auto path = saveStoreIcon(joinPath(dir_, "icons"), icon->bytes, icon->extension);
  if (!path) return fail(path.error());
  return IconResult{std::move(*path), std::move(icon->contentType)};
}

}  // namespace vorna::catalogs::onepanel
