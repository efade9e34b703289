/*
 * Checks how a stored file is answered over HTTP: whole, in part, as unchanged, or refused. The
 * fixture writes one file with a fixed modification time and serves it from a real server on a
 * loopback port; the tests send raw requests and compare status, headers and bytes. The route
 * looks at the file again for each request, so a test can rewrite it and ask once more. Tests of
 * conditional requests first fetch the current ETag and then send it back. The last two tests need
 * no server and call open_regular_file and stored_file_reply directly.
 */
#include "http/file_reply.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "http/http_date.h"
#include "http/http_server.h"
#include "http/router.h"
#include "platform/opened_file.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

using testing::http_request;
using testing::raw_exchange;
using testing::RawReply;

// The last byte has offset 999, so in the tables below a range that starts at 1000 is the first
// one past the end.
constexpr std::size_t FILE_BYTES = 1000;
// Thursday; the half second checks that validators compare whole seconds.
constexpr timespec MTIME = {1614834367, 500000000};
// The whole seconds of MTIME, 1614834367, written as an HTTP date. Change the two together.
constexpr const char* LAST_MODIFIED = "Thu, 04 Mar 2021 05:06:07 GMT";

// Makes repeatable bytes with a linear congruential generator whose unsigned state wraps on
// overflow. With seed 7 the first state is 3429651764, which gives 108 as the first byte. Another
// seed gives other content, so a test can tell two files apart.
std::string patterned_bytes(std::size_t count, unsigned seed = 7) {
  std::string bytes(count, '\0');
  unsigned state = seed;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the lowest bits of such a generator repeat after a few steps.
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

// Sets access and modification time alike. A failed ASSERT leaves only this helper, not the test
// that called it.
void set_mtime(const std::filesystem::path& path) {
  const timespec times[2] = {MTIME, MTIME};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A bare server whose one route answers with stored_file_reply for the file of the test.
class FileReplyTest : public ::testing::Test {
 protected:
  // The file and the route are in place before the server starts. Port 0 lets the system pick a
  // free port, which listen returns; a result of 0 or less ends the setup with the error text.
  void SetUp() override {
    file_ = dir_ / "movie.mp4";
    content_ = patterned_bytes(FILE_BYTES);
    testing::write_file(file_, content_);
    set_mtime(file_);
    // The handler reads file_ through this, so the fixture has to outlive the running server;
    // TearDown stops the server before the members go.
    router_.add("GET", "/file", RUN_QUICK,
                [this](const HttpRequest& req) { return stored_file_reply(req, file_, "video/mp4"); });
    std::string error;
    port_ = server_.listen("127.0.0.1", 0, &error);
    ASSERT_GT(port_, 0) << error;
    server_.start();
  }
  void TearDown() override { server_.stop(); }

  // Header lines come as a list and not as a map, so that a test can send the same field twice.
  RawReply get(const std::vector<std::string>& header_lines, const std::string& method = "GET") {
    return raw_exchange(port_, http_request(method, "/file", header_lines));
  }
  // Sends a plain GET, so the tag belongs to the file as it is at this call. Fetch it before
  // changing the file if the old tag is needed.
  std::string etag() { return get({}).header("ETag"); }

  testing::ScopedTempDir dir_;
  std::filesystem::path file_;
  std::string content_;
  // server_ is built from router_, so router_ has to be declared first; it is then also destroyed
  // last.
  Router router_{2};
  HttpServer server_{router_};
  int port_ = 0;
};

TEST_F(FileReplyTest, WholeFileCarriesLengthAndValidators) {
  RawReply reply = get({});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "video/mp4");
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(FILE_BYTES));
  EXPECT_EQ(reply.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(reply.header("Last-Modified"), LAST_MODIFIED);
  std::string tag = reply.header("ETag");
  // Two quotes and at least one character between them. The tag must be a strong one, without the
  // W/ prefix, since If-Range does not accept weak tags.
  ASSERT_GE(tag.size(), 3u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_NE(tag.substr(0, 2), "W/");
  EXPECT_FALSE(reply.has_header("Content-Range"));
  EXPECT_TRUE(reply.body == content_) << reply.body.size() << " bytes";
}

TEST_F(FileReplyTest, HeadGivesTheHeadersWithoutBody) {
  RawReply reply = get({}, "HEAD");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(FILE_BYTES));
  EXPECT_EQ(reply.header("Last-Modified"), LAST_MODIFIED);
  EXPECT_EQ(reply.header("ETag"), etag());
  EXPECT_EQ(reply.body, "");
  // Ranges belong to GET only.
  RawReply ranged = get({"Range: bytes=0-9"}, "HEAD");
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.header("Content-Length"), std::to_string(FILE_BYTES));
  EXPECT_FALSE(ranged.has_header("Content-Range"));
}

