#include "terminal/screen_model.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/pty.h"
#include "terminal/utf8.h"

namespace vorna::terminal {
namespace {

constexpr char kEsc = 0x1B;

int64_t clampCols(int64_t c) { return std::clamp<int64_t>(c, 1, platform::kMaxTerminalCols); }
int64_t clampRows(int64_t r) { return std::clamp<int64_t>(r, 1, platform::kMaxTerminalRows); }

// Where the escape sequence at s[0] (an ESC) ends; incomplete when the data
// ends inside it.
struct EscapeScan {
  size_t length = 0;
  bool complete = false;
};

// The second byte of ESC ] (OSC), ESC P (DCS), ESC X (SOS), ESC ^ (PM) and
// ESC _ (APC): strings of any length that draw nothing.
bool stringIntroducer(char c) { return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_'; }

// Where the body of a string of kind `kind` (its introducer byte) ends in
// `s`: as a terminal's parser ends it, at BEL (OSC only), at CAN or SUB
// (consumed), or at an ESC, which then begins the next sequence (ESC \ is
// the usual terminator). npos when `s` ends inside the body.
size_t stringBodyEnd(std::string_view s, char kind, bool& consumeEnd) {
  std::string_view stops = kind == ']' ? std::string_view("\x07\x18\x1a\x1b", 4) : std::string_view("\x18\x1a\x1b", 3);
  size_t at = s.find_first_of(stops);
  consumeEnd = at != std::string_view::npos && s[at] != kEsc;
  return at;
}

EscapeScan scanEscape(std::string_view s) {
  if (s.size() < 2) return {};
  if (stringIntroducer(s[1])) {
    bool consume = false;
    size_t end = stringBodyEnd(s.substr(2), s[1], consume);
    if (end == std::string_view::npos) return {};
    // An ESC that ends the body belongs to what follows; one that is the
    // last byte of the data leaves the string open.
    if (!consume && 2 + end + 1 >= s.size()) return {};
    return {2 + end + (consume ? 1 : 0), true};
  }
  switch (s[1]) {
    case '[':
      for (size_t j = 2; j < s.size(); j++) {
        auto f = uint8_t(s[j]);
        if (f >= 0x40 && f <= 0x7E) return {j + 1, true};
      }
      return {};
    case '(':
    case ')':
    case '#':
    case '%':
      return {s.size() >= 3 ? size_t(3) : size_t(2), true};
    default:
      return {2, true};
  }
}

std::string toUtf8(const std::u32string& row, bool trimBlanks) {
  size_t end = row.size();
  if (trimBlanks) {
    while (end > 0 && row[end - 1] == U' ') end--;
  }
  std::string out;
  out.reserve(end);
  for (size_t i = 0; i < end; i++) appendRune(out, row[i]);
  return out;
}

std::u32string fromUtf8(std::string_view s, size_t maxChars) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size() && out.size() < maxChars) out.push_back(decodeRune(s, i));
  return out;
}

}  // namespace

std::vector<int64_t> parseParams(std::string_view text, int64_t def, size_t maxValues) {
  if (text.empty() || maxValues == 0) return {def};
  std::vector<int64_t> out;
  int64_t cur = 0;
  bool present = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      cur = std::min<int64_t>(cur * 10 + (c - '0'), kMaxEscapeParam);
      present = true;
    } else if (c == ';') {
      out.push_back(present ? cur : def);
      if (out.size() >= maxValues) return out;
      cur = 0;
      present = false;
    }
  }
  if (present) out.push_back(cur);
  if (out.empty()) return {def};
  return out;
}

std::string csiPos(int64_t row, int64_t col) {
  return fmt::format("\x1b[{};{}H", std::max<int64_t>(row, 1), std::max<int64_t>(col, 1));
}

VtScreen::VtScreen(int64_t cols, int64_t rows, int64_t maxScroll)
    : cols_(clampCols(cols)), rows_(clampRows(rows)), maxScroll_(std::max<int64_t>(maxScroll, 0)) {
  screen_.resize(size_t(rows_));
}

std::string VtScreen::row(int64_t i) const {
  if (i < 0 || i >= rows_) return {};
  return toUtf8(screen_[size_t(i)], false);
}

