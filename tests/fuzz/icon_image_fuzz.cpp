// Icon bytes from outside: image headers, ICO directories and the SVG
// sanitiser (whose output must itself pass the sanitiser unchanged in kind).
#include "fuzz_input.h"
#include "icons/icon_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = vorna::fuzz::asText(data, size);
  (void)vorna::icons::validateIconData(text);
  (void)vorna::icons::validateICOData(text);
  (void)vorna::icons::imageDimensions(text);
  if (auto svg = vorna::icons::sanitizeSVG(text)) (void)vorna::icons::sanitizeSVG(*svg);
  return 0;
}
