// Cookie and Set-Cookie headers and cookie dates: parsed lines write back as
// lines that parse, and no date overflows.
#include <string>

#include "fuzz_input.h"
#include "http/cookie.h"
#include "http/header.h"
#include "http/http_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = vorna::fuzz::asText(data, size);
  vorna::http::Header h;
  h.add("Cookie", std::string(text));
  h.add("Set-Cookie", std::string(text));
  (void)vorna::http::readCookies(h);
  for (const auto& c : vorna::http::readSetCookies(h)) {
    std::string line = c.toString();
    if (line.empty()) continue;
    vorna::http::Header again;
    again.add("Set-Cookie", line);
    VORNA_FUZZ_CHECK(!vorna::http::readSetCookies(again).empty());
  }
  if (auto t = vorna::http::parseCookieDate(text)) (void)vorna::http::formatHTTPDate(*t);
  if (auto t = vorna::http::parseHTTPDate(text)) (void)vorna::http::formatHTTPDate(*t);
  return 0;
}
