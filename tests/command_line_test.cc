/*
 * Checks Windows argument quoting from two sides: the exact text produced, and whether a child
 * splitting that text gets the original arguments back. The splitter is written out here, so the
 * round trip needs no Windows process. Single arguments are checked from a table, then a whole
 * command line is built, compared and split.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalvoro {
namespace {

// How the Microsoft C runtime splits a command line into argv (the rules since 2008, argv[0]
// included: our program paths hold neither quotes nor trailing backslashes).
std::vector<std::string> split_like_msvcrt(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Reached after the blanks are skipped, so trailing blanks do not add an empty argument.
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        std::size_t backslashes = 0;
        while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
        // Backslashes are special only in front of a quote: each pair gives one backslash, and an
        // odd one left over makes the quote literal. Three and a quote give one backslash and a
        // quote; with an even number the quote stays unread and the next pass treats it as a
        // delimiter.
        if (i < line.size() && line[i] == '"') {
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(backslashes, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    // Added even when empty, so a bare pair of quotes yields an empty argument.
    args.push_back(arg);
  }
  return args;
}

struct QuoteCase {
  std::string input;
  std::string quoted;
};

// Backslashes are doubled only before a quote, including the closing one that quoting adds. Two
// before an inner quote become five, 2 * 2 plus one for the quote itself, while those elsewhere,
// as in a server path, stay as they are.
const QuoteCase QUOTE_CASES[] = {
    {"", R"("")"},
    {"a", "a"},
    {"a b", R"("a b")"},
    {R"(a"b)", R"("a\"b")"},
    {R"(a\b)", R"(a\b)"},
    {R"(a\\"b)", R"("a\\\\\"b")"},
    {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
    {R"(trailing\\ x\\)", R"("trailing\\ x\\\\")"},
    {R"(\\server\share\x y)", R"("\\server\share\x y")"},
    {R"(\\server\share\xy)", R"(\\server\share\xy)"},
    {"a\tb", "\"a\tb\""},
    {"line\nbreak", "\"line\nbreak\""},
    {"vertical\vtab", "\"vertical\vtab\""},
    {"動画", "動画"},
    {"出力 ファイル.gif", "\"出力 ファイル.gif\""},
    {R"(")", R"("\"")"},
    {R"(\")", R"("\\\"")"},
    {"fps=15,scale=640:-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse",
     "fps=15,scale=640:-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse"},
};

TEST(QuoteWindowsArgument, QuotesOnlyWhatNeedsItAndSplitsBackUnchanged) {
  for (const QuoteCase& c : QUOTE_CASES) {
    const std::string quoted = quote_windows_argument(c.input);
    EXPECT_EQ(quoted, c.quoted) << c.input;
    // A program name comes first in every real command line.
    EXPECT_EQ(split_like_msvcrt("prog " + quoted), (std::vector<std::string>{"prog", c.input}))
        << c.input;
  }
}

TEST(BuildWindowsCommandLine, GivesTheChildTheSameList) {
  // Mixes the cases that could shift or merge arguments: a program path with a space, an empty
  // argument that must keep its place, inner quotes, and a last backslash that stays single
  // because its argument needs no quotes.
  const std::vector<std::string> args = {R"(C:\Program Files\Kalvoro\bin\ffmpeg.exe)",
                                         "-y",
                                         "-ss",
                                         "0.0",
                                         "-i",
                                         R"(uploads\9f1c.mp4)",
                                         "-vf",
                                         "",
                                         R"(C:\Users\ユーザー\My "GIFs"\clip 1.gif)",
                                         R"(end\)"};
  const std::string line = build_windows_command_line(args);
  EXPECT_EQ(line,
            R"("C:\Program Files\Kalvoro\bin\ffmpeg.exe" -y -ss 0.0 -i uploads\9f1c.mp4 -vf "" )"
            R"("C:\Users\ユーザー\My \"GIFs\"\clip 1.gif" end\)");
  EXPECT_EQ(split_like_msvcrt(line), args);
}

}  // namespace
}  // namespace kalvoro
