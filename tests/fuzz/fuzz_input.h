// Small helpers shared by the fuzz entries: splitting one input into parts
// and a check that aborts (a fuzzing engine reports an abort as a crash).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace vorna::fuzz {

#define VORNA_FUZZ_CHECK(cond)                                   \
  do {                                                           \
    if (!(cond)) {                                               \
      std::fprintf(stderr, "fuzz check failed: %s\n", #cond);    \
      std::abort();                                              \
    }                                                            \
  } while (0)

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each "\n--\n" into at most `max` parts (the last keeps
// the rest), so one corpus file can carry a base and a reference, a header
// and a body …
inline std::vector<std::string_view> parts(std::string_view in, size_t max) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < max) {
    size_t at = in.find("\n--\n");
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + 4);
  }
  out.push_back(in);
  return out;
}

}  // namespace vorna::fuzz
