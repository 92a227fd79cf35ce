// Public share access: the handler of /@share/<token>/… and everything below
// it — the order of its checks, the password gate and its cookie, folder
// and file addresses, previews, downloads, the open-in-folder redirect and
// the whole link as a ZIP stream. Every path from the request goes through
// the contained resolver (files/contained.h) and is served from the
// descriptor that resolver checked.
//
// Thread-safety: one SharePublic serves every request thread; it holds the
// unlock key (drawn once, immutable) and reads the store per request.
// Lifetime: owned by the sharing subsystem; outlives serving.
#pragma once

#include <string>
#include <string_view>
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

  void handleSharePublic(http::ResponseWriter& w, http::Request& r);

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

  core::Host& host_;
  std::string key_;
};

// A link's whole content as a ZIP stream (share_zip.cpp): a single folder
// link with the folder's content at the top, a link with several paths with
// one entry per root named by its label. A file that fails mid-way aborts
// the response, so the download fails instead of ending as a valid archive.
void streamShareZip(http::ResponseWriter& w, const Share& s);

}  // namespace vorna::sharing
