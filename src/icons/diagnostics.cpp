/*
 * Collects icon-resolution outcomes into counters shared between threads and reports them as JSON.
 * record turns one IconResolveDiagnostic into an IconDiagnosticEvent using locals only, then,
 * under mu_, updates totals, keyed tallies, a fixed ring of durations and the latest failures.
 * snapshot copies all of this under the same lock, sorts the durations for percentiles and orders
 * the tallies by count. The injected clock supplies event times, the update time and uptime.
 */
#include "icons/diagnostics.h"

#include "http/handler.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "icons/candidates.h"

namespace vorna::icons {
namespace {

// Once 2048 durations are stored, the oldest is overwritten, so the percentiles describe only the
// most recent requests.
constexpr size_t kRing = 2048;
constexpr size_t kRecent = 20;

// Rounds half up to three decimals: 0.12345 becomes floor(123.95)/1000 = 0.123.
double roundedDiagnosticFloat(double v) { return std::floor(v * 1000 + 0.5) / 1000; }

// Nearest-rank percentile over nanoseconds that are already sorted: rank = ceil(p*n/100), clamped
// to [1, n]. For n=3 and p=50, rank = (150+99)/100 = 2, the middle value. An empty list gives 0.
double diagnosticPercentileMilliseconds(const std::vector<int64_t>& sorted, int64_t p) {
  int64_t n = int64_t(sorted.size());
  if (n == 0) return 0;
  int64_t rank = (p * n + 99) / 100;
  rank = std::clamp<int64_t>(rank, 1, n);
  return roundedDiagnosticFloat(double(sorted[size_t(rank - 1)]) / 1e6);
}

// The caller must hold mu_. Blank or whitespace keys are all counted under "unknown".
void incrementLocked(std::map<std::string, uint64_t>& m, const std::string& key) {
  std::string k = trimSpace(key);
  if (k.empty()) k = "unknown";
  m[k]++;
}

}  // namespace

// Whole seconds in UTC, with fractions dropped. gmtime_r fills a local tm rather than shared
// storage.
std::string rfc3339UTC(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Codes outside 0..999 give an empty string, which record files under "unknown".
std::string httpStatusText(int64_t s) {
  if (s < 0 || s > 999) return {};
  return std::string(http::statusText(int(s)));
}

// Keeps only the scheme and host (with any port), both lower-cased, and drops the path and query.
// Anything without a host becomes "invalid-target".
std::string iconDiagnosticTarget(const std::string& address) {
  std::string text = trimSpace(address);
  auto u = boost::urls::parse_uri_reference(text);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return "invalid-target";
  return toLower(std::string(u->scheme())) + "://" + toLower(std::string(u->encoded_host_and_port()));
}

// Sorts by count descending, with ties broken by key ascending.
std::vector<IconDiagnosticCount> sortedIconDiagnosticCounts(const std::map<std::string, uint64_t>& table) {
  std::vector<IconDiagnosticCount> out;
  for (const auto& [k, v] : table) out.push_back({k, v});
  std::stable_sort(out.begin(), out.end(), [](const IconDiagnosticCount& a, const IconDiagnosticCount& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Key < b.Key;
  });
  return out;
}

// Source, failure class, a status of 0 and a Shared value of false are left out when unset.
Json IconDiagnosticEvent::toJSON() const {
  Json j = Json::object();
  j["time"] = Time;
  j["target"] = Target;
  j["stage"] = Stage;
  j["outcome"] = Outcome;
  if (!Source.empty()) j["source"] = Source;
  if (!FailureClass.empty()) j["failure_class"] = FailureClass;
  if (HTTPStatus != 0) j["http_status"] = HTTPStatus;
  j["candidate_count"] = CandidateCount;
  j["attempt_count"] = AttemptCount;
  j["duration_ms"] = DurationMS;
  if (Shared) j["shared"] = true;
  return j;
}

// An empty failure list serialises as null, not [].
Json IconDiagnosticsSnapshot::toJSON() const {
  auto counts = [](const std::vector<IconDiagnosticCount>& v) {
    Json a = Json::array();
    for (const auto& c : v) a.push_back(Json{{"key", c.Key}, {"count", c.Count}});
    return a;
  };
  Json j = Json::object();
  j["started_at"] = StartedAt;
  j["updated_at"] = UpdatedAt;
  j["uptime_seconds"] = UptimeSeconds;
  j["total"] = Total;
  j["succeeded"] = Succeeded;
  j["failed"] = Failed;
  j["cache_hits"] = CacheHits;
  j["success_rate"] = jsonNumber(SuccessRate);
  j["p50_duration_ms"] = jsonNumber(P50DurationMS);
  j["p95_duration_ms"] = jsonNumber(P95DurationMS);
  j["average_candidates"] = jsonNumber(AverageCandidates);
  j["sources"] = counts(Sources);
  j["stages"] = counts(Stages);
  j["failures"] = counts(Failures);
  j["http_statuses"] = counts(HTTPStatuses);
  if (RecentFailures.empty()) {
    j["recent_failures"] = nullptr;
  } else {
    Json a = Json::array();
    for (const auto& e : RecentFailures) a.push_back(e.toJSON());
    j["recent_failures"] = std::move(a);
  }
  return j;
}

IconDiagnostics::IconDiagnostics(NowFn now) : now_(std::move(now)) {
  startedAt_ = updatedAt_ = now_();
  durations_.reserve(kRing);
}

// The caller must hold mu_. Appends until the ring is full, then overwrites at durationNext_ and
// advances it modulo 2048, so durationNext_ always points at the oldest sample.
void IconDiagnostics::addDurationLocked(std::chrono::nanoseconds d) {
  if (durations_.size() < kRing) {
    durations_.push_back(d.count());
    return;
  }
  durations_[size_t(durationNext_)] = d.count();
  durationNext_ = (durationNext_ + 1) % int64_t(kRing);
}

void IconDiagnostics::record(const std::string& address, const std::string& asset, const std::string& error,
                             const std::string& source, const IconResolveDiagnostic& d) {
  std::string outcome = trimSpace(d.Outcome);
  // With no explicit outcome, an asset means success, else an error means failure, else the
  // outcome is unknown.
  if (outcome.empty()) outcome = !asset.empty() ? "success" : !error.empty() ? "failure" : "unknown";
  WallTime now = now_();
  IconDiagnosticEvent ev;
  ev.Time = rfc3339UTC(now);
  ev.Target = iconDiagnosticTarget(address);
  ev.Stage = trimSpace(d.Stage);
  if (ev.Stage.empty()) ev.Stage = "unknown";
  ev.Outcome = outcome;
  // The diagnostic's own source takes precedence over the caller's.
  ev.Source = firstNonEmpty({d.Source, source});
  ev.FailureClass = trimSpace(d.FailureClass);
  if (ev.FailureClass.empty() && outcome == "failure") ev.FailureClass = "unknown";
  ev.HTTPStatus = d.HTTPStatus;
  ev.CandidateCount = std::max<int64_t>(0, d.CandidateCount);
  ev.AttemptCount = std::max<int64_t>(0, d.AttemptCount);
  // Negative durations clamp to zero for both the ring and DurationMS, which truncates (1999999 ns
  // becomes 1).
  auto dur = d.Duration.count() < 0 ? std::chrono::nanoseconds(0) : d.Duration;
  ev.DurationMS = dur.count() / 1000000;
  ev.Shared = d.Shared;

  std::lock_guard lk(mu_);
  updatedAt_ = now;
  total_++;
  candidateTotal_ += uint64_t(ev.CandidateCount);
  // cache_hit counts as a success, and every other outcome, "unknown" included, counts as a
  // failure.
  if (outcome == "success" || outcome == "cache_hit") {
    succeeded_++;
  } else {
    failed_++;
  }
  // A "success" whose source is "cache" also counts as a cache hit.
  if (outcome == "cache_hit" || ev.Source == "cache") cacheHits_++;
  addDurationLocked(dur);
  incrementLocked(sources_, ev.Source);
  incrementLocked(stages_, ev.Stage);
  // Statuses are tallied by their text, not their number. Zero and negative statuses are skipped.
  if (ev.HTTPStatus > 0) {
    std::string t = trimSpace(httpStatusText(ev.HTTPStatus));
    httpStatuses_[t.empty() ? "unknown" : t]++;
  }
  // Only the exact outcome "failure" reaches failures_ and the recent list. Other non-success
  // outcomes raise failed_ only.
  if (outcome == "failure") {
    incrementLocked(failures_, ev.FailureClass);
    recentFailures_.push_back(std::move(ev));
    // Dropping from the front keeps the list oldest-first and at most 20 long.
    if (recentFailures_.size() > kRecent) recentFailures_.erase(recentFailures_.begin());
  }
}

IconDiagnosticsSnapshot IconDiagnostics::snapshot() const {
  std::lock_guard lk(mu_);
  IconDiagnosticsSnapshot s;
  // Sorting a copy leaves the ring order, which durationNext_ depends on, untouched.
  std::vector<int64_t> sorted = durations_;
  std::sort(sorted.begin(), sorted.end());
  s.Total = total_;
  s.Succeeded = succeeded_;
  s.Failed = failed_;
  s.CacheHits = cacheHits_;
  if (total_ > 0) {
    s.SuccessRate = roundedDiagnosticFloat(double(succeeded_) / double(total_));
    s.AverageCandidates = roundedDiagnosticFloat(double(candidateTotal_) / double(total_));
  }
  s.P50DurationMS = diagnosticPercentileMilliseconds(sorted, 50);
  s.P95DurationMS = diagnosticPercentileMilliseconds(sorted, 95);
  WallTime now = now_();
  s.StartedAt = rfc3339UTC(startedAt_);
  s.UpdatedAt = rfc3339UTC(updatedAt_);
  // Uptime is measured from the clock at snapshot time, not from updatedAt_.
  s.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - startedAt_).count();
  s.Sources = sortedIconDiagnosticCounts(sources_);
  s.Stages = sortedIconDiagnosticCounts(stages_);
  s.Failures = sortedIconDiagnosticCounts(failures_);
  s.HTTPStatuses = sortedIconDiagnosticCounts(httpStatuses_);
  s.RecentFailures = recentFailures_;
  return s;
}

}  // namespace vorna::icons