TEST_F(FileReplyTest, RangeOfAFileLargerThanOneReadPiece) {
  // The 17 extra bytes keep the size, 3145745, from being a multiple of a round buffer size, so
  // the last piece is a short one.
  std::string big = patterned_bytes(3 * 1024 * 1024 + 17, 11);
  testing::write_file(file_, big);
  RawReply whole = get({});
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big) << "whole body differs, " << whole.body.size() << " bytes";
  RawReply part = get({"Range: bytes=100000-2900000"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 100000-2900000/" + std::to_string(big.size()));
  // Both ends of a range are included: 2900000 - 100000 + 1 = 2800001 bytes.
  EXPECT_TRUE(part.body == big.substr(100000, 2800001)) << part.body.size() << " bytes";
}

// The request's fields reach the decision (byte_range_test and conditional_request_test hold
// the rules): list fields joined across lines, the others counted only when sent once, and each
// decision sent with its status, headers and bytes.
TEST_F(FileReplyTest, RequestFieldsReachTheDecision) {
  // Fetched once for all rows, which holds because no row changes the file.
  const std::string tag = etag();
  struct Case {
    std::string input;
    std::vector<std::string> headers;
    int status;
    std::string content_range;  // "" when none
    std::size_t first, count;   // the body's bytes of the file (200 and 206)
  };
  const Case cases[] = {
      {"a range", {"Range: bytes=0-99"}, 206, "bytes 0-99/1000", 0, 100},
      {"a suffix", {"Range: bytes=-100"}, 206, "bytes 900-999/1000", 900, 100},
      {"a range past the end", {"Range: bytes=1000-"}, 416, "bytes */1000", 0, 0},
      {"two Range lines are ignored", {"Range: bytes=0-9", "Range: bytes=0-9"}, 200, "", 0, 1000},
      {"If-None-Match: own tag", {"If-None-Match: " + tag}, 304, "", 0, 0},
      {"If-None-Match on two lines", {"If-None-Match: \"x\"", "If-None-Match: " + tag}, 304, "", 0,
       0},
      // The modification time's half second is not part of the date.
      {"If-Modified-Since: the same second", {std::string("If-Modified-Since: ") + LAST_MODIFIED},
       304, "", 0, 0},
      {"If-Modified-Since twice is ignored",
       {std::string("If-Modified-Since: ") + LAST_MODIFIED,
        std::string("If-Modified-Since: ") + LAST_MODIFIED},
       200, "", 0, 1000},
      {"If-Match: other tag", {"If-Match: \"other\""}, 412, "", 0, 0},
      {"If-Match on two lines", {"If-Match: \"other\"", "If-Match: " + tag}, 200, "", 0, 1000},
      {"If-Range: own tag", {"Range: bytes=0-9", "If-Range: " + tag}, 206, "bytes 0-9/1000", 0, 10},
      {"If-Range: stale", {"Range: bytes=0-9", "If-Range: \"stale\""}, 200, "", 0, 1000},
  };
  for (const Case& c : cases) {
    RawReply reply = get(c.headers);
    EXPECT_EQ(reply.status, c.status) << c.input;
    EXPECT_EQ(reply.header("Content-Range"), c.content_range) << c.input;
    // The tag is expected with each status in the table, the refusals 412 and 416 included.
    EXPECT_EQ(reply.header("ETag"), tag) << c.input;
    if (c.status == 304) {
      EXPECT_EQ(reply.body, "") << c.input;
      EXPECT_EQ(reply.header("Last-Modified"), LAST_MODIFIED) << c.input;
      // A 304 may only announce the length a 200 would have.
      std::string length = reply.header("Content-Length");
      EXPECT_TRUE(length.empty() || length == std::to_string(FILE_BYTES)) << c.input << ": " << length;
    }
    // first and count describe bytes of the file, so they mean something only for 200 and 206.
    if (c.status != 200 && c.status != 206) continue;
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.count)) << c.input;
    EXPECT_EQ(reply.header("Content-Type"), "video/mp4") << c.input;
    EXPECT_TRUE(reply.body == content_.substr(c.first, c.count))
        << c.input << ": " << reply.body.size() << " bytes";
  }
}

// The length stays 1000, so a tag made from the size alone would still match. The rewrite also
// moves the modification time from the fixed date in 2021 to the present.
TEST_F(FileReplyTest, ChangedFileGetsNewValidators) {
  const std::string old_tag = etag();
  std::string changed = content_;
  changed[0] = static_cast<char>(changed[0] + 1);
  testing::write_file(file_, changed);  // same length, new modification time
  RawReply reply = get({"If-None-Match: " + old_tag});
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.header("ETag"), old_tag);
  EXPECT_TRUE(reply.body == changed) << reply.body.size() << " bytes";
  // With an outdated If-Range the range is dropped and the whole file sent: 200 and not 206, so a
  // client cannot join parts of two versions.
  EXPECT_EQ(get({"Range: bytes=0-9", "If-Range: " + old_tag}).status, 200);
}

