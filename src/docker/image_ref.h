// Image references as the engine, Compose files and containers write them
// ("nginx", "library/nginx:1.25", "myhost:5000/team/app@sha256:…"), parsed
// into the parts that registry requests and update keys need. Pure.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::docker {

// The public registry: its short name, and the two further host names that
// mean the same registry when a reference spells them out.
inline constexpr std::string_view kDockerDefaultRegistry = "docker.io";
inline constexpr std::string_view kDockerDefaultRegistryAliases[] = {"index.docker.io", "registry-1.docker.io"};

struct ImageReference {
  std::string Raw;         // the input, trimmed
  std::string Repository;  // path on its registry ("library/nginx")
  std::string Display;     // name shown and keyed ("nginx", "myhost:5000/team/app")
  std::string Tag;         // "latest" when none is written
  std::string Registry;    // lower-case host[:port], kDockerDefaultRegistry by default
  std::string Digest;      // after the last "@", as written
  bool Local = false, FromCompose = false, FromContainer = false;

  // Display@Digest with a digest, else Display:Tag.
  std::string key() const;
  // A tagged reference of the public registry without a digest.
  bool checkable() const;
};

// Errors (messages shown to the user): "镜像名称为空", "无效的镜像引用",
// "无效的镜像标签".
//
// Only what the engine's reference grammar allows is accepted: visible ASCII
// only, path components of alphanumerics and single separators (no "..",
// no "//"), a registry of host labels or a bracketed IPv6 address with an
// optional port, a tag of word characters, "." and "-" (at most 128), a
// digest of an algorithm and at least 32 hexadecimal digits, and a name of
// at most 255 characters. Capitals in the path, blanks around the whole,
// an empty tag after ":" and "/" around the name are let through as written
// by hand. key() of a parsed reference parses back to the same registry,
// repository, display name and digest (and tag, without a digest).
Result<ImageReference> parseDockerImageReference(std::string_view raw);

// A tag as the grammar allows it.
bool dockerImageTagValid(std::string_view tag);
// A name ([registry/]path, no tag, no digest) as the grammar allows it.
bool dockerImageNameValid(std::string_view name);

}  // namespace vorna::docker
