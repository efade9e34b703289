#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kalvoro {
namespace {

struct Utf8Case {
  std::string input;
  std::string kept;                    // drop_invalid_utf8
  std::optional<std::size_t> invalid;  // find_invalid_utf8
};

const Utf8Case UTF8_CASES[] = {
    {"", "", std::nullopt},
    {"plain ascii", "plain ascii", std::nullopt},
    {"変換 é 😀", "変換 é 😀", std::nullopt},
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", std::nullopt},  // U+10FFFF
    {"a\xFF"
     "b",
     "ab", 1},
    {"a\x80\x80"
     "b",
     "ab", 1},  // stray continuation bytes
    {"\xE3\x80"
     "a",
     "a", 0},                   // truncated: the next byte is kept
    {"x\xF0\x9F\x98", "x", 1},  // truncated at the end
    {"\xC0\xAF"
     "/",
     "/", 0},                 // overlong "/"
    {"\xE0\x80\xAF", "", 0},  // overlong 3-byte form
    {"\xED\xA0\x80"
     "z",
     "z", 0},                     // encoded surrogate
    {"\xF4\x90\x80\x80", "", 0},  // past U+10FFFF
    {"\xF5\x80", "", 0},
    {"ok\xC3(", "ok(", 2},
    {"bad \xFFinput", "bad input", 4},
};

TEST(Utf8, FindsAndDropsIllFormedSequences) {
  for (const Utf8Case& c : UTF8_CASES) {
    EXPECT_EQ(drop_invalid_utf8(c.input), c.kept) << c.input;
    EXPECT_EQ(find_invalid_utf8(c.input), c.invalid) << c.input;
  }
}

TEST(Utf8, LineEndsBecomeLineFeeds) {
  const struct {
    std::string input;
    std::string lf;
  } cases[] = {
      {"a\r\nb", "a\nb"},   {"a\rb", "a\nb"},   {"a\r\r\nb", "a\n\nb"},
      {"a\n\rb", "a\n\nb"}, {"end\r", "end\n"}, {"no line end", "no line end"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lf_line_ends(c.input), c.lf) << c.input;
}

TEST(Utf8, StripsUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    std::string input;
    std::string stripped;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\x1C\x1D\x1E\x1F"
       "1\x1F",
       "1"},
      {"\xC2\x85\xC2\xA0"
       "2\xC2\xA0",
       "2"},  // NEL, NBSP
      {"\xE3\x80\x80"
       "3\xE3\x80\x80",
       "3"},  // ideographic space
      {"\xE2\x80\x80\xE2\x80\x8A"
       "4\xE2\x80\xAF",
       "4"},  // en quad, hair space, narrow NBSP
      {"\xE2\x80\xA8"
       "5\xE2\x80\xA9\xE2\x81\x9F",
       "5"},  // line and paragraph separators, MMSP
      {"\xE1\x9A\x80"
       "6",
       "6"},  // ogham space mark
      {"a b", "a b"},
      {"\xE2\x80\x8B"
       "7\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "7\xE2\x80\x8B"},  // zero width: no space
      {"x\x01", "x\x01"},
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_white_space(c.input), c.stripped) << c.input;
}

}  // namespace
}  // namespace kalvoro
