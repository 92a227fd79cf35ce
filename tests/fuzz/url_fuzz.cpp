// URL parsing, writing and reference resolution: a written URL parses back
// to one that writes the same text.
#include <string>

#include "fuzz_input.h"
#include "http/url.h"

using vorna::http::URL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = vorna::fuzz::parts(vorna::fuzz::asText(data, size), 2);
  auto base = URL::parse(p[0]);
  if (base) {
    std::string s = base->string();
    auto again = URL::parse(s);
    VORNA_FUZZ_CHECK(again.has_value());
    VORNA_FUZZ_CHECK(again->string() == s);
    (void)base->requestURI();
    (void)base->hostname();
    (void)base->port();
  }
  {
    // The shortcut for plain request paths reads them as the full grammar does.
    auto quick = URL::parseRequestURI(p[0]);
    auto general = vorna::http::detail::parseRequestURIGeneral(p[0]);
    VORNA_FUZZ_CHECK(quick.has_value() == general.has_value());
    if (quick && general) {
      VORNA_FUZZ_CHECK(quick->path == general->path && quick->rawPath == general->rawPath &&
                       quick->rawQuery == general->rawQuery && quick->forceQuery == general->forceQuery &&
                       quick->host == general->host && quick->scheme == general->scheme);
    }
  }
  if (p.size() == 2 && base) {
    if (auto ref = URL::parse(p[1])) (void)base->resolveReference(*ref).string();
  }
  (void)vorna::http::parseQuery(p.back());
  (void)vorna::http::pathUnescape(p.back());
  (void)vorna::http::escapePath(p.back());
  return 0;
}
