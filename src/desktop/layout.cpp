/*
 * Converts the desktop layout between DesktopConfig and JSON. Decoding merges into the caller's
 * config: an absent member leaves its field as it was, null resets list and optional fields, and a
 * member of the wrong JSON type stops decoding with a shapeError. Members decoded before such an
 * error stay in place. The items, order and windows maps are replaced key by key, and keys the
 * JSON does not name stay. Encoding leaves out empty text, and ListForm chooses whether an empty
 * list is written as null or [].
 */
#include "desktop/layout.h"

#include <algorithm>

namespace vorna::desktop {
namespace {

// Writes v only when it is non-empty, so both encoders drop empty optional text instead of writing
// "".
void putText(Json& o, const char* name, const std::string& v) {
  if (!v.empty()) o[name] = v;
}

// Builds the type-mismatch error in one fixed form: a links element that is not an object gives
// "json: cannot unmarshal <type of v> into field links of type DesktopLink".
Error shapeError(std::string_view name, const Json& v, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", jsonTypeName(v), name, want));
}

// A member that must be an object (or absent / null).
Result<const Json*> objectMember(const Json& j, std::string_view name) {
  // Absent and null both come back as nullptr, so callers treat them alike; only a present
  // non-object is an error.
  const Json* v = findMember(j, name);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return fail(shapeError(name, *v, "object"));
  return v;
}

Status decodeLink(const Json& j, DesktopLink& l) {
  // A null link succeeds and leaves l untouched, so decodeItem still appends a default DesktopLink
  // for it.
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(shapeError("links", j, "DesktopLink"));
  for (auto [name, field] : {std::pair{"id", &l.id}, {"name", &l.name}, {"url", &l.url}, {"openMode", &l.openMode}}) {
    if (auto st = readString(j, name, *field); !st) return st;
  }
  return {};
}

Status decodeItem(const Json& j, DesktopItem& it) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(shapeError("items", j, "DesktopItem"));
  // Item text members and the fields they fill; they are read in this order, and the first failure
  // is the one returned.
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &it.id},
      {"type", &it.type},
      {"appId", &it.appId},
      {"name", &it.name},
      {"icon", &it.icon},
      {"color", &it.color},
      {"imageMode", &it.imageMode},
      {"imageUrl", &it.imageUrl},
      {"imageAsset", &it.imageAsset},
      {"autoIconAsset", &it.autoIconAsset},
      {"autoIconSource", &it.autoIconSource},
      {"createdAt", &it.createdAt},
      {"updatedAt", &it.updatedAt},
  };
  for (auto [name, field] : texts) {
    if (auto st = readString(j, name, *field); !st) return st;
  }
  // Absent or null links keep it.links; an array replaces the whole list, so [] empties it.
  if (const Json* links = findMember(j, "links"); links && !links->is_null()) {
    if (!links->is_array()) return fail(shapeError("links", *links, "array"));
    it.links.clear();
    for (const auto& lj : *links) {
      DesktopLink l;
      if (auto st = decodeLink(lj, l); !st) return st;
      it.links.push_back(std::move(l));
    }
  }
  // An absent or null position keeps the current x and y; a present object has both coordinates
  // read with readDouble.
  auto pos = objectMember(j, "position");
  if (!pos) return fail(pos.error());
  if (*pos) {
    if (auto st = readDouble(**pos, "x", it.position.x); !st) return st;
    if (auto st = readDouble(**pos, "y", it.position.y); !st) return st;
  }
  // parentId has three cases: absent keeps the current value, null clears it, and a string sets
  // it; any other type fails.
  if (const Json* p = findMember(j, "parentId")) {
    if (p->is_null()) {
      it.parentId.reset();
    } else if (p->is_string()) {
      it.parentId = p->get<std::string>();
    } else {
      return fail(shapeError("parentId", *p, "string"));
    }
  }
  if (auto st = readBool(j, "hidden", it.hidden); !st) return st;
  // objectMember returns nullptr for both absent and null, so null is checked again to clear
  // metadata; absent keeps it, and an object replaces it.
  auto meta = objectMember(j, "metadata");
  if (!meta) return fail(meta.error());
  if (const Json* m = findMember(j, "metadata"); m && m->is_null()) it.metadata = nullptr;
  if (*meta) it.metadata = **meta;
  return {};
}

