/*
 * Turns requested updates into concrete plan actions and keeps each plan in memory through its
 * life. buildDockerUpdatePlan looks each requested item up in the scan results, picks a target
 * tag, and sorts every user of the image into either a pending action (image pull, container
 * rebuild, Compose build or Compose image edit) or a skipped entry with a reason. PlanManager
 * stores the result under a generated id in state "ready". begin moves it to "applying" with a
 * deadline-bound context, update and appendLog record progress, and finish or cancel make it final
 * and cancel that context. Every PlanManager method holds the one mutex, and create prunes old
 * plans before inserting.
 */
#include "docker/update_plans.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "docker/compose_file.h"

namespace vorna::docker {

namespace {

// An empty list becomes JSON null instead of [], so steps and impact are always present as keys,
// either null or an array.
Json listOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return Json(v);
}

Json actionList(const std::vector<UpdatePlanAction>& v) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(x.toJSON());
  return a;
}

}  // namespace

// key, kind, image, next_image, prev_image, steps, impact and status are always written, even when
// empty. The remaining strings and warnings are written only when non-empty.
Json UpdatePlanAction::toJSON() const {
  Json j = Json::object();
  j["key"] = key;
  j["kind"] = kind;
  if (!project.empty()) j["project"] = project;
  if (!service.empty()) j["service"] = service;
  if (!container.empty()) j["container"] = container;
  if (!container_id.empty()) j["container_id"] = container_id;
  j["image"] = image;
  if (!tag.empty()) j["tag"] = tag;
  j["next_image"] = next_image;
  j["prev_image"] = prev_image;
  j["steps"] = listOrNull(steps);
  j["impact"] = listOrNull(impact);
  if (!warnings.empty()) j["warnings"] = warnings;
  j["status"] = status;
  if (!message.empty()) j["message"] = message;
  return j;
}

// finished_unix stays out of the JSON while it is zero, which holds until finish or cancel sets
// it. actions is always an array, while skipped, log and error appear only when non-empty.
Json UpdatePlan::toJSON() const {
  Json j = Json::object();
  j["id"] = id;
  j["state"] = state;
  j["status"] = status;
  j["actions"] = actionList(actions);
  if (!skipped.empty()) j["skipped"] = actionList(skipped);
  if (!log.empty()) j["log"] = log;
  if (!error.empty()) j["error"] = error;
  j["created_unix"] = created_unix;
  j["updated_unix"] = updated_unix;
  if (finished_unix != 0) j["finished_unix"] = finished_unix;
  j["expires_unix"] = expires_unix;
  return j;
}

// Surrounding space and case are ignored, and only "image" and "compose" pass through. For example
// " Compose " gives "compose", while "", "IMG" or "both" all give "all".
std::string normalizeDockerUpdatePlanScope(std::string_view scope) {
  std::string s = toLower(trimSpace(scope));
  if (s == "image" || s == "compose") return s;
  return "all";
}

// Results whose key is blank after trimming are left out. When two results share a key, the later
// one replaces the earlier one.
ResultIndex dockerUpdateResultIndex(const std::vector<UpdateResult>& results) {
  ResultIndex idx;
  for (const auto& r : results)
    if (!trimSpace(r.key).empty()) idx[r.key] = r;
  return idx;
}

