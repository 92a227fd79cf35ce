// Icon candidates from a hostile page, manifest or srcset.
#include "fuzz_input.h"
#include "icons/candidates.h"

// Every reader gets the same bytes and each result is discarded, so only a crash or a failed check
// counts; the fixed base URLs let relative references resolve.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = vorna::fuzz::asText(data, size);
  (void)vorna::icons::extractIconCandidates("https://example.test/app/", text);
  (void)vorna::icons::extractManifestIconCandidates("https://example.test/manifest.json", text);
  (void)vorna::icons::parseSrcsetCandidates(text);
  (void)vorna::icons::iconDeclaredSize(text);
  (void)vorna::icons::decodeHTMLEntities(text);
  return 0;
}
