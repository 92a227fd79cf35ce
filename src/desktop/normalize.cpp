/*
 * Checks a desktop layout and rewrites it into a new one, and holds the address and name rules it
 * shares with other code. normalizeDesktopConfigWithBase creates a Normalizer with the image base
 * path and one UTC stamp. Its run method copies the global settings and normalizes each item
 * through normalizeItem, which calls normalizeLinks for custom icons. It then checks parents,
 * rebuilds the order lists, keeps valid window geometry and filters pins against the surviving
 * items. The first fault returns an invalid-config error and no partial layout.
 */
#include "desktop/normalize.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/strings.h"
#include "base/time_format.h"
#include "http/url.h"
#include "icons/icon_cache.h"

namespace vorna::desktop {
namespace {

using icons::validIconCacheRef;

// Matched against the lowercased id, so "WALLPAPER-2" is accepted while the result keeps its
// original case.
constexpr std::array<std::string_view, 6> kBuiltinWallpapers = {"wallpaper-1", "wallpaper-2", "wallpaper-3",
                                                                 "wallpaper-4", "wallpaper-5", "wallpaper-6"};
// Compared exactly, with no trimming or lowercasing, so "Folder" or "folder\n" is refused.
constexpr std::array<std::string_view, 8> kItemTypes = {"app",    "folder",      "fnos-app",      "shortcut",
                                                        "system-app", "custom-icon", "external-link", "filesystem-shortcut"};
// These limits count characters as runeCount does, not bytes.
constexpr size_t kMaxNameChars = 200;
constexpr size_t kMaxLinkNameChars = 100;
constexpr size_t kMaxLinks = 5;
constexpr size_t kMaxAutoIconSourceChars = 64;

// Counts characters by stepping decodeRune through the string. The loop ends only because
// decodeRune moves i past each character it reads, so a name of 200 three-byte characters counts
// as 200.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    decodeRune(s, i);
    n++;
  }
  return n;
}

bool isHexLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns nothing for text that parseRFC3339Nanos refuses; run then leaves the last-rotation stamp
// empty.
std::optional<WallTime> parseRFC3339(std::string_view s) {
  auto n = parseRFC3339Nanos(s);
  if (!n) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(*n)));
}

// Cuts the time to whole seconds before formatting it in UTC, so fractions and zone offsets never
// reach stored stamps.
std::string utcStamp(WallTime t) {
  return formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t), TimeZoneForm::kUTC);
}

// The first part of both application path rules: the unescaped path P, or
// nothing when the address is not a safe root-relative path.
std::optional<std::string> safeApplicationPath(std::string_view address) {
  std::string s = trimSpace(address);
  // Only a single leading slash is allowed, because "//name/..." would parse as an address with a
  // host.
  if (!hasPrefix(s, "/") || hasPrefix(s, "//")) return std::nullopt;
  auto u = http::URL::parse(s);
  if (!u || !u->scheme.empty() || !u->host.empty() || !u->user.empty()) return std::nullopt;
  // Encoded slash, backslash and NUL are refused in either hex case before unescaping, so
  // "/apps/my-app%2Fx" cannot turn into an extra path segment.
  std::string escaped = toLower(u->escapedPath());
  for (const char* bad : {"%2f", "%5c", "%00"}) {
    if (contains(escaped, bad)) return std::nullopt;
  }
  auto p = http::pathUnescape(u->escapedPath());
  // After unescaping, the path is checked again for raw backslashes and NULs.
  if (!p || contains(*p, "\\") || p->find('\0') != std::string::npos) return std::nullopt;
  std::string_view rest(*p);
  if (hasPrefix(rest, "/")) rest.remove_prefix(1);
  // Dot segments are refused after unescaping, so "/apps/my-app/%2e%2e/x" fails here as "..". The
  // returned path has no query: "/apps/my-app/x?y=1" yields "/apps/my-app/x".
  for (const auto& seg : split(rest, "/")) {
    if (seg == "." || seg == "..") return std::nullopt;
  }
  return *p;
}

// Holds the base path and the stamp for one normalization. now_ is formatted once, so every item
// in a run gets the same updatedAt.
class Normalizer {
 public:
  Normalizer(std::string_view base, WallTime now) : base_(base), now_(utcStamp(now)) {}

