/*
 * Builds every address the 1Panel catalogue is fetched from, and checks each one. New validates
 * the options and creates an HTTP client whose redirect hook calls checkRedirect on the same
 * object, so every hop is counted and then passed through validateOfficialURL. getBytes checks the
 * address before any request. It also gives fetchStoreBody a head check that checks the response's
 * URL again. officialURL only builds addresses, so what it returns still has to be validated.
 */
#include "catalogs/onepanel_source.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "catalogs/store_files.h"
#include "http/client.h"

namespace vorna::catalogs::onepanel {

namespace {

constexpr size_t kOnePanelMaxRequests = 4;  // the first request and three redirects
constexpr const char* kOnePanelUserAgent = "Vorna 1Panel Catalog/1.0";

constexpr const char* kOutsideSource = "URL is outside the official 1Panel source";
constexpr const char* kInvalidURL = "official 1Panel source URL is invalid";
constexpr const char* kUnsafePath = "official 1Panel source URL contains an unsafe path";
constexpr const char* kOutsidePath = "URL is outside the official 1Panel source path";
constexpr const char* kUnsafeSegment = "official 1Panel source URL contains an unsafe segment";

// Strips every leading and trailing slash, so "/wordpress/" becomes "wordpress" and "///" becomes
// empty.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The authority of an absolute URL as written: between "//" and the first
// "/", "?" or "#".
std::string_view rawAuthority(std::string_view raw) {
  auto start = raw.find("//");
  // With no "//" there is no authority, so an empty view comes back and the '@' test in the raw
  // check finds nothing.
  if (start == std::string_view::npos) return {};
  raw.remove_prefix(start + 2);
  return raw.substr(0, raw.find_first_of("/?#"));
}

}  // namespace

OfficialSource::~OfficialSource() = default;

Result<std::unique_ptr<OfficialSource>> OfficialSource::New(SourceOptions opts) {
  opts.host = trimSpace(opts.host);
  if (opts.host.empty()) return fail("official 1Panel host is not configured");
  // A bare host name: the URL rules compare it with the host field as a whole.
  if (opts.host.find_first_of(":/@?#[]\\ ") != std::string::npos) return fail("official 1Panel host is invalid");
  if (opts.timeout.count() <= 0) return fail("1Panel download time-out must be positive");

  http::TransportOptions t;
  if (!opts.connectTo.empty()) {
    auto colon = opts.connectTo.rfind(':');
    int port = colon == std::string::npos ? 0 : std::atoi(opts.connectTo.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return fail("1Panel connect-to address must be host:port");
    // Connections for the configured host go to the given address and port, while URLs keep the
    // official host for every check.
    t.connectTo.push_back({opts.host, 0, opts.connectTo.substr(0, colon), port});
  } else {
    t.proxy = http::environmentProxySelector();
  }
  t.caFile = opts.caFile;

  std::unique_ptr<OfficialSource> s(new OfficialSource());
  http::ClientOptions co;
  co.timeout = opts.timeout;
  OfficialSource* self = s.get();
  // The hook captures a raw pointer, not the unique_ptr. The client lives in http_ inside the same
  // object, so the pointer stays valid as long as the client exists.
  co.checkRedirect = [self](const http::RedirectInfo& info) -> Status {
    return self->checkRedirect(info.url, info.via.size());
  };
  s->opts_ = std::move(opts);
  s->http_ = std::make_unique<http::Client>(std::move(t), std::move(co));
  return s;
}

http::URL OfficialSource::officialURL(std::initializer_list<std::string_view> segments) const {
  std::string joined;
  for (auto seg : segments) {
    if (!joined.empty()) joined.push_back('/');
    joined += trimSlashes(seg);
  }
  http::URL u;
  u.scheme = "https";
  u.host = opts_.host;
  // cleanPath resolves dot segments after joining, so a segment such as "a/../.." can climb above
  // "/stable/1panel".
  u.path = cleanPath("/" + joined);
  return u;
}

Status OfficialSource::validateOfficialURL(const http::URL& u) const {
  // The host is compared case-insensitively, so an upper-case spelling of the configured host is
  // accepted.
  if (u.scheme != "https" || !equalFold(u.hostname(), opts_.host)) return fail(kOutsideSource);
  // u.host keeps any written port, even an empty ":", so it differs from hostname() whenever a
  // port appears.
  if (u.host != u.hostname() || !u.user.empty() || !u.fragment.empty()) return fail(kInvalidURL);

  // The escaped path is lower-cased first, so "%2F" and "%2f" both match.
  std::string escaped = toLower(u.escapedPath());
  if (escaped.find("%2f") != std::string::npos || escaped.find("%5c") != std::string::npos ||
      u.path.find('\\') != std::string::npos || u.rawPath.find('\\') != std::string::npos)
    return fail(kUnsafePath);
  // The prefix is matched as case-sensitive text, which lets the catalogue file
  // "/stable/1panel.json.zip" pass as well as paths below "/stable/1panel/".
  if (!u.path.starts_with(kSourcePathPrefix)) return fail(kOutsidePath);

  // Dot segments are refused as written, not only after cleaning: cleaning
  // "/stable/1panel/../../x" would leave the prefix behind unnoticed.
  for (const auto& seg : split(u.path, "/")) {
    if (seg == "." || seg == "..") return fail(kUnsafeSegment);
  }
  std::string cleaned = cleanPath(u.path);
  // substr(1) drops the leading slash. Any empty segment still left after cleaning is refused too.
  for (const auto& seg : split(std::string_view(cleaned).substr(1), "/")) {
    if (seg.empty() || seg == "." || seg == "..") return fail(kUnsafeSegment);
  }
  return {};
}

Status OfficialSource::validateOfficialURL(std::string_view raw) const {
  auto u = http::URL::parse(raw);
  if (!u) return fail(kOutsideSource);
  if (auto st = validateOfficialURL(*u); !st) return st;
  // What the parsed form may not show: an empty user part ("@host") or an
  // empty fragment.
  if (rawAuthority(raw).find('@') != std::string_view::npos || raw.find('#') != std::string_view::npos)
    return fail(kInvalidURL);
  return {};
}

Status OfficialSource::checkRedirect(std::string_view target, size_t requestsSoFar) const {
  // via holds the URLs already requested. At the third redirect that is 3 (the original and two
  // hops), which is allowed; a fourth redirect sees 4 and is refused.
  if (requestsSoFar >= kOnePanelMaxRequests) return fail("too many 1Panel source redirects");
  return validateOfficialURL(target);
}

Result<std::string> OfficialSource::getBytes(const Context& ctx, const http::URL& u, int64_t limit,
                                             std::string_view accept) const {
  // Because this check runs before any request, an address outside the source never reaches the
  // network.
  if (auto st = validateOfficialURL(u); !st) return fail(st.error());
  http::ClientRequest req;
  req.method = "GET";
  req.url = u.string();
  req.headers.set("Accept", std::string(accept));
  req.headers.set("User-Agent", kOnePanelUserAgent);

  return fetchStoreBody(*http_, ctx, req, limit, "1Panel source", [&](const http::ClientResponse& head) {
    // The response's own URL is checked when the client reports one; otherwise the request URL is
    // checked again.
    return validateOfficialURL(head.url.empty() ? req.url : head.url);
  });
}

Status writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeStoreFileAtomic(path, data, mode);
}

}  // namespace vorna::catalogs::onepanel
