/*
 * Checks htmlEscape on every markup character inside one tag, on an embedded NUL, and that
 * non-ASCII text passes unchanged.
 */
#include "base/html.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(HTMLEscape, EscapesEveryCharacterThatCouldAddMarkup) {
  EXPECT_EQ(htmlEscape(R"(<a href="x" onclick='y'>&</a>)"),
            "&lt;a href=&#34;x&#34; onclick=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
  EXPECT_EQ(htmlEscape(std::string("a\0b", 3)), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(htmlEscape("中文 ok"), "中文 ok");
}

}  // namespace
}  // namespace vorna
