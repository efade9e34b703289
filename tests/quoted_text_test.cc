/*
 * Checks, from a table of inputs and results, that quoted_text puts single quotes around a text
 * and writes control characters and malformed UTF-8 as visible escapes, while inner quotes and
 * printable non-ASCII text pass unchanged.
 */
#include "platform/quoted_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kalvoro {
namespace {

TEST(QuotedText, EscapesEveryControlCharacterAndEveryByteOutsideUtf8) {
  const struct {
    // A std::string given its length, as a char pointer would end at the NUL case's zero byte.
    std::string input;
    std::string quoted;
  } cases[] = {
      {"", "''"},
      {"a b/'c'.mp4", "'a b/'c'.mp4'"},
      {"line\nfeed\rtab\t", "'line\\nfeed\\rtab\\t'"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "'nul\\x00esc\\x1b[2Jdel\\x7f'"},
      {"動画 é 🎞", "'動画 é 🎞'"},
      {"c1 \xc2\x9b" "31m \xc2\x85 nbsp \xc2\xa0", "'c1 \\u009b31m \\u0085 nbsp \xc2\xa0'"},
      {"bad \xff \xc0\x80 \xed\xa0\x80", "'bad \\xff \\xc0\\x80 \\xed\\xa0\\x80'"},
      {"cut \xe3\x82", "'cut \\xe3\\x82'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.input), c.quoted) << c.input;
}

}  // namespace
}  // namespace kalvoro
