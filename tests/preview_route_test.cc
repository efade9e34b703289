/*
 * Exercises the /load-video route through the port of a running service. The tests write files
 * into the service's work folder, send a request built by hand and compare status, headers and
 * body. Requests are raw text so that odd queries, such as a bare "?" or a repeated path, arrive
 * exactly as written. The cases cover refusals, path decoding, byte ranges and cache validators.
 */
#include <httplib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/raw_http.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using testing::http_request;
using testing::raw_exchange;
using testing::RawReply;
using testing::ServiceFixture;

// Query-component encoding of a path: everything but unreserved characters and "/" escaped.
std::string query_escape(const std::string& text) {
  std::string out;
  // The unsigned type matters for UTF-8 bytes above 127: a negative value is undefined for isalnum
  // and would print as more than two hex digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the closing NUL; a space, 0x20, becomes
      // "%20".
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so files and service state do not carry
// over from one test to the next.
class PreviewRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = std::string(4096, 'v');
    // The pattern repeats every 253 bytes, which does not divide 4096, so a reply cut at the wrong
    // offset shows up: byte 0 is 0, while byte 4000 is 205. It also puts NUL bytes and values
    // above 127 into the body.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i % 253);
  }
  fs::path work() const { return service_.work_dir().path(); }
  // The query includes its own "?", so an empty string sends the bare route. Headers are given as
  // whole "Name: value" lines.
  RawReply get(const std::string& query, const std::vector<std::string>& headers = {},
               const std::string& method = "GET") {
    return raw_exchange(service_.port(), http_request(method, "/load-video" + query, headers));
  }

  ServiceFixture service_;
  std::string content_;
};

TEST_F(PreviewRouteTest, RefusalsComeInTheirOrder) {
  testing::write_file(work() / "movie.MOV", content_);
  testing::write_file(work() / "notes.txt", content_);
  struct Case {
    std::string input;  // the query
    int status;
    std::string error;
  };
  const std::string dir = query_escape(work().string());
  // The order shows in "missing.avi": it is both absent and of the wrong type, and the answer is
  // 404. The type is refused with 400 only for files that exist.
  const Case cases[] = {
      {"", 404, "File not found"},
      {"?", 404, "File not found"},
      {"?path=", 404, "File not found"},
      {"?path", 404, "File not found"},
      {"?other=" + dir + "/movie.MOV", 404, "File not found"},
      {"?path=" + dir + "/missing.avi", 404, "File not found"},
      {"?path=" + dir + "/missing.mp4", 404, "File not found"},
      {"?path=" + dir + "/movie.MOV", 400, "Invalid file type. Only MP4 is supported."},
      {"?path=" + dir + "/notes.txt", 400, "Invalid file type. Only MP4 is supported."},
      // Only a file is a video: a folder counts as missing.
      {"?path=" + dir, 404, "File not found"},
      // A NUL would otherwise cut the path down to the existing "movie.MOV".
      {"?path=" + dir + "/movie.MOV%00.mp4", 404, "File not found"},
  };
  for (const Case& c : cases) {
    // A range is requested on purpose: a refusal must keep its own status and carry no
    // Content-Range.
    RawReply reply = get(c.input, {"Range: bytes=0-"});
    EXPECT_EQ(reply.status, c.status) << c.input;
    EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.input;
    EXPECT_FALSE(reply.has_header("Content-Range")) << c.input;
    // With exceptions turned off, a body that is not JSON parses to a discarded value, so the
    // comparison fails with a message instead of throwing.
    EXPECT_EQ(ordered_json::parse(reply.body, nullptr, false), (ordered_json{{"error", c.error}}))
        << c.input << ": " << reply.body;
  }
}

// A folder, a named pipe or a device named like a video is no file to send: a pipe would
// block the reply and a device would never end it.
TEST_F(PreviewRouteTest, EntriesThatAreNoFileAreNotFound) {
  fs::create_directory(work() / "x.mp4");
  ASSERT_EQ(::mkfifo((work() / "pipe.mp4").c_str(), 0600), 0);
  // Both links have names ending in .mp4, so only their targets can cause the refusal: a character
  // device for the first, nothing at all for the second.
  fs::create_symlink("/dev/zero", work() / "zero.mp4");
  fs::create_symlink(work() / "missing-target", work() / "dangling.mp4");
  for (const std::string name : {"x.mp4", "pipe.mp4", "zero.mp4", "dangling.mp4"}) {
    RawReply reply = get("?path=" + query_escape((work() / name).string()));
    EXPECT_EQ(reply.status, 404) << name;
    EXPECT_EQ(ordered_json::parse(reply.body, nullptr, false),
              (ordered_json{{"error", "File not found"}}))
        << name << ": " << reply.body;
  }
}

