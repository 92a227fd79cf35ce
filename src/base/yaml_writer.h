// Writing a node tree of yaml.h back to YAML text, with the tag resolution
// that decides how a scalar reads and the expansion of aliases and merge keys.
//
// A scalar's type is fixed by its tag: an explicit tag, else "str" for a
// quoted or block scalar, else what its plain text reads as. Resolution is
// deliberately generous: a plain text that a YAML 1.1 reader (yes, on, 0x1F,
// 017, 1:20, 2001-12-14, =, <<) or a YAML 1.2 core reader (0o17, 1e3) takes for
// something other than a string resolves to that type, so a string written by
// writeYAML reads back as a string in both. Comments are not kept.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/yaml.h"

namespace vorna {

inline constexpr std::string_view kYAMLStrTag = "tag:yaml.org,2002:str";
inline constexpr std::string_view kYAMLNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kYAMLBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kYAMLIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kYAMLFloatTag = "tag:yaml.org,2002:float";

// The tag a plain, untagged scalar of this text reads as.
std::string plainYAMLTag(std::string_view text);
// The tag of a scalar node (its explicit or pinned tag, else as above);
// empty for other kinds.
std::string resolvedYAMLTag(const YAMLNode& node);
// Gives every scalar below `node` its resolved tag, so that an edit of its
// text keeps its type: "${PUID}" stays a string when it becomes "1000".
void pinYAMLTags(YAMLNode& node);
// A new string scalar.
std::unique_ptr<YAMLNode> yamlString(std::string text);

// A copy of the tree with every alias replaced by a copy of its anchored node
// and every merge key ("<<") applied: a mapping's own keys win over merged
// ones, and among merged mappings the first wins. Anchors are dropped.
// Refused: an undefined alias (also one inside its own anchor), a merge value
// that is not a mapping or a list of mappings, a key repeated in one mapping,
// and a copy of more than `maxNodes` nodes, deeper than `maxDepth` or with
// more than `maxBytes` of scalar text, tags and keys (an alias bomb fails
// after at most `maxNodes` nodes and about `maxBytes` bytes were made; the
// byte bound stops one long scalar aliased many times).
inline constexpr size_t kMaxYAMLExpandedBytes = size_t(64) << 20;
Result<std::unique_ptr<YAMLNode>> expandYAML(const YAMLNode& root, size_t maxNodes, size_t maxDepth = 256,
                                             size_t maxBytes = kMaxYAMLExpandedBytes);

// The tree as YAML text (a document node or any other node as the root):
// block style unless a collection was written in flow style, UTF-8 kept,
// no line folding. A scalar is written plain when its plain text reads as
// its tag; otherwise a string keeps its quoted or block style or is
// double-quoted, and any other type is written with its explicit tag.
Result<std::string> writeYAML(const YAMLNode& root);

}  // namespace vorna