  // Builds a fresh config instead of editing the input, so any field not copied here is dropped.
  // Items are normalized before parents, order and pins are checked, because those checks look
  // items up by their normalized ids.
  Result<DesktopConfig> run(const DesktopConfig& in) {
    DesktopConfig out;
    out.version = kDesktopConfigVersion;
    // An absent flag means enabled.
    out.monitorEnabled = in.monitorEnabled.value_or(true);

    // Blank means "medium" and any letter case is accepted, but the error quotes the untrimmed
    // input.
    std::string size = toLower(trimSpace(in.iconSize));
    if (size.empty()) size = "medium";
    static constexpr std::array<std::string_view, 5> kSizes = {"xsmall", "small", "medium", "large", "xlarge"};
    if (std::find(kSizes.begin(), kSizes.end(), size) == kSizes.end()) {
      return fail(invalidDesktopConfig(fmt::format("unsupported icon size {}", quote(in.iconSize))));
    }
    out.iconSize = size;
    out.autoArrange = in.autoArrange;

    // The chosen id goes into both wallpaper fields, and the source comes from the form of the id,
    // never from a source the input gave.
    auto wp = normalizeWallpaperSelection(in.wallpaperId, in.wallpaper);
    if (!wp) return fail(wp.error());
    out.wallpaper = wp->id;
    out.wallpaperId = wp->id;
    out.wallpaperSource = wp->source;
    out.wallpaperUserDirectory = trimSpace(in.wallpaperUserDirectory);
    out.wallpaperRotationEnabled = in.wallpaperRotationEnabled;
    // Zero means unset and becomes 30; negative values and values above 1440 are refused.
    out.wallpaperRotationMinutes = in.wallpaperRotationMinutes == 0 ? 30 : in.wallpaperRotationMinutes;
    if (out.wallpaperRotationMinutes < 1 || out.wallpaperRotationMinutes > 1440) {
      return fail(invalidDesktopConfig("wallpaper rotation minutes must be between 1 and 1440"));
    }
    // An unparsable stamp is dropped and the field stays empty. A valid one is converted to UTC,
    // so 10:00:00.5+02:00 is stored as 08:00:00Z.
    if (auto t = parseRFC3339(trimSpace(in.wallpaperLastRotatedAt))) out.wallpaperLastRotatedAt = utcStamp(*t);

    // Pins are trimmed and deduplicated now but filtered only at the end, once the surviving items
    // are known.
    std::set<std::string> seenPins;
    std::vector<std::string> pins;
    for (const auto& p : in.pins) {
      std::string t = trimSpace(p);
      if (t.empty() || !seenPins.insert(t).second) continue;
      pins.push_back(std::move(t));
    }

    // Counted before any item is normalized; exactly kMaxDesktopItems items are allowed.
    if (in.items.size() > kMaxDesktopItems) return fail(invalidDesktopConfig("too many desktop items"));
    for (const auto& [key, item] : in.items) {
      auto n = normalizeItem(key, item);
      if (!n) return fail(n.error());
      // Stored under the normalized id, so a key that trims to an id already stored replaces the
      // earlier entry.
      out.items[n->id] = std::move(*n);
    }
    // A parent must be an existing folder, and a folder may not have a parent, so folders are only
    // ever one level deep.
    for (const auto& [id, item] : out.items) {
      if (!item.parentId) continue;
      auto parent = out.items.find(*item.parentId);
      if (parent == out.items.end() || parent->second.type != "folder") {
        return fail(invalidDesktopConfig(fmt::format("desktop item {} has invalid parent", quote(id))));
      }
      if (item.type == "folder") return fail(invalidDesktopConfig("nested desktop folders are not supported"));
    }
    // rebuildOrder depends on the parent checks above: every parentId it meets names a top-level
    // folder.
    out.order = rebuildOrder(in.order, out.items);

    for (const auto& [key, g] : in.windows) {
      std::string k = trimSpace(key);
      // Blank keys, and entries without a positive width and height, are dropped rather than
      // refused.
      if (k.empty() || !(g.width > 0) || !(g.height > 0)) continue;
      DesktopWindowGeometry w = g;
      // Every other geometry member is copied unchanged; only snap is normalized.
      w.snap = normalizeSnap(g.snap);
      out.windows[k] = std::move(w);
    }

    for (auto& p : pins) {
      // An "item:" pin survives only if its item exists after normalization; other pins are kept
      // as they are.
      if (hasPrefix(p, "item:") && !out.items.contains(p.substr(5))) continue;
      out.pins.push_back(std::move(p));
    }
    return out;
  }