TEST_F(PreviewRouteTest, ServesAnyMp4SpellingAndRelativePaths) {
  testing::write_file(work() / "movie.MP4", content_);
  testing::write_file(work() / "clip.Mp4", content_);
  // Relative queries below are resolved against the work folder. This file also makes "videos"
  // exist, which a POSIX lookup of "videos/.." needs.
  testing::write_file(work() / "videos" / "a.mp4", content_);
  const std::string cases[] = {
      "?path=" + query_escape((work() / "movie.MP4").string()),
      "?path=" + query_escape((work() / "clip.Mp4").string()),
      "?path=videos/a.mp4",
      "?path=./videos/../movie.MP4",
  };
  for (const std::string& c : cases) {
    RawReply reply = get(c);
    EXPECT_EQ(reply.status, 200) << c;
    EXPECT_EQ(reply.header("Content-Type"), "video/mp4") << c;
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(content_.size())) << c;
    EXPECT_EQ(reply.header("Accept-Ranges"), "bytes") << c;
    EXPECT_FALSE(reply.header("ETag").empty()) << c;
    EXPECT_FALSE(reply.header("Last-Modified").empty()) << c;
    // Compared as a bool so that a mismatch prints the body's size rather than 4096 binary bytes.
    EXPECT_TRUE(reply.body == content_) << c << ": " << reply.body.size() << " bytes";
  }
}

TEST_F(PreviewRouteTest, PathIsFormDecodedFromTheRawQuery) {
  // "=", "+" and "&" inside file names; a query parser that splits at every "=" would lose the first.
  testing::write_file(work() / "a=b c+d&e.mp4", content_);
  testing::write_file(work() / "k=v.mp4", content_);
  const std::string dir = query_escape(work().string());
  // In the first row the "=" inside the value stays, "+" turns into a space, "%2B" into a plus and
  // "%26" into an ampersand, giving "a=b c+d&e.mp4". Keys are decoded too, as "pa%74h" is "path",
  // and a later path, even an empty one, does not displace the first.
  const std::string cases[] = {
      "?path=" + dir + "/a=b+c%2Bd%26e.mp4",
      "?path=" + dir + "/a%3Db%20c%2bd%26e.mp4",
      "?path=" + dir + "/k=v.mp4",
      "?x=1&path=" + dir + "/k=v.mp4&path=" + dir + "/missing.mp4",
      "?path=" + dir + "/k=v.mp4&path=",
      "?pa%74h=" + dir + "/k=v.mp4",
      "?path=" + dir + "/k%3dv.mp4&&",
  };
  for (const std::string& c : cases) {
    RawReply reply = get(c);
    EXPECT_EQ(reply.status, 200) << c << ": " << reply.body;
    EXPECT_TRUE(reply.body == content_) << c;
  }
  // The first value counts even when it names nothing.
  RawReply first_missing = get("?path=" + dir + "/missing.mp4&path=" + dir + "/k=v.mp4");
  EXPECT_EQ(first_missing.status, 404);
}

TEST_F(PreviewRouteTest, RangesAndValidatorsReachThePlayer) {
  const fs::path movie = work() / "movie.mp4";
  testing::write_file(movie, content_);
  const std::string query = "?path=" + query_escape(movie.string());

  // Both ends of a range are inclusive, so 0-99 is 100 bytes.
  RawReply first = get(query, {"Range: bytes=0-99"});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.header("Content-Range"), "bytes 0-99/4096");
  EXPECT_EQ(first.header("Content-Length"), "100");
  EXPECT_TRUE(first.body == content_.substr(0, 100)) << first.body.size() << " bytes";

  // An end past the file is cut to the last byte, 4095, which leaves 96 bytes.
  RawReply past_end = get(query, {"Range: bytes=4000-9000"});
  EXPECT_EQ(past_end.status, 206);
  EXPECT_EQ(past_end.header("Content-Range"), "bytes 4000-4095/4096");
  EXPECT_TRUE(past_end.body == content_.substr(4000)) << past_end.body.size() << " bytes";

  // The last valid offset is 4095, so a start of 4096 cannot be satisfied and the reply states
  // only the size.
  RawReply beyond = get(query, {"Range: bytes=4096-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */4096");

  // The tag comes from the partial reply above, so it has to identify the whole file and not the
  // range that was sent.
  RawReply not_modified = get(query, {"If-None-Match: " + first.header("ETag")});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");

  // HEAD announces the length and tag a full GET would have, but sends no body.
  RawReply head = get(query, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "4096");
  EXPECT_EQ(head.header("ETag"), first.header("ETag"));
  EXPECT_EQ(head.body, "");
}

}  // namespace
}  // namespace kalvoro
