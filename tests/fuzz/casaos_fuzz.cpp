// CasaOS store bytes from outside: the SVG sanitiser (whose output must pass
// it again unchanged), catalogue indexes, raster headers and Compose files.
#include "catalogs/casaos_client.h"
#include "catalogs/casaos_compose_normalizer.h"
#include "catalogs/casaos_metadata.h"
#include "catalogs/casaos_raster.h"
#include "catalogs/casaos_svg.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = vorna::fuzz::asText(data, size);
  if (auto svg = vorna::catalogs::casaos::sanitizeSVG(text)) {
    auto again = vorna::catalogs::casaos::sanitizeSVG(*svg);
    VORNA_FUZZ_CHECK(again && *again == *svg);
  }
  (void)vorna::catalogs::casaos::parseCatalog(text);
  (void)vorna::catalogs::casaos::decodeCatalog(text);
  (void)vorna::catalogs::casaos::readRasterHeader(text);
  (void)vorna::catalogs::casaos::prepareIconData(text);
  (void)vorna::catalogs::casaos::NormalizeCompose(text);
  (void)vorna::catalogs::casaos::parseComposeMetadata(text);
  return 0;
}
