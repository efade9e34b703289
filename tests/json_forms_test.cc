/*
 * Pins down the two JSON text forms, settings and history, and the reading of such files back from
 * disk. Both writers share layout, key order and number format; they differ in that settings text
 * is pure ASCII while history text keeps UTF-8. Reading tells a missing file from an unusable one,
 * and leaves out single top-level members that nest too deep. The tests are tables of cases run
 * through the functions, with temporary files for the reading ones.
 */
#include "platform/json_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/test_support.h"

namespace kalvoro {
namespace {

using json = nlohmann::ordered_json;

// One string value and how each file writes it (between the quotes).
struct StringCase {
  const char* name;
  std::string input;
  std::string settings;  // all ASCII
  std::string history;   // UTF-8 as it is
};

TEST(JsonFormsTest, StringsAreEscapedAsEachFileRequires) {
  // Characters above U+FFFF need two escapes in the settings form: U+1F600 less 0x10000 is 0xF600,
  // whose upper ten bits give d83d and lower ten de00. DEL is escaped there too, though it is
  // ASCII, while the history form writes it raw. Control characters below U+0020 are escaped in
  // both, since JSON does not allow them bare in a string.
  const StringCase cases[] = {
      {"japanese folder with backslashes", "C:\\動画\\クリップ",
       R"(C:\\\u52d5\u753b\\\u30af\u30ea\u30c3\u30d7)", R"(C:\\動画\\クリップ)"},
      {"above U+FFFF", "😀", R"(\ud83d\ude00)", "😀"},
      {"quote", "say \"hi\"", R"(say \"hi\")", R"(say \"hi\")"},
      {"short escapes", "\b\f\n\r\t", R"(\b\f\n\r\t)", R"(\b\f\n\r\t)"},
      {"other controls", std::string("\0\x01\x1f", 3), R"(\u0000\u0001\u001f)",
       R"(\u0000\u0001\u001f)"},
      {"DEL", "\x7f", R"(\u007f)", "\x7f"},
      {"solidus", "a/b", "a/b", "a/b"},
      {"plain ASCII edges", " ~", " ~", " ~"},
      {"lowercase hex and plane edges", "é€\u0080\uffff\U00010000\U0010ffff",
       R"(\u00e9\u20ac\u0080\uffff\ud800\udc00\udbff\udfff)",
       "é€\u0080\uffff\U00010000\U0010ffff"},
      {"line separator", "\u2028", R"(\u2028)", "\u2028"},
      {"empty", "", "", ""},
  };
  for (const StringCase& c : cases) {
    json value = {{"k", c.input}};
    // The expected fields hold only the text between the quotes, so the layout around them is
    // added here.
    EXPECT_EQ(settings_file_text(value), "{\n  \"k\": \"" + c.settings + "\"\n}") << c.name;
    EXPECT_EQ(history_file_text(value), "{\n  \"k\": \"" + c.history + "\"\n}") << c.name;
    // Keys take the same escapes as values.
    json keyed = {{c.input, 1}};
    EXPECT_EQ(settings_file_text(keyed), "{\n  \"" + c.settings + "\": 1\n}") << c.name;
    EXPECT_EQ(history_file_text(keyed), "{\n  \"" + c.history + "\": 1\n}") << c.name;
  }
}

TEST(JsonFormsTest, InvalidUtf8IsReplacedInsteadOfThrowing) {
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one:
  // unsplit, it would read as the single escape \xffb.
  json value = {{"k", "a\xff" "b"}};
  // Declared outside the macros, because each one runs its statement in a block of its own and the
  // texts are compared afterwards.
  std::string settings, history;
  ASSERT_NO_THROW(settings = settings_file_text(value));
  ASSERT_NO_THROW(history = history_file_text(value));
  // The one bad byte becomes one U+FFFD, escaped in the settings form and written as the three
  // bytes EF BF BD in the history form. The letters on both sides survive.
  EXPECT_EQ(settings, "{\n  \"k\": \"a\\ufffdb\"\n}");
  EXPECT_EQ(history, "{\n  \"k\": \"a\xEF\xBF\xBD" "b\"\n}");
}

struct LayoutCase {
  const char* name;
  json input;
  std::string expected;  // same for both files: all ASCII
};

TEST(JsonFormsTest, LayoutIsTwoSpacesPerLevelInInsertionOrder) {
  // nlohmann turns a braced list into an object when each element is a pair that starts with a
  // string, and into an array otherwise. So {1, {2}} under "deep" is the array [1, [2]]. Empty
  // containers are spelled json::object() and json::array() because plain braces would give null.
  // They stay on one line when written, while an array with elements takes one line for each.
  const LayoutCase cases[] = {
      {"empty table", json::object(), "{}"},
      {"one key", {{"last_input_dir", "/home/u"}}, "{\n  \"last_input_dir\": \"/home/u\"\n}"},
      {"not sorted", {{"z", 1}, {"a", 2}}, "{\n  \"z\": 1,\n  \"a\": 2\n}"},
      {"foreign nested member first",
       {{"window",
         {{"size", {640, 960}},
          {"flags", json::object()},
          {"tags", json::array()},
          {"ok", true},
          {"none", nullptr},
          {"deep", {{1, {2}}, json::array()}}}},
        {"last_output_dir", "/out"}},
       R"({
  "window": {
    "size": [
      640,
      960
    ],
    "flags": {},
    "tags": [],
    "ok": true,
    "none": null,
    "deep": [
      [
        1,
        [
          2
        ]
      ],
      []
    ]
  },
  "last_output_dir": "/out"
})"},
      {"integers",
       {{"zero", 0},
        {"negative", -1},
        {"uint64 max", std::numeric_limits<std::uint64_t>::max()},
        {"int64 min", std::numeric_limits<std::int64_t>::min()}},
       "{\n  \"zero\": 0,\n  \"negative\": -1,\n  \"uint64 max\": 18446744073709551615,\n"
       "  \"int64 min\": -9223372036854775808\n}"},
      {"task records",
       {{"id-1", {{"state", "PENDING"}, {"output_path", "outputs/a.gif"}}},
        {"id-2", {{"state", "SUCCESS"}, {"output_path", "outputs/b.gif"}}},
        {"id-3", json::object()}},
       R"({
  "id-1": {
    "state": "PENDING",
    "output_path": "outputs/a.gif"
  },
  "id-2": {
    "state": "SUCCESS",
    "output_path": "outputs/b.gif"
  },
  "id-3": {}
})"},
  };
  for (const LayoutCase& c : cases) {
    // Both writers are held to one expected text, so a change of indentation or order in either of
    // them fails here.
    EXPECT_EQ(settings_file_text(c.input), c.expected) << c.name;
    EXPECT_EQ(history_file_text(c.input), c.expected) << c.name;
  }
}