Status decodeWindow(const Json& j, DesktopWindowGeometry& g) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(shapeError("windows", j, "DesktopWindowGeometry"));
  for (auto [name, field] : {std::pair{"left", &g.left}, {"top", &g.top}, {"width", &g.width}, {"height", &g.height}}) {
    if (auto st = readDouble(j, name, *field); !st) return st;
  }
  if (auto st = readBool(j, "maximized", g.maximized); !st) return st;
  // snap is read last, and its status is the function's result.
  return readString(j, "snap", g.snap);
}

}  // namespace

// Only the root order list is created, and it is empty; autoArrange and wallpaperRotationEnabled
// are not set here and keep their field defaults.
DesktopConfig defaultDesktopConfig() {
  DesktopConfig c;
  c.version = kDesktopConfigVersion;
  c.iconSize = "medium";
  c.wallpaper = kDefaultWallpaper;
  c.wallpaperSource = "builtin";
  c.wallpaperId = kDefaultWallpaper;
  c.wallpaperRotationMinutes = 30;
  c.monitorEnabled = true;
  c.order["root"] = {};
  return c;
}

// The message gets kErrInvalidDesktopConfig as a prefix, and the same string is also passed to
// Error; invalidDesktopConfig("unsupported image type") reads "<that string>: unsupported image
// type".
Error invalidDesktopConfig(std::string message) {
  return Error(fmt::format("{}: {}", kErrInvalidDesktopConfig, message), std::string(kErrInvalidDesktopConfig));
}

// id, type, position and parentId are always written, parentId as null when unset; hidden appears
// only when true.
Json encodeDesktopItem(const DesktopItem& it) {
  Json o = Json::object();
  o["id"] = it.id;
  o["type"] = it.type;
  putText(o, "appId", it.appId);
  putText(o, "name", it.name);
  putText(o, "icon", it.icon);
  putText(o, "color", it.color);
  putText(o, "imageMode", it.imageMode);
  putText(o, "imageUrl", it.imageUrl);
  putText(o, "imageAsset", it.imageAsset);
  putText(o, "autoIconAsset", it.autoIconAsset);
  putText(o, "autoIconSource", it.autoIconSource);
  if (!it.links.empty()) {
    Json links = Json::array();
    for (const auto& l : it.links) links.push_back({{"id", l.id}, {"name", l.name}, {"url", l.url}, {"openMode", l.openMode}});
    o["links"] = std::move(links);
  }
  o["position"] = {{"x", jsonNumber(it.position.x)}, {"y", jsonNumber(it.position.y)}};
  o["parentId"] = it.parentId ? Json(*it.parentId) : Json(nullptr);
  if (it.hidden) o["hidden"] = true;
  // Metadata is written only as a non-empty object, passed through sortedKeys; an empty object or
  // any non-object value is left out.
  if (it.metadata.is_object() && !it.metadata.empty()) o["metadata"] = sortedKeys(it.metadata);
  putText(o, "createdAt", it.createdAt);
  putText(o, "updatedAt", it.updatedAt);
  return o;
}

Json encodeDesktopConfig(const DesktopConfig& c, ListForm form) {
  // Empty lists become null in ListForm::kReply and [] in any other form; an empty pins list is
  // null in a reply and [] otherwise, and non-empty lists are the same in both.
  auto list = [form](const std::vector<std::string>& v) -> Json {
    if (v.empty()) return form == ListForm::kReply ? Json(nullptr) : Json::array();
    return Json(v);
  };
  Json o = Json::object();
  o["version"] = c.version;
  o["icon_size"] = c.iconSize;
  o["auto_arrange"] = c.autoArrange;
  o["wallpaper"] = c.wallpaper;
  putText(o, "wallpaper_source", c.wallpaperSource);
  putText(o, "wallpaper_id", c.wallpaperId);
  putText(o, "wallpaper_user_directory", c.wallpaperUserDirectory);
  o["wallpaper_rotation_enabled"] = c.wallpaperRotationEnabled;
  o["wallpaper_rotation_minutes"] = c.wallpaperRotationMinutes;
  putText(o, "wallpaper_last_rotated_at", c.wallpaperLastRotatedAt);
  // monitor_enabled is written whenever it is set, false included, and left out when it is unset.
  if (c.monitorEnabled) o["monitor_enabled"] = *c.monitorEnabled;
  o["pins"] = list(c.pins);
  Json items = Json::object();
  for (const auto& [k, it] : c.items) items[k] = encodeDesktopItem(it);
  o["items"] = std::move(items);
  Json order = Json::object();
  for (const auto& [k, ids] : c.order) order[k] = list(ids);
  o["order"] = std::move(order);
  Json windows = Json::object();
  // Geometry always carries its four numbers; maximized appears only when true, and snap only when
  // non-empty.
  for (const auto& [k, g] : c.windows) {
    Json w = {{"left", jsonNumber(g.left)}, {"top", jsonNumber(g.top)}, {"width", jsonNumber(g.width)},
              {"height", jsonNumber(g.height)}};
    if (g.maximized) w["maximized"] = true;
    putText(w, "snap", g.snap);
    windows[k] = std::move(w);
  }
  o["windows"] = std::move(windows);
  return o;
}

