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

EscapeScan scanEscape(std::string_view s) {
  if (s.size() < 2) return {};
  switch (s[1]) {
    case '[':
      for (size_t j = 2; j < s.size(); j++) {
        auto f = uint8_t(s[j]);
        if (f >= 0x40 && f <= 0x7E) return {j + 1, true};
      }
      return {};
    case ']':
      for (size_t j = 2; j < s.size(); j++) {
        if (s[j] == 0x07) return {j + 1, true};
        if (s[j] == kEsc && j + 1 < s.size() && s[j + 1] == '\\') return {j + 2, true};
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
  pushScrollback(screen_.front());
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
  cx_ = cy_ = 0;
  pending_.clear();
  wrapPending_ = false;
}

void VtScreen::applyCSI(std::string_view params, char final) {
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
    int64_t back = std::min<int64_t>(k, int64_t(scroll_.size()));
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
      pushScrollback(screen_.front());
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

std::string VtScreen::snapshotVisible() const {
  std::string out;
  for (int64_t i = 0; i < rows_; i++) {
    out += toUtf8(screen_[size_t(i)], true);
    if (i != rows_ - 1) out += "\r\n";
  }
  out += csiPos(cy_ + 1, cx_ + 1);
  return out;
}

}  // namespace vorna::terminal
