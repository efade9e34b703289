// The rules by which request values are read: false-like, blank, the number conversions and
// the on/off rule.
#include "conversion/request_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kalvoro {
namespace {

using json = nlohmann::ordered_json;

// UTF-8 of one code point.
std::string utf8(char32_t c) {
  std::string out;
  // Neither surrogates nor values past 0x10FFFF are checked for, so callers must pass real
  // characters. Zero gives a string of one NUL byte, not an empty one.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Two bytes carry 11 bits, five in the lead byte and six in the next: 0xA0 gives C2 A0.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: 0x3000 gives E3 80 80, the bytes spelled out in the blank
    // cases below.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Four bytes carry 3, 6, 6 and 6 bits: 0x1F600 gives F0 9F 98 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Zero counts as false in each number type, signed, unsigned or floating, and with either sign,
// but NaN does not. Text and containers go by emptiness alone, so "0" and an array holding a 0 are
// not false-like.
TEST(RequestValuesTest, FalseLikeValues) {
  struct Case {
    json input;
    bool expected;
  };
  const Case cases[] = {
      {nullptr, true},
      {false, true},
      {true, false},
      {0, true},
      {0u, true},
      {0.0, true},
      {-0.0, true},
      {1, false},
      {-1, false},
      {0.5, false},
      {std::numeric_limits<double>::quiet_NaN(), false},
      {"", true},
      {" ", false},
      {"0", false},
      {"false", false},
      {json::array(), true},
      {json::array({0}), false},
      {json::object(), true},
      {json::object({{"a", 0}}), false},
  };
  // The library writes NaN as null, so a failure of that case would be reported under the same
  // input as the null case.
  for (const Case& c : cases) EXPECT_EQ(is_false_like(c.input), c.expected) << c.input.dump();
}

TEST(RequestValuesTest, BlankIsFalseLikeOrUnicodeWhiteSpaceOnly) {
  // Every code point with the white-space property, and the C0 separators 0x1C-0x1F.
  std::vector<char32_t> spaces = {0x09, 0x0A, 0x0B, 0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,
                                  0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The run of typographic spaces, 11 code points, brings the list to 29.
  for (char32_t c = 0x2000; c <= 0x200A; ++c) spaces.push_back(c);
  for (char32_t c : spaces) {
    EXPECT_TRUE(is_blank(json(utf8(c)))) << "U+" << std::hex << static_cast<unsigned>(c);
    // With a plain space between two copies, the reading has to go on correctly after a character
    // of one, two or three bytes.
    EXPECT_TRUE(is_blank(json(utf8(c) + " " + utf8(c))))
        << "U+" << std::hex << static_cast<unsigned>(c);
  }
  // Look-alikes that are not white space.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1B, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x200B, 0x200C,
                     0x2060, 0xFEFF, 0x1F600}) {
    // White space stands on both sides, so a check that looked only at the first or last character
    // would wrongly find the text blank.
    EXPECT_FALSE(is_blank(json(" " + utf8(c) + " ")))
        << "U+" << std::hex << static_cast<unsigned>(c);
  }

  struct Case {
    // Failures print this name and not the input, because dump() throws on invalid UTF-8, which
    // the last four cases hold.
    std::string name;
    json input;
    bool expected;
  };
  // Malformed bytes count as content even where a lax decoder would see a space: C0 A0 would
  // decode to 0x20. Containers are blank only when empty, so an array holding a blank text is not.
  const Case cases[] = {
      {"null", nullptr, true},
      {"false", false, true},
      {"zero", 0, true},
      {"empty text", "", true},
      {"empty array", json::array(), true},
      {"spaces and ideographic spaces", "  \xE3\x80\x80 ", true},
      {"a word", "a", false},
      {"a word inside spaces", " \xE3\x80\x80x\xE3\x80\x80 ", false},
      {"number", 5, false},
      {"true", true, false},
      {"non-empty array", json::array({" "}), false},
      {"invalid UTF-8 byte", "\xFF", false},
      {"truncated ideographic space", "\xE3\x80", false},
      {"overlong encoding of a space", "\xC0\xA0", false},
      {"encoded surrogate", "\xED\xA0\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_blank(c.input), c.expected) << c.name;
}

struct DecimalCase {
  const char* json;
  // Must be set in each row, since the loop reads it without a check.
  std::optional<double> expected;
};

TEST(ToDecimalNumber, AcceptsNumbersBooleansAndDecimalText) {
  // Text may have white space around it, a sign, leading zeros, an exponent and a point with
  // digits on just one side: "-.5e1" is -5. Text out of double's range is still accepted: "1e-400"
  // becomes 0 and "1e400" infinity.
  const DecimalCase cases[] = {
      {"0", 0.0},
      {"12", 12.0},
      {"-3", -3.0},
      {"12.5", 12.5},
      {"18446744073709551615", 18446744073709551615.0},
      {"1e300", 1e300},
      {"true", 1.0},
      {"false", 0.0},
      {R"("1e1")", 10.0},
      {R"("12.5")", 12.5},
      {R"(" 12.5 ")", 12.5},
      {R"("\t7\n\r")", 7.0},
      {R"("\u3000 3 \u00a0")", 3.0},
      {R"("\u2003\u202f8\u205f\u1680")", 8.0},
      {R"("\u001f\u001c9\u0085\u2029")", 9.0},
      {R"("+5")", 5.0},
      {R"("-2.5")", -2.5},
      {R"(".5")", 0.5},
      {R"("5.")", 5.0},
      {R"("1E-2")", 0.01},
      {R"("1e+2")", 100.0},
      {R"("-.5e1")", -5.0},
      {R"("007.50")", 7.5},
      {R"("0.1")", 0.1},
      {R"("1e-400")", 0.0},
      {R"("123456789012345678901234567890")", 123456789012345678901234567890.0},
      {R"("1e400")", std::numeric_limits<double>::infinity()},
      {R"(" -1E999 ")", -std::numeric_limits<double>::infinity()},
  };
  for (const DecimalCase& c : cases) {
    std::optional<double> got = to_decimal_number(json::parse(c.json));
    // ASSERT and not EXPECT: the next line dereferences the result, which must not be empty.
    ASSERT_TRUE(got.has_value()) << c.json;
    // Compared without tolerance, so "0.1" has to give the very double that the compiler makes of
    // 0.1.
    EXPECT_EQ(*got, *c.expected) << c.json;
  }
}

// Null is refused although false reads as 0, and so are the words for infinity and NaN although
// "1e400" gives infinity. Digits of other scripts are no digits here, and a container is refused
// even if it holds one number.
TEST(ToDecimalNumber, RefusesEverythingElse) {
  const char* cases[] = {
      "null", R"("")", R"("   ")", R"("\u3000")", R"("abc")", R"("0x10")", R"("1_000")",
      R"("inf")", R"("-inf")", R"("nan")", R"("Infinity")", R"("1e")", R"("1e+")", R"(".")", R"("+")", R"("-")", R"("1.2.3")", R"("1 2")", R"("--1")",
      R"("+-1")", R"("e5")", R"(".e5")", R"("12abc")", R"("1,5")", R"("١٢")", R"("１２")",
      R"("1e1.5")", "[]", "[1]", "{}", R"({"a": 1})",
  };
  // The loop variable hides the json alias, hence the full type name in the body.
  for (const char* json : cases) {
    EXPECT_EQ(to_decimal_number(nlohmann::ordered_json::parse(json)), std::nullopt) << json;
  }
}

constexpr long long MOST = std::numeric_limits<long long>::max();
constexpr long long LEAST = std::numeric_limits<long long>::min();

struct IntegerCase {
  const char* json;
  // Has no plus sign, no leading zeros and no minus before zero: "-007" gives -7, and both -0.5
  // and "-0" give 0.
  const char* text;  // the whole number in plain decimal
  long long value;   // held at the ends of long long's range
};

TEST(ToInteger, CutsNumbersTowardZeroAndReadsIntegerText) {
  // Digits are exact for the value parsed, not for what was typed. Above 2^53 doubles lie 2 apart,
  // so 9007199254740993.5 is already ...994 before its fraction is cut, and 1e300 shows the digits
  // of its nearest double. Integers that fit 64 unsigned bits and integer text lose nothing.
  const IntegerCase cases[] = {
      {"15", "15", 15},
      {"15.9", "15", 15},
      {"-15.9", "-15", -15},
      {"-0.5", "0", 0},
      {"15.0", "15", 15},
      {"1.5e1", "15", 15},
      {"0", "0", 0},
      {"-640", "-640", -640},
      {"true", "1", 1},
      {"false", "0", 0},
      {"1e18", "1000000000000000000", 1000000000000000000LL},
      {"9223372036854775807", "9223372036854775807", MOST},
      {"-9223372036854775808", "-9223372036854775808", LEAST},
      // No range is checked: past 64 bits the text is still written out exactly, and the value
      // stops at the end of the range.
      {"9223372036854775808", "9223372036854775808", MOST},
      {"18446744073709551615", "18446744073709551615", MOST},
      {"-9.223372036854775808e18", "-9223372036854775808", LEAST},
      {"9007199254740993.5", "9007199254740994", 9007199254740994LL},
      {"9.3e18", "9300000000000000000", MOST},
      {"-9.3e18", "-9300000000000000000", LEAST},
      {"1e19", "10000000000000000000", MOST},
      {"1e300",
       "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371"
       "375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737"
       "830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842"
       "838115669472196386865459400540160", MOST},
      {R"(" 15 ")", "15", 15},
      {R"("\u3000\t15\u00a0")", "15", 15},
      {R"("015")", "15", 15},
      {R"("+15")", "15", 15},
      {R"("-3")", "-3", -3},
      {R"("-0")", "0", 0},
      {R"("+000")", "0", 0},
      {R"("-007")", "-7", -7},
      {R"("9223372036854775807")", "9223372036854775807", MOST},
      {R"("-9223372036854775809")", "-9223372036854775809", LEAST},
      {R"("99999999999999999999")", "99999999999999999999", MOST},
      {R"("00000000000000000000000000000042")", "42", 42},
  };
  for (const IntegerCase& c : cases) {
    std::optional<WholeNumber> got = to_integer(json::parse(c.json));
    // An empty optional equals no value, so a refused input fails here without being dereferenced.
    // The parentheses keep the comma between the braces from splitting the macro's arguments.
    EXPECT_EQ(got, (WholeNumber{c.text, c.value})) << c.json;
  }
}

// Text is held to a stricter rule than numbers: the number 15.0 gives 15 but the text "15.0" is
// refused, as is "1e1", which to_decimal_number reads as 10.
TEST(ToInteger, RefusesFractionsInTextAndOtherKinds) {
  const char* cases[] = {
      R"("15.0")", R"("1e1")", R"("15.")", R"(".5")", R"("")", R"(" ")", "null", R"("abc")",
      R"("0x10")", R"("1_000")", R"("+")", R"("-")", R"("+-1")", R"("1 5")", R"("١٥")",
      R"("１５")", "[]", "[15]", "{}", R"({"fps": 15})",
  };
  for (const char* json : cases) {
    EXPECT_EQ(to_integer(nlohmann::ordered_json::parse(json)), std::nullopt) << json;
  }
  // Not from a parsed body, which holds no such number, yet a value the rule is given.
  for (double number : {std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(to_integer(nlohmann::ordered_json(number)), std::nullopt) << number;
  }
}

// Text is on as soon as it has a character, whatever it says: "false" and "0" in quotes are on,
// and so is a single space, which is_blank counts as blank.
TEST(IsOn, OnForAnyValueThatIsNotFalseLike) {
  struct OnCase {
    const char* json;
    bool expected;
  };
  // The same zero is off by itself and on inside an array or object, as only the container's
  // emptiness counts.
  const OnCase cases[] = {
      {"true", true},        {"1", true},           {"-1", true},         {"0.5", true},
      {R"("false")", true},  {R"("0")", true},      {R"(" ")", true},     {"[0]", true},
      {R"({"a": 0})", true}, {"false", false},      {"0", false},         {"0.0", false},
      {R"("")", false},      {"[]", false},         {"{}", false},        {"null", false},
  };
  for (const OnCase& c : cases) {
    EXPECT_EQ(is_on(json::parse(c.json)), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace kalvoro
