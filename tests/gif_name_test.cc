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
  const NameCase cases[] = {
      {"a/b\\c", "abc"},
      {"  ..name..  ", "name"},
      {"my:file?.gif", "myfile.gif"},
      {"動画.gif", "動画.gif"},
      {"clip", "clip"},
      {"<a>|\"b\"*.gif", "ab.gif"},
      {". /name", "name"},
      {"a . b", "a . b"},
      {"\tname\t", "\tname\t"},
      {"\xE3\x80\x80x\xE3\x80\x80", "\xE3\x80\x80x\xE3\x80\x80"},
      {"x\x01y", "x\x01y"},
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
    EXPECT_NE(first, second) << '"' << input << "\": the suffix is not drawn afresh";
  }
}

// The table the page's copy of the rule is checked against too (tests/js/names.test.mjs).
TEST(SettleFinalFileName, GivesTheNamesOfTheSharedTable) {
  const std::string table_path = KALVORO_TEST_SOURCE_DIR "/cases/gif_names.json";
  std::ifstream table_file(table_path);
  ASSERT_TRUE(table_file) << table_path;
  const nlohmann::ordered_json table = nlohmann::ordered_json::parse(table_file);
  const std::string task_id = table.at("task_id");
  ASSERT_FALSE(table.at("cases").empty());
  for (const nlohmann::ordered_json& c : table.at("cases")) {
    const nlohmann::ordered_json& sent = c.at("output_filename");
    // As POST /convert reads its fields: a blank name is not given, the source is the last part.
    const std::string given = is_blank(sent) ? "" : sent.get<std::string>();
    const std::string source_name = posix_base_name(c.at("input_path").get<std::string>());
    const std::string final_name = settle_final_file_name(given, source_name, task_id);
    EXPECT_TRUE(matches_hex8_pattern(c.at("final"), final_name))
        << c.dump() << " gave \"" << final_name << '"';
  }
}

}  // namespace
}  // namespace kalvoro
