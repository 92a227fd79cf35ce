// The one gate through which the 1Panel catalogue reaches the network: the
// URL builder, the URL check that every request and every redirect passes,
// the size-capped download, and the atomic writer of the package's files.
//
// Every byte from the catalogue host is hostile. An address must be https,
// on exactly the configured host with no port, user information or fragment,
// under "/stable/1panel" without encoded slashes, backslashes or dot
// segments. At most three redirects are followed, each checked before it is.
// A download is held in memory, bounded by its limit plus one byte; a
// declared length over the limit is refused before any body byte is read.
// Each download is bounded in time as a whole (connection, redirects, body).
//
// Thread-safety: an OfficialSource is immutable after New; every method may
// be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/url.h"

namespace vorna::http {
class Client;
}

namespace vorna::catalogs::onepanel {

inline constexpr std::string_view kCatalogPath = "/stable/1panel.json.zip";
inline constexpr std::string_view kSourcePathPrefix = "/stable/1panel";

inline constexpr int64_t kCatalogLimit = 16'777'216;
inline constexpr int64_t kComposeLimit = 2'097'152;
inline constexpr int64_t kLogoLimit = 2'097'152;

struct SourceOptions {
  // The official catalogue host (a setting), a bare host name.
  std::string host;
  // Tests only: every connection goes to this "host:port" (URLs keep their
  // host), and this CA file is trusted.
  std::string connectTo;
  std::string caFile;
  // One download as a whole: connection, redirects and body.
  std::chrono::milliseconds timeout{30'000};
};

class OfficialSource {
 public:
  static Result<std::unique_ptr<OfficialSource>> New(SourceOptions opts);
  ~OfficialSource();

  const std::string& host() const { return opts_.host; }

  // https://<host>/<segments joined by "/", each stripped of "/" at both
  // ends, dot segments resolved>. No query, user or port.
  http::URL officialURL(std::initializer_list<std::string_view> segments) const;

  // No error when the URL lies inside the official source.
  Status validateOfficialURL(const http::URL& u) const;
  Status validateOfficialURL(std::string_view raw) const;
  // The redirect rule: `requestsSoFar` URLs were requested in this download.
  Status checkRedirect(std::string_view target, size_t requestsSoFar) const;

  // The checked download: the body of a 200 answer of at most `limit` bytes.
  // Context errors (cancelled, deadline) and transport errors come back
  // unchanged.
  Result<std::string> getBytes(const Context& ctx, const http::URL& u, int64_t limit, std::string_view accept) const;

 private:
  OfficialSource() = default;
  SourceOptions opts_;
  std::unique_ptr<http::Client> http_;
};

// Replaces `path` in one step: its folder is created (0700) and the bytes go
// through the project's atomic writer (temporary file beside the target with
// `mode`, flushed, renamed). On failure the target is untouched and no
// temporary file remains.
Status writeAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vorna::catalogs::onepanel
