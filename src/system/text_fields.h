// Small text helpers of the host readers.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace vorna::system {

// The blank-separated fields of one line of a /proc file or a tool's table
// (blanks and tabs; runs of them count as one).
inline std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// The first of the values that is not blank, trimmed; empty when all are.
inline std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    std::string t = trimSpace(v);
    if (!t.empty()) return t;
  }
  return {};
}

}  // namespace vorna::system
