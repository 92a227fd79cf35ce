// Hosted web site records: the typed form of config.json's `web_sites`,
// their validation, and the store operations with the rule that a root site
// and a default backend exclude each other. Thread-safe (snapshot reads,
// serialised mutations).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "proxy/config_records.h"
#include "sharing/records.h"
#include "core/store.h"

namespace vorna::sharing {

struct WebSite {
  std::vector<std::string> Domains;
  std::string ID;
  std::string Name;
  std::string RootDir;
  // nullopt: "index.html" then "index.htm"; empty: no default page.
  std::optional<std::vector<std::string>> DefaultPages;
  bool AllowDirectoryListing = false;
  bool Enabled = false;

  bool operator==(const WebSite&) const = default;
};

Json webSiteToJson(const WebSite& s);
// Lenient, like the admin API's reader: members of the wrong type fail.
Result<WebSite> webSiteFromJson(const Json& j);
// The stored form of a record (members of the wrong type keep zero values).
WebSite webSiteFromStored(const StoredWebSite& raw);

// The default pages in force ("index.html", "index.htm" for nullopt).
std::vector<std::string> effectiveDefaultPages(const WebSite& s);
Result<std::optional<std::vector<std::string>>> normalizeWebDefaultPages(
    const std::optional<std::vector<std::string>>& pages);
// Trims, normalises and checks a record (texts of the admin API).
Status validateWebSite(WebSite& s);

std::optional<WebSite> getWebSite(const core::Config& c, std::string_view id);
// Sorted by id.
std::vector<WebSite> listWebSites(const core::Config& c);
std::string rootWebSelectedID(const core::Config& c);

Status upsertWebSite(core::Store& store, WebSite site);
Status deleteWebSite(core::Store& store, const std::string& id);
Status setWebSiteEnabled(core::Store& store, const std::string& id, bool enabled);
Status setRootWebSite(core::Store& store, std::string_view id);

// When no backend is both default and enabled, the first enabled one
// becomes the default.
void repairDefaultBackend(core::Config& c);

}  // namespace vorna::sharing
