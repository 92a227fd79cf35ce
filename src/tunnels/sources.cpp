/*
 * Picks and orders the addresses a download is tried from. candidateURLs expands one address into
 * the direct form plus accelerator forms; rankDownloadURLs fills in a result for each candidate
 * from the process-wide SourceHealthTracker where a recent one is held, probes the rest on up to
 * four threads with a one-byte request, and hands the results to rankProbeResults. Download
 * outcomes recorded in the tracker override probe results until their windows pass, so a source
 * that just failed ranks as failed without a new probe.
 */
#include "tunnels/sources.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "core/http_client.h"

namespace vorna::tunnels {

namespace {

// At most four probes run at once, and no probe waits longer than 8 seconds whatever the timings
// ask for.
constexpr int kMaxParallelProbes = 4;
constexpr auto kProbeCap = std::chrono::milliseconds(8000);

}  // namespace

std::string formatCompactDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Milliseconds are rounded to nearest by adding half a millisecond first, while the
  // sub-millisecond test below uses the unrounded value and truncates to microseconds.
  int64_t ms = duration_cast<milliseconds>(d + microseconds(500)).count();
  if (d < milliseconds(1)) return fmt::format("{}µs", duration_cast<microseconds>(d).count());
  if (ms < 1000) return fmt::format("{}ms", ms);
  int64_t minutes = ms / 60000;
  int64_t rest = ms % 60000;
  // Seconds keep three decimals, then trailing zeros and a bare point are cut: 1503ms gives
  // "1.503s", 1500ms "1.5s", and 63000ms "1m3s".
  std::string secs = fmt::format("{}.{:03}", rest / 1000, rest % 1000);
  secs = trimRight(trimRight(secs, "0"), ".");
  if (minutes >= 60) return fmt::format("{}h{}m{}s", minutes / 60, minutes % 60, secs);
  if (minutes > 0) return fmt::format("{}m{}s", minutes, secs);
  return secs + "s";
}

// The direct address is always tried first. add trims each form and skips empty ones and repeats,
// so an accelerator yielding an address already listed adds nothing.
std::vector<std::string> candidateURLs(const std::string& urlIn, const std::vector<std::string>& accelerators) {
  std::vector<std::string> out;
  std::string url = trimSpace(urlIn);
  auto add = [&](std::string c) {
    c = trimSpace(c);
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) return;
    out.push_back(std::move(c));
  };
  add(url);
  for (const auto& a : accelerators) {
    if (trimSpace(a).empty()) continue;
    if (contains(a, "{url}"))
      add(replaceAll(a, "{url}", url));
    else
      add(trimRight(a, "/") + "/" + url);
  }
  return out;
}

// One tracker per process, built on first use; the language makes that first construction
// thread-safe.
SourceHealthTracker& SourceHealthTracker::process() {
  static SourceHealthTracker t;
  return t;
}

// Which remembered fact answers is fixed by priority: a download failure inside failureWindow,
// then a download success inside successWindow, then a probe inside probeWindow. Empty means
// nothing recent is known and the caller must probe.
std::optional<ProbeResult> SourceHealthTracker::cachedProbe(const std::string& url, SourceClock::time_point now,
                                                            const DownloadTimings& t) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(url);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.failureAt && now - *e.failureAt < t.failureWindow)
    return ProbeResult{url, {}, Error(e.probeErr.empty() ? "最近下载失败，暂时降权" : e.probeErr)};
  if (e.successAt && now - *e.successAt < t.successWindow) return ProbeResult{url, e.successLatency, std::nullopt};
  if (e.probeAt && now - *e.probeAt < t.probeWindow) {
    if (!e.probeErr.empty()) return ProbeResult{url, e.probeLatency, Error(e.probeErr)};
    return ProbeResult{url, e.probeLatency, std::nullopt};
  }
  return std::nullopt;
}

void SourceHealthTracker::recordProbe(const std::string& url, std::chrono::nanoseconds latency,
                                      const std::optional<Error>& err, SourceClock::time_point now) {
  // Blank addresses are not remembered.
  if (trimSpace(url).empty()) return;
  std::lock_guard lk(mu_);
  Entry& e = entries_[url];
  // Only the probe fields change; a remembered download success or failure keeps ranking first in
  // cachedProbe until its own window passes.
  e.probeAt = now;
  e.probeLatency = latency;
  e.probeErr = err ? err->message() : "";
}

void SourceHealthTracker::recordDownload(const std::string& url, std::chrono::nanoseconds took,
                                         const std::optional<Error>& err, SourceClock::time_point now) {
  if (trimSpace(url).empty()) return;
  std::lock_guard lk(mu_);
  Entry& e = entries_[url];
  // A failed download wipes the success and probe data so only the failure speaks for this source,
  // with its message reused as the error cachedProbe returns.
  if (err) {
    e.failureAt = now;
    e.successAt.reset();
    e.successLatency = {};
    e.probeAt.reset();
    e.probeLatency = {};
    e.probeErr = err->message();
    return;
  }
  // A good download also counts as a fresh successful probe with the download's own duration as
  // latency.
  e.failureAt.reset();
  e.successAt = now;
  e.probeAt = now;
  e.successLatency = took;
  e.probeLatency = took;
  e.probeErr.clear();
}

