// Reading JSON request bodies and writing JSON replies.
#include "http/json_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalvoro {
namespace {

using json = nlohmann::ordered_json;

TEST(JsonReplyTest, JsonBodyNeedsAJsonContentTypeAndParses) {
  struct Case {
    std::string content_type;  // "" sends no Content-Type
    std::string body;
    // 415 stands for a refused content type and 400 for a body that does not parse or nests too
    // deep.
    int status;  // -1: accepted
  };
  // The type is matched without regard to case, outer spaces or parameters, and an application
  // type ending in +json counts as well. That suffix needs a name before it, so application/+json
  // fails, and it does not count inside a boundary parameter. The form row has a body that is no
  // JSON either and still gives 415, so the type decides first.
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
    // Starts at -1, a status no refusal uses, so the checks can tell an untouched reply from one
    // that was filled in.
    HttpReply refusal = HttpReply::with_status(-1);
    auto parsed = read_json_body(req, &refusal);
    if (c.status == -1) {
      // ASSERT ends the test here, since the next line dereferences the optional.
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

TEST(JsonReplyTest, JsonBodyKeepsKeyOrder) {
  HttpRequest req;
  req.headers.set("Content-Type", "application/json");
  req.body = R"({"zeta": 1, "alpha": 2, "mid": 3})";
  HttpReply refusal;
  auto parsed = read_json_body(req, &refusal);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  // ordered_json walks its members in insertion order, so the keys come out as the body listed
  // them; a sorting json type would put "alpha" first.
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
}

TEST(JsonReplyTest, JsonRepliesWriteTextAsIsAndReplaceBrokenBytes) {
  struct Case {
    std::string name;
    json body;
    std::string expected;
  };
  // Replies are compact, with no spaces or line breaks between tokens, unlike the indented files.
  // A broken byte turns into U+FFFD and does not throw, so a path with odd bytes still yields a
  // reply. The literals are split before "b" because it would otherwise be read as part of the hex
  // escape.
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
    // 202 is neither a default success nor an error, so it shows that the status is passed through
    // as given.
    HttpReply res = json_reply(202, c.body);
    EXPECT_EQ(res.status, 202) << c.name;
    EXPECT_EQ(res.headers.value("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(res.body, c.expected) << c.name;
  }

  // error_reply wraps the message as the single member "error" and sends it as JSON, like
  // json_reply.
  HttpReply error = error_reply(404, "File not found. See logs for details.");
  EXPECT_EQ(error.status, 404);
  EXPECT_EQ(error.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(error.body, R"({"error":"File not found. See logs for details."})");
}

}  // namespace
}  // namespace kalvoro