 private:
  // Returns the lowercased snap if it is one of the six known positions, otherwise the empty
  // string, meaning no snap.
  static std::string normalizeSnap(std::string_view s) {
    std::string v = toLower(trimSpace(s));
    for (std::string_view ok : {"left", "right", "top-left", "top-right", "bottom-left", "bottom-right"}) {
      if (v == ok) return v;
    }
    return "";
  }

  // Fills a new item with only the members its type and image mode keep; everything else stays at
  // its default.
  Result<DesktopItem> normalizeItem(const std::string& key, const DesktopItem& in) {
    std::string trimmedKey = trimSpace(key);
    std::string id = trimSpace(in.id);
    if (id.empty()) id = trimmedKey;
    // The id falls back to the trimmed key and must equal it. A key of " " leaves both empty and
    // is refused.
    if (id.empty() || id != trimmedKey) return fail(invalidDesktopConfig("desktop item id mismatch"));
    if (std::find(kItemTypes.begin(), kItemTypes.end(), in.type) == kItemTypes.end()) {
      return fail(invalidDesktopConfig(fmt::format("unsupported desktop item type {}", quote(in.type))));
    }
    const std::string q = quote(id);
    // Builds errors of the form: desktop item "id" reason.
    auto refuse = [&](std::string_view what) { return fail(invalidDesktopConfig(fmt::format("desktop item {} {}", q, what))); };

    DesktopItem out;
    out.id = id;
    out.type = in.type;
    if (in.parentId) {
      std::string p = trimSpace(*in.parentId);
      // A blank parent id becomes no parent.
      if (!p.empty()) out.parentId = std::move(p);
    }
    out.position = in.position;
    out.hidden = in.hidden;

    // System and fnOS app icons keep only id, type, parent, position, hidden and app id. Their
    // name, image, links and metadata are discarded without being checked.
    if (in.type == "system-app" || in.type == "fnos-app") {
      out.appId = trimSpace(in.appId);
      if (in.type == "system-app" && out.appId.empty()) return refuse("has no system app id");
      if (in.type == "fnos-app" && !validFnosAppID(out.appId)) return refuse("has an invalid fnOS app id");
      return out;
    }

    out.name = trimSpace(in.name);
    if (out.name.empty()) return refuse("has no name");
    if (runeCount(out.name) > kMaxNameChars) return refuse("name is too long");
    out.icon = in.icon;
    out.color = in.color;
    out.appId = in.appId;
    // Metadata that is not a JSON object is replaced by an empty object, so the later find calls
    // always work on an object.
    out.metadata = in.metadata.is_object() ? in.metadata : Json::object();

    std::string mode = toLower(trimSpace(in.imageMode));
    // The mode is lowercased, so "URL" is accepted; an empty mode means "default".
    if (mode.empty() || mode == "default") {
      out.imageMode = "default";
    } else if (mode == "url") {
      std::string u = trimSpace(in.imageUrl);
      if (!validDesktopImageURL(u)) return refuse("has invalid image URL");
      // An absolute address to the admin API is first cut to its path and query, then moved onto
      // this base. Other addresses pass through unchanged.
      out.imageUrl = rebaseDesktopImageURL(normalizeDesktopImageURL(u, base_), base_);
    } else if (mode == "auto") {
      out.autoIconAsset = trimSpace(in.autoIconAsset);
      // An empty asset is allowed in auto mode; only a non-empty one must be a valid cache
      // reference.
      if (!out.autoIconAsset.empty() && !validIconCacheRef(out.autoIconAsset)) {
        return refuse("has invalid automatic icon asset");
      }
      out.autoIconSource = trimSpace(in.autoIconSource);
      if (runeCount(out.autoIconSource) > kMaxAutoIconSourceChars) return refuse("automatic icon source is too long");
    } else if (mode == "upload") {
      out.imageAsset = trimSpace(in.imageAsset);
      if (!validDesktopAssetName(out.imageAsset)) return refuse("has invalid image asset");
    } else {
      return refuse("has unsupported image mode");
    }
    // The default branch already set imageMode; every other accepted mode is stored here in
    // lowercase.
    if (out.imageMode.empty()) out.imageMode = mode;

    if (in.type == "custom-icon") {
      std::string fnosID;
      // A fnOS binding must be an object with a valid trimmed appId. Missing sync flags default to
      // true, non-boolean flags are refused, and other keys are kept. The trimmed id is written
      // back and passed to normalizeLinks, so proxy paths of that app are accepted.
      if (auto it = out.metadata.find("fnos"); it != out.metadata.end()) {
        Json& b = *it;
        if (!b.is_object()) return refuse("has invalid fnOS metadata");
        auto app = b.find("appId");
        fnosID = app != b.end() && app->is_string() ? trimSpace(app->get<std::string>()) : std::string();
        if (!validFnosAppID(fnosID)) return refuse("has an invalid fnOS app id");
        for (const char* flag : {"followApp", "syncName", "syncIcon"}) {
          auto f = b.find(flag);
          if (f == b.end()) {
            b[flag] = true;
          } else if (!f->is_boolean()) {
            return refuse(fmt::format("has invalid fnOS metadata {}", quote(flag)));
          }
        }
        b["appId"] = fnosID;
      }
      auto links = normalizeLinks(q, in.links, fnosID);
      if (!links) return fail(links.error());
      out.links = std::move(*links);
    } else if (!in.links.empty()) {
      return refuse("cannot contain custom links");
    }

    if (in.type == "external-link" || in.type == "shortcut") {
      // Only a non-empty string url is checked. It must be http or https and is stored trimmed; a
      // missing or non-string url is left as it is.
      if (auto it = out.metadata.find("url"); it != out.metadata.end() && it->is_string()) {
        std::string u = trimSpace(it->get<std::string>());
        if (!u.empty()) {
          if (!validHTTPURL(u)) return refuse("has invalid URL");
          *it = u;
        }
      }
    }
    // A target path and a target type of "file" or "folder" are required. A target name is
    // optional but must be a string. All three are stored trimmed.
    if (in.type == "filesystem-shortcut") {
      Json& m = out.metadata;
      auto path = m.find("targetPath");
      if (path == m.end() || !path->is_string() || trimSpace(path->get<std::string>()).empty()) {
        return refuse("requires a target path");
      }
      auto type = m.find("targetType");
      std::string tt = type != m.end() && type->is_string() ? trimSpace(type->get<std::string>()) : std::string();
      if (tt != "file" && tt != "folder") return refuse("requires a valid target type");
      auto name = m.find("targetName");
      if (name != m.end() && !name->is_string()) return refuse("has an invalid target name");
      *path = trimSpace(path->get<std::string>());
      *type = tt;
      if (name != m.end()) *name = trimSpace(name->get<std::string>());
    }

    // An existing creation stamp is kept verbatim, while updatedAt always takes this run's stamp.
    out.createdAt = in.createdAt.empty() ? now_ : in.createdAt;
    out.updatedAt = now_;
    return out;
  }

