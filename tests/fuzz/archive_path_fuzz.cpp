// Archive member names: an accepted name always stays inside the root.
#include <string>

#include "base/strings.h"
#include "core/archive.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = "/srv/extract/root";
  auto p = vorna::core::safeArchivePath(root, std::string(vorna::fuzz::asText(data, size)));
  if (p) VORNA_FUZZ_CHECK(*p == root || vorna::hasPrefix(*p, root + "/"));
  return 0;
}