TEST(JsonFormsTest, FailedTaskKeepsItsJapaneseErrorReadable) {
  json tasks = {{"0b0c0e4e-4f53-4a6f-9c59-3a1d5f0d6e21",
                 {{"state", "FAILURE"},
                  {"output_path", "outputs/クリップ.gif"},
                  {"error", "変換エラー (FFmpeg)。詳細はログファイルを確認してください。"}}}};
  EXPECT_EQ(history_file_text(tasks), R"({
  "0b0c0e4e-4f53-4a6f-9c59-3a1d5f0d6e21": {
    "state": "FAILURE",
    "output_path": "outputs/クリップ.gif",
    "error": "変換エラー (FFmpeg)。詳細はログファイルを確認してください。"
  }
})");
  EXPECT_EQ(settings_file_text(tasks), R"({
  "0b0c0e4e-4f53-4a6f-9c59-3a1d5f0d6e21": {
    "state": "FAILURE",
    "output_path": "outputs/\u30af\u30ea\u30c3\u30d7.gif",
    "error": "\u5909\u63db\u30a8\u30e9\u30fc (FFmpeg)\u3002\u8a73\u7d30\u306f\u30ed\u30b0\u30d5\u30a1\u30a4\u30eb\u3092\u78ba\u8a8d\u3057\u3066\u304f\u3060\u3055\u3044\u3002"
  }
})");
}

struct FloatCase {
  double input;
  const char* expected;
};

