// Update plans: what the administrator asked to update, turned into an
// ordered list of concrete actions (with steps, impact and warnings) and a
// list of what will not be touched and why; kept in memory (at most 21) until
// confirmed, applied, cancelled or expired.
//
// Thread-safety: PlanManager's operations each hold its one mutex for their
// whole run and hand out deep copies.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "docker/update_check.h"

namespace vorna::docker {

inline constexpr std::chrono::seconds kPlanLifetime{900};
inline constexpr std::chrono::minutes kApplyDeadline{30};
inline constexpr size_t kKeptPlans = 20;

struct UpdatePlanItem {
  std::string key, tag, scope, project;
};

struct UpdatePlanAction {
  std::string key, kind, project, service, container, container_id, image, tag, next_image, prev_image;
  std::vector<std::string> steps, impact, warnings;
  std::string status, message;
  Json toJSON() const;
};

struct UpdatePlan {
  std::string id, state, status;
  std::vector<UpdatePlanAction> actions, skipped;
  std::vector<std::string> log;
  std::string error;
  int64_t created_unix = 0, updated_unix = 0, finished_unix = 0, expires_unix = 0;

  bool final() const { return state == "done" || state == "failed" || state == "canceled"; }
  Json toJSON() const;
};

std::string normalizeDockerUpdatePlanScope(std::string_view scope);
using ResultIndex = std::map<std::string, UpdateResult>;
ResultIndex dockerUpdateResultIndex(const std::vector<UpdateResult>& results);

std::pair<std::vector<UpdatePlanAction>, std::vector<UpdatePlanAction>> buildDockerUpdatePlan(
    const std::vector<UpdatePlanItem>& items, const ResultIndex& index, const ProjectLookup& lookup);

class PlanManager {
 public:
  // Apply contexts descend from `parent` (cancelled when the program stops).
  PlanManager(NowFn now, Context parent);

  UpdatePlan create(std::vector<UpdatePlanAction> actions, std::vector<UpdatePlanAction> skipped);
  std::optional<UpdatePlan> get(const std::string& id) const;
  struct Begun {
    UpdatePlan snapshot;
    Context ctx = Context::background();
  };
  // nullopt with `stored` telling whether the plan exists (not ready, or
  // expired counts as absent).
  std::optional<Begun> begin(const std::string& id, bool* stored = nullptr);
  // Changes a plan that is not final.
  void update(const std::string& id, const std::function<void(UpdatePlan&)>& change);
  // Log lines of the clean-up that follows a finished plan.
  void appendLog(const std::string& id, const std::string& line);
  void finish(const std::string& id, const std::string& state, const std::string& status, const std::string& error);
  std::optional<UpdatePlan> cancel(const std::string& id);
  std::vector<UpdatePlanAction> actionsSnapshot(const std::string& id) const;
  size_t size() const;

 private:
  struct Entry {
    UpdatePlan plan;
    std::optional<Context> ctx;
  };
  void pruneLocked();
  bool expiredLocked(const Entry& e) const;
  int64_t nowUnix() const { return unixSeconds(now_()); }

  NowFn now_;
  Context parent_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> plans_;
  std::atomic<uint64_t> seq_{0};
};

}  // namespace vorna::docker