  // Normalizes a custom icon's links in order, from one up to kMaxLinks, and returns the first
  // fault as an error.
  static Result<std::vector<DesktopLink>> normalizeLinks(const std::string& q, const std::vector<DesktopLink>& in,
                                                         const std::string& fnosID) {
    auto refuse = [&](std::string_view what) { return fail(invalidDesktopConfig(fmt::format("desktop item {} {}", q, what))); };
    if (in.empty()) return refuse("requires a default link");
    if (in.size() > kMaxLinks) return refuse("has too many links");
    std::vector<DesktopLink> out;
    std::set<std::string> ids, names;
    for (size_t i = 0; i < in.size(); i++) {
      DesktopLink l;
      l.id = trimSpace(in[i].id);
      // Blank ids and names default to 1-based positions, so a third link gets "link-3" and "Link
      // 3". Ids must be unique after trimming.
      if (l.id.empty()) l.id = fmt::format("link-{}", i + 1);
      if (!ids.insert(l.id).second) return refuse("has duplicate link ids");
      l.name = trimSpace(in[i].name);
      if (l.name.empty()) l.name = fmt::format("Link {}", i + 1);
      // The length limit applies to the given or default name, before any number suffix is added.
      if (runeCount(l.name) > kMaxLinkNameChars) return refuse("link name is too long");
      // A repeated name takes the first free number from 2: links named A, A 2 and A make the
      // third one "A 3".
      if (names.contains(l.name)) {
        for (int k = 2;; k++) {
          std::string candidate = fmt::format("{} {}", l.name, k);
          if (!names.contains(candidate)) {
            l.name = std::move(candidate);
            break;
          }
        }
      }
      names.insert(l.name);
      l.url = trimSpace(in[i].url);
      // Only the first link, the default, must have a URL. A non-empty URL passes if it is http or
      // https, a /apps/ path, or a proxy path of the bound fnOS app when a binding exists.
      if (l.url.empty()) {
        if (i == 0) return refuse("default link URL is required");
      } else if (!validHTTPURL(l.url) && !(!fnosID.empty() && validFnosAppProxyURL(l.url, fnosID)) &&
                 !validVRAAppPath(l.url)) {
        return refuse("has invalid link URL");
      }
      // Lowercased with "in-app" as the default, so "NEW-TAB" becomes "new-tab".
      l.openMode = toLower(trimSpace(in[i].openMode));
      if (l.openMode.empty()) l.openMode = "in-app";
      if (l.openMode != "in-app" && l.openMode != "new-tab") return refuse("has invalid link open mode");
      out.push_back(std::move(l));
    }
    return out;
  }

