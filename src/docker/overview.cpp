// The Docker overview (cached 10 seconds, one background rebuild at a
// time), one container's statistics, and a container's recent log.
#include <chrono>

#include "base/strings.h"
#include "core/reply.h"
#include "docker/errors.h"
#include "docker/service.h"
#include "docker/stats.h"
#include "http/url.h"

namespace vorna::docker {

namespace {

// Cache age under which apiDockerOverview serves the stored overview without starting a rebuild.
constexpr auto kOverviewFresh = std::chrono::seconds(10);
// Upper bound for the engine calls of one rebuild, applied on top of the caller's context.
constexpr auto kOverviewDeadline = std::chrono::seconds(30);
constexpr size_t kMaxLogText = size_t(1) << 20;

int64_t unixSeconds(const NowFn& now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

}  // namespace

// Builds the overview from one container list and one image list. Only on success does it store
// the result with a monotonic time stamp; any failure returns before the cache is touched.
Result<Json> Service::buildDockerOverview(const Context& parent) {
  EnvStatus env = environmentStatus(parent);
  if (!env.ready()) return fail(env.Message);
  EngineClient client = newDockerClient();
  Context ctx = parent.withTimeout(kOverviewDeadline);
  auto containers = listContainers(ctx, client);
  if (!containers) return fail(dockerOperationError(containers.error(), "读取 Docker 容器统计", ""));
  auto images = listImages(ctx, client);
  if (!images) return fail(dockerOperationError(images.error(), "读取 Docker 镜像统计", ""));
  auto projects = dockerComposeProjects(*containers);
  if (!projects) return fail(dockerHostFileError(projects.error(), "保存 Compose 项目元数据", ""));

  // Any state other than running (compared case-insensitively) counts as stopped, so running plus
  // stopped always equals the container total.
  int running = 0, stopped = 0;
  for (const auto& c : *containers) {
    if (equalFold(c.State, "running")) running++;
    else stopped++;
  }
  int used = 0;
  for (const auto& img : *images) {
    // An image counts as used when the engine reports containers for it or a listed container
    // points to its ID. For example, 5 images with 2 used gives unused 3.
    bool inUse = img.Containers > 0;
    if (!inUse) {
      for (const auto& c : *containers) {
        if (c.ImageID == img.ID) {
          inUse = true;
          break;
        }
      }
    }
    if (inUse) used++;
  }
  int total = int(images->size());
  int composeRunning = 0, composeAbnormal = 0;
  for (const auto& p : *projects) {
    if (p.State == "running") composeRunning++;
    // A project can count as both running and abnormal; abnormal counts projects, not containers.
    if (p.Abnormal > 0 || p.State == "abnormal") composeAbnormal++;
  }
  OverviewResources res = dockerOverviewResources(ctx, client, *containers, opts_.statsSampleGap,
                                                  [this] { return unixSeconds(opts_.now); });
  // Members in alphabetical order, as the reply writer orders map values.
  Json overview = Json::object();
  overview["compose"] =
      Json{{"abnormal", composeAbnormal}, {"running", composeRunning}, {"total", int(projects->size())}};
  overview["containers"] = Json{{"running", running}, {"stopped", stopped}, {"total", int(containers->size())}};
  overview["images"] = Json{{"total", total}, {"unused", std::max(0, total - used)}, {"used", used}};
  overview["resources"] = res.toJSON();
  {
    // The cache and its time stamp are written together under the lock, so a reader never sees a
    // new overview paired with an old age.
    std::lock_guard lk(overviewMu_);
    overviewCache_ = overview;
    overviewCached_ = opts_.monoNow();
  }
  return overview;
}

void Service::refreshDockerOverviewCache() {
  {
    std::lock_guard lk(overviewMu_);
    // Only one rebuild runs at a time; a second caller returns at once instead of waiting.
    if (overviewRefreshing_) return;
    overviewRefreshing_ = true;
  }
  // A failed rebuild leaves the old overview and its time in place.
  (void)buildDockerOverview(background_.withCancel());
  std::lock_guard lk(overviewMu_);
  overviewRefreshing_ = false;
}

// Serves the cache when one exists. It builds synchronously on the first call or with force=1. For
// a stale cache it answers with the stale copy and starts a background rebuild.
void Service::apiDockerOverview(http::ResponseWriter& w, http::Request& r) {
  if (!dockerClientForRequest(w, r)) return;
  bool forced = r.query("force") == "1";
  std::optional<Json> cached;
  bool fresh = false, refreshing = false;
  {
    std::lock_guard lk(overviewMu_);
    cached = overviewCache_;
    // Age is measured with monoNow, so wall-clock changes cannot make the cache look fresh or
    // stale.
    fresh = cached && opts_.monoNow() - overviewCached_ < kOverviewFresh;
    refreshing = overviewRefreshing_;
  }
  if (!cached || forced) {
    // Built on a context of its own: a browser that goes away does not stop it.
    auto built = buildDockerOverview(background_.withCancel());
    if (!built) return core::jsonError(w, built.error().message(), 502);
    return core::jsonOK(w, *built);
  }
  // The refreshing flag here is only a hint; refreshDockerOverviewCache itself rejects a second
  // concurrent rebuild.
  if (!fresh && !refreshing) runInBackground([this] { refreshDockerOverviewCache(); });
  core::jsonOK(w, *cached);
}

void Service::apiDockerContainerStats(http::ResponseWriter& w, http::Request& r, std::string_view rawID) {
  auto client = dockerClientForRequest(w, r);
  if (!client) return;
  std::string id = trimSpace(rawID);
  // Uses the request's context, so a closed browser ends the stats call.
  auto stats = containerStats(r.ctx, *client, id);
  if (!stats) return core::jsonError(w, dockerOperationError(stats.error(), "读取容器实时状态", id), 502);
  StatsSample s = dockerStatsSampleFromResponse(*stats);
  Json data = Json::object();
  data["cpu_percent"] = jsonNumber(s.CPUPercent);
  data["memory_limit"] = s.MemoryLimit;
  data["memory_percent"] = jsonNumber(s.MemoryPercent);
  data["memory_usage"] = s.MemoryUsage;
  data["network_rx"] = s.RxBytes;
  data["network_tx"] = s.TxBytes;
  core::jsonOK(w, data);
}

void Service::apiDockerContainerLogs(http::ResponseWriter& w, http::Request& r, std::string_view rawID) {
  auto client = dockerClientForRequest(w, r);
  if (!client) return;
  std::string id = trimSpace(rawID);
  // Asks for the last 500 lines of both output streams with timestamps. The ID comes from the URL,
  // so it is path-escaped.
  auto raw = client->request(r.ctx, "GET",
                             "/containers/" + http::pathEscape(id) + "/logs?stderr=1&stdout=1&tail=500&timestamps=1");
  if (!raw) return core::jsonError(w, dockerOperationError(raw.error(), "读取容器日志", id), 502);
  std::string text = demuxDockerLogs(*raw);
  // The newest part is what the reader wants; a cut inside a character is
  // replaced by the JSON writer.
  if (text.size() > kMaxLogText) text = text.substr(text.size() - kMaxLogText);
  core::jsonOK(w, Json{{"logs", std::move(text)}});
}

}  // namespace vorna::docker
