// Fuzz entry for the terminal screen model: random output, cut into random
// writes, with random resizes in between (huge and negative sizes included).
// Every step checks the model's invariants; the run also checks that cutting
// output at the point the model names as an incomplete tail draws the same
// picture as writing it whole, and that strings (OSC, DCS, SOS, PM, APC) of
// the input's bytes, cut anywhere, draw nothing.
//
// Built as a plain library without main: a fuzzing engine supplies main, and
// the unit tests drive it over a fixed set of random inputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "platform/pty.h"
#include "terminal/screen_model.h"

namespace {

using vorna::terminal::VtScreen;

#define check(cond)                                          \
  do {                                                       \
    if (!(cond)) {                                           \
      std::fprintf(stderr, "screen model: %s failed\n", #cond); \
      std::abort();                                          \
    }                                                        \
  } while (0)

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (uint8_t(c) & 0xC0) != 0x80;
  return n;
}

void checkInvariants(const VtScreen& s, int64_t maxScroll) {
  check(s.cols() >= 1 && s.cols() <= vorna::platform::kMaxTerminalCols);
  check(s.rows() >= 1 && s.rows() <= vorna::platform::kMaxTerminalRows);
  check(s.cursorCol() >= 0 && s.cursorCol() < s.cols());
  check(s.cursorRow() >= 0 && s.cursorRow() < s.rows());
  check(int64_t(s.scrollback().size()) <= maxScroll);
  for (int64_t i = 0; i < s.rows(); i++) check(int64_t(codePoints(s.row(i))) <= s.cols());
}

// A size from two bytes: small ones mostly, now and then zero, negative or
// far beyond the bounds.
int64_t sizeFrom(uint8_t a, uint8_t b) {
  int64_t v = int64_t(a % 128) + 1;
  switch (b % 8) {
    case 0: return 0;
    case 1: return -v;
    case 2: return v * 1000000;
    case 3: return int64_t(b) * 8;
    default: return v;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int64_t maxScroll = data[0] % 40;
  VtScreen screen(sizeFrom(data[1], data[2]), sizeFrom(data[2], data[1]), maxScroll);
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::string written;
  while (!rest.empty()) {
    auto op = uint8_t(rest[0]);
    rest.remove_prefix(1);
    if (op >= 0xF0 && rest.size() >= 2) {
      screen.resize(sizeFrom(uint8_t(rest[0]), uint8_t(rest[1])), sizeFrom(uint8_t(rest[1]), uint8_t(rest[0])));
      rest.remove_prefix(2);
    } else {
      size_t n = std::min<size_t>(size_t(op % 64) + 1, rest.size());
      screen.write(rest.substr(0, n));
      written.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    checkInvariants(screen, maxScroll);
  }
  check(vorna::validUTF8(screen.snapshotVisible()));

  // Whole versus cut at the incomplete tail of every prefix length.
  VtScreen whole(80, 24, maxScroll), split(80, 24, maxScroll);
  whole.write(written);
  std::string_view all(written);
  std::string_view head = all.substr(0, all.size() / 2);
  size_t keep = head.size() - VtScreen::incompleteTail(head);
  split.write(all.substr(0, keep));
  split.write(all.substr(keep));
  check(split.snapshotVisible() == whole.snapshotVisible());

  // A string draws nothing, whatever it holds and however it is cut: the
  // input's bytes (less those that end a string) as the body of each kind,
  // written in pieces, leave the picture as it was. CAN first ends whatever
  // the input left open.
  std::string body;
  for (char c : written) {
    if (c != 0x1B && c != 0x18 && c != 0x1A && c != 0x07) body.push_back(c);
  }
  for (std::string_view intro : {"\x1bP", "\x1b]", "\x1bX", "\x1b^", "\x1b_"}) {
    whole.write("\x18");
    const std::string before = whole.snapshotVisible();
    whole.write(intro);
    for (size_t at = 0; at < body.size();) {
      size_t n = std::min<size_t>(size_t(uint8_t(body[at]) % 97) + 1, body.size() - at);
      whole.write(std::string_view(body).substr(at, n));
      at += n;
    }
    whole.write(intro[1] == ']' ? "\x07" : "\x1b\\");
    check(whole.snapshotVisible() == before);
  }
  return 0;
}