void SourceHealthTracker::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
}

std::chrono::milliseconds probeTimeout(const DownloadOptions& opts) {
  // With a cap of 8s, a 3s overall time-out is used as is, while a 0s or 20s one falls back to the
  // cap.
  auto cap = std::min(opts.timings.probeTimeout, kProbeCap);
  auto t = std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout);
  if (t.count() > 0 && t <= cap) return t;
  return cap;
}

Status probeURL(const Context& parent, const std::string& url, std::chrono::milliseconds timeout) {
  Context ctx = parent.withTimeout(timeout);
  auto client = core::newHTTPClient(timeout);
  http::ClientRequest req;
  req.url = url;
  // Asking for only the first byte keeps a probe cheap even for a large asset.
  req.headers.set("Range", "bytes=0-0");
  req.headers.set("User-Agent", "Vorna");
  int status = 0;
  auto resp = client.sendStreaming(ctx, req, [&](http::ClientResponse& head) -> Result<http::BodySink> {
    status = head.status;
    // The body sink refuses the first chunk with stopReading, so only the status line and headers
    // are needed.
    return http::BodySink([](std::string_view) -> Status { return fail(http::stopReading()); });
  });
  if (!resp) return fail(resp.error());
  // Any 2xx counts, including 206 for the ranged request.
  if (status < 200 || status > 299) return fail(fmt::format("HTTP {}", status));
  return {};
}

std::vector<std::string> rankProbeResults(const std::vector<std::string>& candidates,
                                          const std::vector<ProbeResult>& results) {
  std::vector<ProbeResult> ok;
  std::vector<std::string> failed;
  for (const auto& r : results) {
    if (r.err) {
      log::printf("[download] 地址探测失败 {}: {}", r.url, r.err->message());
      failed.push_back(r.url);
    } else {
      ok.push_back(r);
    }
  }
  // When nothing succeeded, the candidates come back in their original order, direct address
  // first.
  if (ok.empty()) {
    log::printf("[download] 地址探测均未成功，按候选顺序回退尝试 {} 个地址", candidates.size());
    return candidates;
  }
  // Stable sort, so equal latencies keep the order in which results arrived (cached results first,
  // then probes as they finished).
  std::stable_sort(ok.begin(), ok.end(), [](const auto& a, const auto& b) { return a.latency < b.latency; });
  std::vector<std::string> out;
  for (const auto& r : ok) {
    log::printf("[download] 可用地址 {} ({})", r.url,
                formatCompactDuration(std::chrono::round<std::chrono::milliseconds>(r.latency)));
    out.push_back(r.url);
  }
  // Every candidate not yet placed is appended in candidate order, failed ones included, so the
  // list never loses an address and a failed source remains a last resort.
  for (const auto& c : candidates) {
    if (std::find(out.begin(), out.end(), c) != out.end()) continue;
    if (std::find(failed.begin(), failed.end(), c) != failed.end())
      log::printf("[download] 地址探测失败，保留为兜底地址 {}", c);
    out.push_back(c);
  }
  return out;
}

Result<std::vector<std::string>> rankDownloadURLs(const Context& ctx, const std::string& url,
                                                  const DownloadOptions& opts) {
  auto candidates = candidateURLs(url, opts.accelerators);
  if (candidates.empty()) return fail("没有可用的下载地址");
  auto& tracker = SourceHealthTracker::process();
  auto now = SourceClock::now();
  std::vector<ProbeResult> results;
  std::deque<std::string> queue;
  for (const auto& c : candidates) {
    // A recent known result skips the network for that candidate.
    if (auto cached = tracker.cachedProbe(c, now, opts.timings))
      results.push_back(*cached);
    else
      queue.push_back(c);
  }
  if (!queue.empty()) {
    auto timeout = probeTimeout(opts);
    std::mutex mu;
    std::vector<std::thread> workers;
    int n = std::min<int>(kMaxParallelProbes, int(queue.size()));
    for (int i = 0; i < n; i++) {
      // Each worker pulls addresses from the shared queue under mu until it is empty; the workers
      // capture locals by reference, which is sound only because all of them are joined before
      // this block ends.
      workers.emplace_back([&] {
        for (;;) {
          std::string c;
          {
            std::lock_guard lk(mu);
            if (queue.empty()) return;
            c = std::move(queue.front());
            queue.pop_front();
          }
          ProbeResult r{c, {}, std::nullopt};
          // Once the context is done, the remaining queued addresses get its error without being
          // probed and are not recorded in the tracker.
          if (ctx.done()) {
            r.err = ctx.err().value_or(Error("context canceled"));
          } else {
            auto start = SourceClock::now();
            auto st = probeURL(ctx, c, timeout);
            r.latency = SourceClock::now() - start;
            if (!st) r.err = st.error();
            // The probe outcome is stored for later calls before this result joins the list.
            tracker.recordProbe(c, r.latency, r.err, SourceClock::now());
          }
          std::lock_guard lk(mu);
          results.push_back(std::move(r));
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  return rankProbeResults(candidates, results);
}

}  // namespace vorna::tunnels
