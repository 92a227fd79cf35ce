// VtScreen: a small terminal emulator that turns a shell's output into the
// picture a re-attaching browser is sent: visible rows, the cursor and a
// bounded scrollback. Characters only; colours, attributes, titles and every
// mode but the alternate screen are skipped, and strings (OSC, DCS, SOS, PM,
// APC) draw nothing whatever their length. One code point takes one cell.
//
// Nothing that arrives on the wire can make it loop or allocate without
// bound: sizes are clamped to the pty bounds, escape parameters saturate at
// 65535, repeat counts are clamped to the screen, and the scrollback keeps at
// most `maxScroll` rows. Unknown, malformed or cut-off sequences are skipped.
//
// Thread-safety: none; the owner serialises every call.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::terminal {

// Largest value one escape-sequence parameter can take.
inline constexpr int64_t kMaxEscapeParam = 65535;
inline constexpr int64_t kDefaultScrollback = 1000;

class VtScreen {
 public:
  VtScreen(int64_t cols, int64_t rows, int64_t maxScroll = kDefaultScrollback);

  // Interprets output bytes. A UTF-8 character cut off at the end is kept for
  // the next write; an escape sequence cut off at the end is dropped, except
  // a string (OSC, DCS, SOS, PM, APC), which goes on being skipped, whatever
  // its length, until its terminator arrives.
  void write(std::string_view bytes);
  // A width or height below 1 changes nothing; larger ones are clamped.
  void resize(int64_t cols, int64_t rows);
  // The visible rows without trailing blanks, joined by CR LF, then the
  // cursor position as a CSI H sequence.
  std::string snapshotVisible() const;

  // How many bytes at the end of `data` (written from a clean state) a
  // write would keep back or drop as cut off: an escape sequence begun and
  // not finished, or a UTF-8 character begun and not finished. Writing
  // everything before them now and the rest later draws what one write of
  // the whole would.
  static size_t incompleteTail(std::string_view data);

  // ---- inspection ----
  int64_t cols() const { return cols_; }
  int64_t rows() const { return rows_; }
  int64_t cursorRow() const { return cy_; }
  int64_t cursorCol() const { return cx_; }
  bool wrapPending() const { return wrapPending_; }
  bool alternateScreen() const { return main_.has_value(); }
  // Row `i` of the screen as stored (UTF-8, padded with blanks once written).
  std::string row(int64_t i) const;
  // Scrollback rows, oldest first, trailing blanks removed.
  const std::deque<std::string>& scrollback() const { return scroll_; }

 private:
  using Row = std::u32string;

  void putRune(char32_t r);
  // (bytes consumed, complete) for the bytes from an ESC on.
  std::pair<size_t, bool> parseEscape(std::string_view s);
  void applyCSI(std::string_view params, char final);
  void lineFeed();
  void scrollUp();
  void pushScrollback(const Row& r);
  void trimScrollback();
  void eraseDisplay(int64_t mode);
  void eraseLine(int64_t mode);
  void blankThroughCursor(Row& r) const;
  void blankFromCursor(Row& r) const;
  void reset();
  // CSI ? … h / l: of the private modes only the alternate screen (47, 1047,
  // 1049; 1049 also saves and restores the cursor) changes the picture.
  void setPrivateModes(std::string_view params, bool set);
  void enterAlternate(bool saveCursor);
  void leaveAlternate(bool restoreCursor);
  // The rows of a screen for the snapshot; returns how many top rows of a
  // taller screen were left out.
  int64_t appendRows(std::string& out, const std::deque<Row>& rows) const;

  int64_t cols_;
  int64_t rows_;
  int64_t maxScroll_;
  std::deque<Row> screen_;
  std::deque<std::string> scroll_;
  int64_t cx_ = 0;
  int64_t cy_ = 0;
  bool wrapPending_ = false;
  std::string pending_;
  // The introducer byte of the string being skipped (']', 'P', 'X', '^',
  // '_'), 0 outside one.
  char string_ = 0;
  // The main screen while the alternate one is shown.
  struct Saved {
    std::deque<Row> rows;
    int64_t cx = 0, cy = 0;
  };
  std::optional<Saved> main_;
};

// The numeric parameters of a CSI parameter text: fields split at ';', digits
// accumulated (saturating at kMaxEscapeParam), other characters ignored, an
// empty field giving `def`, a trailing empty field dropped, and [def] when
// nothing was found. Only the first `maxValues` values are kept.
std::vector<int64_t> parseParams(std::string_view text, int64_t def, size_t maxValues = 16);

// ESC [ row ; col H, values below 1 written as 1.
std::string csiPos(int64_t row, int64_t col);

}  // namespace vorna::terminal
