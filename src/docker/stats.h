// Container statistics: the part of the engine's one-shot statistics reply
// that is read, one computed sample, the overview's resource sums over the
// running containers (two samples a gap apart, at most 8 containers sampled
// at once), and the engine's multiplexed log stream unpacked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "docker/engine_client.h"
#include "docker/records.h"

namespace vorna::docker {

struct StatsResponse {
  int64_t ReadNanos = 0;  // 0: the zero time
  uint64_t TotalUsage = 0;
  std::vector<uint64_t> PercpuUsage;
  uint64_t SystemCPUUsage = 0;
  uint32_t OnlineCPUs = 0;
  uint64_t PreTotalUsage = 0;
  uint64_t PreSystemCPUUsage = 0;
  uint64_t MemoryUsage = 0;
  uint64_t MemoryLimit = 0;
  std::map<std::string, uint64_t> MemoryStats;
  std::map<std::string, std::pair<uint64_t, uint64_t>> Networks;  // interface → (rx, tx)
};
Result<StatsResponse> statsResponseFromJSON(const Json& j);

struct StatsSample {
  double CPUPercent = 0;
  uint64_t MemoryUsage = 0;
  uint64_t MemoryLimit = 0;
  double MemoryPercent = 0;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  int64_t ReadAtNanos = 0;
};
StatsSample dockerStatsSampleFromResponse(const StatsResponse& s);

// GET /containers/{id}/stats?stream=false, decoded.
EngineResult<StatsResponse> containerStats(const Context& ctx, const EngineClient& client, std::string_view id);

struct OverviewResources {
  double CPUPercent = 0;
  uint64_t MemoryUsage = 0;
  uint64_t MemoryLimit = 0;
  double MemoryPercent = 0;
  double NetworkRxRate = 0;
  double NetworkTxRate = 0;
  int RunningContainers = 0;
  std::string SampledAt;
  Json toJSON() const;
};

inline constexpr int kMaxParallelStats = 8;

// Samples every running container twice, `gap` apart; `now` stamps
// SampledAt. A container whose first sample fails counts as running but adds
// nothing; one whose second sample fails (or whose wait the context ends)
// keeps its first sample with rates 0.
OverviewResources dockerOverviewResources(const Context& ctx, const EngineClient& client,
                                          const std::vector<ContainerRaw>& containers,
                                          std::chrono::milliseconds gap, const std::function<int64_t()>& unixNow);

// The payloads of the engine's framed log stream in arrival order; the input
// unchanged when it holds no frame with a payload (a container with a
// terminal logs unframed). An incomplete last frame is dropped.
std::string demuxDockerLogs(std::string_view raw);

}  // namespace vorna::docker
