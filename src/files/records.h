// The records of the file manager kept in config.json: its named folders
// (`file_favorites`) and its remembered open files (`file_open_files`).
// Reads take a snapshot; changes go through Store::mutate, so memory changes
// only once the file is written. Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/config.h"
#include "core/store.h"

namespace vorna::files {

struct FileFavorite {
  std::string Name;
  std::string Path;
  bool operator==(const FileFavorite&) const = default;
};

Json fileFavoriteToJson(const FileFavorite& f);
Status fileFavoriteFromJson(const Json& j, FileFavorite& f);

extern const core::ConfigRecord<core::NullableList<FileFavorite>> kFileFavorites;
extern const core::ConfigRecord<core::NullableList<std::string>> kFileOpenFiles;

std::vector<FileFavorite> fileFavorites(const core::Config& c);
Status setFileFavorites(core::Store& store, std::vector<FileFavorite> list);

std::vector<std::string> fileOpenFiles(const core::Config& c);
Status setFileOpenFiles(core::Store& store, std::vector<std::string> list);

}  // namespace vorna::files