Status decodeDesktopConfig(const Json& j, DesktopConfig& out) {
  // A null document succeeds without touching out.
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(shapeError("desktop", j, "DesktopConfig"));
  if (auto st = readInt64(j, "version", out.version); !st) return st;
  const std::pair<const char*, std::string*> texts[] = {
      {"icon_size", &out.iconSize},
      {"wallpaper", &out.wallpaper},
      {"wallpaper_source", &out.wallpaperSource},
      {"wallpaper_id", &out.wallpaperId},
      {"wallpaper_user_directory", &out.wallpaperUserDirectory},
      {"wallpaper_last_rotated_at", &out.wallpaperLastRotatedAt},
  };
  for (auto [name, field] : texts) {
    if (auto st = readString(j, name, *field); !st) return st;
  }
  if (auto st = readBool(j, "auto_arrange", out.autoArrange); !st) return st;
  if (auto st = readBool(j, "wallpaper_rotation_enabled", out.wallpaperRotationEnabled); !st) return st;
  if (auto st = readInt64(j, "wallpaper_rotation_minutes", out.wallpaperRotationMinutes); !st) return st;
  if (const Json* m = findMember(j, "monitor_enabled")) {
    if (m->is_null()) {
      out.monitorEnabled.reset();
    } else if (m->is_boolean()) {
      out.monitorEnabled = m->get<bool>();
    } else {
      return fail(shapeError("monitor_enabled", *m, "bool"));
    }
  }
  // A null pins member empties the list here, before readStringList sees the member.
  if (const Json* p = findMember(j, "pins"); p && p->is_null()) out.pins.clear();
  if (auto st = readStringList(j, "pins", out.pins); !st) return st;

  auto items = objectMember(j, "items");
  if (!items) return fail(items.error());
  if (*items) {
    for (auto it = (*items)->begin(); it != (*items)->end(); ++it) {
      DesktopItem item;
      if (auto st = decodeItem(it.value(), item); !st) return st;
      // Each item is decoded into a fresh DesktopItem and replaces any entry under the same key; a
      // null value stores a default item, and keys absent from the JSON stay in out.items.
      out.items[it.key()] = std::move(item);
    }
  }
  auto order = objectMember(j, "order");
  if (!order) return fail(order.error());
  if (*order) {
    for (auto it = (*order)->begin(); it != (*order)->end(); ++it) {
      std::vector<std::string> ids;
      // A null list stores an empty vector for that key; a non-array, or any element that is not a
      // string, fails the whole decode.
      if (!it.value().is_null()) {
        if (!it.value().is_array()) return fail(shapeError("order", it.value(), "array"));
        for (const auto& id : it.value()) {
          if (!id.is_string()) return fail(shapeError("order", id, "string"));
          ids.push_back(id.get<std::string>());
        }
      }
      out.order[it.key()] = std::move(ids);
    }
  }
  auto windows = objectMember(j, "windows");
  if (!windows) return fail(windows.error());
  if (*windows) {
    // Same per-key rule as items: a null geometry stores a default DesktopWindowGeometry, and
    // other keys in out.windows are kept.
    for (auto it = (*windows)->begin(); it != (*windows)->end(); ++it) {
      DesktopWindowGeometry g;
      if (auto st = decodeWindow(it.value(), g); !st) return st;
      out.windows[it.key()] = std::move(g);
    }
  }
  return {};
}

}  // namespace vorna::desktop