// Floats only reach these files in members that someone added by hand; they come back as the
// shortest text that reads back the same, fixed from 1e-4 to below 1e16.
TEST(JsonFormsTest, FloatsKeepTheirShortestForm) {
  // Whole numbers keep ".0", so they read back as floats and not as integers. 0.0001 and
  // 9999999999999998.0 are still fixed, 1e-05 and 1e16 take an exponent of at least two digits.
  // 12345678901234567 has no double of its own: doubles are 2 apart there, so it is stored, and
  // written, as ...568. Infinities and NaN come out as words, where nlohmann's own dump writes
  // null.
  const FloatCase cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.8, "1234567890123456.8"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1e22, "1e+22"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const FloatCase& c : cases) {
    // Each number is written both as a member and as an array element, so the two places cannot
    // drift apart in format.
    json value = {{"f", c.input}, {"list", {c.input}}};
    std::string expected = std::string("{\n  \"f\": ") + c.expected + ",\n  \"list\": [\n    " +
                           c.expected + "\n  ]\n}";
    EXPECT_EQ(settings_file_text(value), expected) << c.input;
    EXPECT_EQ(history_file_text(value), expected) << c.input;
  }
}

struct ReadCase {
  const char* name;
  std::string content;
  bool usable;
};

TEST(JsonFormsTest, ReadJsonObjectFileTakesOnlyStrictUtf8Objects) {
  // The zero-byte cases pass a length of 11, 8 bytes of object and 3 after it, because a
  // std::string built from the bare literal would end at the first zero. The depth counts the
  // outer object, so 63 arrays inside it make 64 levels. In the 500-bracket case the escaped quote
  // must not end the string early.
  const ReadCase cases[] = {
      {"empty file", "", false},
      {"array", "[1, 2]", false},
      {"string", "\"text\"", false},
      {"null", "null", false},
      {"invalid JSON", "{\"a\": ", false},
      {"trailing garbage", "{} x", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"Latin-1 byte in a string", "{\"a\": \"caf\xE9\"}", false},
      {"overlong slash", "{\"a\": \"\xC0\xAF\"}", false},
      {"encoded surrogate", "{\"a\": \"\xED\xA0\x80\"}", false},
      {"past U+10FFFF", "{\"a\": \"\xF4\x90\x80\x80\"}", false},
      {"truncated sequence", "{\"a\": \"\xE5\x8B\"}", false},
      {"non-ASCII outside strings", "{\"a\": 1}\xC2\xA0", false},
      // The parser alone would stop at a zero byte, as at the end of the text.
      {"zeros after the object", std::string("{\"a\": 1}\0\0\0", 11), false},
      {"garbage after a zero byte", std::string("{\"a\": 1}\0}\xD2", 11), false},
      {"empty object", "{}", true},
      {"object with whitespace around", " \r\n{\"a\": [1]}\n\t", true},
      {"UTF-8 and escapes", "{\"a\": \"動画\", \"b\": \"\\u52d5\\ud83d\\ude00\"}", true},
      {"nested 64 deep", "{\"t\": " + std::string(63, '[') + std::string(63, ']') + "}", true},
      {"brackets inside strings do not count", "{\"t\": \"" + std::string(500, '[') + "\\\"\"}", true},
      // An array has no member to leave out.
      {"array nested 65 deep", std::string(65, '[') + std::string(65, ']'), false},
  };
  testing::ScopedTempDir dir;
  for (const ReadCase& c : cases) {
    testing::write_file(dir / "file.json", c.content);
    JsonFileRead read = read_json_object_file(dir / "file.json");
    EXPECT_EQ(read.status, c.usable ? JsonFileRead::Status::Object : JsonFileRead::Status::Unusable)
        << c.name;
    if (c.usable) {
      // The value is compared only for usable cases; json::parse would throw on the broken ones.
      EXPECT_EQ(read.value, json::parse(c.content)) << c.name;
    }
  }
  EXPECT_EQ(read_json_object_file(dir / "missing.json").status, JsonFileRead::Status::Missing);
  // A path that exists but cannot be read as a file counts as Unusable, not Missing.
  EXPECT_EQ(read_json_object_file(dir.path()).status, JsonFileRead::Status::Unusable)
      << "a directory";
}

struct DeepCase {
  const char* name;
  std::string content;
  // An empty string skips this comparison; the case with many members uses that and is checked
  // piece by piece after the loop.
  std::string value;  // what is read, as nlohmann dumps it
  // Names of the members left out, in file order and not sorted: "b" comes before "a" in one case.
  std::vector<std::string> dropped;
};

