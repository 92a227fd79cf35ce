#include "terminal/screen_model.h"

#include <gtest/gtest.h>


namespace vorna::terminal {
namespace {

// Row i without its trailing blanks.
std::string text(const VtScreen& s, int64_t i) {
  std::string r = s.row(i);
  while (!r.empty() && r.back() == ' ') r.pop_back();
  return r;
}

std::string lines(int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += "\r\n";
  return out;
}

// Fills every row of a 80 × rows screen with "r0", "r1" … and leaves the
// cursor on the last row.
void numberRows(VtScreen& s) {
  for (int64_t i = 0; i < s.rows(); i++) {
    s.write("r" + std::to_string(i));
    if (i + 1 < s.rows()) s.write("\r\n");
  }
}

TEST(VtScreen, SnapshotOfTextOnAFreshScreen) {
  VtScreen s(80, 24);
  s.write("abc");
  EXPECT_EQ(s.snapshotVisible(), "abc" + lines(23) + "\x1b[1;4H");
  VtScreen empty(80, 24);
  EXPECT_EQ(empty.snapshotVisible(), lines(23) + "\x1b[1;1H");
}

TEST(VtScreen, WrapsAtTheLastColumnAndControlsCancelAPendingWrap) {
  VtScreen s(80, 24);
  s.write(std::string(80, 'x'));
  EXPECT_EQ(s.cursorCol(), 79);
  EXPECT_TRUE(s.wrapPending());
  s.write("y");
  EXPECT_EQ(text(s, 1), "y");
  EXPECT_EQ(s.cursorRow(), 1);
  EXPECT_EQ(s.cursorCol(), 1);

  struct Case {
    const char* between;
    bool wraps;
  };
  const Case cases[] = {
      {"\r", false}, {"\b", false}, {"\x1b[C", false}, {"\x1b[?25m", true},
      {"\x1b[?25h", true}, {"\x1b[?25l", true}, {"\x1b[s", false}, {"\x07", true},
  };
  for (const auto& c : cases) {
    VtScreen t(80, 24);
    t.write(std::string(80, 'x'));
    t.write(c.between);
    t.write("y");
    EXPECT_EQ(text(t, 1) == "y", c.wraps) << testing::PrintToString(c.between);
  }
}

TEST(VtScreen, ScrollbackKeepsTheNewestThousandRows) {
  VtScreen s(80, 24);
  for (int i = 0; i < 1024; i++) s.write("line" + std::to_string(i) + "\r\n");
  // 1024 lines from row 0: the first 1001 reached the scrollback, the
  // oldest one was dropped.
  ASSERT_EQ(s.scrollback().size(), 1000u);
  EXPECT_EQ(s.scrollback().front(), "line1");
  EXPECT_EQ(s.scrollback().back(), "line1000");
  EXPECT_EQ(text(s, 0), "line1001");
  EXPECT_EQ(s.cursorRow(), 23);

  VtScreen bare(80, 24);
  bare.write(std::string(23, '\n'));
  EXPECT_TRUE(bare.scrollback().empty());
  bare.write(std::string(1001, '\n'));
  EXPECT_EQ(bare.scrollback().size(), 1000u);
}

TEST(VtScreen, AUtf8CharacterSplitOverWritesIsOneCell) {
  VtScreen s(80, 24);
  s.write("\xe4\xb8");  // first two bytes of 中
  EXPECT_EQ(s.cursorCol(), 0);
  s.write("\xad!");
  EXPECT_EQ(text(s, 0), "中!");
  EXPECT_EQ(s.cursorCol(), 2);

  VtScreen four(80, 24);
  four.write("\xf0");
  four.write("\x9f");
  four.write("\x98\x80");
  EXPECT_EQ(text(four, 0), "\xf0\x9f\x98\x80");
  EXPECT_EQ(four.cursorCol(), 1);
}

TEST(VtScreen, InvalidBytesAreSkippedAndDelIsDrawn) {
  struct Case {
    std::string in, row;
  };
  const Case cases[] = {
      {"a\xff"
       "b",
       "ab"},
      {"a\x7f", "a\x7f"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},         // a real U+FFFD
      {"\xc0\xaf" "x", "x"},                     // overlong
      {"\xed\xa0\x80" "x", "x"},                 // surrogate
      {"\xe4\x1b[Cx", " x"},                     // cut by an escape: lead byte dropped, CUF runs
      {"\xf4\x90\x80\x80" "x", "x"},             // above U+10FFFF
      {"a\x01\x02\x0e\x1f" "b", "ab"},
  };
  for (const auto& c : cases) {
    VtScreen s(80, 24);
    s.write(c.in);
    EXPECT_EQ(text(s, 0), c.row) << testing::PrintToString(c.in);
  }
}

TEST(VtScreen, EscapeSequencesCutOffAtTheEndAreDropped) {
  VtScreen s(80, 24);
  s.write("ab\x1b[3");
  s.write("1m");
  EXPECT_EQ(text(s, 0), "ab1m");

  // A string is no sequence to drop: it goes on until its terminator.
  VtScreen osc(80, 24);
  osc.write("\x1b]0;title\x07" "x\x1b]2;t\x1b\\y\x1b]0;cut");
  osc.write("z\x07w");
  EXPECT_EQ(text(osc, 0), "xyw");

  VtScreen lone(80, 24);
  lone.write("a\x1b");
  lone.write("[Cb");  // the ESC was dropped: "[Cb" is text
  EXPECT_EQ(text(lone, 0), "a[Cb");
}

TEST(VtScreen, StringsOfAnyKindAndLengthDrawNothing) {
  // Each case: the output, cut into writes at every '|', and the first row.
  struct Case {
    std::string out;
    std::string row;
  };
  const std::string big(300000, 'q');
  const Case cases[] = {
      // The capability queries an editor sends at start, then its text.
      {"a\x1bP+q436f\x1b\\\x1bP+q6b75\x1b\\b", "ab"},
      {"a\x1bP+q43|6f\x1b\\b", "ab"},
      {"a\x1bP+q436f\x1b|\\b", "ab"},  // the terminator cut between its bytes
      {"a\x1bP|+q436f|\x1b\\b", "ab"},
      {"a\x1b]0;title\x07" "b", "ab"},
      {"a\x1b]0;ti|tle\x07" "b", "ab"},
      {"a\x1b]8;;http://x.test\x1b\\link\x1b]8;;\x1b\\b", "alinkb"},
      {"a\x1bXsos\x1b\\b\x1b^pm\x1b\\c\x1b_apc\x1b\\d", "abcd"},
      {"a\x1b_apc\x07still\x1b\\b", "ab"},  // BEL does not end an APC
      {"a\x1bPdcs\x18" "b\x1b]osc\x1a" "c", "abc"},  // CAN and SUB cancel
      {"a\x1b]0;t\x1b[31mb", "ab"},             // an ESC ends it and begins the next
      {"a\x1bP" + big + "|" + big + "|" + big + "\x1b\\b", "ab"},
      {"a\x1bP\xe4\xb8|\xad\xff\x1b\\b", "ab"},  // bytes of any kind inside
  };
  for (const auto& c : cases) {
    VtScreen s(80, 24);
    size_t from = 0;
    for (size_t cut = c.out.find('|'); ; cut = c.out.find('|', from)) {
      s.write(std::string_view(c.out).substr(from, cut == std::string::npos ? std::string::npos : cut - from));
      if (cut == std::string::npos) break;
      from = cut + 1;
    }
    EXPECT_EQ(text(s, 0), c.row) << testing::PrintToString(c.out.substr(0, 60));
    EXPECT_EQ(s.cursorRow(), 0);
  }

  // A picture taken inside a string ends by opening one of the same kind, so
  // what follows the picture is skipped by the receiving terminal too.
  VtScreen open(80, 24);
  open.write("a\x1bPpart");
  EXPECT_TRUE(open.snapshotVisible().ends_with("\x1b[1;2H\x1bP"));
  open.write("rest\x1b\\b");
  EXPECT_EQ(text(open, 0), "ab");
  EXPECT_TRUE(open.snapshotVisible().ends_with("\x1b[1;3H"));
}

TEST(VtScreen, TheAlternateScreenGivesTheMainScreenBack) {
  // An editor's session: the shell's screen, the editor on the alternate
  // screen, then the shell's screen again with its cursor.
  for (const char* mode : {"1049", "1047", "47", "1;1049;25"}) {
    VtScreen s(20, 5);
    s.write("$ vim f\r\n");
    std::string set = std::string("\x1b[?") + mode + "h", reset = std::string("\x1b[?") + mode + "l";
    s.write(set + "\x1b[H\x1b[2J~\r\n~\r\n\x1b[5;1H\"f\" 0L");
    EXPECT_TRUE(s.alternateScreen()) << mode;
    EXPECT_EQ(text(s, 0), "~") << mode;
    EXPECT_EQ(text(s, 4), "\"f\" 0L") << mode;
    s.write(reset);
    EXPECT_FALSE(s.alternateScreen()) << mode;
    EXPECT_EQ(text(s, 0), "$ vim f") << mode;
    for (int64_t i = 1; i < 5; i++) EXPECT_EQ(text(s, i), "") << mode << " row " << i;
    if (std::string_view(mode).find("1049") != std::string_view::npos) {
      EXPECT_EQ(s.cursorRow(), 1) << mode;
      EXPECT_EQ(s.cursorCol(), 0) << mode;
    }
    s.write("$ ");
    EXPECT_TRUE(s.scrollback().empty()) << mode;
  }

  // Scrolling on the alternate screen keeps nothing; a resize meanwhile
  // fits the main screen when it comes back.
  VtScreen s(10, 4);
  s.write("m0\r\nm1\r\nm2\r\nm3");
  s.write("\x1b[?1049h");
  for (int i = 0; i < 10; i++) s.write("alt\r\n");
  EXPECT_TRUE(s.scrollback().empty());
  s.resize(5, 2);
  s.write("\x1b[?1049l");
  EXPECT_EQ(text(s, 0), "m2");
  EXPECT_EQ(text(s, 1), "m3");
  EXPECT_EQ(s.cursorRow(), 1);
  EXPECT_EQ(s.cursorCol(), 2);
  ASSERT_EQ(s.scrollback().size(), 2u);
  EXPECT_EQ(s.scrollback().front(), "m0");

  // Leaving twice, or without entering, changes nothing; a reset leaves it.
  VtScreen t(10, 3);
  t.write("x\x1b[?1049l\x1b[?1049l");
  EXPECT_EQ(text(t, 0), "x");
  t.write("\x1b[?1049hy\x1b" "c");
  EXPECT_FALSE(t.alternateScreen());
  EXPECT_EQ(text(t, 0), "");
}

TEST(VtScreen, APictureOfTheAlternateScreenCarriesTheMainOne) {
  VtScreen s(10, 3);
  s.write("$ top\r\n\x1b[?1049h\x1b[2J\x1b[Hcpu 5%");
  // Main rows and cursor, then the alternate screen over them: a terminal
  // that replays this returns to the shell's screen when the program ends.
  EXPECT_EQ(s.snapshotVisible(), "$ top\r\n\r\n\x1b[2;1H\x1b[?1049h\x1b[2J\x1b[Hcpu 5%\r\n\r\n\x1b[1;7H");
  s.write("\x1b[?1049l");
  EXPECT_EQ(s.snapshotVisible(), "$ top\r\n\r\n\x1b[2;1H");
}

TEST(VtScreen, CharsetAndOtherShortEscapesDrawNothing) {
  VtScreen s(80, 24);
  s.write("\x1b(Ba\x1b)0b\x1b#8c\x1b%Gd\x1b" "7e\x1b" "8f\x1b=g\x1b>h\x1bMi");
  EXPECT_EQ(text(s, 0), "abcdefghi");
  VtScreen last(80, 24);
  last.write("x\x1b(");
  last.write("y");
  EXPECT_EQ(text(last, 0), "xy");
}

TEST(VtScreen, EraseAndReset) {
  VtScreen s(80, 24);
  numberRows(s);
  s.write("\x1b[5;3H\x1b[2J");
  for (int i = 0; i < 24; i++) EXPECT_EQ(text(s, i), "") << i;
  EXPECT_EQ(s.cursorRow(), 4);
  EXPECT_EQ(s.cursorCol(), 2);

  VtScreen t(80, 24);
  t.write(std::string(30, '\n') + "x");
  ASSERT_FALSE(t.scrollback().empty());
  t.write("\x1b[2J");
  EXPECT_FALSE(t.scrollback().empty());
  t.write("\x1b[3J");
  EXPECT_TRUE(t.scrollback().empty());

  VtScreen r(80, 24);
  r.write(std::string(30, '\n') + "abc\x1b" "c");
  EXPECT_TRUE(r.scrollback().empty());
  EXPECT_EQ(r.cursorRow(), 0);
  EXPECT_EQ(r.cursorCol(), 0);
  EXPECT_EQ(r.snapshotVisible(), lines(23) + "\x1b[1;1H");
}

TEST(VtScreen, EraseModesInDisplayAndLine) {
  struct Case {
    const char* seq;
    std::vector<std::string> rows;  // rows 0..3 after the sequence
  };
  // Rows "r0".."r3" of "abcdef", cursor on row 1, column 2.
  const Case cases[] = {
      {"\x1b[J", {"abcdef", "ab", "", ""}},
      {"\x1b[0J", {"abcdef", "ab", "", ""}},
      {"\x1b[4J", {"abcdef", "ab", "", ""}},
      {"\x1b[1J", {"", "   def", "abcdef", "abcdef"}},
      {"\x1b[K", {"abcdef", "ab", "abcdef", "abcdef"}},
      {"\x1b[1K", {"abcdef", "   def", "abcdef", "abcdef"}},
      {"\x1b[2K", {"abcdef", "", "abcdef", "abcdef"}},
  };
  for (const auto& c : cases) {
    VtScreen s(10, 4);
    s.write("abcdef\r\nabcdef\r\nabcdef\r\nabcdef\x1b[2;3H");
    s.write(c.seq);
    for (int i = 0; i < 4; i++) EXPECT_EQ(text(s, i), c.rows[size_t(i)]) << testing::PrintToString(c.seq) << " row " << i;
  }
}

TEST(VtScreen, CursorMovementClampsToTheScreen) {
  struct Case {
    const char* seq;
    int64_t row, col;
  };
  // From row 10, column 10 of 80 × 24.
  const Case cases[] = {
      {"\x1b[0;0H", 0, 0},        {"\x1b[H", 0, 0},         {"\x1b[5;200H", 4, 79},
      {"\x1b[;5H", 0, 4},         {"\x1b[7f", 6, 0},        {"\x1b[A", 9, 10},
      {"\x1b[0A", 9, 10},         {"\x1b[99A", 0, 10},      {"\x1b[3B", 13, 10},
      {"\x1b[99e", 23, 10},       {"\x1b[5C", 10, 15},      {"\x1b[999a", 10, 79},
      {"\x1b[4D", 10, 6},         {"\x1b[99D", 10, 0},      {"\x1b[2E", 12, 0},
      {"\x1b[2F", 8, 0},          {"\x1b[20G", 10, 19},     {"\x1b[500`", 10, 79},
      {"\x1b[3d", 2, 10},         {"\x1b[99d", 23, 10},     {"\x1b[?25h", 10, 10},
      {"\x1b[99999999999999999999999999C", 10, 79},
      {"\x1b[99999999999999999999;99999999999999999999H", 23, 79},
      {"\t", 10, 16},             {"\b", 10, 9},            {"\x1b[80G\t", 10, 79},
  };
  for (const auto& c : cases) {
    VtScreen s(80, 24);
    s.write("\x1b[11;11H");
    s.write(c.seq);
    EXPECT_EQ(s.cursorRow(), c.row) << testing::PrintToString(c.seq);
    EXPECT_EQ(s.cursorCol(), c.col) << testing::PrintToString(c.seq);
  }
  VtScreen tab(80, 24);
  tab.write("abcde\t");
  EXPECT_EQ(tab.cursorCol(), 8);
}

TEST(VtScreen, InsertDeleteAndScrollLines) {
  VtScreen s(80, 24);
  numberRows(s);
  s.write("\x1b[4;1H\x1b[2L");
  EXPECT_EQ(text(s, 2), "r2");
  EXPECT_EQ(text(s, 3), "");
  EXPECT_EQ(text(s, 4), "");
  for (int i = 3; i <= 21; i++) EXPECT_EQ(text(s, i + 2), "r" + std::to_string(i));
  EXPECT_EQ(s.cursorRow(), 3);

  VtScreen m(80, 24);
  numberRows(m);
  m.write("\x1b[4;1H\x1b[2M");
  for (int i = 5; i <= 23; i++) EXPECT_EQ(text(m, i - 2), "r" + std::to_string(i));
  EXPECT_EQ(text(m, 22), "");
  EXPECT_EQ(text(m, 23), "");

  VtScreen up(80, 24);
  numberRows(up);
  up.write("\x1b[2S");
  EXPECT_EQ(text(up, 0), "r2");
  EXPECT_EQ(text(up, 22), "");
  EXPECT_EQ(up.scrollback().back(), "r1");

  VtScreen down(80, 24);
  numberRows(down);
  down.write("\x1b[2T");
  EXPECT_EQ(text(down, 0), "");
  EXPECT_EQ(text(down, 2), "r0");
  EXPECT_EQ(text(down, 23), "r21");
  EXPECT_TRUE(down.scrollback().empty());
}

TEST(VtScreen, HugeRepeatCountsOnlyReachTheClamp) {
  VtScreen s(80, 24);
  numberRows(s);
  s.write("\x1b[2000000000S");
  // Every visible row went to the scrollback once; no empty rows were added.
  EXPECT_EQ(s.scrollback().size(), 24u);
  for (int i = 0; i < 24; i++) EXPECT_EQ(text(s, i), "");
  for (const char* seq : {"\x1b[2000000000T", "\x1b[2000000000L", "\x1b[2000000000M", "\x1b[65535;65535;65535S"}) {
    VtScreen t(80, 24);
    numberRows(t);
    t.write("\x1b[12;1H");
    t.write(seq);
    EXPECT_EQ(t.rows(), 24);
    EXPECT_LE(t.scrollback().size(), 24u);
  }
  // Many of them in a row: with an unclamped count this would not end within
  // the test's time limit.
  VtScreen many(1000, 500);
  std::string burst;
  for (int i = 0; i < 20000; i++) burst += "\x1b[2000000000S\x1b[2000000000L";
  many.write(burst);
  EXPECT_EQ(many.rows(), 500);
}

TEST(VtScreen, ResizeKeepsRowsAndCursor) {
  // Growing brings the newest scrollback rows back on top.
  VtScreen s(80, 24);
  numberRows(s);
  for (int i = 24; i < 29; i++) s.write("\r\nr" + std::to_string(i));
  ASSERT_EQ(s.scrollback().size(), 5u);
  s.write("\x1b[10;5H");
  s.resize(80, 30);
  for (int i = 0; i < 5; i++) EXPECT_EQ(text(s, i), "r" + std::to_string(i)) << i;
  EXPECT_EQ(text(s, 5), "");
  EXPECT_EQ(text(s, 6), "r5");
  EXPECT_EQ(text(s, 29), "r28");
  EXPECT_EQ(s.cursorRow(), 9 + 6);
  EXPECT_EQ(s.cursorCol(), 4);
  EXPECT_TRUE(s.scrollback().empty());

  // Shrinking moves the top rows into the scrollback.
  VtScreen t(80, 24);
  numberRows(t);
  t.write("\x1b[3;1H");
  t.resize(80, 20);
  EXPECT_EQ(t.scrollback().size(), 4u);
  EXPECT_EQ(t.scrollback().back(), "r3");
  EXPECT_EQ(text(t, 0), "r4");
  EXPECT_EQ(t.cursorRow(), 0);

  // Narrowing cuts rows; widening keeps them; the cursor is held inside.
  VtScreen w(80, 24);
  w.write(std::string(70, 'a'));
  EXPECT_TRUE(w.row(0).size() == 80);
  w.resize(10, 24);
  EXPECT_EQ(w.row(0), std::string(10, 'a'));
  EXPECT_EQ(w.cursorCol(), 9);
  EXPECT_FALSE(w.wrapPending());
  w.resize(100, 24);
  EXPECT_EQ(text(w, 0), std::string(10, 'a'));

  // Rows brought back from a wider past are cut to the width.
  VtScreen back(80, 3);
  back.write(std::string(80, 'b') + "\r\n\n\n");
  back.resize(20, 3);
  back.resize(20, 6);
  for (int i = 0; i < 6; i++) EXPECT_LE(back.row(i).size(), 20u) << i;
  EXPECT_EQ(text(back, 0), std::string(20, 'b'));
}

TEST(VtScreen, ResizeRefusesNonPositiveAndClampsHugeSizes) {
  VtScreen s(80, 24);
  s.write("x");
  s.resize(0, 30);
  s.resize(30, -1);
  EXPECT_EQ(s.cols(), 80);
  EXPECT_EQ(s.rows(), 24);
  s.resize(100000000, 100000000);
  EXPECT_EQ(s.cols(), 1000);
  EXPECT_EQ(s.rows(), 500);
  EXPECT_EQ(s.cursorRow(), 476);  // the cursor stayed on its text
  VtScreen tiny(0, -3);
  EXPECT_EQ(tiny.cols(), 1);
  EXPECT_EQ(tiny.rows(), 1);
  tiny.write("ab\r\ncd");
  EXPECT_EQ(tiny.snapshotVisible(), "d\x1b[1;1H");
}

TEST(VtScreen, IncompleteTailIsWhatAWriteWouldKeepBackOrDrop) {
  struct Case {
    std::string data;
    size_t tail;
  };
  const Case cases[] = {
      {"abc", 0},
      {"ab\x1b", 1},
      {"ab\x1b[3", 3},
      {"ab\x1b[31m", 0},
      {"ab\x1b]0;title", 9},
      {"ab\x1b]0;t\x07", 0},
      {"ab\x1b]0;t\x1b", 6},
      {"ab\x1b]0;a\x1b[31mb", 0},  // an ESC ends the title and begins a colour
      {"ab\x1bP+q436f", 8},
      {"ab\x1bP+q436f\x1b\\", 0},
      {"ab\x1b_apc\x07more", 10},  // BEL ends only an OSC
      {"ab\x1b^pm\x18x", 0},     // CAN cancels any string
      {"\x1b[31m\x1b]0;t\x07x\xe4", 1},
      {"ab\x1b(", 2},
      {"ab\x1b(B", 0},
      {"ab\xe4\xb8", 2},
      {"\x1b[31mab\xe4", 1},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(VtScreen::incompleteTail(c.data), c.tail) << testing::PrintToString(c.data);

  // Feeding up to the tail and the rest later draws what one write draws.
  std::string out = "x\x1b[2;5Hy\xe4\xb8\xad\x1b]0;title\x07z\x1bP+q436f\x1b\\w\x1b_a\x1b[1;1Hv";
  for (size_t cut = 0; cut <= out.size(); cut++) {
    VtScreen whole(80, 24), split(80, 24);
    whole.write(out);
    std::string_view first(out.data(), cut);
    size_t keep = first.size() - VtScreen::incompleteTail(first);
    split.write(first.substr(0, keep));
    split.write(std::string_view(out).substr(keep));
    EXPECT_EQ(split.snapshotVisible(), whole.snapshotVisible()) << cut;
  }
}

TEST(VtScreen, ParseParams) {
  struct Case {
    const char* text;
    int64_t def;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"", 1, {1}},           {"?25", 1, {25}},         {";5", 1, {1, 5}},
      {"5;", 1, {5}},         {"0", 1, {0}},            {"?", 7, {7}},
      {"1;;3", 0, {1, 0, 3}}, {";", 4, {4}},            {"99999999999999999999999", 1, {65535}},
      {"2;65536", 1, {2, 65535}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseParams(c.text, c.def), c.want) << c.text;
  EXPECT_EQ(parseParams(std::string(100000, ';'), 1).size(), 16u);
  EXPECT_EQ(csiPos(0, -4), "\x1b[1;1H");
  EXPECT_EQ(csiPos(12, 80), "\x1b[12;80H");
}

}  // namespace
}  // namespace vorna::terminal
