/*
 * Finds which images the host uses and checks each one against the registry sources.
 * dockerUpdateCollectTargets merges tagged local images, services of the given Compose projects
 * and standalone containers by reference key into UpdateTargets, each carrying its usages and
 * local repository digest. dockerUpdateCheckTarget turns one target into an UpdateResult: a
 * rebuild or an uncheckable reference is answered without the network; otherwise the sources are
 * tried in turn under one time budget until one returns a manifest digest. Tags are ordered by
 * their numeric dot parts.
 */
#include "docker/update_check.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/log.h"
#include "base/strings.h"
#include "docker/compose_file.h"
#include "docker/compose_records.h"
#include "docker/config_records.h"
#include "docker/image_ref.h"
#include "docker/records.h"

namespace vorna::docker {

// duration_cast truncates toward zero, so a pre-1970 time with a fraction of a second rounds
// toward 1970.
int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Empty strings and false flags are left out, so a reader must treat a missing key as empty or
// false.
Json UpdateUsage::toJSON() const {
  Json j = Json::object();
  j["kind"] = kind;
  if (!project.empty()) j["project"] = project;
  if (!service.empty()) j["service"] = service;
  if (!container.empty()) j["container"] = container;
  if (!container_id.empty()) j["container_id"] = container_id;
  if (running) j["running"] = true;
  if (local) j["local"] = true;
  return j;
}

Json UpdateTag::toJSON() const {
  Json j = Json::object();
  j["tag"] = tag;
  if (!digest.empty()) j["digest"] = digest;
  if (current) j["current"] = true;
  if (newer) j["newer"] = true;
  return j;
}

Json UpdateAttempt::toJSON() const {
  Json j = Json::object();
  j["source"] = source;
  if (!error_code.empty()) j["error_code"] = error_code;
  if (!error.empty()) j["error"] = error;
  return j;
}

Json UpdateResult::toJSON() const {
  Json j = Json::object();
  j["key"] = key;
  j["image"] = image;
  j["tag"] = tag;
  j["status"] = status;
  if (rebuild_available) j["rebuild_available"] = true;
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("reason", reason);
  opt("message", message);
  opt("local_digest", local_digest);
  opt("remote_digest", remote_digest);
  opt("latest_tag", latest_tag);
  if (!candidates.empty()) {
    Json a = Json::array();
    for (const auto& c : candidates) a.push_back(c.toJSON());
    j["candidates"] = a;
  }
  j["candidates_order_known"] = candidates_order_known;
  opt("source", source);
  opt("error_code", error_code);
  opt("error", error);
  if (!attempts.empty()) {
    Json a = Json::array();
    for (const auto& c : attempts) a.push_back(c.toJSON());
    j["attempts"] = a;
  }
  if (!usages.empty()) {
    Json a = Json::array();
    for (const auto& c : usages) a.push_back(c.toJSON());
    j["usages"] = a;
  }
  j["checked_at_unix"] = checked_at_unix;
  j["local"] = local;
  if (protected_) j["protected"] = true;
  j["from_compose"] = from_compose;
  j["from_container"] = from_container;
  return j;
}

// Folds case, drops one leading "v" and moves everything from the first "-" or "+" into the
// suffix: "V7+build" gives parts {7} and suffix "+build". When nothing is left before the suffix,
// as in "v" or "-alpine", ok stays false.
VersionParts dockerUpdateVersionParts(std::string_view tag) {
  VersionParts v;
  std::string t = toLower(trimSpace(tag));
  if (!t.empty() && t[0] == 'v') t.erase(0, 1);
  if (auto cut = t.find_first_of("-+"); cut != std::string::npos) {
    v.suffix = t.substr(cut);
    t.resize(cut);
  }
  if (t.empty()) return v;
  // An empty piece or one that is not a whole non-negative number fails the tag: "1..2" has an
  // empty piece, "3rc1" leaves unread characters, and "99999999999999999999" overflows int64.
  for (const auto& piece : split(t, ".")) {
    if (piece.empty()) return VersionParts{{}, v.suffix, false};
    int64_t n = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc() || p != piece.data() + piece.size() || n < 0) return VersionParts{{}, v.suffix, false};
    v.parts.push_back(n);
  }
  v.ok = true;
  return v;
}