void VtScreen::write(std::string_view bytes) {
  std::string joined;
  std::string_view data = bytes;
  if (!pending_.empty()) {
    joined = std::move(pending_);
    joined.append(bytes);
    data = joined;
  }
  pending_.clear();
  size_t i = 0;
  while (i < data.size()) {
    if (string_ != 0) {
      // Inside a string: nothing is kept of it but its kind, however long
      // it runs and however many writes it spans.
      bool consume = false;
      size_t end = stringBodyEnd(data.substr(i), string_, consume);
      if (end == std::string_view::npos) return;
      i += end;
      if (consume) {
        i++;
      } else if (i + 1 == data.size()) {
        // The ESC that ends it may be the first half of ESC \: kept for
        // the next write, which sees the whole sequence.
        string_ = 0;
        pending_.assign(1, kEsc);
        return;
      }
      string_ = 0;
      continue;
    }
    auto b = uint8_t(data[i]);
    if (b == uint8_t(kEsc)) {
      auto [used, complete] = parseEscape(data.substr(i));
      if (!complete) return;
      i += used;
      continue;
    }
    if (b < 0x20) {
      switch (b) {
        case 0x08:
          wrapPending_ = false;
          if (cx_ > 0) cx_--;
          break;
        case 0x09:
          wrapPending_ = false;
          cx_ = std::min((cx_ / 8 + 1) * 8, cols_ - 1);
          break;
        case 0x0A:
        case 0x0B:
        case 0x0C:
          wrapPending_ = false;
          lineFeed();
          break;
        case 0x0D:
          wrapPending_ = false;
          cx_ = 0;
          break;
        default:
          break;
      }
      i++;
      continue;
    }
    char32_t r = 0;
    size_t len = 0;
    switch (decodeUtf8(data, i, r, len)) {
      case Utf8Status::kOk:
        putRune(r);
        i += len;
        break;
      case Utf8Status::kInvalid:
        i++;
        break;
      case Utf8Status::kIncomplete:
        pending_.assign(data.substr(i));
        return;
    }
  }
}

void VtScreen::lineFeed() {
  if (cy_ < rows_ - 1) {
    cy_++;
  } else {
    scrollUp();
  }
}

void VtScreen::pushScrollback(const Row& r) {
  if (maxScroll_ == 0) return;
  scroll_.push_back(toUtf8(r, true));
  trimScrollback();
}

void VtScreen::trimScrollback() {
  while (int64_t(scroll_.size()) > maxScroll_) scroll_.pop_front();
}

void VtScreen::scrollUp() {
  // What leaves the alternate screen is gone, as in a terminal.
  if (!main_) pushScrollback(screen_.front());
  screen_.pop_front();
  screen_.emplace_back();
}

void VtScreen::putRune(char32_t r) {
  if (wrapPending_) {
    wrapPending_ = false;
    cx_ = 0;
    lineFeed();
  }
  cy_ = std::clamp<int64_t>(cy_, 0, rows_ - 1);
  Row& row = screen_[size_t(cy_)];
  if (int64_t(row.size()) < cols_) row.resize(size_t(cols_), U' ');
  int64_t col = std::clamp<int64_t>(cx_, 0, cols_ - 1);
  row[size_t(col)] = r;
  if (cx_ < cols_ - 1) {
    cx_++;
  } else {
    cx_ = cols_ - 1;
    wrapPending_ = true;
  }
}

std::pair<size_t, bool> VtScreen::parseEscape(std::string_view s) {
  if (s.size() >= 2 && stringIntroducer(s[1])) {
    string_ = s[1];
    return {2, true};
  }
  EscapeScan scan = scanEscape(s);
  if (!scan.complete) return {0, false};
  if (s[1] == '[') applyCSI(s.substr(2, scan.length - 3), s[scan.length - 1]);
  if (s[1] == 'c') reset();
  return {scan.length, true};
}

size_t VtScreen::incompleteTail(std::string_view data) {
  // The walk of write(), escape structure only: an ESC is never part of a
  // UTF-8 character, so sequences begin exactly where write() sees them.
  size_t text = 0;  // where the text after the last sequence begins
  for (size_t i = data.find(kEsc); i != std::string_view::npos; i = data.find(kEsc, i)) {
    std::string_view seq = data.substr(i);
    EscapeScan scan = scanEscape(seq);
    // A character-set selection cut after its introducer is complete for
    // write() but means more once its last byte arrives.
    bool cutSelection = seq.size() == 2 && std::string_view("()#%").find(seq[1]) != std::string_view::npos;
    if (!scan.complete || cutSelection) return data.size() - i;
    i += scan.length;
    text = i;
  }
  std::string_view tail = data.substr(text);
  return tail.size() - utf8WholePrefix(tail);
}

