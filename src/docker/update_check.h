// Image update checks: which images the host uses (tagged local images,
// services of remembered Compose projects, standalone containers) and, for
// one image at a time, whether the registry sources hold a newer
// version-like tag or other content under the same tag. Checks only read.
//
// Also the records that scans, plans and the Docker window exchange, and the
// test of Compose projects that an application manager looks after.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "docker/config_records.h"
#include "docker/engine_client.h"
#include "docker/image_ref.h"
#include "docker/registry_client.h"

namespace vorna::docker {

struct UpdateUsage {
  std::string kind;  // "container", "compose_image", "compose_build", "" (the local image)
  std::string project, service, container, container_id;
  bool running = false;
  bool local = false;
  Json toJSON() const;
  bool isCompose() const { return kind == "compose_image" || kind == "compose_build"; }
  bool isUser() const { return kind == "container" || isCompose(); }
};

struct UpdateTag {
  std::string tag, digest;
  bool current = false, newer = false;
  Json toJSON() const;
};

struct UpdateAttempt {
  std::string source, error_code, error;
  Json toJSON() const;
};

struct UpdateResult {
  std::string key, image, tag, status;
  bool rebuild_available = false;
  std::string reason, message, local_digest, remote_digest, latest_tag;
  std::vector<UpdateTag> candidates;
  bool candidates_order_known = false;
  std::string source, error_code, error;
  std::vector<UpdateAttempt> attempts;
  std::vector<UpdateUsage> usages;
  int64_t checked_at_unix = 0;
  bool local = false;
  bool protected_ = false;
  bool from_compose = false, from_container = false;
  Json toJSON() const;
};

struct UpdateTarget {
  ImageReference Ref;
  std::string LocalDigest;
  bool Rebuild = false;
  std::vector<UpdateUsage> Usages;
};

inline constexpr std::string_view kReasonProtected = "这是应用中心管理的 Compose 项目，请使用应用中心进行更新；";

struct VersionParts {
  std::vector<int64_t> parts;
  std::string suffix;
  bool ok = false;
};
VersionParts dockerUpdateVersionParts(std::string_view tag);
// <0, 0, >0; missing positions count as 0.
int compareVersionParts(const std::vector<int64_t>& a, const std::vector<int64_t>& b);
std::pair<std::vector<UpdateTag>, bool> dockerUpdateCandidateTags(std::string_view current,
                                                                  const std::vector<std::string>& tags, int limit);
bool dockerUpdateTagIsOlder(std::string_view target, std::string_view current);
std::vector<UpdateUsage> dockerUpdateComposeUsages(const std::vector<UpdateUsage>& usages, std::string_view project);
std::string dockerLocalDigestForRepository(const std::vector<std::string>& repoDigests, const ImageReference& ref);

// Reads the engine and the remembered projects; touches nothing.
EngineResult<std::vector<UpdateTarget>> dockerUpdateCollectTargets(
    const Context& ctx, const EngineClient& client, const std::vector<ComposeProjectRecord>& projects);

struct CheckOptions {
  UpdateSourceSettings sources;
  NowFn now = systemNow();
  std::chrono::milliseconds budget{90'000};
};
UpdateResult dockerUpdateCheckTarget(const Context& ctx, RegistryClient& registry, const UpdateTarget& target,
                                     const CheckOptions& opts);
UpdateResult dockerUpdateResultFromTarget(const UpdateTarget& target, int64_t nowUnix);

// Protected Compose projects: those of an application manager.
bool dockerComposeProjectProtected(const ComposeProjectRecord& record);
using ProjectLookup = std::function<std::optional<ComposeProjectRecord>(const std::string& name)>;
bool dockerUpdateTargetProtected(const UpdateTarget& target, const ProjectLookup& lookup);

int64_t unixSeconds(WallTime t);

}  // namespace vorna::docker
