// Where a download comes from: the direct address and its accelerated forms,
// ranked by a one-byte probe, and a process-wide memory of how each source
// behaved (recent failures last, recent results not probed again).
//
// Accelerators only ever carry asset bytes that are checked against a digest
// obtained directly; release metadata and checksum files never use them.
//
// Thread-safety: SourceHealthTracker is locked inside; the free functions keep
// no state of their own.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tunnels/tool_specs.h"

namespace vorna::tunnels {

using SourceClock = std::chrono::steady_clock;

// The direct address first, then one form per accelerator ("{url}" template
// or prefix); blanks and repeats dropped.
std::vector<std::string> candidateURLs(const std::string& url, const std::vector<std::string>& accelerators);

struct ProbeResult {
  std::string url;
  std::chrono::nanoseconds latency{0};
  std::optional<Error> err;
};

class SourceHealthTracker {
 public:
  static SourceHealthTracker& process();

  std::optional<ProbeResult> cachedProbe(const std::string& url, SourceClock::time_point now,
                                         const DownloadTimings& t) const;
  void recordProbe(const std::string& url, std::chrono::nanoseconds latency, const std::optional<Error>& err,
                   SourceClock::time_point now);
  void recordDownload(const std::string& url, std::chrono::nanoseconds took, const std::optional<Error>& err,
                      SourceClock::time_point now);
  void clear();  // tests

 private:
  struct Entry {
    std::optional<SourceClock::time_point> probeAt, successAt, failureAt;
    std::chrono::nanoseconds probeLatency{0}, successLatency{0};
    std::string probeErr;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The probe time-out: the options' time-out when in (0, cap], else the cap.
std::chrono::milliseconds probeTimeout(const DownloadOptions& opts);
// GET with "Range: bytes=0-0", no token, at most one byte read.
Status probeURL(const Context& ctx, const std::string& url, std::chrono::milliseconds timeout);
// Successful sources by latency, then every other candidate in its order.
std::vector<std::string> rankProbeResults(const std::vector<std::string>& candidates,
                                          const std::vector<ProbeResult>& results);
// "没有可用的下载地址" without candidates; never drops a candidate.
Result<std::vector<std::string>> rankDownloadURLs(const Context& ctx, const std::string& url,
                                                  const DownloadOptions& opts);

// The compact duration notation: "245ms", "1.503s", "1m3s".
std::string formatCompactDuration(std::chrono::nanoseconds d);

}  // namespace vorna::tunnels
