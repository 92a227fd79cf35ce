#include "docker/image_ref.h"

#include "base/strings.h"

namespace vorna::docker {

std::string ImageReference::key() const {
  if (!Digest.empty()) return Display + "@" + Digest;
  return Display + ":" + Tag;
}

bool ImageReference::checkable() const { return Registry == kDockerDefaultRegistry && !Tag.empty() && Digest.empty(); }

Result<ImageReference> parseDockerImageReference(std::string_view raw) {
  std::string text = trimSpace(raw);
  if (text.empty()) return fail("镜像名称为空");
  if (text == "<none>:<none>") return fail("无效的镜像引用");
  ImageReference ref;
  ref.Raw = text;
  ref.Registry = std::string(kDockerDefaultRegistry);

  if (auto at = text.rfind('@'); at != std::string::npos) {
    ref.Digest = trimSpace(std::string_view(text).substr(at + 1));
    text.resize(at);
  }
  if (auto slash = text.find('/'); slash != std::string::npos) {
    std::string first = text.substr(0, slash);
    if (first.find('.') != std::string::npos || first.find(':') != std::string::npos || first == "localhost") {
      ref.Registry = toLower(first);
      text = text.substr(slash + 1);
    }
  }
  if (auto colon = text.rfind(':'); colon != std::string::npos && text.find('/', colon) == std::string::npos) {
    ref.Tag = trimSpace(std::string_view(text).substr(colon + 1));
    text.resize(colon);
  }
  std::string name = trim(trimSpace(text), "/");
  if (name.empty()) return fail("镜像名称为空");

  bool defaultRegistry = ref.Registry == kDockerDefaultRegistry;
  for (auto alias : kDockerDefaultRegistryAliases) defaultRegistry |= ref.Registry == alias;
  if (defaultRegistry) {
    ref.Registry = std::string(kDockerDefaultRegistry);
    ref.Display = name;
    ref.Repository = name.find('/') == std::string::npos ? "library/" + name : name;
  } else {
    ref.Display = ref.Registry + "/" + name;
    ref.Repository = name;
  }
  if (ref.Tag.empty()) ref.Tag = "latest";
  if (ref.Tag == "<none>") return fail("无效的镜像标签");
  return ref;
}

}  // namespace vorna::docker
