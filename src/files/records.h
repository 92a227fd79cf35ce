// The records of files and sharing kept in config.json: share links (their
// expiry), the file manager's named folders and its remembered open files.
// Reads take a snapshot; changes go through Store::mutate, so memory changes
// only once the file is written. Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/config.h"
#include "core/store.h"

namespace vorna::files {

std::vector<core::FileFavorite> fileFavorites(const core::Config& c);
Status setFileFavorites(core::Store& store, std::vector<core::FileFavorite> list);

std::vector<std::string> fileOpenFiles(const core::Config& c);
Status setFileOpenFiles(core::Store& store, std::vector<std::string> list);

// Removes every share whose use_expire is on and whose expire_at (Unix
// seconds) is set and before `now`; writes config.json when any went.
// Returns how many were removed (0 when the write failed: nothing changed;
// the failure is logged).
int purgeExpiredShares(core::Store& store, WallTime now);

}  // namespace vorna::files
