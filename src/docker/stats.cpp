/*
 * Reads the engine's one-shot container statistics reply into a StatsResponse, reduces it to a
 * StatsSample of percentages and byte totals, and sums the samples of running containers into
 * OverviewResources. dockerOverviewResources drives this: it picks the running containers and lets
 * up to kMaxParallelStats threads run sampleOne. sampleOne fetches stats twice, a gap apart,
 * through containerStats so it can derive network rates, and the valid slots are then added up.
 * demuxDockerLogs stands apart: it strips the engine's 8-byte frame headers from a log stream.
 */
#include "docker/stats.h"

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "docker/json_decode.h"
#include "docker/time_text.h"
#include "http/url.h"

namespace vorna::docker {

namespace {

// Callers treat a null pointer inside a successful result as an absent member and skip that block.
Result<const Json*> member(const Json& j, const char* name) { return objectMember(j, name); }

}  // namespace

Result<StatsResponse> statsResponseFromJSON(const Json& j) {
  StatsResponse s;
  // A JSON null gives an all-zero response rather than an error, and the test expects Json() to
  // succeed.
  if (j.is_null()) return s;
  if (!j.is_object()) return fail("json: cannot unmarshal " + jsonTypeName(j) + " into dockerStatsResponse");
  std::string read;
  DOCKER_TRY(readString(j, "read", read));
  // parseEngineTime maps an empty string to 0, so a reply without "read" gets ReadNanos 0 instead
  // of failing.
  auto readAt = parseEngineTime(read);
  if (!readAt) return fail(readAt.error());
  s.ReadNanos = *readAt;

  auto cpu = member(j, "cpu_stats");
  if (!cpu) return fail(cpu.error());
  if (*cpu) {
    auto usage = member(**cpu, "cpu_usage");
    if (!usage) return fail(usage.error());
    if (*usage) {
      DOCKER_TRY(readUint64(**usage, "total_usage", s.TotalUsage));
      if (const Json* per = findMember(**usage, "percpu_usage"); per && !per->is_null()) {
        if (!per->is_array()) return fail("json: cannot unmarshal " + jsonTypeName(*per) + " into percpu_usage");
        for (const auto& v : *per) {
          // Each element is wrapped as {"v": element} so readUint64, which reads a named member,
          // applies its number checks to it; a negative entry fails the whole reply.
          Json wrap = Json{{"v", v}};
          uint64_t u = 0;
          DOCKER_TRY(readUint64(wrap, "v", u));
          s.PercpuUsage.push_back(u);
        }
      }
    }
    DOCKER_TRY(readUint64(**cpu, "system_cpu_usage", s.SystemCPUUsage));
    DOCKER_TRY(readUint32(**cpu, "online_cpus", s.OnlineCPUs));
  }
  auto pre = member(j, "precpu_stats");
  if (!pre) return fail(pre.error());
  if (*pre) {
    auto usage = member(**pre, "cpu_usage");
    if (!usage) return fail(usage.error());
    if (*usage) DOCKER_TRY(readUint64(**usage, "total_usage", s.PreTotalUsage));
    DOCKER_TRY(readUint64(**pre, "system_cpu_usage", s.PreSystemCPUUsage));
  }
  auto mem = member(j, "memory_stats");
  if (!mem) return fail(mem.error());
  if (*mem) {
    DOCKER_TRY(readUint64(**mem, "usage", s.MemoryUsage));
    DOCKER_TRY(readUint64(**mem, "limit", s.MemoryLimit));
    auto stats = member(**mem, "stats");
    if (!stats) return fail(stats.error());
    if (*stats) {
      for (auto it = (*stats)->begin(); it != (*stats)->end(); ++it) {
        uint64_t v = 0;
        // Same wrapping as for percpu_usage; each memory stat is stored under its own name.
        Json wrap = Json{{"v", it.value()}};
        DOCKER_TRY(readUint64(wrap, "v", v));
        s.MemoryStats[it.key()] = v;
      }
    }
  }
  auto nets = member(j, "networks");
  if (!nets) return fail(nets.error());
  if (*nets) {
    for (auto it = (*nets)->begin(); it != (*nets)->end(); ++it) {
      uint64_t rx = 0, tx = 0;
      // A null interface entry is kept with rx and tx of 0.
      if (!it.value().is_null()) {
        if (!it.value().is_object()) return fail("json: cannot unmarshal " + jsonTypeName(it.value()) + " into network stats");
        DOCKER_TRY(readUint64(it.value(), "rx_bytes", rx));
        DOCKER_TRY(readUint64(it.value(), "tx_bytes", tx));
      }
      s.Networks[it.key()] = {rx, tx};
    }
  }
  return s;
}

StatsSample dockerStatsSampleFromResponse(const StatsResponse& s) {
  StatsSample out;
  // Divisor fallback is online_cpus, then the per-CPU list length, then 1, so online_cpus 0 with
  // two per-CPU entries gives 2.
  double cpus = s.OnlineCPUs;
  if (cpus == 0) cpus = double(s.PercpuUsage.size());
  if (cpus == 0) cpus = 1;
  // The deltas are taken in double, so a counter that went down (for example after a restart)
  // gives a negative delta instead of wrapping, and CPUPercent stays 0.
  double cpuDelta = double(s.TotalUsage) - double(s.PreTotalUsage);
  double sysDelta = double(s.SystemCPUUsage) - double(s.PreSystemCPUUsage);
  // Example: total 300 over a previous 100, and system 2000 over 1000, on 2 CPUs gives
  // 200/1000*2*100 = 40.
  if (cpuDelta > 0 && sysDelta > 0) out.CPUPercent = (cpuDelta / sysDelta) * cpus * 100.0;
  out.MemoryUsage = s.MemoryUsage;
  // inactive_file is subtracted only when strictly below usage: usage 1000 with 200 inactive gives
  // 800, while usage 100 with 100 inactive stays 100.
  if (auto it = s.MemoryStats.find("inactive_file"); it != s.MemoryStats.end() && it->second < s.MemoryUsage)
    out.MemoryUsage -= it->second;
  out.MemoryLimit = s.MemoryLimit;
  // A limit of 0 leaves MemoryPercent at 0 rather than dividing by zero.
  if (out.MemoryLimit > 0) out.MemoryPercent = double(out.MemoryUsage) / double(out.MemoryLimit) * 100.0;
  for (const auto& [name, rxtx] : s.Networks) {
    out.RxBytes += rxtx.first;
    out.TxBytes += rxtx.second;
  }
  out.ReadAtNanos = s.ReadNanos;
  return out;
}

EngineResult<StatsResponse> containerStats(const Context& ctx, const EngineClient& client, std::string_view id) {
  // The id is trimmed and path-escaped, so "a/b" travels as one segment "a%2Fb"; stream=false asks
  // for a single reply.
  return decodeReply<StatsResponse>(
      client.getJSON(ctx, "GET", "/containers/" + http::pathEscape(trimSpace(id)) + "/stats?stream=false"),
      statsResponseFromJSON);
}

Json OverviewResources::toJSON() const {
  Json j = Json::object();
  j["cpu_percent"] = jsonNumber(CPUPercent);
  j["memory_usage"] = MemoryUsage;
  j["memory_limit"] = MemoryLimit;
  j["memory_percent"] = jsonNumber(MemoryPercent);
  j["network_rx_rate"] = jsonNumber(NetworkRxRate);
  j["network_tx_rate"] = jsonNumber(NetworkTxRate);
  j["running_containers"] = RunningContainers;
  // The key is omitted when the text is empty, which rfc3339UTC returns for times outside its
  // range.
  if (!SampledAt.empty()) j["sampled_at"] = SampledAt;
  return j;
}

namespace {

// One slot per running container, written only by the worker that drew its index. valid turns true
// after the first sample, and the rates stay 0 unless a second sample succeeds.
struct SampleSlot {
  StatsSample sample;
  double rxRate = 0;
  double txRate = 0;
  bool valid = false;
};

void sampleOne(const Context& ctx, const EngineClient& client, const std::string& id, std::chrono::milliseconds gap,
               SampleSlot& slot) {
  using Clock = std::chrono::steady_clock;
  auto first = containerStats(ctx, client, id);
  if (!first) return;
  auto firstAt = Clock::now();
  slot.sample = dockerStatsSampleFromResponse(*first);
  slot.valid = true;
  // If the wait ends early, the first sample is kept and the rates stay 0.
  if (ctx.waitFor(gap)) return;
  auto second = containerStats(ctx, client, id);
  if (!second) return;
  auto secondAt = Clock::now();
  // The second sample replaces slot.sample, so its CPU and memory figures are the ones summed.
  StatsSample a = slot.sample;
  slot.sample = dockerStatsSampleFromResponse(*second);
  // Local steady-clock time between the replies is the fallback; the engine's read times win when
  // both are set and increasing, so reads one second apart give 1 even if the calls took longer.
  double interval = std::chrono::duration<double>(secondAt - firstAt).count();
  if (a.ReadAtNanos != 0 && slot.sample.ReadAtNanos != 0) {
    double byRead = double(slot.sample.ReadAtNanos - a.ReadAtNanos) / 1e9;
    if (byRead > 0) interval = byRead;
  }
  if (interval > 0) {
    // A counter that went backwards leaves its rate at 0; rx going from 1000 to 2000 over 1 s
    // gives 1000 bytes/s.
    if (slot.sample.RxBytes >= a.RxBytes) slot.rxRate = double(slot.sample.RxBytes - a.RxBytes) / interval;
    if (slot.sample.TxBytes >= a.TxBytes) slot.txRate = double(slot.sample.TxBytes - a.TxBytes) / interval;
  }
}

}  // namespace

OverviewResources dockerOverviewResources(const Context& ctx, const EngineClient& client,
                                          const std::vector<ContainerRaw>& containers,
                                          std::chrono::milliseconds gap, const std::function<int64_t()>& unixNow) {
  OverviewResources res;
  std::vector<std::string> running;
  for (const auto& c : containers)
    if (equalFold(c.State, "running") && !trimSpace(c.ID).empty()) running.push_back(c.ID);
  res.RunningContainers = int(running.size());
  if (!running.empty()) {
    std::vector<SampleSlot> slots(running.size());
    // Each fetch_add hands out a distinct index, so every container is sampled once and every slot
    // has a single writer.
    std::atomic<size_t> next{0};
    // At most kMaxParallelStats containers are sampled at once; a worker
    // whose context has ended leaves the remaining slots invalid.
    auto worker = [&] {
      while (!ctx.done()) {
        size_t i = next.fetch_add(1);
        if (i >= running.size()) return;
        sampleOne(ctx, client, running[i], gap, slots[i]);
      }
    };
    size_t n = std::min<size_t>(running.size(), kMaxParallelStats);
    std::vector<std::jthread> workers;
    workers.reserve(n);
    for (size_t i = 0; i < n; i++) workers.emplace_back(worker);
    // Destroying the jthreads joins them, so all slot writes are finished before the slots are
    // read below.
    workers.clear();  // joins
    for (const auto& s : slots) {
      if (!s.valid) continue;
      res.CPUPercent += s.sample.CPUPercent;
      res.MemoryUsage += s.sample.MemoryUsage;
      res.MemoryLimit += s.sample.MemoryLimit;
      res.NetworkRxRate += s.rxRate;
      res.NetworkTxRate += s.txRate;
    }
    // The percentage is summed usage over summed limit, not an average of per-container
    // percentages.
    if (res.MemoryLimit > 0) res.MemoryPercent = double(res.MemoryUsage) / double(res.MemoryLimit) * 100.0;
  }
  res.SampledAt = rfc3339UTC(unixNow());
  return res;
}

std::string demuxDockerLogs(std::string_view raw) {
  if (raw.empty()) return {};
  std::string out;
  size_t pos = 0;
  while (raw.size() - pos >= 8) {
    // Bytes 4 to 7 of each 8-byte header hold the big-endian payload length; bytes 0 to 3 are not
    // read.
    uint64_t len = (uint64_t(uint8_t(raw[pos + 4])) << 24) | (uint64_t(uint8_t(raw[pos + 5])) << 16) |
                   (uint64_t(uint8_t(raw[pos + 6])) << 8) | uint64_t(uint8_t(raw[pos + 7]));
    // The length is below 2^32, so 8 + len cannot overflow; an oversized or incomplete frame stops
    // the loop without reading past the input.
    if (raw.size() - pos < 8 + len) break;
    out.append(raw.substr(pos + 8, size_t(len)));
    pos += 8 + size_t(len);
  }
  // When no payload bytes were collected, the text after the last whole frame is returned:
  // unframed text comes back whole from position 0, and an empty frame followed by "tail" gives
  // "tail".
  if (out.empty()) return std::string(raw.substr(pos));
  return out;
}

}  // namespace vorna::docker
