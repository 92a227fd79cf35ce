// Runs the screen model's fuzz entry over a fixed set of random inputs, so
// every build exercises it (a fuzzing engine explores further).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(ScreenModelFuzz, SurvivesRandomOutputAndResizes) {
  std::mt19937 rng(20240611);
  // Bytes a terminal stream is made of, weighted towards escape structure.
  const std::string alphabet =
      "\x1b\x1b\x1b[[[]]];;;0123456789?HJKLMSTABCDEFGdfm`ac()#%\\\x07\x08\x09\x0a\x0d\xe4\xb8\xad\xf0\x9f\x80\xff abc";
  for (int round = 0; round < 3000; round++) {
    size_t len = rng() % 2048;
    std::string input;
    input.reserve(len);
    bool raw = round % 4 == 0;
    for (size_t i = 0; i < len; i++) input.push_back(raw ? char(rng()) : alphabet[rng() % alphabet.size()]);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
