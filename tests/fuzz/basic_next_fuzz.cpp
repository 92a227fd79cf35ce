// The return path after a Basic login: whatever comes in, what goes out is
// a local path that a browser cannot read as another host.
#include <string>

#include "fuzz_input.h"
#include "proxy/addons/basic_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string next = vorna::proxy::addons::safeBasicAuthNext(vorna::fuzz::asText(data, size));
  VORNA_FUZZ_CHECK(!next.empty() && next[0] == '/');
  VORNA_FUZZ_CHECK(next.size() == 1 || (next[1] != '/' && next[1] != '\\'));
  for (unsigned char c : next) VORNA_FUZZ_CHECK(c >= 0x20 && c != 0x7f && c != '\\');
  // Stable: checking it again changes nothing.
  VORNA_FUZZ_CHECK(vorna::proxy::addons::safeBasicAuthNext(next) == next);
  return 0;
}