void VtScreen::reset() {
  for (auto& r : screen_) r.clear();
  scroll_.clear();
  main_.reset();
  cx_ = cy_ = 0;
  pending_.clear();
  string_ = 0;
  wrapPending_ = false;
}

void VtScreen::setPrivateModes(std::string_view params, bool set) {
  for (int64_t mode : parseParams(params.substr(1), 0)) {
    if (mode != 47 && mode != 1047 && mode != 1049) continue;
    bool cursor = mode == 1049;
    if (set) {
      enterAlternate(cursor);
    } else {
      leaveAlternate(cursor);
    }
  }
}

void VtScreen::enterAlternate(bool saveCursor) {
  if (!main_) {
    main_ = Saved{std::move(screen_), cx_, cy_};
    screen_ = std::deque<Row>(size_t(rows_));
  } else if (saveCursor) {
    for (auto& r : screen_) r.clear();
  }
  if (saveCursor) {
    main_->cx = cx_;
    main_->cy = cy_;
  }
}

void VtScreen::leaveAlternate(bool restoreCursor) {
  if (!main_) return;
  Saved m = std::move(*main_);
  main_.reset();
  screen_ = std::move(m.rows);
  // The size may have changed meanwhile: the main screen is fitted to it as
  // a resize would have (top rows that no longer fit go to the scrollback).
  for (auto& r : screen_) {
    if (int64_t(r.size()) > cols_) r.resize(size_t(cols_));
  }
  while (int64_t(screen_.size()) > rows_) {
    pushScrollback(screen_.front());
    screen_.pop_front();
    m.cy--;
  }
  screen_.resize(size_t(rows_));
  if (restoreCursor) {
    cx_ = std::clamp<int64_t>(m.cx, 0, cols_ - 1);
    cy_ = std::clamp<int64_t>(m.cy, 0, rows_ - 1);
  }
  wrapPending_ = false;
}

void VtScreen::applyCSI(std::string_view params, char final) {
  if ((final == 'h' || final == 'l') && !params.empty() && params[0] == '?') return setPrivateModes(params, final == 'h');
  auto values = parseParams(params, 1, 2);
  int64_t n = std::max<int64_t>(values[0], 1);
  if (final != 'm' && final != 'h' && final != 'l') wrapPending_ = false;
  auto eraseMode = [&] { return params.empty() ? 0 : parseParams(params, 0, 1)[0]; };
  switch (final) {
    case 'A':
      cy_ = std::max<int64_t>(cy_ - n, 0);
      break;
    case 'B':
    case 'e':
      cy_ = std::min(cy_ + n, rows_ - 1);
      break;
    case 'C':
    case 'a':
      cx_ = std::min(cx_ + n, cols_ - 1);
      break;
    case 'D':
      cx_ = std::max<int64_t>(cx_ - n, 0);
      break;
    case 'E':
      cy_ = std::min(cy_ + n, rows_ - 1);
      cx_ = 0;
      break;
    case 'F':
      cy_ = std::max<int64_t>(cy_ - n, 0);
      cx_ = 0;
      break;
    case 'G':
    case '`':
      cx_ = std::min(n - 1, cols_ - 1);
      break;
    case 'd':
      cy_ = std::min(n - 1, rows_ - 1);
      break;
    case 'H':
    case 'f': {
      int64_t p1 = values[0];
      int64_t p2 = values.size() > 1 ? values[1] : 1;
      cy_ = std::clamp<int64_t>(p1 - 1, 0, rows_ - 1);
      cx_ = std::clamp<int64_t>(p2 - 1, 0, cols_ - 1);
      break;
    }
    case 'J':
      eraseDisplay(eraseMode());
      break;
    case 'K':
      eraseLine(eraseMode());
      break;
    case 'L': {
      // The rows from the cursor down move down; those pushed past the
      // bottom are lost.
      int64_t k = std::min(n, rows_ - cy_);
      screen_.erase(screen_.end() - k, screen_.end());
      screen_.insert(screen_.begin() + cy_, size_t(k), Row());
      break;
    }
    case 'M': {
      int64_t k = std::min(n, rows_ - cy_);
      screen_.erase(screen_.begin() + cy_, screen_.begin() + cy_ + k);
      screen_.insert(screen_.end(), size_t(k), Row());
      break;
    }
    case 'S': {
      int64_t k = std::min(n, rows_);
      for (int64_t i = 0; i < k; i++) scrollUp();
      break;
    }
    case 'T': {
      int64_t k = std::min(n, rows_);
      screen_.erase(screen_.end() - k, screen_.end());
      screen_.insert(screen_.begin(), size_t(k), Row());
      break;
    }
    default:
      break;
  }
}

