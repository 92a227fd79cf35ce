// 1Panel catalogue bytes from outside: the zipped catalogue (every entry of
// any archive is read under a small cap), the catalogue document, the cache
// file (whose encoding must read back to the same text) and logos.
#pragma once

#include "catalogs/onepanel_catalog.h"
#include "catalogs/onepanel_logos.h"
#include "catalogs/onepanel_zip.h"
#include "fuzz_input.h"

namespace vorna::fuzz {

namespace op = vorna::catalogs::onepanel;

// Encoding a catalogue and reading it back gives the same text again.
inline void checkOnePanelCacheRoundTrip(const op::Catalog& c) {
  std::string text = op::encodeCatalog(c);
  auto back = op::decodeCatalog(text);
  VORNA_FUZZ_CHECK(back.has_value());
  VORNA_FUZZ_CHECK(op::encodeCatalog(*back) == text);
}

// One input through every 1Panel reader. A function of its own (not the
// engine's entry point) so the catalogue unit tests, which link another
// entry point already, can run it too.
inline void onePanelOneInput(const uint8_t* data, size_t size) {
  auto text = asText(data, size);
  if (auto json = op::extractCatalogJSON(text)) VORNA_FUZZ_CHECK(json->size() <= op::kCatalogJSONLimit);
  if (auto archive = op::openZip(text)) {
    constexpr uint64_t kFuzzEntryCap = 1 << 16;
    for (size_t i = 0; i < archive->entries.size() && i < 8; i++) {
      auto compressed = op::openZipEntry(*archive, archive->entries[i]);
      if (!compressed) continue;
      auto content = op::readZipEntry(archive->entries[i], *compressed, kFuzzEntryCap);
      if (content) VORNA_FUZZ_CHECK(content->size() <= kFuzzEntryCap + 1);
    }
  }
  if (auto entries = op::parseCatalog(text)) {
    op::Catalog c;
    c.Apps = std::move(*entries);
    checkOnePanelCacheRoundTrip(c);
  }
  if (auto cached = op::decodeCatalog(text)) checkOnePanelCacheRoundTrip(*cached);
  (void)op::prepareIcon(text);
}

}  // namespace vorna::fuzz