// Each item yields zero or more actions plus skipped entries, and output order follows items, then
// the usages within an item. A compose or all scope gives one action per user, so one item can
// produce several actions. If lookup is empty, every Compose record counts as not found.
std::pair<std::vector<UpdatePlanAction>, std::vector<UpdatePlanAction>> buildDockerUpdatePlan(
    const std::vector<UpdatePlanItem>& items, const ResultIndex& index, const ProjectLookup& lookup) {
  std::vector<UpdatePlanAction> actions, skipped;
  for (const auto& item : items) {
    // An unknown key is skipped before any tag handling, with both key and image set to the
    // requested key.
    auto it = index.find(item.key);
    if (it == index.end()) {
      UpdatePlanAction s;
      s.key = s.image = item.key;
      s.status = "skipped";
      s.message = "未找到该镜像的检测结果，请先重新检测。";
      skipped.push_back(std::move(s));
      continue;
    }
    const UpdateResult& res = it->second;
    // The target tag is the item's trimmed tag, else the scan's latest_tag, else the current tag.
    // For example, with tag "", latest_tag "1.5", current "1.4" and image "nginx", next is
    // "nginx:1.5" and prev is "nginx:1.4".
    std::string target = trimSpace(item.tag);
    if (target.empty()) target = res.latest_tag;
    if (target.empty()) target = res.tag;
    const std::string next = res.image + ":" + target;
    const std::string prev = res.image + ":" + res.tag;
    // Fills the fields shared by actions and skipped entries. It captures item, res, target and
    // next by reference, so it is only valid inside this iteration.
    auto entry = [&](std::string kind) {
      UpdatePlanAction a;
      a.key = item.key;
      a.kind = std::move(kind);
      a.image = res.image;
      a.tag = target;
      a.next_image = next;
      return a;
    };
    // When u is given, the entry names its project and service. A compose_build entry gets the
    // bare image name as next_image, matching the pending compose_build action, which rebuilds
    // instead of pulling a tag.
    auto skip = [&](std::string kind, std::string message, const UpdateUsage* u = nullptr) {
      UpdatePlanAction s = entry(std::move(kind));
      if (u) {
        s.project = u->project;
        s.service = u->service;
      }
      if (s.kind == "compose_build") s.next_image = res.image;
      s.status = "skipped";
      s.message = std::move(message);
      skipped.push_back(std::move(s));
    };
    // The downgrade check runs before scope handling, so an older target skips the whole item as
    // one entry with an empty kind.
    if (dockerUpdateTagIsOlder(target, res.tag)) {
      skip("", fmt::format("目标版本 {} 低于当前版本 {}，已跳过以避免降级。", target, res.tag));
      continue;
    }
    // The compose scope keeps only the usages dockerUpdateComposeUsages returns for item.project.
    // Every other scope keeps each usage for which isUser() holds.
    std::string scope = normalizeDockerUpdatePlanScope(item.scope);
    std::vector<UpdateUsage> users;
    if (scope == "compose") {
      users = dockerUpdateComposeUsages(res.usages, item.project);
      if (users.empty()) {
        skip("", "该镜像没有被 Compose 项目服务使用，请到本地镜像页更新。");
        continue;
      }
    } else {
      for (const auto& u : res.usages)
        if (u.isUser()) users.push_back(u);
    }
    // Only the image and all scopes reach here, since an empty compose scope has already
    // continued. Image scope with a local image gives a pull-only action, image scope without one
    // is skipped, and all scope is skipped as nothing to update. Image scope with users falls
    // through to the per-user actions below.
    if (users.empty()) {
      if (scope == "image" && res.local) {
        UpdatePlanAction a = entry("image");
        a.steps = {fmt::format("拉取镜像 {}", next), "拉取完成后保留本地镜像，不删除、不停止任何容器"};
        a.impact = {"只更新本地镜像，不影响运行中的容器", "不会删除 Compose 项目、项目配置、数据卷或网络",
                    "Compose 项目服务如需使用新镜像，请到 Compose 页执行更新"};
        a.status = "pending";
        actions.push_back(std::move(a));
      } else if (scope == "image") {
        skip("", "本地镜像列表中未找到该镜像。");
      } else {
        skip("", "本地存在该镜像，但没有正在使用它的 Compose 服务或独立容器，无需执行更新。");
      }
      continue;
    }
    for (const auto& u : users) {
      if (u.kind == "container") {
        // prev_image is recorded so pruneOldImages can later remove the old image once the run
        // succeeds.
        UpdatePlanAction a = entry("container");
        a.container = u.container;
        a.container_id = u.container_id;
        a.prev_image = prev;
        a.steps = {fmt::format("先拉取 {}，旧容器保持运行", next), fmt::format("停止并删除旧容器 {}", u.container),
                   "按原配置用新镜像重建并启动同名容器", "失败时用原镜像恢复旧容器"};
        a.impact = {"仅重建该容器，其他容器不受影响", "保留原有数据卷、网络、端口与启动参数",
                    "不删除镜像、卷、网络或 Compose 项目配置"};
        a.warnings = {"更新期间该容器会短暂中断服务。"};
        a.status = "pending";
        actions.push_back(std::move(a));
        continue;
      }
      // The lookup runs only for Compose usages, and an empty lookup gives nullopt.
      auto rec = lookup ? lookup(u.project) : std::nullopt;
      // A build service is refused only when its record is found and protected. A missing record
      // still gives a pending action, and applyComposeBuild looks the record up again when it
      // runs. No prev_image is set, so pruning never touches build images.
      if (u.kind == "compose_build") {
        if (rec && dockerComposeProjectProtected(*rec)) {
          skip("compose_build", std::string(kReasonProtected), &u);
          continue;
        }
        UpdatePlanAction a = entry("compose_build");
        a.project = u.project;
        a.service = u.service;
        a.next_image = res.image;
        a.steps = {fmt::format("执行 docker compose build {}", u.service), fmt::format("执行 docker compose up -d {}", u.service)};
        a.impact = {"按项目现有 build 配置重新构建镜像", "仅重建该服务容器", "不修改 Compose 文件、不删除卷与网络"};
        a.status = "pending";
        actions.push_back(std::move(a));
        continue;
      }
      // A compose_image action needs, in this order, a record, an unprotected project, a parseable
      // config, the named service, no build section and an editable image scalar. The first check
      // that fails supplies the skip reason.
      if (!rec) {
        skip("compose_image", "未找到该 Compose 项目的配置记录，无法安全修改 YAML。", &u);
        continue;
      }
      if (dockerComposeProjectProtected(*rec)) {
        skip("compose_image", std::string(kReasonProtected), &u);
        continue;
      }
      auto services = composeProjectServiceConfigs(*rec);
      if (!services) {
        skip("compose_image", "无法解析 Compose 配置：" + services.error().message(), &u);
        continue;
      }
      auto svc = std::find_if(services->begin(), services->end(), [&](const auto& s) { return s.Name == u.service; });
      if (svc == services->end()) {
        skip("compose_image", "Compose 配置中未找到该服务。", &u);
        continue;
      }
      if (svc->Build) {
        // This skip is labelled compose_build even though no build action is created for this
        // usage.
        skip("compose_build", "该服务同时使用 build 配置，需要走构建分支；请在该服务上单独执行构建更新。", &u);
        continue;
      }
      if (!svc->editable()) {
        skip("compose_image", "无法安全定位 Compose 文件中的 image 标量，已跳过以免破坏配置。", &u);
        continue;
      }
      UpdatePlanAction a = entry("compose_image");
      a.project = u.project;
      a.service = u.service;
      // prev_image lets pruneOldImages delete the replaced image after a successful run.
      a.prev_image = prev;
      a.steps = {fmt::format("将 {} 的 image 改为 {}", u.service, next),
                 fmt::format("执行 docker compose up -d --force-recreate {}", u.service), "失败时自动恢复原 YAML 并重新启动原服务"};
      a.impact = {"仅修改该服务对应的 Compose 文件 image 标量", "仅重建该服务容器，其他服务与容器不受影响",
                  "不删除镜像、卷、网络或项目配置"};
      a.status = "pending";
      actions.push_back(std::move(a));
    }
  }
  return {std::move(actions), std::move(skipped)};
}

