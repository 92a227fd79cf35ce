// The server-rendered pages of share links and hosted-site folder listings:
// message, password, file, share folder and site folder pages. One head,
// one look, and the data attributes the public preview scripts read.
//
// Every value that comes from a request, a record or a file name goes
// through htmlEscape (base/html.h) — the one escaper; the only unescaped
// insertions are the parent links of share pages, which are built from
// percent-encoded components and can hold no markup character.
//
// The builders are pure functions over their inputs (thread-safe); the
// render* functions answer 200 "text/html; charset=utf-8".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/response_writer.h"
#include "sharing/shares.h"
#include "sharing/websites.h"

namespace vorna::sharing {

// The public prefix of the page assets (scripts, styles, icons). Public
// pages never name the admin base path, which may be a secret of its own.
inline constexpr std::string_view kPublicAssetBase = "/@vorna/public";
inline constexpr std::string_view kAssetVersion = "20261020e";

// One row of a folder page.
struct ShareDirEntry {
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
  std::string Href;
  std::string PreviewKind;
  std::string PreviewURL;
  std::string PreviewPath;
  std::string DownloadURL;
};

struct FileFacts {
  std::string name;
  int64_t size = 0;
  int64_t modUnix = 0;
};

// Folders first, then names compared in lower case (ASCII).
bool dirEntryBefore(bool aDir, std::string_view aName, bool bDir, std::string_view bName);
void sortDirEntries(std::vector<ShareDirEntry>& rows);

// A folder page's rows made one at a time while the page is written, so a
// large folder never holds every row's addresses at once.
struct DirRows {
  size_t count = 0;
  std::function<ShareDirEntry(size_t)> at;
};
DirRows rowsOf(const std::vector<ShareDirEntry>& rows);

// The asset base trimmed of spaces and trailing "/", "/@admin" when empty.
std::string pageAssetBase(std::string_view base);
std::string sharePageHead(std::string_view title, std::string_view assetBase);
std::string shareFmtSize(int64_t bytes);
// Local "2006-01-02 15:04".
std::string shareFmtTime(int64_t unixSeconds);
std::string shareFileIcon(std::string_view name, std::string_view assetBase);
std::string shareDescriptionHTML(std::string_view text);
std::string shareDirNameLink(const ShareDirEntry& row);
std::string shareDownloadCell(const ShareDirEntry& row);

// Whole pages as text. A folder page may be long: `flush` (when set) is
// called with the text built so far whenever it passes 64 KiB, and takes it.
using PageFlush = std::function<void(std::string& chunk)>;
std::string buildMessagePage(std::string_view assetBase, std::string_view title, std::string_view message);
std::string buildUnlockPage(std::string_view assetBase, const Share& share);
std::string buildShareFilePage(std::string_view assetBase, const FileFacts& file, const Share& share);
std::string buildShareDir(std::string_view assetBase, std::string_view shownPath, const DirRows& rows,
                          const Share& share, std::string_view parentLink, const PageFlush& flush = {});
std::string buildWebDir(std::string_view assetBase, std::string_view relPath, const DirRows& rows, const WebSite& site,
                        std::string_view parentLink, const PageFlush& flush = {});

void renderSharePage(http::ResponseWriter& w, std::string_view assetBase, std::string_view title,
                     std::string_view message);
void renderShareUnlock(http::ResponseWriter& w, std::string_view assetBase, const Share& share);
void renderShareFilePage(http::ResponseWriter& w, std::string_view assetBase, const FileFacts& file,
                         const Share& share);
// Folder pages are sent gzip-compressed when `gzip` (the client takes it):
// a large folder's markup shrinks many times over.
void renderShareDir(http::ResponseWriter& w, std::string_view assetBase, std::string_view shownPath,
                    const DirRows& rows, const Share& share, std::string_view parentLink, bool gzip = false);
void renderWebDir(http::ResponseWriter& w, std::string_view assetBase, std::string_view relPath, const DirRows& rows,
                  const WebSite& site, std::string_view parentLink, bool gzip = false);

}  // namespace vorna::sharing
