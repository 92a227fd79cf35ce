// The blank-separated fields of one line of a /proc file or a tool's table
// (blanks and tabs; runs of them count as one).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorna::system {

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

}  // namespace vorna::system