PlanManager::PlanManager(NowFn now, Context parent) : now_(std::move(now)), parent_(std::move(parent)) {}

// Only "ready" plans expire, and an expires_unix of 0 never expires. The strict comparison keeps a
// plan valid through its expiry second.
bool PlanManager::expiredLocked(const Entry& e) const {
  return e.plan.state == "ready" && e.plan.expires_unix != 0 && e.plan.expires_unix < nowUnix();
}

// Pruning runs before the insert, so the map can hold kKeptPlans + 1 plans afterwards. The id
// combines wall-clock nanoseconds with an increasing counter, so two plans made in the same
// nanosecond still differ. The plan expires kPlanLifetime (900 s) after creation. The returned
// copy is taken before the entry is moved into the map.
UpdatePlan PlanManager::create(std::vector<UpdatePlanAction> actions, std::vector<UpdatePlanAction> skipped) {
  std::lock_guard lk(mu_);
  pruneLocked();
  WallTime now = now_();
  Entry e;
  e.plan.id = fmt::format("update-{}-{}",
                          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(), ++seq_);
  e.plan.state = "ready";
  e.plan.status = "等待确认";
  e.plan.actions = std::move(actions);
  e.plan.skipped = std::move(skipped);
  e.plan.created_unix = e.plan.updated_unix = unixSeconds(now);
  e.plan.expires_unix = e.plan.created_unix + kPlanLifetime.count();
  UpdatePlan copy = e.plan;
  plans_.emplace(copy.id, std::move(e));
  return copy;
}