// Deeper nesting made every start crash in the copies of the record; a member that nests too
// deep is left out and named, and the members around it are read as they are.
TEST(JsonFormsTest, MembersNestedTooDeepAreLeftOutAndNamed) {
  // nested(2) gives [[]]. Placed in a member it lies one level below the outer object, so
  // nested(63) makes 64 levels and nested(64) makes 65.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // nested_objects(2) gives {"o":{"o":1}}, the same depth test with braces in place of brackets.
  auto nested_objects = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{\"o\":";
    return text + "1" + std::string(levels, '}');
  };
  std::string many;  // enough members that the builder indexes them
  for (int i = 0; i < 20; ++i) many += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // The unit left out is the whole top-level member: "t" goes together with its harmless "s", even
  // though only "r" is too deep. For a key given twice the last value decides. If that one is too
  // deep the key vanishes and the earlier 1 is not kept; if only the first was, the key stays and
  // nothing is named.
  const DeepCase cases[] = {
      {"64 levels in all are read", "{\"t\": " + nested(63) + "}",
       "{\"t\":" + nested(63) + "}", {}},
      {"65 levels", "{\"t\": " + nested(64) + "}", "{}", {"t"}},
      {"100000 nested arrays between two members",
       "{\"a\": 1, \"t\": {\"r\": " + nested(100000) + ", \"s\": 2}, \"z\": [3]}",
       "{\"a\":1,\"z\":[3]}", {"t"}},
      {"objects nested too deep", "{\"o\": " + nested_objects(70) + ", \"p\": " + nested_objects(3) + "}",
       "{\"p\":" + nested_objects(3) + "}", {"o"}},
      {"two members too deep, in file order",
       "{\"b\": " + nested(70) + ", \"k\": true, \"a\": {\"x\": " + nested(80) + "}}",
       "{\"k\":true}", {"b", "a"}},
      {"a key given twice whose last value is too deep", "{\"d\": 1, \"e\": 2, \"d\": " + nested(70) + "}",
       "{\"e\":2}", {"d"}},
      // As for any key given twice: its first place, its last value.
      {"a key given twice whose first value is too deep", "{\"d\": " + nested(70) + ", \"e\": 2, \"d\": 3}",
       "{\"d\":3,\"e\":2}", {}},
      {"among many members", "{" + many + "\"deep\": " + nested(70) + ", \"m3\": \"again\", \"after\": 1}",
       "", {"deep"}},
  };
  testing::ScopedTempDir dir;
  for (const DeepCase& c : cases) {
    testing::write_file(dir / "file.json", c.content);
    JsonFileRead read = read_json_object_file(dir / "file.json");
    ASSERT_EQ(read.status, JsonFileRead::Status::Object) << c.name << ": " << read.problem;
    EXPECT_EQ(read.dropped, c.dropped) << c.name;
    if (!c.value.empty()) {
      EXPECT_EQ(read.value.dump(), c.value) << c.name;
    }
  }
  // Among many members the rest keeps its order, and a key given again after the left-out one
  // still finds its first place.
  testing::write_file(dir / "file.json", cases[7].content);
  // Index 7 is the case with many members, and indexes 0 and 1 below are the 64 and 65 level
  // cases, so a row added before them shifts these checks.
  JsonFileRead read = read_json_object_file(dir / "file.json");
  // m0 to m19 make 20 and "after" makes 21; "deep" is gone and the second "m3" adds no entry. This
  // must hold before the lines below step through the members by position.
  ASSERT_EQ(read.value.size(), 21u);
  EXPECT_EQ(read.value["m3"], "again");
  EXPECT_EQ(std::next(read.value.begin(), 3).key(), "m3");
  EXPECT_EQ(std::prev(read.value.end()).key(), "after");
  // Request bodies are refused whole instead.
  EXPECT_FALSE(parse_json_text(cases[1].content, JSON_MAX_DEPTH).has_value());
  // Both sides of the limit are covered: 64 levels in all pass JSON_MAX_DEPTH, and one more is
  // refused.
  EXPECT_TRUE(parse_json_text(cases[0].content, JSON_MAX_DEPTH).has_value());
}

TEST(JsonFormsTest, ReadKeepsFileOrder) {
  testing::ScopedTempDir dir;
  testing::write_file(dir / "file.json", R"({"z": 1, "a": {"y": 2, "b": 3}, "m": 4})");
  JsonFileRead read = read_json_object_file(dir / "file.json");
  ASSERT_EQ(read.status, JsonFileRead::Status::Object);
  // Writing what was read shows the order kept at both levels, with "z" before "a" outside and "y"
  // before "b" inside.
  EXPECT_EQ(history_file_text(read.value),
            "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": 2,\n    \"b\": 3\n  },\n  \"m\": 4\n}");
}

}  // namespace
}  // namespace kalvoro