// An empty file has no byte 0, so even "bytes=0-" is past the end and gets 416. A suffix range,
// the last 10 bytes of nothing, is answered as the whole empty file.
TEST_F(FileReplyTest, EmptyFile) {
  testing::write_file(file_, "");
  RawReply whole = get({});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), "0");
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.body, "");
  RawReply from_start = get({"Range: bytes=0-"});
  EXPECT_EQ(from_start.status, 416);
  EXPECT_EQ(from_start.header("Content-Range"), "bytes */0");
  RawReply suffix = get({"Range: bytes=-10"});
  EXPECT_EQ(suffix.status, 200);
  EXPECT_EQ(suffix.body, "");
}

TEST_F(FileReplyTest, EveryReplyIsDated) {
  const std::string tag = etag();
  struct Case {
    std::string input;  // request line and header lines
    std::string target;
    std::vector<std::string> headers;
    std::string method;
    int status;
  };
  // The last row matches no route, so its reply does not come from stored_file_reply and still has
  // to carry the date.
  const Case cases[] = {
      {"GET", "/file", {}, "GET", 200},
      {"HEAD", "/file", {}, "HEAD", 200},
      {"Range", "/file", {"Range: bytes=0-9"}, "GET", 206},
      {"Range past the end", "/file", {"Range: bytes=5000-"}, "GET", 416},
      {"If-None-Match", "/file", {"If-None-Match: " + tag}, "GET", 304},
      {"If-Match", "/file", {"If-Match: \"other\""}, "GET", 412},
      {"no route", "/elsewhere", {}, "GET", 404},
  };
  for (const Case& c : cases) {
    const std::time_t before = std::time(nullptr);
    RawReply reply = raw_exchange(port_, http_request(c.method, c.target, c.headers));
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(reply.status, c.status) << c.input;
    std::string date = reply.header("Date");
    bool now = false;
    // The reply may be dated in any second between the two clock readings. If before is 100 and
    // after is 101, the dates of both seconds are accepted.
    for (std::time_t t = before; t <= after && !now; ++t) now = date == format_http_date(t);
    EXPECT_TRUE(now) << c.input << ": \"" << date << "\"";
  }
}

TEST(OpenedFileTest, OpensOnlyRegularFilesAndLinksWhenAllowed) {
  testing::ScopedTempDir dir;
  testing::write_file(dir / "clip.gif", "GIF89a");
  std::filesystem::create_directory(dir / "folder.gif");
  // Opening a pipe for reading normally waits for a writer, so the pipe row also checks that
  // open_regular_file returns at all.
  ASSERT_EQ(::mkfifo((dir / "pipe.gif").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "clip.gif", dir / "link.gif");
  struct Case {
    std::string input;
    bool refuse_link;
    int error;  // 0 when it opens
  };
  const Case cases[] = {
      {"clip.gif", true, 0},        {"link.gif", false, 0},
      {"link.gif", true, ELOOP},    {"folder.gif", false, EISDIR},
      {"pipe.gif", false, EINVAL},  {"missing.gif", false, ENOENT},
  };
  for (const Case& c : cases) {
    // Starts out as an error, so that the rows expecting 0 prove that a successful open clears it.
    std::error_code error = std::make_error_code(std::errc::io_error);
    std::shared_ptr<OpenedFile> file = open_regular_file(dir / c.input, c.refuse_link, error);
    EXPECT_EQ(file != nullptr, c.error == 0) << c.input;
    EXPECT_EQ(error.value(), c.error) << c.input << ": " << error.message();
    if (!file) continue;
    EXPECT_EQ(file->size(), 6u) << c.input;
    std::optional<std::string_view> head = file->read_at(0, 4);
    ASSERT_TRUE(head) << c.input;
    EXPECT_EQ(*head, "GIF8") << c.input;
    // Asks for more than is left: a read across the end gives the two remaining bytes, and one
    // that starts at the end, offset 6, gives an empty view and not a missing one. Each view is
    // compared before the next read_at, so nothing here depends on how long it stays valid.
    std::optional<std::string_view> rest = file->read_at(4, 100);
    ASSERT_TRUE(rest) << c.input;
    EXPECT_EQ(*rest, "9a") << c.input;
    std::optional<std::string_view> end = file->read_at(6, 100);
    ASSERT_TRUE(end) << c.input;
    EXPECT_TRUE(end->empty()) << c.input;
  }
}

// stored_file_reply is called without a server around it, so the exception itself reaches the test
// and not an error status made from it.
TEST(FileReplyFailureTest, EntriesThatAreNoReadableFileThrow) {
  testing::ScopedTempDir dir;
  std::filesystem::create_directory(dir / "folder.mp4");
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  const std::string cases[] = {"folder.mp4", "missing.mp4", "pipe.mp4"};
  for (const std::string& c : cases) {
    HttpRequest req;
    req.method = "GET";
    EXPECT_THROW(stored_file_reply(req, dir / c, "video/mp4"), std::filesystem::filesystem_error)
        << c;
  }
}

}  // namespace
}  // namespace kalvoro