  // Keeps only ids of existing items and places each id at most once. Given root entries come
  // first and stay there even if the item lives in a folder. Each top-level folder then gets a
  // list, empty if none was given, holding only given children whose parent is that folder. Every
  // unplaced item is finally appended to its parent's list or to root, in map order. Lists under
  // other keys are dropped.
  static std::map<std::string, std::vector<std::string>> rebuildOrder(
      const std::map<std::string, std::vector<std::string>>& given, const std::map<std::string, DesktopItem>& items) {
    std::map<std::string, std::vector<std::string>> out;
    std::set<std::string> placed;
    // The root list always exists, even when it is empty.
    auto& root = out["root"];
    if (auto it = given.find("root"); it != given.end()) {
      for (const auto& id : it->second) {
        if (items.contains(id) && placed.insert(id).second) root.push_back(id);
      }
    }
    for (const auto& [id, item] : items) {
      if (item.type != "folder" || item.parentId) continue;
      auto& list = out[id];
      auto it = given.find(id);
      if (it == given.end()) continue;
      for (const auto& child : it->second) {
        auto c = items.find(child);
        if (c == items.end() || c->second.parentId != id || placed.contains(child)) continue;
        placed.insert(child);
        list.push_back(child);
      }
    }
    for (const auto& [id, item] : items) {
      if (placed.contains(id)) continue;
      placed.insert(id);
      out[item.parentId ? *item.parentId : std::string("root")].push_back(id);
    }
    return out;
  }

  std::string base_;
  std::string now_;
};

}  // namespace

// Each call builds its own Normalizer, so calls share no state.
Result<DesktopConfig> normalizeDesktopConfigWithBase(std::string_view base, const DesktopConfig& in, WallTime now) {
  return Normalizer(base, now).run(in);
}

// Takes the first non-blank of wallpaperId, wallpaper and the default, and returns it trimmed with
// its original case.
Result<WallpaperSelection> normalizeWallpaperSelection(std::string_view wallpaperId, std::string_view wallpaper) {
  std::string id = trimSpace(wallpaperId);
  if (id.empty()) id = trimSpace(wallpaper);
  if (id.empty()) id = kDefaultWallpaper;
  std::string lower = toLower(id);
  if (std::find(kBuiltinWallpapers.begin(), kBuiltinWallpapers.end(), lower) != kBuiltinWallpapers.end()) {
    return WallpaperSelection{id, "builtin"};
  }
  // "user-" followed by 16 hex digits, 21 characters in all. The check runs on the lowercased id,
  // so upper-case digits pass.
  if (lower.size() == 21 && hasPrefix(lower, "user-") && std::all_of(lower.begin() + 5, lower.end(), isHexLower)) {
    return WallpaperSelection{id, "user"};
  }
  return fail(invalidDesktopConfig(fmt::format("unsupported wallpaper {}", quote(id))));
}

// Requires an http or https scheme in any case and a non-blank host.
bool validHTTPURL(std::string_view s) {
  auto u = http::URL::parse(s);
  if (!u) return false;
  std::string scheme = toLower(u->scheme);
  return (scheme == "http" || scheme == "https") && !trimSpace(u->host).empty();
}

// Accepts text that starts with a single slash and parses with no scheme or host; a query is
// allowed.
bool validRootRelativeURL(std::string_view s) {
  std::string t = trimSpace(s);
  if (!hasPrefix(t, "/") || hasPrefix(t, "//")) return false;
  auto u = http::URL::parse(t);
  return u && u->scheme.empty() && u->host.empty();
}