// An expired plan is reported as absent but stays in the map, because only create prunes.
std::optional<UpdatePlan> PlanManager::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = plans_.find(id);
  if (it == plans_.end() || expiredLocked(it->second)) return std::nullopt;
  return it->second.plan;
}

// stored is set to whether an unexpired plan with this id exists, even one that is not ready, so
// callers can tell 404 from 409. Only a ready plan starts. Its context descends from parent_ with
// a 30-minute deadline and is kept on the entry so finish or cancel can cancel it.
std::optional<PlanManager::Begun> PlanManager::begin(const std::string& id, bool* stored) {
  std::lock_guard lk(mu_);
  auto it = plans_.find(id);
  bool exists = it != plans_.end() && !expiredLocked(it->second);
  if (stored) *stored = exists;
  if (!exists || it->second.plan.state != "ready") return std::nullopt;
  Context ctx = parent_.withTimeout(kApplyDeadline);
  it->second.ctx = ctx;
  it->second.plan.state = "applying";
  it->second.plan.status = "正在执行更新";
  it->second.plan.updated_unix = nowUnix();
  return Begun{it->second.plan, ctx};
}

// Unknown or final plans are left untouched. change runs while mu_ is held, so it must not call
// back into this PlanManager, whose std::mutex is not recursive.
void PlanManager::update(const std::string& id, const std::function<void(UpdatePlan&)>& change) {
  std::lock_guard lk(mu_);
  auto it = plans_.find(id);
  if (it == plans_.end() || it->second.plan.final()) return;
  change(it->second.plan);
  it->second.plan.updated_unix = nowUnix();
}

// Unlike update, this also writes to final plans, which lets the old-image clean-up add lines
// after finish.
void PlanManager::appendLog(const std::string& id, const std::string& line) {
  std::lock_guard lk(mu_);
  auto it = plans_.find(id);
  if (it == plans_.end()) return;
  it->second.plan.log.push_back(line);
  it->second.plan.updated_unix = nowUnix();
}

// Once a plan is final, later calls are ignored, so whichever of finish or cancel comes first
// decides the outcome. The stored context is cancelled so work still bound to it stops.
void PlanManager::finish(const std::string& id, const std::string& state, const std::string& status,
                         const std::string& error) {
  std::lock_guard lk(mu_);
  auto it = plans_.find(id);
  if (it == plans_.end() || it->second.plan.final()) return;
  UpdatePlan& p = it->second.plan;
  p.state = state;
  p.status = status;
  p.error = error;
  p.finished_unix = p.updated_unix = nowUnix();
  if (it->second.ctx) it->second.ctx->cancel();
  it->second.ctx.reset();
}

// A final plan is returned unchanged. An expired ready plan can still be cancelled, because this
// path does not check expiry. After cancel, the runner's own update and finish calls become
// no-ops, so action statuses stop changing.
std::optional<UpdatePlan> PlanManager::cancel(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = plans_.find(id);
  if (it == plans_.end()) return std::nullopt;
  UpdatePlan& p = it->second.plan;
  if (p.final()) return p;
  bool applying = p.state == "applying";
  if (it->second.ctx) it->second.ctx->cancel();
  it->second.ctx.reset();
  p.state = "canceled";
  p.status = applying ? "已请求取消，正在结束当前步骤" : "已取消";
  p.finished_unix = p.updated_unix = nowUnix();
  return p;
}

// Returns a copy, or an empty list for an unknown id.
std::vector<UpdatePlanAction> PlanManager::actionsSnapshot(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = plans_.find(id);
  if (it == plans_.end()) return {};
  return it->second.plan.actions;
}

size_t PlanManager::size() const {
  std::lock_guard lk(mu_);
  return plans_.size();
}

// Runs only above kKeptPlans and removes the least recently updated plans first, with ties ordered
// by id. Applying plans are never removed, so many running plans can keep the map above the limit.
// For example, 22 plans with 1 applying lose their 2 oldest non-applying entries, leaving 20, and
// create then adds one, making 21.
void PlanManager::pruneLocked() {
  if (plans_.size() <= kKeptPlans) return;
  std::vector<std::pair<int64_t, std::string>> order;
  for (const auto& [id, e] : plans_)
    if (e.plan.state != "applying") order.emplace_back(e.plan.updated_unix, id);
  std::sort(order.begin(), order.end());
  for (const auto& [t, id] : order) {
    if (plans_.size() <= kKeptPlans) break;
    plans_.erase(id);
  }
}

}  // namespace vorna::docker
