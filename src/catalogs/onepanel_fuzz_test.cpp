// Runs the 1Panel fuzz checks over a fixed set of mutated archives,
// documents and logos, so every build exercises them (a fuzzing engine
// explores further): nothing may crash, and the cache must read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "onepanel_fixtures.h"
#include "onepanel_fuzz.h"

namespace {

using vorna::catalogs::onepanel::test::onePanelFixture;

void fuzzOnce(const std::string& input) {
  vorna::fuzz::onePanelOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(OnePanelFuzz, MutatedInputsStaySafe) {
  const std::vector<std::string> seeds = {
      onePanelFixture("catalog/good.zip"),     onePanelFixture("catalog/stored.zip"),
      onePanelFixture("catalog/two-entries.zip"), onePanelFixture("json/rules.json"),
      onePanelFixture("logos/logo-64.png"),    onePanelFixture("logos/logo-4096.webp"),
      onePanelFixture("logos/logo.jpg"),
  };
  for (const auto& s : seeds) {
    ASSERT_FALSE(s.empty());
    fuzzOnce(s);
  }
  std::mt19937 rng(20261216);
  for (int round = 0; round < 400; round++) {
    std::string input = seeds[rng() % seeds.size()];
    switch (rng() % 4) {
      case 0:  // a few bytes changed
        for (int i = 0; i < 1 + int(rng() % 4); i++) input[rng() % input.size()] = char(rng() % 256);
        break;
      case 1:  // cut short
        input.resize(rng() % input.size());
        break;
      case 2:  // a piece cut out of the middle
        if (input.size() > 8) input.erase(rng() % (input.size() / 2), 1 + rng() % (input.size() / 4));
        break;
      default:  // a little-endian field set to an extreme
        if (input.size() > 4) {
          size_t at = rng() % (input.size() - 4);
          uint32_t v = rng() % 2 ? 0xFFFFFFFFu : rng() % 64;
          for (int b = 0; b < 4; b++) input[at + b] = char((v >> (8 * b)) & 0xFF);
        }
    }
    fuzzOnce(input);
  }
}

}  // namespace
