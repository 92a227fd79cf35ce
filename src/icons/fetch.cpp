/*
 * Implements icon fetching. IconHttpClient::get drives a redirect loop over the subclass's hop,
 * IconBodyReader caps and trims the streamed body, and fetchIconResourceWithOptions joins the two
 * into one outcome with status and final URL. On top of these, fetchIconPageWithFaviconHedge races
 * a page fetch against a delayed favicon fetch, and discoverFallbackPageIconCandidates fans out
 * over the discovery pages with at most four fetches running at once. Both concurrent helpers run
 * plain threads that report through shared, reference-counted state, cancel their context when
 * done and join every thread before returning, so no task outlives the call.
 */
#include "icons/fetch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "http/client.h"
#include "icons/fallback.h"
#include "icons/icon_data.h"

namespace vorna::icons {
namespace {

constexpr const char* kOwnUserAgent =
    "Mozilla/5.0 (compatible; Vorna-IconResolver/1.0; +https://github.com/vorna-project/vorna)";

// Carries the code icon_http_status, which sets this error apart from transport errors.
Error statusError(int status) { return Error(fmt::format("unexpected HTTP status {}", status), "icon_http_status"); }

// Background tasks of one step share this; late outcomes land here and are dropped.
template <class T>
struct Mailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<T> items;
  // Notifies after releasing the lock, so a woken waiter does not block on it at once.
  void put(T v) {
    {
      std::lock_guard lk(mu);
      items.push_back(std::move(v));
    }
    cv.notify_all();
  }
};

}  // namespace

