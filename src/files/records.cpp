/*
 * Declares the file manager's favourites and open files as config records, encoding each favourite
 * as a name/path object and each open file as a string. Readers take a Config snapshot; setters
 * replace the whole list inside Store::mutate, so the change applies together with the file write.
 */
#include "files/records.h"

namespace vorna::files {

Json fileFavoriteToJson(const FileFavorite& f) { return Json{{"name", f.Name}, {"path", f.Path}}; }

Status fileFavoriteFromJson(const Json& j, FileFavorite& f) {
  // The type name is the one the file's error messages have always given.
  if (auto st = core::requireConfigObject(j, "core.FileFavorite"); !st) return st;
  // A null element passes the object check and leaves the favourite with the fields it already
  // had.
  if (j.is_null()) return {};
  if (auto st = readString(j, "name", f.Name); !st) return st;
  return readString(j, "path", f.Path);
}

const core::ConfigRecord<core::NullableList<FileFavorite>> kFileFavorites{
    {"file_favorites", 600}, core::nullableListCodec<FileFavorite>(fileFavoriteToJson, fileFavoriteFromJson)};
const core::ConfigRecord<core::NullableList<std::string>> kFileOpenFiles{
    {"file_open_files", 700},
    core::nullableListCodec<std::string>([](const std::string& s) { return Json(s); },
                                         [](const Json& e, std::string& s) {
                                           return core::configStringElem(e, s, "file_open_files");
                                         })};

std::vector<FileFavorite> fileFavorites(const core::Config& c) { return kFileFavorites(c); }

Status setFileFavorites(core::Store& store, std::vector<FileFavorite> list) {
  return store.mutate([&](core::Config& c) -> Status {
    // The whole list is replaced, never merged; an empty vector is stored as an empty array.
    kFileFavorites(c).assign(std::move(list));
    return {};
  });
}

std::vector<std::string> fileOpenFiles(const core::Config& c) { return kFileOpenFiles(c); }

Status setFileOpenFiles(core::Store& store, std::vector<std::string> list) {
  return store.mutate([&](core::Config& c) -> Status {
    kFileOpenFiles(c).assign(std::move(list));
    return {};
  });
}

}  // namespace vorna::files
