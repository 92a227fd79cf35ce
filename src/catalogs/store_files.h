// What every store client does the same way: replace a cached file in one step,
// and read one answer of a catalogue host into memory under a size cap.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace vorna::catalogs {

// Replaces `path` in one step: its folder is created (0700) and the bytes go
// through the project's atomic writer (temporary file beside the target with
// `mode`, flushed, renamed). On failure the target is untouched and no
// temporary file remains.
Status writeStoreFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The same for a record that only saves asking a host again (a verdict, a
// title): still replaced in one step, but not flushed to disk first. After a
// crash the record may be empty or missing, which reads as no record, and the
// next listing asks again. Flushing each of hundreds of records made a
// listing pass wait on the disk more than on the network.
Status writeStoreCacheRecord(const std::string& path, std::string_view data, mode_t mode);

// Keeps a catalogue icon as `<dir>/<sha256 of bytes><extension>` (0600) and
// returns that path. Same bytes, same file: one already there is used as it
// is. Every new file may be the last of a catalogue that serves different
// bytes on each request, so the folder is kept to kMaxStoreIcons files and
// kMaxStoreIconBytes bytes, the oldest files going first; an icon removed
// while still listed is fetched again on its next request.
inline constexpr size_t kMaxStoreIcons = 2048;
inline constexpr int64_t kMaxStoreIconBytes = 256LL << 20;
Result<std::string> saveStoreIcon(const std::string& dir, std::string_view bytes, std::string_view extension,
                                  size_t maxFiles = kMaxStoreIcons, int64_t maxBytes = kMaxStoreIconBytes);

// Removes the oldest regular files of `dir` until at most `maxFiles` and
// `maxBytes` remain; `kept` (the file just written) is never removed. For
// icon folders whose files are named otherwise than saveStoreIcon names them.
void pruneStoreIcons(const std::string& dir, const std::string& kept, size_t maxFiles = kMaxStoreIcons,
                     int64_t maxBytes = kMaxStoreIconBytes);

// Sends `req` and returns the body of a 200 answer of at most `limit` bytes: a
// declared length over the cap is refused before anything is read, a body
// that grows past it is cut off. `source` names the host in the errors ("…
// returned HTTP 404", "… response is too large"). `checkHead`, when given,
// sees each answer head first and may refuse it.
Result<std::string> fetchStoreBody(const http::Client& client, const Context& ctx, const http::ClientRequest& req,
                                   int64_t limit, std::string_view source,
                                   const std::function<Status(const http::ClientResponse&)>& checkHead = {});

}  // namespace vorna::catalogs