// Comparing up to the longer length makes "1.0" equal to "1.0.0"; suffixes play no part.
int compareVersionParts(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    int64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Keeps at most limit tags (10 when limit is below 1), highest first, and the returned flag is
// always true. Tags without numeric parts, such as "latest", and repeats after trimming are
// dropped.
std::pair<std::vector<UpdateTag>, bool> dockerUpdateCandidateTags(std::string_view current,
                                                                  const std::vector<std::string>& tags, int limit) {
  if (limit < 1) limit = 10;
  struct Kept {
    std::string tag;
    std::vector<int64_t> parts;
  };
  std::vector<Kept> kept;
  std::vector<std::string> seen;
  for (const auto& raw : tags) {
    std::string t = trimSpace(raw);
    // A registry's tag list is outside input: a tag the grammar refuses
    // never becomes part of a reference to pull or to write into a file.
    if (t.empty() || !dockerImageTagValid(t)) continue;
    auto v = dockerUpdateVersionParts(t);
    if (!v.ok) continue;
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    kept.push_back({t, v.parts});
  }
  // stable_sort keeps the input order among equal versions: "1.10" stays before "1.10.0", and
  // "1.9" before "1.9-alpine", since suffixes are ignored.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return compareVersionParts(a.parts, b.parts) > 0; });
  auto cur = dockerUpdateVersionParts(current);
  std::vector<UpdateTag> out;
  for (const auto& k : kept) {
    if (int(out.size()) >= limit) break;
    UpdateTag t;
    t.tag = k.tag;
    t.current = k.tag == current;
    // newer needs a numeric current tag and a strictly higher version, whatever the suffix:
    // against "1.25-alpine", "1.26-perl" is newer and "1.24" is not.
    t.newer = cur.ok && k.tag != current && compareVersionParts(k.parts, cur.parts) > 0;
    out.push_back(std::move(t));
  }
  return {std::move(out), true};
}

bool dockerUpdateTagIsOlder(std::string_view target, std::string_view current) {
  std::string t = trimSpace(target), c = trimSpace(current);
  if (t.empty() || c.empty() || t == c) return false;
  auto a = dockerUpdateVersionParts(t), b = dockerUpdateVersionParts(c);
  if (!a.ok || !b.ok) return false;
  return compareVersionParts(a.parts, b.parts) < 0;
}

std::vector<UpdateUsage> dockerUpdateComposeUsages(const std::vector<UpdateUsage>& usages, std::string_view project) {
  std::string p = trimSpace(project);
  std::vector<UpdateUsage> out;
  for (const auto& u : usages)
    if (u.isCompose() && (p.empty() || u.project == p)) out.push_back(u);
  return out;
}

// Returns the digest of the first valid "name@digest" entry whose name has ref's registry and
// repository, with the tag ignored, or empty. An image tagged both nginx:1.25 and web:2 therefore
// gets the nginx digest for the first tag only.
std::string dockerLocalDigestForRepository(const std::vector<std::string>& repoDigests, const ImageReference& ref) {
  for (const auto& raw : repoDigests) {
    std::string entry = trimSpace(raw);
    auto at = entry.rfind('@');
    if (at == std::string::npos || at == 0) continue;
    std::string digest = trimSpace(std::string_view(entry).substr(at + 1));
    if (!dockerDigestLooksValid(digest)) continue;
    auto parsed = parseDockerImageReference(entry.substr(0, at));
    if (!parsed || parsed->Registry != ref.Registry || parsed->Repository != ref.Repository) continue;
    return digest;
  }
  return {};
}

namespace {

// Merges sightings by reference key. index gives a key's position in targets, which keep
// first-seen order. A later sighting only fills a missing local digest, and it can turn Rebuild on
// but never off.
struct Collector {
  std::vector<UpdateTarget> targets;
  std::map<std::string, size_t> index;

  void add(const ImageReference& ref, const std::string& localDigest, bool rebuild, const UpdateUsage& usage) {
    std::string key = ref.key();
    auto [it, fresh] = index.try_emplace(key, targets.size());
    if (fresh) {
      UpdateTarget t;
      t.Ref = ref;
      t.LocalDigest = localDigest;
      t.Rebuild = rebuild;
      targets.push_back(std::move(t));
    }
    UpdateTarget& t = targets[it->second];
    if (!fresh) {
      if (t.LocalDigest.empty() && !localDigest.empty()) t.LocalDigest = localDigest;
      t.Rebuild = t.Rebuild || rebuild;
    }
    // A usage counts as a repeat on the same container id, on the same Compose kind, project and
    // service, or on a second plain local usage, so an image with two local sightings keeps one
    // local usage.
    for (const auto& u : t.Usages) {
      if (usage.kind == "container" && u.kind == "container" && u.container_id == usage.container_id) return;
      if (usage.isCompose() && u.kind == usage.kind && u.project == usage.project && u.service == usage.service) return;
      if (!usage.isUser() && !u.isUser()) return;
    }
    t.Usages.push_back(usage);
  }
};

}  // namespace

// Fills targets in a fixed order: local tags, then Compose services by project name, then
// containers outside Compose. A failed image or container listing fails the whole call; a project
// whose service configs cannot be read is logged and skipped.
EngineResult<std::vector<UpdateTarget>> dockerUpdateCollectTargets(
    const Context& ctx, const EngineClient& client, const std::vector<ComposeProjectRecord>& projects) {
  auto images = listImages(ctx, client);
  if (!images) return std::unexpected(images.error());
  std::map<std::string, std::vector<std::string>> digestsByID;
  for (const auto& img : *images) {
    std::string id = trimSpace(img.ID);
    if (!id.empty()) digestsByID[id] = img.RepoDigests;
  }
  Collector col;
  for (const auto& img : *images) {
    for (const auto& tag : img.RepoTags) {
      auto ref = parseDockerImageReference(tag);
      // Uncheckable references, such as a private registry's, never become targets, here or for
      // Compose images and containers.
      if (!ref || !ref->checkable()) continue;
      UpdateUsage u;
      u.local = true;
      col.add(*ref, dockerLocalDigestForRepository(img.RepoDigests, *ref), false, u);
    }
  }
  std::vector<ComposeProjectRecord> sorted = projects;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  for (const auto& project : sorted) {
    auto services = composeProjectServiceConfigs(project);
    if (!services) {
      log::printf("[docker] 解析 Compose 项目 {} 服务配置失败: {}", project.Name, services.error().message());
      continue;
    }
    for (const auto& svc : *services) {
      std::string image = trimSpace(svc.Image);
      if (image.empty() && !svc.Build) continue;
      ImageReference ref;
      if (!image.empty()) {
        auto parsed = parseDockerImageReference(image);
        if (!parsed || !parsed->checkable()) continue;
        ref = *parsed;
      } else {
        ref.Raw = ref.Repository = ref.Display = "compose-build://" + project.Name + "/" + svc.Name;
        ref.Tag = "build";
        ref.Registry = "compose-build";
      }
      UpdateUsage u;
      // A service with both build and image keeps its image reference but counts as a build, so
      // its target gets Rebuild.
      u.kind = svc.Build ? "compose_build" : "compose_image";
      u.project = project.Name;
      u.service = svc.Name;
      col.add(ref, "", svc.Build, u);
    }
  }
  auto containers = listContainers(ctx, client);
  if (!containers) return std::unexpected(containers.error());
  for (const auto& c : *containers) {
    auto label = [&](const char* k) {
      auto it = c.Labels.find(k);
      return it == c.Labels.end() ? std::string() : trimSpace(it->second);
    };
    // Containers with either Compose label are skipped, even when only one of the two is set.
    if (!label(kLabelComposeProject).empty() || !label(kLabelComposeService).empty()) continue;
    auto ref = parseDockerImageReference(c.Image);
    if (!ref || !ref->checkable()) continue;
    std::string digest;
    if (auto it = digestsByID.find(trimSpace(c.ImageID)); it != digestsByID.end())
      digest = dockerLocalDigestForRepository(it->second, *ref);
    UpdateUsage u;
    u.kind = "container";
    // The engine names containers with a leading slash, so "/one" becomes "one"; only the first
    // name is kept.
    if (!c.Names.empty()) u.container = hasPrefix(c.Names[0], "/") ? c.Names[0].substr(1) : c.Names[0];
    u.container_id = c.ID;
    u.running = equalFold(c.State, "running");
    col.add(*ref, digest, false, u);
  }
  return std::move(col.targets);
}

namespace {

// Every result starts as "unknown", with one origin flag set per usage kind: container, Compose,
// or otherwise local.
UpdateResult startResult(const UpdateTarget& target, int64_t now) {
  UpdateResult r;
  r.key = target.Ref.key();
  r.image = target.Ref.Display;
  r.tag = target.Ref.Tag;
  r.rebuild_available = target.Rebuild;
  r.local_digest = target.LocalDigest;
  r.usages = target.Usages;
  r.checked_at_unix = now;
  r.status = "unknown";
  for (const auto& u : target.Usages) {
    if (u.kind == "container") r.from_container = true;
    else if (u.isCompose()) r.from_compose = true;
    else r.local = true;
  }
  return r;
}

}  // namespace

UpdateResult dockerUpdateResultFromTarget(const UpdateTarget& target, int64_t nowUnix) {
  return startResult(target, nowUnix);
}

// Works in a fixed order: a build target is update_available with no registry call, an uncheckable
// reference is not_checkable, and only then are the sources tried. Only a manifest-digest failure
// moves on to the next source; a tag-listing failure is recorded, but the result is still built
// from that source.
UpdateResult dockerUpdateCheckTarget(const Context& ctx, RegistryClient& registry, const UpdateTarget& target,
                                     const CheckOptions& opts) {
  UpdateResult r = startResult(target, unixSeconds(opts.now()));
  if (target.Rebuild) {
    r.status = "update_available";
    r.reason = "该 Compose 服务使用 build 配置，可通过重新构建获取最新代码或基础镜像。";
    return r;
  }
  if (!target.Ref.checkable()) {
    r.status = "not_checkable";
    r.reason = "仅支持检测 Docker Hub 官方仓库的带标签镜像；私有仓库与摘要引用不参与检测。";
    return r;
  }
  Context budget = ctx.withTimeout(opts.budget);
  std::vector<UpdateAttempt> attempts;
  for (const auto& source : dockerUpdateSources(opts.sources)) {
    // This check uses the shared budget before each source, so a context that is already cancelled
    // returns user_canceled without any request.
    if (budget.done()) {
      r.status = "error";
      r.error_code = "user_canceled";
      r.error = "检测已取消";
      r.attempts = attempts;
      budget.cancel();
      return r;
    }
    auto digest = registry.manifestDigest(budget, source.Base, target.Ref.Repository, target.Ref.Tag);
    if (!digest) {
      auto c = classifyDockerUpdateError(digest.error());
      attempts.push_back({source.Label, c.code, c.message});
      continue;
    }
    bool listFailed = false;
    std::vector<std::string> tags;
    // The first listing, with an empty last argument, decides listFailed. The second, with the
    // current tag, only adds tags, and its failure is ignored. dockerUpdateCandidateTags removes
    // repeats between the two.
    if (auto first = registry.listTags(budget, source.Base, target.Ref.Repository, ""); first) {
      tags = std::move(*first);
    } else {
      listFailed = true;
      auto c = classifyDockerUpdateError(first.error());
      attempts.push_back({source.Label, c.code, "标签列表获取失败：" + c.message});
    }
    if (auto second = registry.listTags(budget, source.Base, target.Ref.Repository, target.Ref.Tag); second)
      tags.insert(tags.end(), second->begin(), second->end());
    r.source = source.Label;
    r.remote_digest = *digest;
    r.attempts = attempts;
    auto [candidates, known] = dockerUpdateCandidateTags(target.Ref.Tag, tags, 10);
    r.candidates = std::move(candidates);
    r.candidates_order_known = known;
    // latest_tag is the highest candidate. With no candidates it is the current tag only when the
    // first listing failed, and otherwise stays empty.
    if (!r.candidates.empty()) r.latest_tag = r.candidates[0].tag;
    else if (listFailed) r.latest_tag = target.Ref.Tag;
    // A newer version tag wins; otherwise the digest decides, and without a local digest the
    // answer stays unknown. "latest" has no numeric parts, so for it no candidate is newer and
    // only the digest counts.
    bool newer = std::any_of(r.candidates.begin(), r.candidates.end(), [](const UpdateTag& t) { return t.newer; });
    if (newer) {
      r.status = "update_available";
    } else if (target.LocalDigest.empty()) {
      r.status = "unknown";
      r.reason = "本地镜像没有可比较的仓库摘要（可能由本地构建或已重命名），无法判断是否有更新。";
    } else {
      r.status = r.remote_digest == target.LocalDigest ? "up_to_date" : "update_available";
    }
    budget.cancel();
    return r;
  }
  budget.cancel();
  r.status = "error";
  // When every source fails, the result takes the last attempt's code and message;
  // registry_unreachable is used only when no source was tried at all.
  if (!attempts.empty()) {
    r.error_code = attempts.back().error_code;
    r.error = attempts.back().error;
  } else {
    r.error_code = "registry_unreachable";
    r.error = "所有检测源都无法访问";
  }
  r.reason = "所有加速地址与官方源都未能返回结果，请检查网络、DNS 与代理配置。";
  r.attempts = std::move(attempts);
  return r;
}

// A project is protected when its normalized name starts with "vra-" in any case, or when a config
// file, the project dir or the working dir contains "@appcenter" in any case. "my-vra-app" is not
// protected, because only the prefix counts.
bool dockerComposeProjectProtected(const ComposeProjectRecord& raw) {
  ComposeProjectRecord r = normalizeComposeProjectRecord(raw);
  if (hasPrefix(toLower(trimSpace(r.Name)), "vra-")) return true;
  auto marked = [](const std::string& s) { return contains(toLower(trimSpace(s)), "@appcenter"); };
  for (const auto& f : r.ConfigFiles)
    if (marked(f)) return true;
  return marked(r.ProjectDir) || marked(r.WorkingDir);
}

// True only with a lookup, no container usage, at least one Compose usage, and every Compose
// usage's project found and protected. Local usages are ignored, and a project the lookup cannot
// find counts as unprotected.
bool dockerUpdateTargetProtected(const UpdateTarget& target, const ProjectLookup& lookup) {
  if (!lookup) return false;
  bool marked = false;
  for (const auto& u : target.Usages) {
    if (u.kind == "container") return false;
    if (!u.isCompose()) continue;
    auto rec = lookup(u.project);
    if (!rec || !dockerComposeProjectProtected(*rec)) return false;
    marked = true;
  }
  return marked;
}

}  // namespace vorna::docker
