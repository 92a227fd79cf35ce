// The reverse proxy's parser of upstream answers (head limits, framing).
#include "fuzz_input.h"
#include "http/message_parsing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool head = data[0] & 1;
  auto text = vorna::fuzz::asText(data + 1, size - 1);
  auto res = vorna::http::parseUpstreamResponse(text, 64 * 1024, head);
  VORNA_FUZZ_CHECK(res.body.size() <= text.size());
  if (head) VORNA_FUZZ_CHECK(res.body.empty());
  return 0;
}