bool validDesktopImageURL(std::string_view s) { return validHTTPURL(s) || validRootRelativeURL(s); }

// Only http or https addresses change. One whose path starts with "/@admin/api/" or base + "/api/"
// becomes that path plus any query, losing host and fragment. Everything else is returned trimmed.
std::string normalizeDesktopImageURL(std::string_view address, std::string_view base) {
  std::string t = trimSpace(address);
  if (!validHTTPURL(t)) return t;
  auto u = http::URL::parse(t);
  const std::string& p = u->path;
  if (hasPrefix(p, "/@admin/api/") || (!base.empty() && hasPrefix(p, std::string(base) + "/api/"))) {
    return u->rawQuery.empty() ? p : p + "?" + u->rawQuery;
  }
  return t;
}

// Moves "/@admin/api/..." onto base + "/api/...": with base "/desk", "/@admin/api/icons/x.png"
// becomes "/desk/api/icons/x.png". Nothing changes when base is empty or is "/@admin".
std::string rebaseDesktopImageURL(std::string_view address, std::string_view base) {
  std::string t = trimSpace(address);
  if (base.empty() || base == "/@admin") return t;
  if (hasPrefix(t, "/") && !hasPrefix(t, "//") && hasPrefix(t, "/@admin/api/")) {
    return std::string(base) + "/api/" + t.substr(std::string_view("/@admin/api/").size());
  }
  return t;
}

// Accepts 1 to 128 ASCII characters that start with a letter or digit and continue with letters,
// digits, '.', '_' or '-'.
bool validFnosAppID(std::string_view id) {
  if (id.empty() || id.size() > 128 || !isAlnum(id[0])) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Same as validFnosAppID, but 3 to 64 characters and lowercase only, so "ab" and "My-App" fail.
bool validVRAAppID(std::string_view id) {
  if (id.size() < 3 || id.size() > 64) return false;
  auto lowerAlnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
  if (!lowerAlnum(id[0])) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return lowerAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Accepts a safe path equal to or under /app/<id> or /cgi/<id>, or a path under
// /cgi/ThirdParty/<id>/ whose next segment ends in ".cgi" in any case. Requiring root + "/" keeps
// "/app/photosX" from matching "/app/photos".
bool validFnosAppProxyURL(std::string_view address, std::string_view fnosID) {
  if (!validFnosAppID(fnosID)) return false;
  auto p = safeApplicationPath(address);
  if (!p) return false;
  std::string id(fnosID);
  // The proxy serves "trim.music" as "music": the desktop's own links to it use
  // that public id, and a layout holding them must not be refused.
  std::string pub = id == "trim.music" ? "music" : id;
  for (const std::string& root : {"/app/" + id, "/cgi/" + id, "/app/" + pub, "/cgi/" + pub}) {
    if (*p == root || hasPrefix(*p, root + "/")) return true;
  }
  std::string third = "/cgi/ThirdParty/" + id + "/";
  if (!hasPrefix(*p, third)) return false;
  std::string_view rest = std::string_view(*p).substr(third.size());
  std::string_view seg = rest.substr(0, rest.find('/'));
  // An empty segment, as in "/cgi/ThirdParty/photos/", is refused.
  return !seg.empty() && hasSuffix(toLower(seg), ".cgi");
}

// After the safe-path checks, requires at least "/apps/<id>" with a valid lowercase app id;
// anything after the id is allowed.
bool validVRAAppPath(std::string_view address) {
  auto p = safeApplicationPath(address);
  if (!p) return false;
  std::string_view rest(*p);
  if (hasPrefix(rest, "/")) rest.remove_prefix(1);
  auto segs = split(rest, "/");
  return segs.size() >= 2 && segs[0] == "apps" && validVRAAppID(segs[1]);
}

// Requires 32 lowercase hex digits, the first dot right after them, and exactly one of the listed
// extensions, so a trailing ".tmp" or a missing extension fails.
bool validDesktopAssetName(std::string_view name) {
  std::string t = trimSpace(name);
  size_t dot = t.find('.');
  if (dot != 32 || !std::all_of(t.begin(), t.begin() + 32, isHexLower)) return false;
  std::string_view ext = std::string_view(t).substr(33);
  for (std::string_view ok : {"png", "jpg", "jpeg", "webp", "gif", "svg", "ico"}) {
    if (ext == ok) return true;
  }
  return false;
}

}  // namespace vorna::desktop
