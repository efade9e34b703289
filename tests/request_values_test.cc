// Request value tests (false-like, blank), JSON bodies and JSON replies.
#include "conversion/request_values.h"

#include "http/json_reply.h"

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
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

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
  for (const Case& c : cases) EXPECT_EQ(is_false_like(c.input), c.expected) << c.input.dump();
}

TEST(RequestValuesTest, BlankIsFalseLikeOrUnicodeWhiteSpaceOnly) {
  // Every code point with the white-space property, and the C0 separators 0x1C-0x1F.
  std::vector<char32_t> spaces = {0x09, 0x0A, 0x0B, 0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,
                                  0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c = 0x2000; c <= 0x200A; ++c) spaces.push_back(c);
  for (char32_t c : spaces) {
    EXPECT_TRUE(is_blank(json(utf8(c)))) << "U+" << std::hex << static_cast<unsigned>(c);
    EXPECT_TRUE(is_blank(json(utf8(c) + " " + utf8(c))))
        << "U+" << std::hex << static_cast<unsigned>(c);
  }
  // Look-alikes that are not white space.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1B, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x200B, 0x200C,
                     0x2060, 0xFEFF, 0x1F600}) {
    EXPECT_FALSE(is_blank(json(" " + utf8(c) + " ")))
        << "U+" << std::hex << static_cast<unsigned>(c);
  }

  struct Case {
    std::string name;
    json input;
    bool expected;
  };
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

TEST(RequestValuesTest, JsonBodyNeedsAJsonContentTypeAndParses) {
  struct Case {
    std::string content_type;  // "" sends no Content-Type
    std::string body;
    int status;  // -1: accepted
  };
  const Case cases[] = {
      {"application/json", R"({"b": 1, "a": [true]})", -1},
      {"application/json; charset=utf-8", R"({"x": "動画"})", -1},
      {"Application/JSON", "[]", -1},
      {" application/json ;charset=utf-8", "null", -1},
      {"application/vnd.api+json", "{}", -1},
      {"application/problem+json", "12.5", -1},
      {"", "{}", 415},
      {"text/plain", "{}", 415},
      {"text/json", "{}", 415},
      {"application/jsonx", "{}", 415},
      {"application/x-www-form-urlencoded", "a=1", 415},
      {"application/+json", "{}", 415},
      {"multipart/form-data; boundary=x+json", "{}", 415},
      {"application/json", "", 400},
      {"application/json", "{", 400},
      {"application/json", "{'a': 1}", 400},
      {"application/json", "{\"a\": \"\xFF\"}", 400},
      {"application/json", "{} {}", 400},
      // Deeper nesting would be copied and destroyed by recursion.
      {"application/json", std::string(64, '[') + std::string(64, ']'), -1},
      {"application/json", std::string(65, '[') + std::string(65, ']'), 400},
      {"application/json", "{\"a\": \"" + std::string(100, '[') + "\"}", -1},
      {"application/json", std::string(100000, '['), 400},
  };
  for (const Case& c : cases) {
    std::string input = c.content_type + " | " + c.body;
    HttpRequest req;
    if (!c.content_type.empty()) req.headers.set("Content-Type", c.content_type);
    req.body = c.body;
    HttpReply refusal = HttpReply::with_status(-1);
    auto parsed = read_json_body(req, &refusal);
    if (c.status == -1) {
      ASSERT_TRUE(parsed.has_value()) << input;
      EXPECT_EQ(*parsed, json::parse(c.body)) << input;
      EXPECT_EQ(refusal.status, -1) << input;
    } else {
      EXPECT_FALSE(parsed.has_value()) << input;
      EXPECT_EQ(refusal.status, c.status) << input;
      EXPECT_EQ(refusal.body, "") << "the error page is left to the router: " << input;
    }
  }
}

TEST(RequestValuesTest, JsonBodyKeepsKeyOrder) {
  HttpRequest req;
  req.headers.set("Content-Type", "application/json");
  req.body = R"({"zeta": 1, "alpha": 2, "mid": 3})";
  HttpReply refusal;
  auto parsed = read_json_body(req, &refusal);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
}

TEST(RequestValuesTest, JsonRepliesWriteTextAsIsAndReplaceBrokenBytes) {
  struct Case {
    std::string name;
    json body;
    std::string expected;
  };
  const Case cases[] = {
      {"non-ASCII written as is", json{{"error", "変換エラー (FFmpeg)。"}, {"state", "FAILURE"}},
       R"({"error":"変換エラー (FFmpeg)。","state":"FAILURE"})"},
      {"invalid UTF-8 replaced",
       json{{"path",
             "a\xFF"
             "b"}},
       "{\"path\":\"a\xEF\xBF\xBD"
       "b\"}"},
      {"control characters escaped", json{{"text", "a\nb\x01"}}, R"({"text":"a\nb\u0001"})"},
  };
  for (const Case& c : cases) {
    HttpReply res = json_reply(202, c.body);
    EXPECT_EQ(res.status, 202) << c.name;
    EXPECT_EQ(res.headers.value("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(res.body, c.expected) << c.name;
  }

  HttpReply error = error_reply(404, "File not found. See logs for details.");
  EXPECT_EQ(error.status, 404);
  EXPECT_EQ(error.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(error.body, R"({"error":"File not found. See logs for details."})");
}

}  // namespace
}  // namespace kalvoro
