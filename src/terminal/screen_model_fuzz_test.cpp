// Runs the screen model's fuzz entry over a fixed set of random inputs, so
// every build exercises it (a fuzzing engine explores further).
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(ScreenModelFuzz, SurvivesRandomOutputAndResizes) {
  std::mt19937 rng(20240611);
  // Bytes a terminal stream is made of, weighted towards escape structure.
  const std::string alphabet =
      "\x1b\x1b\x1b[[[]]];;;0123456789?HJKLMSTABCDEFGdfm`achl()#%PX^_+q\\\x07\x08\x09\x0a\x0d\x18\x1a"
      "\xe4\xb8\xad\xf0\x9f\x80\xff abc";
  // Whole sequences the model must know (the alternate screen, strings).
  const std::string words[] = {"\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h", "\x1b[?1047l", "\x1bP+q436f\x1b\\",
                               "\x1b]0;t\x07", "\x1b_x", "\x1b\\"};
  for (int round = 0; round < 3000; round++) {
    size_t len = rng() % 2048;
    std::string input;
    input.reserve(len);
    bool raw = round % 4 == 0;
    for (size_t i = 0; i < len; i++) {
      if (!raw && rng() % 16 == 0) {
        input += words[rng() % std::size(words)];
      } else {
        input.push_back(raw ? char(rng()) : alphabet[rng() % alphabet.size()]);
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
