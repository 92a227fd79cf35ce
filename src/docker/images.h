// Local images and networks as the browser sees them, and the checks in
// front of deleting an image by tag.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "docker/records.h"

namespace vorna::docker {

Json dockerImageViewJSON(const ImageRaw& raw);
Json dockerNetworkViewJSON(const NetworkRaw& raw);

// The trimmed reference when valid; else the reason ("标签不能为空", "标签过长",
// "标签包含无效字符", "标签格式无效", "镜像名称格式无效").
Result<std::string> normalizeDockerImageDeleteReference(std::string_view reference);

struct ImageDeleteTarget {
  std::string target;
  std::string label;  // "镜像标签" or "镜像"
};
// A non-empty reference wins (validated); else the id. The error's text is
// the whole 400 message.
Result<ImageDeleteTarget> dockerImageDeleteTarget(std::string_view id, std::string_view reference);

}  // namespace vorna::docker
