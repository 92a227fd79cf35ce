// Public share access: the handler of /@share/<token>/… and everything below
// it — the order of its checks, the password gate and its cookie, folder
// and file addresses, previews, downloads, the open-in-folder redirect and
// the whole link as a ZIP stream. Every path from the request goes through
// the contained resolver (files/contained.h) and is served from the
// descriptor that resolver checked.
//
// Thread-safety: one SharePublic serves every request thread; it holds the
// unlock key (drawn once, immutable), reads the store per request and keeps
// the file-system kind of each root it served under a mutex.
// Lifetime: owned by the sharing subsystem; outlives serving.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "core/host.h"
#include "http/handler.h"
#include "sharing/pages.h"
#include "sharing/shares.h"

namespace vorna::sharing {

// Root labels of a link with several paths: the last element of each path,
// "root-N" when there is none, and "name (k)" for the k-th repeat (letter
// case ignored, so the archive's top entries never clash on any system).
std::vector<std::string> shareRootLabels(const std::vector<std::string>& paths);

struct ShareRootRef {
  size_t index = 0;
  std::string rest;
};
// "<i>/<rest>" ("\" read as "/", one leading "/" removed).
Result<ShareRootRef> parseShareRootRef(std::string_view text);

// Each "/"-separated component percent-encoded; "\" read as "/"; outer "/" trimmed.
std::string shareEscapeRel(std::string_view path);

class SharePublic {
 public:
  // `key`: the unlock key (at least 32 bytes).
  SharePublic(core::Host& host, std::string key);

  // The route's entry on the event loop: a small file of a folder on a local
  // disk, when the kernel holds the file and every step of its path in
  // memory, is answered here; everything else moves to a worker thread
  // (handleSharePublic).
  void handleSharePublicOnLoop(http::ResponseWriter& w, http::Request& r);
  // Every request of the route, on a thread that may wait.
  void handleSharePublic(http::ResponseWriter& w, http::Request& r);
  // The event loop's part: answers a request it can serve without waiting
  // and returns true; false when it wrote nothing.
  bool serveCachedShareFile(http::ResponseWriter& w, http::Request& r);

  // The unlock proof of a link: HMAC-SHA-256 over its token and stored hash.
  std::string unlockProof(const Share& s) const;
  bool shareAuthed(const http::Request& r, const Share& s) const;

 private:
  void handleShareUnlock(http::ResponseWriter& w, http::Request& r, const Share& s);
  void serveShareBrowse(http::ResponseWriter& w, http::Request& r, std::string_view sub, const Share& s);
  void renderShareVirtualRoot(http::ResponseWriter& w, const http::Request& r, const std::vector<std::string>& paths,
                              const Share& s);
  void serveShareFile(http::ResponseWriter& w, http::Request& r, std::string_view rel, const Share& s);
  void serveSharePreview(http::ResponseWriter& w, http::Request& r, std::string_view rel, bool text, const Share& s);
  void handleShareOpen(http::ResponseWriter& w, http::Request& r, std::string_view rel, const Share& s);
  void message(http::ResponseWriter& w, std::string_view title, std::string_view text) const;

  // Records (at most every few seconds) whether a link's root lies on a local
  // file system; only then may the event loop serve from it. Blocks (statfs).
  void noteShareRoot(const std::string& root);
  std::optional<dev_t> localRootDevice(const std::string& root) const;

  core::Host& host_;
  std::string key_;
  struct RootCheck {
    dev_t dev = 0;
    bool local = false;
    std::chrono::steady_clock::time_point checked;
  };
  mutable std::mutex rootsMu_;
  std::unordered_map<std::string, RootCheck> roots_;
};

// A link's whole content as a ZIP stream (share_zip.cpp): a single folder
// link with the folder's content at the top, a link with several paths with
// one entry per root named by its label. A file that fails mid-way aborts
// the response, so the download fails instead of ending as a valid archive.
void streamShareZip(http::ResponseWriter& w, const Share& s);

}  // namespace vorna::sharing
