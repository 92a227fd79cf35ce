// Runs the page builders' fuzz entry over a fixed set of random inputs, so
// every build exercises it (a fuzzing engine explores further).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(SharePagesFuzz, NoMarkupFromInputSurvives) {
  std::mt19937 rng(20261215);
  const std::string alphabet = "<>\"'&/\\.%?#=;: \n\r\t-abcXYZ019\xe4\xb8\xad\xff\x00";
  const std::string sep = "\n--\n";
  for (int round = 0; round < 2000; round++) {
    std::string input;
    size_t len = rng() % 300;
    bool raw = round % 5 == 0;
    for (size_t i = 0; i < len; i++) {
      if (rng() % 40 == 0) input += sep;
      input.push_back(raw ? char(rng()) : alphabet[rng() % alphabet.size()]);
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
