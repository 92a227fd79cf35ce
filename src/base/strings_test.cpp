/*
 * Table tests for the string helpers, with each input named in its failure message: Unicode
 * trimming, ASCII case folding in both argument orders, Go-style quoting, path cleaning and URL
 * path joining.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(Strings, TrimSpaceHandlesUnicodeWhiteSpace) {
  // Rows cover the ideographic space U+3000, the no-break space U+00A0 and the thin space U+2009,
  // plus empty and all-space input.
  struct Case { const char* in; const char* want; } cases[] = {
      {"  abc \t\n", "abc"},
      {"\u3000全角\u3000", "全角"},
      {"\u00a0x\u2009", "x"},
      {"", ""},
      {"   ", ""},
      {"a b", "a b"},
  };
  for (auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(Strings, EqualFoldAndHasPrefix) {
  struct Fold {
    const char* a;
    const char* b;
    bool want;
  };
  for (const Fold& c : std::initializer_list<Fold>{{"Content-Type", "content-type", true},
                                                   {"ETAG", "etag", true},
                                                   {"", "", true},
                                                   {"a", "", false},
                                                   {"abc", "abd", false},
                                                   {"[", "{", false},  // 0x5b and 0x7b differ by the case bit only
                                                   {"@", "`", false},
                                                   {"\xc3\x89", "\xc3\xa9", false}}) {  // ASCII only
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    // Each pair is checked both ways, so folding stays symmetric.
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(hasPrefix("/@admin/x", "/@admin"));
  EXPECT_TRUE(hasPrefix("abc", ""));
  EXPECT_TRUE(hasPrefix("", ""));
  EXPECT_FALSE(hasPrefix("/@adm", "/@admin"));
  EXPECT_FALSE(hasPrefix("x@admin", "/@admin"));
  // The first bytes match, so only the full compare catches the differing case of the last byte.
  EXPECT_FALSE(hasPrefix("/@admiN", "/@admin"));
}

TEST(Strings, QuoteMatchesGoVerbQ) {
  // in is a std::string so rows can hold a lone 0xff or 0x01 byte, which must come out as \x
  // escapes.
  struct Case { std::string in; const char* want; } cases[] = {
      {"ftp", "\"ftp\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\t", "\"line\\nnext\\t\""},
      {"中文", "\"中文\""},
      {std::string("\xff", 1), "\"\\xff\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\u2028", "\"\\u2028\""},
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(Strings, CleanPathMatchesGo) {
  // The near-clean rows end in "/", "." or ".." segments, which must take the full rebuild and not
  // the fast path.
  struct Case { const char* in; const char* want; } cases[] = {
      {"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../x", "/x"},
      {"a/../../b", "../b"}, {"./", "."},
      // Already clean, and nearly clean (the shortcut must not take these).
      {"/a/b.txt", "/a/b.txt"}, {"/a/", "/a"}, {"/a/.", "/a"}, {"/a/..", "/"}, {"/..", "/"},
      {"/.a/..b/...", "/.a/..b/..."}, {"a/b", "a/b"},
  };
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(SingleJoiningSlash, ExactlyOneSlash) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
      {"/app/", "/x", "/app/x"}, {"/app", "x", "/app/x"}, {"/app/", "x", "/app/x"},
      {"/app", "/x", "/app/x"},  {"", "", "/"},           {"/", "/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(singleJoiningSlash(c.a, c.b), c.want) << c.a << " + " << c.b;
}

}  // namespace
}  // namespace vorna