std::vector<std::pair<std::string, std::string>> iconRequestHeaders(bool browser) {
  // There are two fixed header sets: the resolver's own identity, which accepts images, HTML and
  // manifests, and a browser-like navigation set used for discovery pages.
  if (!browser) {
    return {{"User-Agent", kOwnUserAgent},
            {"Accept",
             "image/webp,image/png,image/svg+xml,image/x-icon,image/jpeg,image/*,text/html,application/xhtml+xml,"
             "application/manifest+json,application/json;q=0.9,*/*;q=0.1"},
            {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.6"}};
  }
  return {{"User-Agent",
           "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
           "Safari/537.36"},
          {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"},
          {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.7"},
          {"Cache-Control", "no-cache"},
          {"Pragma", "no-cache"},
          {"Sec-Fetch-Dest", "document"},
          {"Sec-Fetch-Mode", "navigate"},
          {"Sec-Fetch-Site", "none"},
          {"Sec-Fetch-User", "?1"},
          {"Upgrade-Insecure-Requests", "1"}};
}

// Finds the first </head>, ignoring case, and returns its start index, or -1 when the tag is
// missing or the data is shorter than the tag.
int64_t iconHTMLHeadEndIndex(std::string_view data) {
  static constexpr std::string_view needle = "</head>";
  if (data.size() < needle.size()) return -1;
  for (size_t i = 0; i + needle.size() <= data.size(); i++) {
    // Only positions holding '<' are compared, which skips the case-folded comparison everywhere
    // else.
    if (data[i] != '<') continue;
    if (equalFold(data.substr(i, needle.size()), needle)) return int64_t(i);
  }
  return -1;
}

Result<IconBodyAction> IconBodyReader::piece(std::string_view contentType, std::string_view p) {
  // Checked before appending, so the body can reach the limit exactly but never exceed it; going
  // over fails the whole read.
  if (data_.size() + p.size() > limit_) return fail("response is too large");
  size_t before = data_.size();
  data_.append(p);
  if (!html_) return IconBodyAction::Continue;
  // Once the data looks like HTML the answer sticks; until then the whole buffer is sniffed again
  // with each piece.
  if (!looksHTML_) looksHTML_ = looksLikeHTML(contentType, data_);
  if (!looksHTML_) return IconBodyAction::Continue;
  // Backs up 6 bytes, one less than the tag length, to catch a </head> split across pieces.
  // Example: 10 bytes end in </he and the next piece starts with ad>; from = 4, the tag is found
  // at 2, and the data is cut to 4 + 2 + 7 = 13 bytes.
  size_t from = before >= 6 ? before - 6 : 0;
  int64_t at = iconHTMLHeadEndIndex(std::string_view(data_).substr(from));
  if (at >= 0) {
    // Keeps everything up to and including </head>; bytes after it in the same piece are
    // discarded.
    data_.resize(from + size_t(at) + 7);
    done_ = true;
    return IconBodyAction::Stop;
  }
  // HTML with no head end is cut off at 256 KiB, while non-HTML bodies in HTML mode run on to the
  // overall limit.
  if (data_.size() >= kIconHTMLReadLimit) {
    done_ = true;
    return IconBodyAction::Stop;
  }
  return IconBodyAction::Continue;
}

Result<IconBodyAction> IconBodyReader::feed(std::string_view contentType, std::string_view chunk) {
  // A zero limit would fail every piece, so it is rejected up front.
  if (limit_ == 0) return fail("invalid response size limit");
  // After a Stop, further chunks are ignored rather than appended.
  if (done_) return IconBodyAction::Stop;
  while (!chunk.empty()) {
    // Pieces are at most 32 KiB, so the head-end check and the 256 KiB cut happen close to where
    // the data crosses them.
    std::string_view p = chunk.substr(0, std::min(chunk.size(), kIconReadPiece));
    chunk.remove_prefix(p.size());
    auto r = piece(contentType, p);
    if (!r || *r == IconBodyAction::Stop) return r;
  }
  return IconBodyAction::Continue;
}

std::optional<std::string> iconRedirectLocation(int status, std::string_view location) {
  // Any other 3xx status, or a blank Location, is treated as a final answer.
  bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  std::string loc = trimSpace(location);
  if (!redirect || loc.empty()) return std::nullopt;
  return loc;
}

Result<IconHttpResponseHead> IconHttpClient::get(const Context& ctx, const IconHttpRequest& req,
                                                 const IconBodySink& sink) {
  // One deadline covers the whole exchange, all hops included; the guard below cancels it on every
  // return path.
  Context exchange = ctx.withTimeout(kIconExchangeTimeout);
  struct CancelAtEnd {
    const Context& c;
    ~CancelAtEnd() { c.cancel(); }
  } cancelAtEnd{exchange};
  auto refuse = [](const std::string& url, const std::string& why) {
    return fail(http::urlError("GET", url, Error(why)));
  };
  // A public site must not send the resolver into the local network: under
  // the local-and-public policy, hops after an answer from a public address
  // may dial public addresses only.
  const bool guardPublic = policy_.allowLocal && policy_.allowPublicTargets && !policy_.loopbackOnly;
  // Latched: once set, it stays set for the rest of the exchange.
  bool publicOnly = false;
  IconHttpRequest next = req;
  // requests counts the requests made so far and is passed to checkIconRedirect along with each
  // target.
  for (int requests = 1;; requests++) {
    auto h = hop(exchange, next, publicOnly, sink);
    if (!h) return fail(h.error());
    if (h->location.empty()) return h->head;
    // The Location is resolved against the URL of the request that returned it, so relative
    // redirects resolve hop by hop.
    auto base = boost::urls::parse_uri(next.url);
    auto ref = boost::urls::parse_uri_reference(h->location);
    boost::urls::url target;
    if (!base || !ref || !boost::urls::resolve(*base, *ref, target))
      return refuse(next.url, fmt::format("failed to parse Location header {}", quote(h->location)));
    // Fragments are not sent, so they are dropped from the next request URL.
    target.remove_fragment();
    std::string targetText(target.buffer());
    // Set before the checks, so the very redirect that came from a public address is already held
    // to public targets.
    if (guardPublic && h->peerPublic) publicOnly = true;
    if (auto st = checkIconRedirect(policy_, requests, targetText); !st) return refuse(targetText, st.error().message());
    if (publicOnly) {
      // Only IP-literal hosts are checked here; a host name passes here and is left to hop, which
      // gets publicOnly.
      auto ip = IconIP::parse(iconURLHostName(target));
      if (ip && !isPublicIconIP(*ip)) return refuse(targetText, kIconPublicToLocalRedirect);
    }
    next.url = std::move(targetText);
  }
}

IconFetchOutcome fetchIconResourceWithOptions(const Context& ctx, IconHttpClient& client, std::string_view url,
                                              int64_t limit, bool htmlMode, bool browserMode) {
  IconFetchOutcome out;
  // Rejects zero and negative limits before the size_t conversion below, so the reader never sees
  // them.
  if (limit <= 0) {
    out.err = Error("invalid response size limit");
    return out;
  }
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    out.err = Error(fmt::format("parse {}: invalid URL", quote(url)));
    return out;
  }
  IconHttpRequest req;
  req.url = std::string(parsed->buffer());
  req.headers = iconRequestHeaders(browserMode);
  IconBodyReader reader(size_t(limit), htmlMode);
  // The sink forwards each chunk with the final response's content type, so HTML sniffing sees the
  // answer that is actually read.
  auto head = client.get(ctx, req, [&](const IconHttpResponseHead& h, std::string_view chunk) {
    return reader.feed(h.contentType, chunk);
  });
  // On a failed exchange the result stays empty, and any body read so far is not returned.
  if (!head) {
    out.err = head.error();
    return out;
  }
  out.result.Data = reader.take();
  // Falls back to the requested URL when the client reports no final URL.
  out.result.FinalURL = head->finalURL.empty() ? req.url : head->finalURL;
  out.result.ContentType = head->contentType;
  out.result.Status = head->status;
  // A non-2xx answer keeps its body, type and status in the result and also sets the status error;
  // discovery relies on this for 401 and 403.
  if (head->status < 200 || head->status > 299) {
    out.err = statusError(head->status);
    out.httpStatus = head->status;
  }
  return out;
}

// Image fetch: the resolver's own headers, the caller's limit, and no HTML cut.
IconFetchOutcome fetchIconResource(const Context& ctx, IconHttpClient& client, std::string_view url, int64_t limit) {
  return fetchIconResourceWithOptions(ctx, client, url, limit, false, false);
}
// Page fetch: a 1 MiB limit, a stop at the head end, and the resolver's own headers.
IconFetchOutcome fetchIconPageResource(const Context& ctx, IconHttpClient& client, std::string_view url) {
  return fetchIconResourceWithOptions(ctx, client, url, kIconPageLimit, true, false);
}
// The same as the page fetch, but with browser-like headers.
IconFetchOutcome fetchIconPageResourceWithBrowserHeaders(const Context& ctx, IconHttpClient& client,
                                                         std::string_view url) {
  return fetchIconResourceWithOptions(ctx, client, url, kIconPageLimit, true, true);
}

IconPageFetchOutcome fetchIconPageWithFaviconHedge(const Context& ctx, std::shared_ptr<IconHttpClient> client,
                                                   const std::string& target, const IconTimings& timings) {
  using Clock = Context::Clock;
  IconPageFetchOutcome out;
  // Bounds the whole step; both tasks run on this context, so cancelling it ends them.
  Context step = ctx.withTimeout(timings.pageStep);
  struct Event {
    bool favicon;
    IconFetchOutcome outcome;
  };
  auto box = std::make_shared<Mailbox<Event>>();

  // Both tasks are joined before returning, once the step context is
  // cancelled; a cancelled fetch returns at once.
  std::vector<std::thread> tasks;
  // The page fetch starts at once; the favicon fetch starts only after hedgeDelay.
  tasks.emplace_back([step, client, target, box] {
    box->put(Event{false, fetchIconPageResource(step, *client, target)});
  });

  std::string faviconURL;
  if (auto u = boost::urls::parse_uri(target)) {
    boost::urls::url_view view(*u);
    auto fb = fallbackIconCandidates(&view);
    // The first fallback candidate is the directory's favicon.ico for a page in a subdirectory and
    // the root /favicon.ico otherwise; with no candidate the hedge is never started.
    if (!fb.empty()) faviconURL = fb.front().URL;
  }

  auto hedgeAt = Clock::now() + timings.hedgeDelay;
  bool timerFired = false;
  bool faviconHandled = false;
  // Held while the mailbox is inspected; wait_until releases it while sleeping.
  std::unique_lock lk(box->mu);
  for (;;) {
    std::optional<IconFetchOutcome> pageEv, favEv;
    // Each task puts one outcome at most, so each kind is seen at most once.
    for (auto& ev : box->items) (ev.favicon ? favEv : pageEv) = std::move(ev.outcome);
    box->items.clear();
    // A valid favicon ends the step at once, even when the page came too.
    if (favEv && !faviconHandled) {
      faviconHandled = true;
      out.Favicon = std::move(*favEv);
      if (!out.Favicon.err) {
        lk.unlock();
        // Validation runs without the lock, so finishing tasks are not blocked from posting.
        bool valid = validateIconData(out.Favicon.result.Data).has_value();
        lk.lock();
        if (valid) {
          out.FaviconAccepted = true;
          break;
        }
      }
    }
    // A page outcome, whether success or failure, ends the step; a page that fails before the
    // hedge time means no favicon is tried.
    if (pageEv) {
      out.Page = std::move(*pageEv);
      break;
    }
    auto now = Clock::now();
    // After the timer fires, the loop restarts at once to check the mailbox again before any wait.
    if (!timerFired && now >= hedgeAt) {
      timerFired = true;
      if (!faviconURL.empty()) {
        out.FaviconStarted = true;
        tasks.emplace_back([step, client, faviconURL, box] {
          box->put(Event{true, fetchIconResource(step, *client, faviconURL, kIconImageLimit)});
        });
      }
      continue;
    }
    // The step deadline passed with no page outcome, so Page gets the context's error; a favicon
    // outcome stored earlier is kept as it is.
    if (step.done()) {
      // The page task reports the deadline itself; wait briefly is not needed.
      out.Page = IconFetchOutcome{};
      out.Page.err = step.err();
      break;
    }
    // Polls at least every 20 ms, waking earlier for the hedge time; a put wakes it sooner.
    auto wake = now + std::chrono::milliseconds(20);
    if (!timerFired && hedgeAt < wake) wake = hedgeAt;
    box->cv.wait_until(lk, wake);
  }
  lk.unlock();
  // Cancels before joining, so a fetch still running ends with its context and the joins do not
  // wait out the deadline.
  step.cancel();
  for (auto& t : tasks) t.join();
  return out;
}

std::vector<IconCandidate> discoverFallbackPageIconCandidates(const Context& ctx,
                                                              std::shared_ptr<IconHttpClient> client,
                                                              const boost::urls::url_view& page,
                                                              const IconTimings& timings) {
  // With no host, or no pages, no requests are made at all.
  auto pages = fallbackIconPageURLs(&page);
  if (pages.empty()) return {};
  Context disc = ctx.withTimeout(timings.discoveryTotal);
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    // A counting slot limit: at most 4 page fetches run at once, and the other threads wait for a
    // slot.
    int freeSlots = 4;
    std::vector<std::vector<IconCandidate>> results;
  };
  auto sh = std::make_shared<Shared>();
  auto pageTimeout = timings.discoveryPage;
  std::vector<std::thread> tasks;
  for (const auto& p : pages) {
    tasks.emplace_back([sh, disc, client, p, pageTimeout] {
      {
        std::unique_lock lk(sh->mu);
        // Polls every 20 ms, so a thread gives up once the discovery deadline passes even without
        // a notify.
        while (sh->freeSlots == 0) {
          if (disc.done()) return;  // deadline passed before a slot came free
          sh->cv.wait_for(lk, std::chrono::milliseconds(20));
        }
        if (disc.done()) return;
        sh->freeSlots--;
      }
      std::vector<IconCandidate> found;
      {
        // Each page gets its own timeout inside the discovery deadline, and its context is
        // cancelled right after the fetch.
        Context one = disc.withTimeout(pageTimeout);
        auto r = fetchIconPageResourceWithBrowserHeaders(one, *client, p);
        one.cancel();
        // A 401 or 403 answer still counts when its body looks like HTML; any other error discards
        // the page.
        bool usable = !r.err || r.httpStatus == 401 || r.httpStatus == 403;
        int st = r.result.Status;
        if (usable && ((st >= 200 && st <= 299) || st == 401 || st == 403) &&
            looksLikeHTML(r.result.ContentType, r.result.Data)) {
          // Links are resolved against the final URL after redirects, and pageIconCandidates caps
          // them at 16.
          found = pageIconCandidates(extractIconCandidates(r.result.FinalURL, r.result.Data));
        }
      }
      {
        std::lock_guard lk(sh->mu);
        sh->freeSlots++;
        // Results are stored in completion order, empty ones included; a thread that gave up
        // waiting for a slot stores nothing, and the collector then ends on the deadline.
        sh->results.push_back(std::move(found));
      }
      sh->cv.notify_all();
    });
  }
  std::vector<IconCandidate> answer;
  {
    std::unique_lock lk(sh->mu);
    size_t taken = 0;
    for (;;) {
      // Scans results in the order they finished, so the first non-empty list wins, not the first
      // page of the table.
      while (taken < sh->results.size()) {
        auto& r = sh->results[taken++];
        if (!r.empty()) {
          answer = std::move(r);
          break;
        }
      }
      // Stops on an answer, when every page has reported, or at the discovery deadline.
      if (!answer.empty() || taken >= pages.size() || disc.done()) break;
      sh->cv.wait_for(lk, std::chrono::milliseconds(20));
    }
  }
  // Cancelling ends the fetches still running; their late results are dropped.
  disc.cancel();
  // Wakes threads still waiting for a slot, so they see the cancelled context at once.
  sh->cv.notify_all();
  for (auto& t : tasks) t.join();
  return answer;
}

}  // namespace vorna::icons
