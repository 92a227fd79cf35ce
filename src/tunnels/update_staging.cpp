/*
 * Downloads one tool release into a private work folder under the data directory and checks it
 * before anything installed is touched. stageToolUpdate fetches one address with the expected
 * digest, the exact size and a byte cap. For every tool but cloudflared it then unpacks the
 * archive and finds, marks and validates the executable, and any failure removes the folder.
 * stageToolFromCandidates walks the addresses in order, with up to kAttemptsPerSource attempts
 * each. Each attempt runs on its own cancelable child context, watched by a RateWatch thread. The
 * caller owns the returned StagedToolUpdate and removes its folder with cleanup.
 */
#include "tunnels/update_staging.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/client.h"
#include "http/url.h"
#include "tunnels/prepare.h"
#include "tunnels/sources.h"
#include "tunnels/tool_install.h"

namespace vorna::tunnels {

namespace {

constexpr int kAttemptsPerSource = 3;

void removeTree(const std::string& dir) {
  // An empty path is skipped, and the error_code overload of remove_all keeps a failed removal
  // from throwing; the error is dropped.
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The kErrArtifact kind makes retryableDownloadError treat extraction and validation failures as
// final for a source, while the original errno is kept.
Error artifactError(const Error& cause, std::string_view context) {
  return Error(fmt::format("{}: {}", context, cause.message()), kErrArtifact, cause.sysErrno());
}

// Watches one attempt: after the grace time and every interval, the average
// rate since the start must reach the minimum, else the attempt is cancelled.
class RateWatch {
 public:
  RateWatch(const Context& attempt, const std::atomic<int64_t>& counter, const DownloadOptions& opts) {
    // The watch is off when either the minimum rate or the grace time is not positive; then no
    // thread starts and finish returns nothing.
    if (opts.minDownloadRate <= 0 || opts.downloadRateGrace.count() <= 0) return;
    auto interval = opts.downloadRateCheckInterval.count() > 0 ? opts.downloadRateCheckInterval
                                                               : std::chrono::milliseconds(1000);
    // counter is captured by reference and must outlive the watch; in stageToolFromCandidates both
    // are locals of one attempt, and finish joins the thread before the counter goes away.
    thread_ = std::thread([this, attempt, &counter, min = opts.minDownloadRate, grace = opts.downloadRateGrace,
                           interval] {
      auto start = std::chrono::steady_clock::now();
      // The thread ends as soon as the attempt's context ends, whether during the grace time or
      // between checks.
      if (attempt.waitFor(grace)) return;
      for (;;) {
        auto elapsed = std::chrono::steady_clock::now() - start;
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        if (ns > 0) {
          int64_t got = counter.load();
          // The 128-bit product keeps bytes times 1e9 from overflowing; e.g. 5,000,000 bytes after
          // 10 s (1e10 ns) gives 500,000 B/s.
          int64_t rate = int64_t((__int128(got) * 1000000000) / ns);
          if (rate < min) {
            // slow_ is written only by this thread and read by finish after the join, so the join
            // orders the two.
            slow_ = downloadSlowError(rate, min, elapsed, got);
            attempt.cancel();
            return;
          }
        }
        if (attempt.waitFor(interval)) return;
      }
    });
  }
  // Waits for the watch to end; the report, if any.
  std::optional<Error> finish() {
    if (thread_.joinable()) thread_.join();
    return slow_;
  }
  ~RateWatch() {
    // Joining blocks until the attempt context is cancelled or the rate check fails, so the
    // attempt must be cancelled before the watch is destroyed.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::optional<Error> slow_;
};

}  // namespace

void StagedToolUpdate::cleanup() const {
  // A blank or whitespace-only tempDir is left alone.
  if (!trimSpace(tempDir).empty()) removeTree(tempDir);
}

Error downloadSlowError(int64_t rate, int64_t minimum, std::chrono::nanoseconds elapsed, int64_t downloaded) {
  return Error(fmt::format("download source is too slow: {} B/s is below {} B/s after {} ({} bytes downloaded)", rate,
                           minimum, formatCompactDuration(std::chrono::round<std::chrono::seconds>(elapsed)),
                           downloaded),
               kErrDownloadSlow);
}

// Integrity, status, artifact and slow-rate kinds, and cancellation, are checked first, so they
// stay final even if the error also carries a network kind; only the listed network kinds retry,
// and anything unknown is final.
bool retryableDownloadError(const Error& e) {
  for (const char* kind : {kErrChecksumMismatch, kErrSizeMismatch, kErrHTTPStatus, kErrArtifact, kErrDownloadSlow})
    if (e.is(kind)) return false;
  if (e.is(http::kCanceledKind)) return false;
  for (const char* kind : {http::kTimeoutKind, http::kConnectionRefusedKind, http::kNoSuchHostKind,
                           http::kUnreachableKind, http::kConnectionResetKind, http::kProtocolMismatchKind,
                           http::kCertificateKind})
    if (e.is(kind)) return true;
  return false;
}

Result<StagedToolUpdate> stageToolUpdate(const Context& ctx, const std::string& dataDir, const std::string& url,
                                         const std::string& expectedSHA, const ProgressFn& progress,
                                         const ManagedToolSpec& spec, const GitHubAsset& asset,
                                         const DownloadOptions& opts) {
  auto dir = makeWorkDir(dataDir, ".update-");
  if (!dir) return fail(dir.error());
  auto failWith = [&](Error e) -> Result<StagedToolUpdate> {
    removeTree(*dir);
    return fail(std::move(e));
  };
  // Only the base name of the asset is used, and empty or dot names fall back to "download", so
  // the file always lands directly inside the work folder.
  std::string name = baseName(trimSpace(asset.name));
  if (name.empty() || name == "." || name == ".." || name == "/") name = "download";
  std::string file = joinPath(*dir, name);
  FileDownload d;
  d.expectedSHA256 = expectedSHA;
  d.expectedSize = asset.size;
  d.maxBytes = kDefaultToolDownloadCap;
  d.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout);
  d.englishStatus = true;
  d.progress = progress;
  if (auto st = downloadToFile(ctx, url, file, d); !st) return failWith(st.error());
  std::string exe = file;
  // The cloudflared asset is the executable itself; every other tool comes as an archive to
  // unpack.
  if (spec.name != "cloudflared") {
    std::string extract = joinPath(*dir, "extract");
    if (auto st = extractArchive(file, extract); !st)
      return failWith(artifactError(st.error(), "extract downloaded archive"));
    auto found = findExecutableInDir(extract, spec.executableNames);
    if (!found) return failWith(artifactError(found.error(), "find executable in downloaded archive"));
    if (auto st = ensureExecutable(*found); !st)
      return failWith(artifactError(st.error(), "prepare downloaded executable"));
    if (auto st = validateExecutableFile(*found); !st)
      return failWith(artifactError(st.error(), "downloaded artifact is not an executable"));
    exe = *found;
  } else if (auto st = validateExecutableFile(file); !st) {
    return failWith(artifactError(st.error(), "cloudflared download is not an executable"));
  }
  // On success the work folder is kept and handed to the caller together with the executable path.
  return StagedToolUpdate{exe, *dir, url};
}

Result<StagedToolUpdate> stageToolFromCandidates(const Context& ctx, const std::string& dataDir,
                                                 const std::vector<std::string>& urls, const std::string& expectedSHA,
                                                 const ManagedToolSpec& spec, const GitHubAsset& asset,
                                                 const DownloadOptions& opts, const ProgressFn& progress) {
  std::vector<std::string> failures;
  auto canceled = [&](const std::string& url) {
    // The context's own error is used when it has one, else a generic cancellation; the current
    // address is added to the failure list.
    Error e = ctx.err().value_or(Error(Context::kCanceled));
    failures.push_back(fmt::format("{}: {}", http::redactURL(url), e.message()));
    return fail(Error(fmt::format("update download canceled: {}; source failures: {}", e.message(),
                                  join(failures, "; ")),
                      e.kind()));
  };
  bool tried = false;
  for (const auto& url : urls) {
    // Blank addresses are skipped and do not count as tried.
    if (trimSpace(url).empty()) continue;
    tried = true;
    for (int attempt = 1; attempt <= kAttemptsPerSource; attempt++) {
      if (ctx.done()) return canceled(url);
      auto start = SourceClock::now();
      // A child context per attempt lets the rate watch cancel just this attempt without ending
      // the caller's context.
      Context attemptCtx = ctx.withCancel();
      std::atomic<int64_t> counter{0};
      // The wrapper stores the running byte count for the rate watch before passing progress on.
      ProgressFn wrapped = [&](int64_t got, int64_t total) {
        counter.store(got);
        if (progress) progress(got, total);
      };
      RateWatch watch(attemptCtx, counter, opts);
      auto staged = stageToolUpdate(attemptCtx, dataDir, url, expectedSHA, wrapped, spec, asset, opts);
      // The child is cancelled before finish so the watch thread wakes and can be joined.
      attemptCtx.cancel();
      auto slow = watch.finish();
      std::optional<Error> err;
      // When staging failed, the watch flagged slowness and the caller has not cancelled, the slow
      // error replaces staging's cancellation error, which makes it final for this source. A
      // success stands even if the watch fired.
      if (!staged) err = slow && !ctx.done() ? *slow : staged.error();
      // Nothing is recorded after the caller cancels, so a user's cancellation is not charged to
      // the source.
      if (!ctx.done()) SourceHealthTracker::process().recordDownload(url, SourceClock::now() - start, err,
                                                                   SourceClock::now());
      if (!err) return staged;
      if (ctx.done()) return canceled(url);
      // A final error, or the last attempt, moves on to the next address.
      if (!retryableDownloadError(*err) || attempt == kAttemptsPerSource) {
        log::printf("[{}] update source failed {}: {}", spec.name, http::redactURL(url), err->message());
        failures.push_back(fmt::format("{}: {}", http::redactURL(url), err->message()));
        break;
      }
      log::printf("[{}] transient update source failure {} (attempt {}/{}): {}", spec.name, http::redactURL(url),
                  attempt, kAttemptsPerSource, err->message());
      // The wait grows linearly: with a retryWait of 2 s, it is 2 s after attempt 1 and 4 s after
      // attempt 2.
      if (ctx.waitFor(opts.timings.retryWait * attempt)) return canceled(url);
    }
  }
  if (!tried) return fail("no available update download URL");
  return fail(fmt::format("all update download sources failed: {}", join(failures, "; ")));
}

}  // namespace vorna::tunnels
