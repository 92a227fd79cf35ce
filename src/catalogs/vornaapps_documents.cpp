/*
 * Decodes, encodes and validates the catalogue documents: the index of applications, each
 * application's definition with its package reference, and the cache file that keeps a fetched
 * index with its fetch time. Decoding checks shapes and key sets through strict JSON objects, and
 * the validate functions then apply limits on text, IDs, versions, resource paths and package
 * size. decodeCacheFile runs both steps. validateIconFile judges an icon by its content and its
 * extension.
 */
#include "catalogs/vornaapps_documents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "base/image_sniff.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "vra/manifest.h"
#include "vra/state.h"
#include "vra/strict_json.h"

namespace vorna::catalogs::vornaapps {

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A letter or digit, then up to `more` characters of the set.
bool nameLike(std::string_view s, std::string_view extra, size_t more) {
  // Allows at most more + 1 characters. For validVersion that is 80, so 1.0.0 and 2.1+build~3
  // pass, while -1 and an empty string fail.
  if (s.empty() || s.size() > more + 1 || !alnum(s[0])) return false;
  for (char c : s.substr(1))
    if (!alnum(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

bool validVersion(std::string_view v) { return nameLike(v, "._+~-", 79); }

bool lowerHex64(std::string_view s) {
  // Exactly 64 characters, and uppercase hex is refused.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<PackageRef> decodePackageRef(const Json& j, const std::string& where) {
  PackageRef p;
  vra::StrictObject o(j, where);
  // Only path, sha256 and size are listed as keys for a package reference.
  if (auto st = o.check({"path", "sha256", "size"}); !st) return fail(st.error());
  if (auto st = o.str("path", p.path); !st) return fail(st.error());
  if (auto st = o.str("sha256", p.sha256); !st) return fail(st.error());
  if (auto st = o.integer("size", p.size); !st) return fail(st.error());
  return p;
}

void putText(Json& j, const char* key, const std::string& v) {
  // An empty text is left out, not written as an empty string.
  if (!v.empty()) j[key] = v;
}

}  // namespace

Result<Definition> decodeDefinition(const Json& j, const std::string& where) {
  Definition d;
  vra::StrictObject o(j, where);
  // The full set of keys a definition may have is given to check before any field is read.
  if (auto st = o.check({"schema", "id", "packageId", "name", "summary", "category", "version", "author", "developer",
                         "architectures", "icon", "detail", "introduction", "package"});
      !st)
    return fail(st.error());
  if (auto st = o.integer("schema", d.schema); !st) return fail(st.error());
  struct Field {
    const char* key;
    std::string* out;
  };
  // The text fields are read in turn, and the first failure stops decoding.
  for (auto [key, out] : {Field{"id", &d.id}, Field{"packageId", &d.packageId}, Field{"name", &d.name},
                          Field{"summary", &d.summary}, Field{"category", &d.category},
                          Field{"version", &d.version}, Field{"author", &d.author},
                          Field{"developer", &d.developer}, Field{"icon", &d.icon}, Field{"detail", &d.detail},
                          Field{"introduction", &d.introduction}})
    if (auto st = o.str(key, *out); !st) return fail(st.error());
  if (auto st = o.strList("architectures", d.architectures); !st) return fail(st.error());
  if (const Json* p = o.get("package")) {
    auto ref = decodePackageRef(*p, o.path("package"));
    if (!ref) return fail(ref.error());
    d.package = *ref;
  }
  return d;
}

Result<Index> decodeIndex(const Json& j) {
  Index x;
  vra::StrictObject o(j, "");
  if (auto st = o.check({"schema", "name", "updatedAt", "apps"}); !st) return fail(st.error());
  if (auto st = o.integer("schema", x.schema); !st) return fail(st.error());
  if (auto st = o.str("name", x.name); !st) return fail(st.error());
  if (auto st = o.str("updatedAt", x.updatedAt); !st) return fail(st.error());
  if (const Json* apps = o.get("apps")) {
    // A non-array apps value is reported together with the type that was expected.
    if (!apps->is_array()) return fail(vra::jsonTypeMismatch(*apps, "apps", "[]Definition"));
    // Refused before decoding so that a huge list costs nothing more.
    if (apps->size() > kMaxIndexApps)
      return fail(fmt::format("catalog contains more than {} applications", kMaxIndexApps));
    for (size_t i = 0; i < apps->size(); i++) {
      // Each entry's errors are located as apps[i], with i counted from zero.
      auto d = decodeDefinition((*apps)[i], fmt::format("apps[{}]", i));
      if (!d) return fail(d.error());
      x.apps.push_back(std::move(*d));
    }
  }
  return x;
}

Json definitionJSON(const Definition& d) {
  Json j = Json::object();
  j["schema"] = d.schema;
  j["id"] = d.id;
  j["packageId"] = d.packageId;
  j["name"] = d.name;
  putText(j, "summary", d.summary);
  putText(j, "category", d.category);
  j["version"] = d.version;
  putText(j, "author", d.author);
  putText(j, "developer", d.developer);
  if (!d.architectures.empty()) j["architectures"] = d.architectures;
  putText(j, "icon", d.icon);
  putText(j, "detail", d.detail);
  putText(j, "introduction", d.introduction);
  // The package reference is always written, even with empty fields, unlike the optional texts
  // above.
  j["package"] = Json{{"path", d.package.path}, {"sha256", d.package.sha256}, {"size", d.package.size}};
  return j;
}

Json indexJSON(const Index& x) {
  Json j = Json::object();
  j["schema"] = x.schema;
  putText(j, "name", x.name);
  putText(j, "updatedAt", x.updatedAt);
  // apps is always written as an array, which is empty when there are no applications.
  Json apps = Json::array();
  for (const auto& d : x.apps) apps.push_back(definitionJSON(d));
  j["apps"] = std::move(apps);
  return j;
}

bool ValidSourceID(std::string_view id) {
  std::string t = trimSpace(id);
  // Example: vorna.web passes, and vorna. fails because the rest is empty. The rest may be at most
  // 154 characters, so the whole ID stays within 160.
  if (t.size() > 160 || !hasPrefix(t, "vorna.")) return false;
  return nameLike(std::string_view(t).substr(6), "._-", 153);
}

Status validateText(std::string_view label, std::string_view value, size_t limit, bool required) {
  // The text is trimmed first, and the limit counts bytes, not characters.
  std::string t = trimSpace(value);
  if (required && t.empty()) return fail(fmt::format("{} is required", label));
  if (t.size() > limit) return fail(fmt::format("{} is too long", label));
  if (!validUTF8(t) || t.find('\0') != std::string::npos) return fail(fmt::format("{} contains invalid text", label));
  return {};
}

Status validateResourcePath(std::string_view path) {
  std::string p = trimSpace(path);
  if (p.empty()) return fail("resource path is required");
  if (p.size() > 512) return fail("resource path is too long");
  if (p.find('\0') != std::string::npos || p.find('\\') != std::string::npos)
    return fail("resource path contains an invalid character");
  if (contains(p, "?") || contains(p, "#") || contains(p, "://"))
    return fail("resource path cannot be an absolute URL or contain a query or fragment");
  // A leading letter and colon, as in C:x, is refused like an absolute path.
  bool drive = p.size() >= 2 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':';
  if (p[0] == '/' || drive) return fail("resource path must be relative to /VRA/");
  // cleanPath must leave the path unchanged, so ./a, a//b and a/../b fail even when they would
  // stay inside.
  std::string clean = cleanPath(p);
  if (clean != p || clean == "." || clean == ".." || hasPrefix(clean, "../"))
    return fail("resource path must be clean and cannot contain traversal");
  // Only .git and paths below it are refused, not names such as .github.
  if (p == ".git" || hasPrefix(p, ".git/")) return fail("resource path cannot reference repository metadata");
  return {};
}

Status validateDefinition(bool requirePackage, const Definition& d) {
  if (d.schema != 1) return fail(fmt::format("unsupported application schema {}", d.schema));
  if (!ValidSourceID(d.id)) return fail("invalid application ID");
  // The package ID follows the application manager's own ID rule.
  if (!vra::ValidAppID(d.packageId)) return fail("invalid package ID");
  if (auto st = validateText("name", d.name, 160, true); !st) return st;
  if (!validVersion(d.version)) return fail("invalid application version");
  struct Rule {
    const char* label;
    const std::string* value;
    size_t limit;
  };
  for (auto [label, value, limit] : {Rule{"summary", &d.summary, 4000}, Rule{"category", &d.category, 160},
                                     Rule{"author", &d.author, 160}, Rule{"developer", &d.developer, 160},
                                     Rule{"detail", &d.detail, 512}})
    if (auto st = validateText(label, *value, limit, false); !st) return st;
  // detail and icon are optional in a definition, but any value given must be a valid resource
  // path.
  if (!d.detail.empty())
    if (auto st = validateResourcePath(d.detail); !st) return fail(st.error().wrap("detail"));
  if (!d.icon.empty())
    if (auto st = validateResourcePath(d.icon); !st) return fail(st.error().wrap("icon"));
  if (auto st = validateText("introduction", d.introduction, 16000, false); !st) return st;
  for (const auto& a : d.architectures)
    if (vra::NormalizeArchitecture(a).empty()) return fail("architectures cannot contain an empty value");
  // validateIndex passes false, so index entries are checked without their package reference.
  if (requirePackage) {
    if (auto st = validateResourcePath(d.package.path); !st) return fail(st.error().wrap("package path"));
    if (!lowerHex64(d.package.sha256)) return fail("package sha256 must be 64 lowercase hexadecimal characters");
    // The size must lie between 1 and kMaxPackageBytes, so a zero size is refused.
    if (d.package.size < 1 || d.package.size > kMaxPackageBytes)
      return fail("package size is outside the supported range");
  }
  return {};
}

Status validateIndex(const Index& x) {
  if (x.schema != 1) return fail(fmt::format("unsupported catalog schema {}", x.schema));
  if (x.apps.size() > kMaxIndexApps)
    return fail(fmt::format("catalog contains more than {} applications", kMaxIndexApps));
  if (auto st = validateText("catalog name", x.name, 160, false); !st) return st;
  if (auto st = validateText("catalog updatedAt", x.updatedAt, 80, false); !st) return st;
  // Two sets catch any application ID or package ID that is used twice in one catalogue.
  std::set<std::string> ids, packageIds;
  for (size_t i = 0; i < x.apps.size(); i++) {
    const Definition& d = x.apps[i];
    // Applications are numbered from 1 in messages, unlike the apps[i] paths used in decoding.
    if (auto st = validateDefinition(false, d); !st)
      return fail(st.error().wrap(fmt::format("application {}", i + 1)));
    // Unlike a lone definition, every index entry must name its detail document.
    if (trimSpace(d.detail).empty()) return fail(fmt::format("application {}: detail is required", i + 1));
    if (!ids.insert(d.id).second) return fail(fmt::format("duplicate application ID {}", quote(d.id)));
    if (!packageIds.insert(d.packageId).second)
      return fail(fmt::format("duplicate package ID {}", quote(d.packageId)));
  }
  return {};
}

std::string encodeCacheFile(const CacheFile& c) {
  Json j = Json::object();
  j["schema"] = 1;
  // The fetch time is written in UTC in RFC 3339 form.
  j["fetchedAt"] = formatRFC3339(c.fetchedAt, TimeZoneForm::kUTC, true);
  j["catalog"] = indexJSON(c.catalog);
  return dumpIndent(j) + "\n";
}

Result<CacheFile> decodeCacheFile(std::string_view text) {
  // Size is checked before parsing, so an oversized file is never parsed.
  if (int64_t(text.size()) > kMaxDocumentBytes) return fail("catalog cache is too large");
  auto j = parseJSON(text);
  if (!j) return fail(j.error());
  vra::StrictObject o(*j, "");
  if (auto st = o.check({"schema", "fetchedAt", "catalog"}); !st) return fail(st.error());
  int64_t schema = 0;
  std::string fetchedAt;
  if (auto st = o.integer("schema", schema); !st) return fail(st.error());
  if (auto st = o.str("fetchedAt", fetchedAt); !st) return fail(st.error());
  CacheFile c;
  if (const Json* cat = o.get("catalog")) {
    auto x = decodeIndex(*cat);
    if (!x) return fail(x.error());
    c.catalog = std::move(*x);
  }
  // The schema and time are judged only after the catalog has decoded, so a malformed catalog's
  // error is reported first.
  if (schema != 1 || fetchedAt.empty()) return fail("invalid catalog cache");
  auto nanos = parseRFC3339Nanos(fetchedAt);
  if (!nanos) return fail(nanos.error());
  // A time that parses to zero nanoseconds is refused as an unset fetch time.
  if (*nanos == 0) return fail("invalid catalog cache");
  c.fetchedAt = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(*nanos)));
  // The cached index must still pass every index rule, just as a freshly fetched one does.
  if (auto st = validateIndex(c.catalog); !st) return fail(st.error());
  return c;
}

Result<std::string> validateIconFile(const std::string& path, std::string_view ext) {
  struct stat sb{};
  // lstat does not follow links, so a symbolic link fails the regular-file test below.
  if (::lstat(path.c_str(), &sb) != 0) return fail(sysError("lstat " + path));
  if (!S_ISREG(sb.st_mode) || sb.st_size <= 0 || sb.st_size > kMaxIconBytes)
    return fail("application icon has an invalid size or file type");
  // O_NOFOLLOW refuses a link that takes the file's place after the lstat.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(sysError("open " + path));
  char head[kImageSniffBytes];
  ssize_t n;
  // A single read of the head, retried only on EINTR, supplies the bytes that are sniffed.
  do n = ::read(fd, head, sizeof head);
  while (n < 0 && errno == EINTR);
  // errno is saved before close can change it.
  int readErr = errno;
  ::close(fd);
  if (n < 0) return fail(sysError("read " + path, readErr));
  std::string type = sniffImageType(std::string_view(head, size_t(n)));
  if (type.empty()) return fail("application icon must be PNG, JPEG, GIF, WebP, or SVG");
  // The extension is trimmed and lowered, so a given .JPG matches image/jpeg, while an empty one
  // accepts any sniffed type.
  std::string e = toLower(trimSpace(ext));
  if (!e.empty()) {
    std::string allowed = e == ".png"                    ? "image/png"
                          : e == ".jpg" || e == ".jpeg" ? "image/jpeg"
                          : e == ".gif"                 ? "image/gif"
                          : e == ".webp"                ? "image/webp"
                          : e == ".svg"                 ? "image/svg+xml"
                                                        : "";
    // An unknown extension such as .bmp maps to an empty type and so never matches.
    if (allowed != type) return fail("application icon extension does not match its content");
  }
  return type;
}

}  // namespace vorna::catalogs::vornaapps
