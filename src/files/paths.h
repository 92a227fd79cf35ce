// The path rules every file route shares: how a path from a request is taken
// (cleanAbsPath), when two paths name the same entry (comparablePath), which
// entries are hidden, and the reserved staging folder name.
//
// Paths are POSIX paths and case-sensitive: nothing here lower-cases a path.
// Pure functions over the file system; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::files {

// The staging folder that uploads keep inside their target folder.
inline constexpr std::string_view kStagingDirName = ".vorna-upload-tmp";
// How the partial copies of copies, moves and transfers begin; they live
// beside their target until they are renamed into place.
inline constexpr std::string_view kTransferTempPrefix = ".vorna-transfer-";

// Whether a name is one of Vorna's own work entries, which visitors never
// see: the upload staging folder (any letter case) or a partial copy.
bool isVornaWorkEntry(std::string_view name);

// Trims white space, refuses empty text ("路径不能为空") and text the
// system cannot take as a path ("路径无效: …", a NUL byte), then makes the
// path absolute against the working folder and cleans it lexically.
Result<std::string> cleanAbsPath(std::string_view text);

// The path with every link resolved (absolute, clean). When the path does not
// exist and `missingAllowed`, the cleaned absolute path instead.
Result<std::string> comparablePath(const std::string& path, bool missingAllowed);

// True when any component, split at "/" and "\", is a work entry
// (isVornaWorkEntry).
bool pathContainsVornaInternalEntry(std::string_view path);
// Dot-files are hidden; so is the staging folder whatever its letter case.
bool fileEntryIsHidden(std::string_view name, std::string_view path);
bool fileIsHidden(std::string_view path);

// Folder part of a cleaned absolute path; "" for "/".
std::string parentOf(const std::string& cleanAbs);

}  // namespace vorna::files
