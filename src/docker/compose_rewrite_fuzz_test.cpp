// Runs the Compose rewrite's fuzz entry over a fixed set of random files, so
// every build exercises it (a fuzzing engine explores further).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(ComposeRewriteFuzz, OneScalarChangesOrNothing) {
  // A fixed seed makes every run produce the same 400 inputs.
  std::mt19937 rng(20261214);
  // Lines Compose files are made of, odd ones included.
  const std::vector<std::string> lines = {
      "services:",       "  web:",           "  api:",           "    image: nginx:1.25",
      "    image: \"nginx:1\" # pin",        "    image: 'a''b:1'", "    image:",      "      nginx:2",
      "    image: &a x",  "    image: *a",    "    build: .",      "    build: ~",     "    env_file: [a.env]",
      "    env_file: /etc/hostname",         "  db: {image: pg}", "x: [1, 2",        "# comment",
      "    image: a #b",  "    image: |",     "      lit",         "\tbad",           "    image: \"unterminated",
      "    image: x\r",   "    image: @x",    "---",               "...",
  };
  const std::vector<std::string> images = {"nginx:1.27", "a: b", "it's", "@odd", "x\"y\\z", " spaced ", "nginx:1.25",
                                           "nginx:", "\"", "a\x01" "b", "a\xff" "b", "docker.io/x.y/app:1",
                                           "[::1]:5000/app@sha256:" + std::string(64, 'a'), "a//b", "../x",
                                           "LOCALHOST/App", "nginx\r\n"};
  for (int round = 0; round < 400; round++) {
    std::string input;
    size_t n = 1 + rng() % 12;
    for (size_t i = 0; i < n; i++) {
      std::string line = lines[rng() % lines.size()];
      // One line in ten gets one byte replaced by a random 7-bit character.
      if (rng() % 10 == 0 && !line.empty()) line[rng() % line.size()] = char(rng() % 128);
      input += line;
      // The last line gets its newline only half the time, so files with and without a final
      // newline both occur.
      if (i + 1 < n || rng() % 2) input += '\n';
    }
    // A NUL byte separates the Compose text from the image text appended after it.
    input.push_back('\0');
    input += images[rng() % images.size()];
    // The return value is not checked; the test passes as long as every call returns.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
}

}  // namespace
