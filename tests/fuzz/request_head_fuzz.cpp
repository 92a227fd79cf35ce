// The server's request head parser and checks on arbitrary bytes.
#include "fuzz_input.h"
#include "http/message_parsing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorna::http::Request r;
  auto res = vorna::http::parseRequestHead(vorna::fuzz::asText(data, size), 16384, r);
  VORNA_FUZZ_CHECK(res.used <= size);
  if (res.complete && res.status == 0) {
    // An accepted head has a usable target and no framing header left over.
    VORNA_FUZZ_CHECK(!r.method.empty());
    VORNA_FUZZ_CHECK(!r.header.has("Transfer-Encoding"));
    (void)r.url.requestURI();
  }
  return 0;
}
