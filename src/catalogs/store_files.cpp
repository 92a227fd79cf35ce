/*
 * Stores icons under a content hash and prunes their folder oldest-first, writes store files
 * through one atomic writer that differs only in flushing, and reads HTTP bodies under a size cap.
 */
#include "catalogs/store_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/random.h"

namespace vorna::catalogs {

namespace {

// Creates the folder here (0700) so the writer need not create parents; sync chooses whether the
// data is flushed.
Status writeStoreFile(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  if (auto st = mkdirAll(dirName(path), 0700); !st) return st;
  AtomicWriteOptions o;
  o.mode = mode;
  o.sync = sync;
  o.createParents = false;
  return writeFileAtomic(path, data, o);
}

}  // namespace

void pruneStoreIcons(const std::string& dir, const std::string& kept, size_t maxFiles, int64_t maxBytes) {
  struct Held {
    std::string path;
    struct timespec mtime;
    int64_t size;
  };
  std::vector<Held> held;
  int64_t total = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = joinPath(dir, name);
    struct stat st {};
    // lstat skips symlinks and folders, so they are neither counted nor removed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Kept counts toward total but stays out of held, so it is never unlinked.
    total += st.st_size;
    if (path != kept) held.push_back({std::move(path), st.st_mtim, st.st_size});
  }
  ::closedir(d);
  // The +1 stands for kept: with 3 held and maxFiles 3, count is 4, so the oldest one goes.
  if (held.size() + 1 <= maxFiles && total <= maxBytes) return;
  std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  size_t count = held.size() + 1;
  for (const auto& h : held) {
    if (count <= maxFiles && total <= maxBytes) break;
    // An unlink failure leaves count and total unchanged, and the next oldest is tried.
    if (::unlink(h.path.c_str()) != 0) continue;
    count--;
    total -= h.size;
  }
}

Result<std::string> saveStoreIcon(const std::string& dir, std::string_view bytes, std::string_view extension,
                                  size_t maxFiles, int64_t maxBytes) {
  std::string path = joinPath(dir, sha256Hex(bytes) + std::string(extension));
  struct stat st {};
  // A regular file of the same size under the hash name is reused; a folder there falls through to
  // the write, which then fails.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == int64_t(bytes.size())) return path;
  if (auto st2 = writeStoreFileAtomic(path, bytes, 0600); !st2) return fail(st2.error());
  // Pruning follows only a new write, never a reused icon.
  pruneStoreIcons(dir, path, maxFiles, maxBytes);
  return path;
}

Status writeStoreFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeStoreFile(path, data, mode, true);
}

Status writeStoreCacheRecord(const std::string& path, std::string_view data, mode_t mode) {
  return writeStoreFile(path, data, mode, false);
}

Result<std::string> fetchStoreBody(const http::Client& client, const Context& ctx, const http::ClientRequest& req,
                                   int64_t limit, std::string_view source,
                                   const std::function<Status(const http::ClientResponse&)>& checkHead) {
  std::string body;
  std::optional<Error> refused;
  auto tooLarge = [&] { return Error(fmt::format("{} response is too large", source)); };
  auto onHead = [&](http::ClientResponse& head) -> Result<http::BodySink> {
    if (checkHead) {
      if (auto st = checkHead(head); !st) {
        refused = st.error();
        return std::unexpected(http::stopReading());
      }
    }
    if (head.status != 200) {
      refused = Error(fmt::format("{} returned HTTP {}", source, head.status));
      return std::unexpected(http::stopReading());
    }
    if (head.contentLength > limit) {
      refused = tooLarge();
      return std::unexpected(http::stopReading());
    }
    return http::BodySink([&](std::string_view chunk) -> Status {
      // The per-chunk total also cuts off bodies with no declared length or longer than declared.
      if (int64_t(body.size() + chunk.size()) > limit) {
        refused = tooLarge();
        return fail(http::stopReading());
      }
      body.append(chunk);
      return {};
    });
  };
  auto resp = client.sendStreaming(ctx, req, onHead);
  // Checked before resp, since stopping a read also fails sendStreaming; the recorded reason is
  // returned instead.
  if (refused) return fail(*refused);
  if (!resp) return fail(resp.error());
  return body;
}

}  // namespace vorna::catalogs
