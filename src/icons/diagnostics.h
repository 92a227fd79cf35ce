// Running statistics of icon resolutions, kept in memory only: counters,
// a ring of the last 2048 durations, counts per source, stage, failure class
// and HTTP status, and the last 20 failures. Thread-safe; one lock held only
// for the counter updates and the snapshot copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace vorna::icons {

struct IconResolveDiagnostic {
  std::string Stage;
  std::string Outcome;
  std::string Source;
  std::string FailureClass;
  int64_t HTTPStatus = 0;
  int64_t CandidateCount = 0;
  int64_t AttemptCount = 0;
  std::chrono::nanoseconds Duration{0};
  bool Shared = false;
};

struct IconDiagnosticEvent {
  std::string Time, Target, Stage, Outcome, Source, FailureClass;
  int64_t HTTPStatus = 0, CandidateCount = 0, AttemptCount = 0, DurationMS = 0;
  bool Shared = false;
  Json toJSON() const;
};

struct IconDiagnosticCount {
  std::string Key;
  uint64_t Count = 0;
};

struct IconDiagnosticsSnapshot {
  std::string StartedAt, UpdatedAt;
  int64_t UptimeSeconds = 0;
  uint64_t Total = 0, Succeeded = 0, Failed = 0, CacheHits = 0;
  double SuccessRate = 0, P50DurationMS = 0, P95DurationMS = 0, AverageCandidates = 0;
  std::vector<IconDiagnosticCount> Sources, Stages, Failures, HTTPStatuses;
  std::vector<IconDiagnosticEvent> RecentFailures;
  Json toJSON() const;
};

class IconDiagnostics {
 public:
  explicit IconDiagnostics(NowFn now = systemNow());
  // `asset`, `error` and `source` are the result's; `d` its diagnostic values.
  void record(const std::string& address, const std::string& asset, const std::string& error,
              const std::string& source, const IconResolveDiagnostic& d);
  IconDiagnosticsSnapshot snapshot() const;

 private:
  void addDurationLocked(std::chrono::nanoseconds d);

  NowFn now_;
  mutable std::mutex mu_;
  WallTime startedAt_, updatedAt_;
  uint64_t total_ = 0, succeeded_ = 0, failed_ = 0, cacheHits_ = 0, candidateTotal_ = 0;
  std::vector<int64_t> durations_;
  int64_t durationNext_ = 0;
  std::map<std::string, uint64_t> sources_, stages_, failures_, httpStatuses_;
  std::vector<IconDiagnosticEvent> recentFailures_;
};

std::string iconDiagnosticTarget(const std::string& address);
std::vector<IconDiagnosticCount> sortedIconDiagnosticCounts(const std::map<std::string, uint64_t>& table);
// The standard reason phrase of an HTTP status, "" when there is none.
std::string httpStatusText(int64_t status);
// RFC 3339 in UTC, whole seconds, "Z".
std::string rfc3339UTC(WallTime t);

}  // namespace vorna::icons
