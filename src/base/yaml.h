// YAML documents as a tree of nodes that remembers where each node stood
// (1-based line and column) and how each scalar was written, so callers can
// edit the bytes of one value in place instead of re-emitting a file.
// Aliases stay alias nodes (they are not expanded). Parsing is bounded: a
// document nested deeper than kMaxYAMLDepth or holding more than
// kMaxYAMLNodes nodes is refused.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna {

inline constexpr size_t kMaxYAMLDepth = 128;
inline constexpr size_t kMaxYAMLNodes = 1'000'000;

enum class YAMLKind { kDocument, kSequence, kMapping, kScalar, kAlias };

// Style flags of a node.
enum YAMLStyle : unsigned {
  kYAMLTagged = 1,
  kYAMLDoubleQuoted = 2,
  kYAMLSingleQuoted = 4,
  kYAMLLiteral = 8,
  kYAMLFolded = 16,
  kYAMLFlow = 32,
};

struct YAMLNode {
  YAMLKind kind = YAMLKind::kScalar;
  std::string value;   // scalar text (decoded); alias: the anchor's name
  std::string tag;
  std::string anchor;
  unsigned style = 0;
  int line = 0, column = 0;  // 1-based; the column counts bytes
  // Mapping: keys and values alternating, in document order.
  std::vector<std::unique_ptr<YAMLNode>> children;
};

// The first document of `text`; an empty stream gives an empty document node.
Result<std::unique_ptr<YAMLNode>> parseYAML(std::string_view text);
// The same with a lower node bound, for a reader that would refuse a larger
// tree anyway: a small file of many short nodes then costs no more memory
// than that reader accepts (each node takes well over a hundred bytes).
Result<std::unique_ptr<YAMLNode>> parseYAML(std::string_view text, size_t maxNodes);

// One YAML text holding a single scalar (a token as it appears in a file:
// plain, quoted), decoded to its string.
Result<std::string> decodeYAMLScalar(std::string_view token);

}  // namespace vorna
