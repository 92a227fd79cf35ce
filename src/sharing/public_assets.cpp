/*
 * Serves page assets below the public prefix: the handler strips kPublicAssetBase plus "/" from
 * the path, answers a plain not-found when the prefix is absent, no staticFiles handler is set,
 * the name is not allowed or it contains "..", and otherwise passes staticFiles a copy of the
 * request rewritten to "/name".
 */
#include "sharing/public_assets.h"

#include "base/strings.h"
#include "core/reply.h"
#include "sharing/pages.h"

namespace vorna::sharing {

bool publicAssetAllowed(std::string_view name) {
  if (name == "icon.png") return true;
  for (std::string_view dir : {"css/", "js/", "icons/", "vendor/"})
    if (hasPrefix(name, dir) && name.size() > dir.size()) return true;
  return false;
}

http::Handler publicAssetHandler(core::Host& host) {
  core::Host* h = &host;
  return [h](http::ResponseWriter& w, http::Request& r) {
    std::string prefix = std::string(kPublicAssetBase) + "/";
    const std::string& p = r.url.path;
    if (!hasPrefix(p, prefix)) return core::plainNotFound(w);
    std::string name = p.substr(prefix.size());
    const auto& files = h->options().staticFiles;
    if (!files || !publicAssetAllowed(name) || contains(name, "..")) return core::plainNotFound(w);
    http::Request copy = r;
    copy.url.path = "/" + name;
    copy.url.rawPath.clear();
    copy.requestURI = copy.url.requestURI();
    files(w, copy);
  };
}

}  // namespace vorna::sharing
