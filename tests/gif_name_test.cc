/*
 * Checks the rules that turn a requested name into the name of a GIF on disk. sanitize_filename
 * strips what a name may not hold, numbered_name adds a number and limits the length, and
 * temporary_name derives the hidden name used beside it. The length rule ties the last two
 * together, as a numbered name must still fit once it is made temporary. settle_final_file_name is
 * run against a table of cases read from a JSON file.
 */
#include "conversion/gif_name.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "conversion/request_values.h"
#include "platform/path_rules.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

using testing::matches_hex8_pattern;

TEST(SanitizeFilename, RemovesSeparatorsAndReservedCharactersAndTrimsEnds) {
  struct NameCase {
    std::string input;
    std::string expected;
  };
  // Trimming has to work on what is left after removal: "../../etc/passwd" first becomes
  // "....etcpasswd" and only then loses its leading dots. Ends lose ASCII spaces and dots but not
  // the ideographic space (E3 80 80), and length is no concern here, as the 300-byte name shows.
  // Literals such as "\x80" "b" are split because b would otherwise be read as another hex digit.
  const NameCase cases[] = {
      {"a/b\\c", "abc"},
      {"  ..name..  ", "name"},
      {"my:file?.gif", "myfile.gif"},
      {"動画.gif", "動画.gif"},
      {"clip", "clip"},
      {"<a>|\"b\"*.gif", "ab.gif"},
      {". /name", "name"},
      {"a . b", "a . b"},
      {"\tname\t", "name"},
      {"\xE3\x80\x80x\xE3\x80\x80", "\xE3\x80\x80x\xE3\x80\x80"},
      {"x\x01y", "xy"},
      {std::string("\0.gif", 5), "gif"},
      {std::string("victim.gif\0.gif", 15), "victim.gif.gif"},
      {"a\x1b[2Jb\x7f.gif", "a[2Jb.gif"},
      // C1 controls go (C2 80..C2 9F); the characters beside them in UTF-8 stay whole.
      {"a\xC2\x80" "b\xC2\x9F\xC2\xA0" "c\xC3\x80", "ab\xC2\xA0" "c\xC3\x80"},
      {"\xC2", "\xC2"},
      {"con", "con"},
      {"../../etc/passwd", "etcpasswd"},
      {"..\\..\\win.ini", "win.ini"},
      {std::string(300, 'n'), std::string(300, 'n')},
  };
  for (const NameCase& c : cases) EXPECT_EQ(sanitize_filename(c.input), c.expected) << c.input;
}

TEST(SanitizeFilename, NothingLeftGivesAFreshConvertedName) {
  const std::regex converted("converted_[0-9a-f]{8}");
  for (const char* input : {"...", " . ", "", "///", "?*", " \\ . / "}) {
    std::string first = sanitize_filename(input);
    std::string second = sanitize_filename(input);
    EXPECT_TRUE(std::regex_match(first, converted)) << '"' << input << "\" gave " << first;
    // The suffix must differ between calls, or two unnamed conversions would get the same name.
    EXPECT_NE(first, second) << '"' << input << "\": the suffix is not drawn afresh";
  }
}

// Numbering keeps a name within the bytes a file system allows, its hidden temporary name too,
// cutting the stem at whole UTF-8 characters and keeping the extension.
TEST(NumberedName, AddsTheNumberAndShortensTheStemToFit) {
  const std::string cat = "\xE7\x8C\xAB";          // 3 bytes
  const std::string face = "\xF0\x9F\x98\x80";   // 4 bytes
  auto times = [](const std::string& text, int count) {
    std::string repeated;
    for (int i = 0; i < count; ++i) repeated += text;
    return repeated;
  };
  // The temporary name adds 6 bytes, a leading "." and ".part", so a name may have 255 - 6 = 249.
  // With ".gif" and " (2)" that leaves 241 for the stem. With 3-byte characters 80 fit (240 + 8 =
  // 248), as an 81st would make 251.
  const struct {
    std::string input;
    unsigned number;
    std::string expected;
  } cases[] = {
      {"clip.gif", 1, "clip.gif"},
      {"clip.gif", 2, "clip (2).gif"},
      {"clip", 3, "clip (3)"},
      {"a.b.gif", 12, "a.b (12).gif"},
      {std::string(245, 'n') + ".gif", 1, std::string(245, 'n') + ".gif"},
      {std::string(251, 'n') + ".gif", 1, std::string(245, 'n') + ".gif"},  // 255 bytes
      {std::string(251, 'n') + ".gif", 2, std::string(241, 'n') + " (2).gif"},
      {std::string(251, 'n') + ".gif", 1000, std::string(238, 'n') + " (1000).gif"},
      {times(cat, 83) + ".gif", 2, times(cat, 80) + " (2).gif"},
      {times(face, 70) + ".gif", 1, times(face, 61) + ".gif"},
      // The extension alone leaves no room: the whole name is cut, never to a hidden one.
      {"a." + std::string(300, 'x'), 1, "a." + std::string(247, 'x')},
      {"a." + std::string(248, 'x'), 1, "a." + std::string(247, 'x')},
      {"a." + std::string(247, 'x'), 1, "a." + std::string(247, 'x')},
      {"a." + std::string(300, 'x'), 2, "a." + std::string(243, 'x') + " (2)"},
  };
  for (const auto& c : cases) {
    const std::string name = numbered_name(c.input, c.number);
    EXPECT_EQ(name, c.expected) << c.input << " #" << c.number;
    EXPECT_LE(temporary_name(name).size(), 255u) << c.input << " #" << c.number;
  }
}

TEST(TemporaryName, IsHiddenKeepsTheExtensionAndNamesNoOtherGif) {
  // The added ".part" goes before the last extension, whose case is kept. A name that already has
  // ".part" gets a second one, so "clip.part.gif" and "clip.gif" have different temporary names.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"clip.gif", ".clip.part.gif"},
      {"clip", ".clip.part"},
      {"a.b.GIF", ".a.b.part.GIF"},
      {"clip.part.gif", ".clip.part.part.gif"},
      {"clip.part", ".clip.part.part"},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_name(c.input), c.expected) << c.input;
}

// The table the page's copy of the rule is checked against too (tests/js/names.test.mjs).
TEST(SettleFinalFileName, GivesTheNamesOfTheSharedTable) {
  const std::string table_path = KALVORO_TEST_SOURCE_DIR "/cases/gif_names.json";
  std::ifstream table_file(table_path);
  ASSERT_TRUE(table_file) << table_path;
  const nlohmann::ordered_json table = nlohmann::ordered_json::parse(table_file);
  const std::string task_id = table.at("task_id");
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(table.at("cases").empty());
  for (const nlohmann::ordered_json& c : table.at("cases")) {
    const nlohmann::ordered_json& sent = c.at("output_filename");
    // As POST /convert reads its fields: a blank name is not given, the source is the last part.
    const std::string given = is_blank(sent) ? "" : sent.get<std::string>();
    const std::string source_name = posix_base_name(c.at("input_path").get<std::string>());
    // The task id is the same for the whole table, so a case varies only in the name sent and the
    // input path.
    const std::string final_name = settle_final_file_name(given, source_name, task_id);
    EXPECT_TRUE(matches_hex8_pattern(c.at("final"), final_name))
        << c.dump() << " gave \"" << final_name << '"';
  }
}

}  // namespace
}  // namespace kalvoro