void VtScreen::blankThroughCursor(Row& r) const {
  auto through = size_t(std::min(cx_, cols_ - 1)) + 1;
  if (r.size() < through) r.resize(through, U' ');
  std::fill(r.begin(), r.begin() + through, U' ');
}

void VtScreen::blankFromCursor(Row& r) const {
  if (int64_t(r.size()) < cols_) r.resize(size_t(cols_), U' ');
  std::fill(r.begin() + std::min(cx_, cols_), r.end(), U' ');
}

void VtScreen::eraseDisplay(int64_t mode) {
  switch (mode) {
    case 1:
      for (int64_t i = 0; i < cy_; i++) screen_[size_t(i)].clear();
      blankThroughCursor(screen_[size_t(cy_)]);
      break;
    case 2:
    case 3:
      for (auto& r : screen_) r.clear();
      if (mode == 3) scroll_.clear();
      break;
    default:
      blankFromCursor(screen_[size_t(cy_)]);
      for (int64_t i = cy_ + 1; i < rows_; i++) screen_[size_t(i)].clear();
      break;
  }
}

void VtScreen::eraseLine(int64_t mode) {
  Row& r = screen_[size_t(cy_)];
  switch (mode) {
    case 1:
      blankThroughCursor(r);
      break;
    case 2:
      r.clear();
      break;
    default:
      blankFromCursor(r);
      break;
  }
}

void VtScreen::resize(int64_t cols, int64_t rows) {
  if (cols < 1 || rows < 1) return;
  cols = clampCols(cols);
  rows = clampRows(rows);
  if (cols != cols_) {
    for (auto& r : screen_) {
      if (int64_t(r.size()) > cols) r.resize(size_t(cols));
    }
  }
  if (rows > rows_) {
    int64_t k = rows - rows_;
    int64_t back = main_ ? 0 : std::min<int64_t>(k, int64_t(scroll_.size()));
    std::deque<Row> top;
    // Rows written at another width come back cut to this one, so the
    // picture never holds a row wider than the screen.
    for (auto it = scroll_.end() - back; it != scroll_.end(); ++it) top.push_back(fromUtf8(*it, size_t(cols)));
    scroll_.erase(scroll_.end() - back, scroll_.end());
    top.resize(size_t(k));
    screen_.insert(screen_.begin(), std::make_move_iterator(top.begin()), std::make_move_iterator(top.end()));
    cy_ += k;
  } else if (rows < rows_) {
    int64_t k = rows_ - rows;
    for (int64_t i = 0; i < k; i++) {
      if (!main_) pushScrollback(screen_.front());
      screen_.pop_front();
    }
    cy_ = std::max<int64_t>(cy_ - k, 0);
  }
  cols_ = cols;
  rows_ = rows;
  cy_ = std::min(cy_, rows_ - 1);
  cx_ = std::min(cx_, cols_ - 1);
  wrapPending_ = false;
}

int64_t VtScreen::appendRows(std::string& out, const std::deque<Row>& rows) const {
  // A saved screen of another size shows its bottom rows, cut to the width,
  // as leaving the alternate screen would fit it.
  int64_t skip = std::max<int64_t>(int64_t(rows.size()) - rows_, 0);
  for (int64_t i = 0; i < rows_; i++) {
    if (size_t(skip + i) < rows.size()) {
      const Row& r = rows[size_t(skip + i)];
      out += toUtf8(int64_t(r.size()) > cols_ ? r.substr(0, size_t(cols_)) : r, true);
    }
    if (i != rows_ - 1) out += "\r\n";
  }
  return skip;
}

std::string VtScreen::snapshotVisible() const {
  std::string out;
  if (main_) {
    // The main screen first, then the alternate one over it: the receiving
    // terminal shows what this one shows and gets the main screen back when
    // the program leaves the alternate screen.
    int64_t skipped = appendRows(out, main_->rows);
    out += csiPos(std::clamp<int64_t>(main_->cy - skipped, 0, rows_ - 1) + 1, std::min(main_->cx, cols_ - 1) + 1);
    out += "\x1b[?1049h\x1b[2J\x1b[H";
  }
  appendRows(out, screen_);
  out += csiPos(cy_ + 1, cx_ + 1);
  // Output after the picture may continue a string begun before it.
  if (string_ != 0) {
    out += kEsc;
    out += string_;
  }
  return out;
}

}  // namespace vorna::terminal
