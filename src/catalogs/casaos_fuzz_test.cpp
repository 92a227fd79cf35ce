// Runs the CasaOS fuzz entry over a fixed set of random documents, so every
// build exercises it (a fuzzing engine explores further): a sanitised SVG
// must pass the sanitiser again unchanged, and nothing may crash.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(CasaOSFuzz, SanitisedOutputIsStable) {
  std::mt19937 rng(20261216);
  const std::vector<std::string> pieces = {
      "<svg>", "</svg>", "<g>", "</g>", "<g/>", "<path d=\"M0 0\"/>", "<rect fill=\"url(#a)\"/>",
      "<rect style=\"fill:red;stroke:blue !important;x:y\"/>", "<title>a &amp; b &lt; c</title>",
      "<desc>\"q\" 'q'\t\n\r</desc>", "<style>.a{fill:red}</style>", "<text> </text>", "<use href=\"#a\"/>",
      // XML namespace names below are identifiers only: never fetched or resolved.
      "<use xlink:href=\"#b\" href=\"#c\"/>", " xmlns:xlink=\"http://www.w3.org/1999/xlink\"", "<x:e xmlns:x=\"urn:x\"/>",
      "<metadata xmlns=\"http://www.w3.org/2000/svg\"><a/></metadata>", "<!--c-->", "<?xml version=\"1.0\"?>",
      "<![CDATA[x]]>", "&#10;", "text", " ", "\n", "<g class=\" a  b \" id=\"i\"/>", "<script/>", "onload=\"x\"",
      "<!DOCTYPE svg>", "{\"apps\":[{\"id\":\"a\",\"compose_url\":\"b\"}]}", "[", "]", "\"", ">",
  };
  for (int round = 0; round < 600; round++) {
    std::string input = rng() % 3 ? "<svg>" : "";
    size_t n = 1 + rng() % 10;
    for (size_t i = 0; i < n; i++) input += pieces[rng() % pieces.size()];
    if (rng() % 3) input += "</svg>";
    if (rng() % 8 == 0 && !input.empty()) input[rng() % input.size()] = char(rng() % 256);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
