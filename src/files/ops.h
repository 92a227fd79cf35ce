// File operations of the file manager: create, rename, delete, copy, move and
// change permissions. Every function takes cleaned absolute paths
// (cleanAbsPath) and answers an Error whose message is the reply's text.
//
// Safety rules: nothing is overwritten by a rename or move (an existing name
// is refused); a copy writes a temporary file beside its target and renames
// it into place, so an interrupted copy never leaves a half-written file
// under the target's name; links met inside a tree are copied, removed or
// skipped as links and never followed; "/" is never removed or moved; a
// folder is never copied or moved into itself. Tree walks hold one
// descriptor per level and stop at kMaxTreeDepth levels.
// Thread-safe: no shared state; concurrent requests race only on the file
// system, where every replace is a single rename.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::files {

inline constexpr int kMaxTreeDepth = 1024;

// Refusal of a copy or move whose target is its source or lies inside it.
inline constexpr std::string_view kErrIntoItself = "不能把文件夹复制或移动到它自己的子目录中，请选择其他目标位置。";
// Prefix of the refusal of a taken name ("目标已存在: name").
inline constexpr std::string_view kErrTargetExists = "目标已存在: ";

Status makeFolder(const std::string& path);
Status touchFile(const std::string& path);
// Renames `path` to `newName` in the same folder (newName untrimmed, as sent).
Status renameEntry(const std::string& path, std::string_view newName);
// Removes a path with everything below it; a missing path counts as removed.
Status removeTree(const std::string& path);

// Checks that `src` may be copied or moved to `target` (the destination
// folder `destDir` joined with its name): not "/", not onto itself, not into
// itself. Uses the real paths of both.
Status checkTransfer(const std::string& src, const std::string& destDir);

// Copies `src` to `target`: folders are merged, files replaced atomically,
// links recreated as links.
Status copyPath(const std::string& src, const std::string& target);
// Renames `src` to `target` when that name is free (never replacing it); across
// file systems, copies to a temporary name beside the target, renames that into
// place and then removes the source.
Status moveFile(const std::string& src, const std::string& target);

// Parses "755" or "0755": octal digits only, at most 0777; nullopt otherwise.
std::optional<mode_t> parseMode(std::string_view text);

struct ChmodRequest {
  std::string path;
  mode_t mode = 0;
  std::string owner;  // "" keeps the owner; "name", "uid", "name:group"
  bool recursive = false;
};
// Applies the mode (and owner). Recursive over a folder: links are skipped,
// every other entry is changed, the first failure is reported after the walk
// ("部分项目修改失败: …"); otherwise a failure reads "修改失败: …".
Status changeMode(const ChmodRequest& req);

}  // namespace vorna::files
