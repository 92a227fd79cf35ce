// Icon fetching over a small client interface: one GET with a size limit,
// optional stop at the end of an HTML head, the request header sets, the
// page step that races the site's favicon against a slow page, and page
// discovery. Clients are built per network policy by an IconClientFactory;
// the real one sits on the program's outbound HTTP client, tests use fakes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url_view.hpp>

#include "base/context.h"
#include "base/error.h"
#include "icons/candidates.h"
#include "icons/url_policy.h"

namespace vorna::icons {

inline constexpr size_t kIconPageLimit = 1048576;
inline constexpr size_t kIconImageLimit = 2097152;
inline constexpr size_t kIconHTMLReadLimit = 262144;
inline constexpr size_t kIconReadPiece = 32768;

struct IconHttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct IconHttpResponseHead {
  int status = 0;
  std::string finalURL;  // the URL of the last request of the exchange
  std::string contentType;
};

enum class IconBodyAction { Continue, Stop };
// Receives the final response's head and the next piece of its body.
using IconBodySink = std::function<Result<IconBodyAction>(const IconHttpResponseHead&, std::string_view)>;

// One request of an exchange, redirects not followed.
struct IconHop {
  IconHttpResponseHead head;  // finalURL: the URL of this request
  std::string location;       // a redirect to follow (its body was not read)
  // The answer came from a public address, as far as the client can tell;
  // a client that cannot tell says true.
  bool peerPublic = false;
};

// The target of a redirect that is followed: the Location of a 301, 302,
// 303, 307 or 308 answer. An empty Location ends the exchange with that answer.
std::optional<std::string> iconRedirectLocation(int status, std::string_view location);

// Covers every hop of one exchange: connections, headers and bodies.
inline constexpr std::chrono::milliseconds kIconExchangeTimeout{7000};

// One guarded HTTP client of a network policy. Implementations send single
// requests (hop); the exchange around them is the same for every client.
// They check every address before connecting, keep no cookies, and are safe
// for concurrent use.
class IconHttpClient {
 public:
  explicit IconHttpClient(IconNetworkPolicy policy) : policy_(std::move(policy)) {}
  virtual ~IconHttpClient() = default;
  IconHttpClient(const IconHttpClient&) = delete;
  IconHttpClient& operator=(const IconHttpClient&) = delete;

  // One GET exchange: at most 4 redirects, every target through the policy's
  // URL rules, 7 s in all. Under the local-and-public policy an answer from
  // a public address keeps the rest of the exchange on public addresses. The
  // sink gets the final body in pieces and may stop early (the exchange then
  // still succeeds) or fail (the exchange fails with it).
  Result<IconHttpResponseHead> get(const Context& ctx, const IconHttpRequest& req, const IconBodySink& sink);
  const IconNetworkPolicy& policy() const { return policy_; }
  virtual void closeIdleConnections() {}

 protected:
  // One request. A redirect to follow (iconRedirectLocation) sets `location`
  // and skips its body; any other answer streams its body to the sink.
  // `publicOnly`: only public addresses may be dialled.
  virtual Result<IconHop> hop(const Context& ctx, const IconHttpRequest& req, bool publicOnly,
                              const IconBodySink& sink) = 0;

 private:
  IconNetworkPolicy policy_;
};

class IconClientFactory {
 public:
  virtual ~IconClientFactory() = default;
  // A client for the policy; with a dial address an endpoint client that
  // sends connections for the policy's host name to that address.
  virtual std::shared_ptr<IconHttpClient> newClient(const IconNetworkPolicy& policy) = 0;
};

struct IconFetchResult {
  std::string Data;
  std::string FinalURL;
  std::string ContentType;
  int Status = 0;
};

// The outcome of one fetch: the result (filled whenever a response came) and
// an error; `httpStatus` is set when the error is the status error
// ("unexpected HTTP status %d").
struct IconFetchOutcome {
  IconFetchResult result;
  std::optional<Error> err;
  int httpStatus = 0;
};

std::vector<std::pair<std::string, std::string>> iconRequestHeaders(bool browser);
int64_t iconHTMLHeadEndIndex(std::string_view data);

// Accumulates a body as readIconResourceBody: pieces of at most 32 KiB, the
// limit, and in HTML mode the stop after "</head>" or 256 KiB of HTML.
class IconBodyReader {
 public:
  IconBodyReader(size_t limit, bool htmlMode) : limit_(limit), html_(htmlMode) {}
  // Returns Stop when reading should end (the data is complete).
  Result<IconBodyAction> feed(std::string_view contentType, std::string_view chunk);
  std::string take() { return std::move(data_); }

 private:
  Result<IconBodyAction> piece(std::string_view contentType, std::string_view p);
  size_t limit_;
  bool html_;
  bool looksHTML_ = false;
  bool done_ = false;
  std::string data_;
};

IconFetchOutcome fetchIconResourceWithOptions(const Context& ctx, IconHttpClient& client, std::string_view url,
                                              int64_t limit, bool htmlMode, bool browserMode);
IconFetchOutcome fetchIconResource(const Context& ctx, IconHttpClient& client, std::string_view url, int64_t limit);
IconFetchOutcome fetchIconPageResource(const Context& ctx, IconHttpClient& client, std::string_view url);
IconFetchOutcome fetchIconPageResourceWithBrowserHeaders(const Context& ctx, IconHttpClient& client,
                                                         std::string_view url);

// Time budget of the resolver's steps; tests shorten them.
struct IconTimings {
  std::chrono::milliseconds hedgeDelay{400};
  std::chrono::milliseconds pageStep{2500};
  std::chrono::milliseconds browserRepeat{2000};
  std::chrono::milliseconds discoveryTotal{2000};
  std::chrono::milliseconds discoveryPage{1200};
  std::chrono::milliseconds batch{12000};
  // One resolution, wherever it was started from (a batch or a single look-up).
  std::chrono::milliseconds resolution{12000};
};

struct IconPageFetchOutcome {
  IconFetchOutcome Page;
  IconFetchOutcome Favicon;
  bool FaviconStarted = false;
  bool FaviconAccepted = false;
};

IconPageFetchOutcome fetchIconPageWithFaviconHedge(const Context& ctx, std::shared_ptr<IconHttpClient> client,
                                                   const std::string& target, const IconTimings& timings = {});

// Page discovery: the discovery pages of `page`, raced with at most 4 open
// requests; the first page that yields candidates wins.
std::vector<IconCandidate> discoverFallbackPageIconCandidates(const Context& ctx,
                                                              std::shared_ptr<IconHttpClient> client,
                                                              const boost::urls::url_view& page,
                                                              const IconTimings& timings = {});

}  // namespace vorna::icons
