// The records of sharing in config.json: share links (`shares`), hosted web
// sites (`web_sites`) and the site last chosen as the root site
// (`root_web_selected_id`; the root route itself, `root_web_id`, is the
// proxy's). Links and sites are kept as the JSON objects they were read as,
// unchanged; shares.h and websites.h hold their typed forms.
//
// Reads take a snapshot; changes go through Store::mutate. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "core/config.h"
#include "core/store.h"

namespace vorna::sharing {

// A share link as stored.
struct StoredShare {
  Json raw = Json::object();

  std::string token() const;
  bool useExpire() const;
  int64_t expireAt() const;  // Unix seconds, 0 = no date
  bool operator==(const StoredShare&) const = default;
};

// A hosted web site as stored.
struct StoredWebSite {
  Json raw = Json::object();

  std::string id() const;
  bool enabled() const;
  std::vector<std::string> domains() const;
  bool operator==(const StoredWebSite&) const = default;
};

extern const core::ConfigRecord<core::NullableList<StoredShare>> kShares;
extern const core::ConfigRecord<core::NullableList<StoredWebSite>> kWebSites;
// Left out while empty.
extern const core::ConfigRecord<std::string> kRootWebSelectedID;

// Removes every share whose use_expire is on and whose expire_at (Unix
// seconds) is set and before `now`; writes config.json when any went.
// Returns how many were removed (0 when the write failed: nothing changed;
// the failure is logged).
int purgeExpiredShares(core::Store& store, WallTime now);

}  // namespace vorna::sharing
