// The file routes: downloads of the output folder's GIFs, the preview of a video and the
// result of a finished task.
#include "service/file_routes.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/raw_http.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

namespace fs = std::filesystem;
using testing::RawReply;
using testing::ServiceFixture;
using testing::http_request;
using testing::raw_exchange;

// Letters, digits and "-._~" stay as they are and each other byte becomes a percent escape. A
// slash turns into %2F, so the name cannot spread over two path segments, and a character outside
// ASCII gives one escape per UTF-8 byte: three for 日.
TEST(DownloadUrlTest, EncodesTheNameAsOnePathSegment) {
  struct Case {
    std::string input;
    std::string url;
  };
  const Case cases[] = {
      {"clip.gif", "/download/clip.gif"},
      {"My Clip.gif", "/download/My%20Clip.gif"},
      {"a/b\\c.gif", "/download/a%2Fb%5Cc.gif"},
      {"100%+1&x=y?#.gif", "/download/100%25%2B1%26x%3Dy%3F%23.gif"},
      {"keep-._~AZaz09", "/download/keep-._~AZaz09"},
      {"日本.gif", "/download/%E6%97%A5%E6%9C%AC.gif"},
  };
  for (const Case& c : cases) EXPECT_EQ(download_url_for(c.input), c.url) << c.input;
}

// One body serves for refused names and for files that are gone, so the reply does not tell which
// of the two it was.
const ordered_json NOT_FOUND = {{"error", "File not found or already deleted."}};

// The server drops its reply (and runs the end-of-transfer step) just after the client has the
// last byte, so a removal is awaited rather than expected at once.
bool becomes_absent(const fs::path& path) {
  // Gives up after 200 tries of 10 ms, about two seconds.
  for (int i = 0; i < 200; ++i) {
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present.
    if (!fs::exists(fs::symlink_status(path))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// GoogleTest builds a new fixture for each test, so files and the desktop setting do not carry
// over. Tests that leave is_desktop_app alone run in web mode.
class DownloadRouteTest : public ::testing::Test {
 protected:
  fs::path outputs() const { return service_.work_dir() / "outputs"; }
  // Takes the name already encoded and puts it in the path unchanged, which lets tests send
  // escapes such as %00 or %2F.
  RawReply download(const std::string& encoded_name, const std::string& method = "GET") {
    return raw_exchange(service_.port(), http_request(method, "/download/" + encoded_name));
  }

  ServiceFixture service_;
};

TEST_F(DownloadRouteTest, NamesThatAreNotAFileDirectlyInTheOutputFolderAreRefused) {
  // Web mode, so that a download that got through would also remove what it sent.
  const fs::path work = service_.work_dir().path();
  // Files next to the output folder, with telling words as content: a name that climbs out of the
  // folder would bring one of these words into a reply.
  testing::write_file(work / "other.gif", "outside");
  testing::write_file(work / "secret.gif", "secret");
  testing::write_file(work / "outside.gif", "outside only");
  // On POSIX a backslash or a colon is an ordinary character in a name, so these two files really
  // lie in the output folder. Their 404 therefore comes from the check of the name and not from a
  // missing file.
  testing::write_file(outputs() / "..\\other.gif", "backslash name");
  testing::write_file(outputs() / "C:x.gif", "colon name");
  // The name that is left of "a%00.gif" if the decoded text is cut at its NUL.
  testing::write_file(outputs() / "a", "prefix before a NUL");
  fs::create_directory(outputs() / "sub");
  testing::write_file(outputs() / "sub" / "inner.gif", "inner");
  // One link leads to a file outside and the other to the folder above; both names are plain, so
  // only a look at the entry itself can refuse them.
  fs::create_symlink(work / "secret.gif", outputs() / "link.gif");
  fs::create_symlink(work, outputs() / "dirlink");

  struct Case {
    std::string input;  // the name as sent, percent-encoded
    bool route_answers;  // false where no route matches the decoded path
  };
  // "outside.gif" exists only one level up, so it shows a lookup in the wrong folder. In the last
  // three rows the decoded path has further slashes and matches no route, so only the status is
  // checked for them and not the JSON body.
  const Case cases[] = {
      {"..", true},
      {"%2E%2E", true},
      {".", true},
      {"..%5Cother.gif", true},
      {"C:x.gif", true},
      {"a%00.gif", true},
      {"sub", true},
      {"outside.gif", true},
      {"link.gif", true},
      {"dirlink", true},
      {"missing.gif", true},
      {"..%2Fother.gif", false},
      {"sub%2Finner.gif", false},
      {"%2Fetc%2Fhostname", false},
  };
  for (const Case& c : cases) {
    RawReply reply = download(c.input);
    EXPECT_EQ(reply.status, 404) << c.input;
    if (c.route_answers) {
      // With exceptions off, a body that is not JSON parses to a discarded value, which differs
      // from NOT_FOUND and fails the row instead of ending the test.
      EXPECT_EQ(ordered_json::parse(reply.body, nullptr, false), NOT_FOUND)
          << c.input << ": " << reply.body;
    }
    EXPECT_FALSE(reply.body.find("secret") != std::string::npos ||
                 reply.body.find("outside") != std::string::npos ||
                 reply.body.find("inner") != std::string::npos)
        << c.input << ": " << reply.body;
  }
  // A removal would come only after the reply has ended, so give a wrong one time to happen before
  // looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const fs::path& kept : {work / "other.gif", work / "secret.gif", work / "outside.gif",
                               outputs() / "..\\other.gif", outputs() / "C:x.gif", outputs() / "a",
                               outputs() / "sub" / "inner.gif", outputs() / "link.gif"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
}

TEST_F(DownloadRouteTest, PlainNameIsStreamedAsAnAttachment) {
  service_.app().config.is_desktop_app = true;
  // 307205 bytes. The pattern repeats every 251 bytes, a prime, so it does not line up with
  // buffers of a power of two, and a piece sent twice or in the wrong order changes the
  // comparison.
  std::string content(300 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  testing::write_file(outputs() / "clip.gif", content);
  RawReply reply = download("clip.gif");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "image/gif");
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=clip.gif");
  // The body goes out in chunks, so its length is not announced; HTTP/1.1 does not allow both
  // headers in one message.
  EXPECT_FALSE(reply.has_header("Content-Length"));
  EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(reply.body == content) << reply.body.size() << " bytes";
}

TEST_F(DownloadRouteTest, NamesThatCannotStandPlainGetTheQuotedFormWithTheExactName) {
  service_.app().config.is_desktop_app = true;
  struct Case {
    std::string input;  // the file name
    std::string encoded;
    std::string disposition;
  };
  // A name made only of characters that may stand in a header token goes out bare. Any other name
  // is sent twice: quoted, with an underscore for what cannot stand there, and percent-encoded in
  // filename* with its exact bytes. The replacement goes by character and not by byte: 日本語 has
  // nine bytes but becomes three underscores.
  const Case cases[] = {
      {"clip-1_final.v2+x~.gif", "clip-1_final.v2%2Bx~.gif",
       "attachment; filename=clip-1_final.v2+x~.gif"},
      {"My Clip.gif", "My%20Clip.gif",
       "attachment; filename=\"My Clip.gif\"; filename*=UTF-8''My%20Clip.gif"},
      {"say \"hi\".gif", "say%20%22hi%22.gif",
       "attachment; filename=\"say _hi_.gif\"; filename*=UTF-8''say%20%22hi%22.gif"},
      {"a;b=c.gif", "a%3Bb%3Dc.gif", "attachment; filename=\"a;b=c.gif\"; filename*=UTF-8''a%3Bb%3Dc.gif"},
      {"100%.gif", "100%25.gif", "attachment; filename=\"100_.gif\"; filename*=UTF-8''100%25.gif"},
      {"日本語.gif", "%E6%97%A5%E6%9C%AC%E8%AA%9E.gif",
       "attachment; filename=\"___.gif\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC%E8%AA%9E.gif"},
  };
  for (const Case& c : cases) {
    testing::write_file(outputs() / c.input, "GIF89a " + c.input);
    RawReply reply = download(c.encoded);
    EXPECT_EQ(reply.status, 200) << c.input;
    EXPECT_EQ(reply.header("Content-Disposition"), c.disposition) << c.input;
    EXPECT_EQ(reply.body, "GIF89a " + c.input) << c.input;
  }
  // A name holding CR LF exists on POSIX systems; it must not split the header.
  const std::string crlf_name = "line\r\nSet-Cookie x=1.gif";
  testing::write_file(outputs() / crlf_name, "GIF89a");
  RawReply reply = download("line%0D%0ASet-Cookie%20x%3D1.gif");
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.has_header("Set-Cookie"));
  // CR and LF become one underscore each in the quoted form and %0D%0A in the exact one, so the
  // value stays on one line.
  EXPECT_EQ(reply.header("Content-Disposition"),
            "attachment; filename=\"line__Set-Cookie x=1.gif\"; "
            "filename*=UTF-8''line%0D%0ASet-Cookie%20x%3D1.gif");
}

TEST_F(DownloadRouteTest, WebModeRemovesTheFileAfterTheFirstDownload) {
  testing::write_file(outputs() / "clip.gif", "GIF89a web");
  RawReply first = download("clip.gif");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "GIF89a web");
  // Wait for the removal before asking again; a second request sent at once could still find the
  // file.
  EXPECT_TRUE(becomes_absent(outputs() / "clip.gif"));
  RawReply second = download("clip.gif");
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(ordered_json::parse(second.body, nullptr, false), NOT_FOUND) << second.body;
}

TEST_F(DownloadRouteTest, WebModeKeepsTheFileAfterAHeadRequest) {
  testing::write_file(outputs() / "clip.gif", "GIF89a head");
  RawReply head = download("clip.gif", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Disposition"), "attachment; filename=clip.gif");
  EXPECT_EQ(head.body, "");
  // The GET finds the content that HEAD left in place. As a full download it is also the request
  // that removes the file.
  RawReply get = download("clip.gif");
  EXPECT_EQ(get.body, "GIF89a head");
  EXPECT_TRUE(becomes_absent(outputs() / "clip.gif"));
}

// A download cut off by the client took nothing: the GIF stays for another try.
TEST_F(DownloadRouteTest, WebModeKeepsTheFileWhenTheClientGoesAway) {
  // Far more than the socket buffers hold, so the server is still sending when the client quits.
  const fs::path gif = outputs() / "big.gif";
  testing::write_file(gif, "GIF89a");
  // Growing the file with resize_file fills it with zero bytes, so 64 MiB need not be built in
  // memory first.
  fs::resize_file(gif, 64 * 1024 * 1024);
  // The client leaves once with an ordinary close and once with a reset, as the server may notice
  // the two in different ways. Both rounds use the same file, so the second also depends on the
  // first having kept it.
  for (bool reset : {false, true}) {
    int connection = testing::open_and_read_some(
        service_.port(), http_request("GET", "/download/big.gif"), 65536);
    if (reset) {
      testing::close_with_reset(connection);
    } else {
      ::close(connection);
    }
    // That nothing gets removed cannot be awaited, so allow a fixed time for the server to notice
    // the broken connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(gif)) << (reset ? "reset" : "closed");
  }
  // The whole download takes it.
  RawReply whole = download("big.gif");
  EXPECT_EQ(whole.body.size(), 64u * 1024 * 1024);
  EXPECT_TRUE(becomes_absent(gif));
}

TEST_F(DownloadRouteTest, DesktopModeKeepsTheFile) {
  service_.app().config.is_desktop_app = true;
  testing::write_file(outputs() / "clip.gif", "GIF89a desktop");
  // The second GET shows that the first one left the file in place.
  for (const char* method : {"GET", "GET", "HEAD"}) {
    RawReply reply = download("clip.gif", method);
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.body, std::string(method) == "HEAD" ? "" : "GIF89a desktop") << method;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(outputs() / "clip.gif"));
}

TEST_F(DownloadRouteTest, FailedRemovalIsLoggedAndLeavesTheEntry) {
  // Set up before the request, so that it is already there when the server logs the failure.
  testing::LogCapture log;
  const fs::path gif = outputs() / "big.gif";
  testing::write_file(gif, "GIF89a");
  fs::resize_file(gif, 64 * 1024 * 1024);
  // While the body is still being sent, the file gives way to a folder that cannot be removed;
  // then the download ends whole.
  int connection = testing::open_and_read_some(
      service_.port(), http_request("GET", "/download/big.gif"), 65536);
  // A rename does not disturb a file that is already open: the server goes on reading the same
  // data while the name becomes free for the folder.
  fs::rename(gif, service_.work_dir() / "moved.gif");
  // big.gif is now the name of a folder with a file in it, which a plain remove refuses to delete.
  testing::write_file(gif / "keeps.txt", "the folder is not empty");
  // The first read already took up to 64 KiB of the reply, so the rest is compared with a bound a
  // little below 64 MiB and not with an exact size.
  EXPECT_GT(testing::read_to_end_and_close(connection), 60u * 1024 * 1024);

  bool logged = false;
  // The message is written after the client has its last byte, so poll for it, for about two
  // seconds at most.
  for (int i = 0; i < 200 && !logged; ++i) {
    logged = log.contents().find("Failed to delete temporary file: ") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string text = log.contents();
  EXPECT_TRUE(logged) << text;
  std::size_t entry = text.find(" - app - ERROR - Failed to delete temporary file: ");
  EXPECT_NE(entry, std::string::npos) << text;
  // Searching from entry makes sure that the error text follows the message. If entry was not
  // found, this search finds nothing either.
  EXPECT_NE(text.find("filesystem_error: ", entry), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(gif / "keeps.txt"));
}

// Query-component encoding of a path: everything but unreserved characters and "/" escaped.
std::string query_escape(const std::string& text) {
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive, as std::isalnum requires, and makes the
  // format below print exactly two digits for them.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the closing NUL: "&" becomes "%26".
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

class PreviewRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = std::string(4096, 'v');
    // A pattern that repeats every 253 bytes, so a range taken from a slightly wrong offset
    // differs. Byte 4000, for example, has the value 4000 % 253 = 205.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i % 253);
  }
  fs::path work() const { return service_.work_dir().path(); }
  // The query is passed with its question mark, so that a request without a query and one with an
  // empty query can both be sent.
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
  // Existence is checked before the type: missing.avi gets 404 although it is no MP4, and only
  // files that exist, such as movie.MOV and notes.txt, get the 400 about their type.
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
    // A Range goes along with each request, to show that an error reply is sent whole and never as
    // a part.
    RawReply reply = get(c.input, {"Range: bytes=0-"});
    EXPECT_EQ(reply.status, c.status) << c.input;
    EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.input;
    EXPECT_FALSE(reply.has_header("Content-Range")) << c.input;
    EXPECT_EQ(ordered_json::parse(reply.body, nullptr, false), (ordered_json{{"error", c.error}}))
        << c.input << ": " << reply.body;
  }
}

// A folder, a named pipe or a device named like a video is no file to send: a pipe would
// block the reply and a device would never end it.
TEST_F(PreviewRouteTest, EntriesThatAreNoFileAreNotFound) {
  fs::create_directory(work() / "x.mp4");
  ASSERT_EQ(::mkfifo((work() / "pipe.mp4").c_str(), 0600), 0);
  // These two links carry a video's name but lead to a device and to nothing, so a check of the
  // name alone would let both pass.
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
  testing::write_file(work() / "videos" / "a.mp4", content_);
  // The extension counts in any mix of upper and lower case. The last two rows are relative paths,
  // which have to be found from the work folder, the one with dot segments too.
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
    EXPECT_TRUE(reply.body == content_) << c << ": " << reply.body.size() << " bytes";
  }
}

TEST_F(PreviewRouteTest, PathIsFormDecodedFromTheRawQuery) {
  // "=", "+" and "&" inside file names; a query parser that splits at every "=" would lose the first.
  testing::write_file(work() / "a=b c+d&e.mp4", content_);
  testing::write_file(work() / "k=v.mp4", content_);
  const std::string dir = query_escape(work().string());
  // Only the first "=" of a field parts key from value, so "path=.../k=v.mp4" keeps its second
  // one. A plus means a space and %2B a plus, hex digits may have either case, and the key is
  // decoded as well: "pa%74h" is "path". Where path comes twice the first one counts, even if the
  // later one is empty, and empty fields as in "&&" are skipped.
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
  // The second path exists, so a 200 here would mean that the route went on looking after the
  // first value failed.
  EXPECT_EQ(first_missing.status, 404);
}

TEST_F(PreviewRouteTest, RangesAndValidatorsReachThePlayer) {
  const fs::path movie = work() / "movie.mp4";
  testing::write_file(movie, content_);
  const std::string query = "?path=" + query_escape(movie.string());

  RawReply first = get(query, {"Range: bytes=0-99"});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.header("Content-Range"), "bytes 0-99/4096");
  EXPECT_EQ(first.header("Content-Length"), "100");
  EXPECT_TRUE(first.body == content_.substr(0, 100)) << first.body.size() << " bytes";

  // An end beyond the file is cut to the last byte, 4095, which leaves 4095 - 4000 + 1 = 96 bytes.
  RawReply past_end = get(query, {"Range: bytes=4000-9000"});
  EXPECT_EQ(past_end.status, 206);
  EXPECT_EQ(past_end.header("Content-Range"), "bytes 4000-4095/4096");
  EXPECT_TRUE(past_end.body == content_.substr(4000)) << past_end.body.size() << " bytes";

  // Offset 4096 equals the size, so not one byte can be sent and the range is refused instead of
  // shortened.
  RawReply beyond = get(query, {"Range: bytes=4096-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */4096");

  // The tag comes from a partial reply and still matches here, because it names the whole file and
  // not the part that was sent.
  RawReply not_modified = get(query, {"If-None-Match: " + first.header("ETag")});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");

  RawReply head = get(query, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "4096");
  EXPECT_EQ(head.header("ETag"), first.header("ETag"));
  EXPECT_EQ(head.body, "");
}

// The caller must have checked that res holds a response, as it is dereferenced here. A body that
// is not JSON gives a discarded value and no exception.
ordered_json json_body(const httplib::Result& res) {
  return ordered_json::parse(res->body, nullptr, /*allow_exceptions=*/false);
}

class ResultRouteTest : public ::testing::Test {
 protected:
  ServiceFixture service_;
};

TEST_F(ResultRouteTest, SuccessfulTaskGetsItsGifInBothModesAndKeepsIt) {
  TaskTable& tasks = service_.app().tasks_db;
  const auto inside = service_.work_dir() / "outputs" / "clip.gif";
  const auto outside = service_.work_dir() / "chosen" / "other.gif";
  testing::write_file(inside, "GIF89a inside");
  testing::write_file(outside, "GIF89a outside");
  // One task records a path relative to the work folder and the other an absolute path outside the
  // output folder; the route has to find both.
  tasks.insert("inside", "outputs/clip.gif");
  tasks.finish_with_success("inside", "outputs/clip.gif");
  tasks.insert("outside", outside.string());
  tasks.finish_with_success("outside", outside.string());

  for (bool desktop : {false, true}) {
    service_.app().config.is_desktop_app = desktop;
    for (const auto& [id, content] : {std::pair{"inside", "GIF89a inside"},
                                      std::pair{"outside", "GIF89a outside"}}) {
      // The second round would get 404 if the first had removed the file, as a download in web
      // mode does.
      for (int round = 0; round < 2; ++round) {
        auto res = service_.client().Get(std::string("/result/") + id);
        ASSERT_TRUE(res) << id;
        EXPECT_EQ(res->status, 200) << id << " desktop=" << desktop;
        EXPECT_EQ(res->get_header_value("Content-Type"), "image/gif") << id;
        EXPECT_EQ(res->body, content) << id;
      }
    }
  }
  // By now each file has been fetched four times, twice per mode, and must still be there.
  EXPECT_TRUE(std::filesystem::exists(inside));
  EXPECT_TRUE(std::filesystem::exists(outside));

  // The range 0-5 covers six bytes, exactly the "GIF89a" at the start of the content.
  auto ranged = service_.client().Get("/result/inside", {{"Range", "bytes=0-5"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, "GIF89a");
}

TEST_F(ResultRouteTest, AnythingButAnExistingSuccessfulGifIsNotFound) {
  TaskTable& tasks = service_.app().tasks_db;
  // Both files exist, so the 404 for the pending and the failed task comes from their state and
  // not from a missing file.
  testing::write_file(service_.work_dir() / "outputs" / "pending.gif", "GIF89a");
  testing::write_file(service_.work_dir() / "outputs" / "failed.gif", "GIF89a");
  std::filesystem::create_directory(service_.work_dir() / "outputs" / "folder.gif");
  tasks.insert("pending", "outputs/pending.gif");
  tasks.insert("failure", "outputs/failed.gif");
  tasks.finish_with_failure("failure", "変換エラー (FFmpeg)。詳細はログファイルを確認してください。");
  // The opposite case: the next two tasks succeeded, but one path names nothing and the other a
  // folder.
  tasks.insert("gone", "outputs/gone.gif");
  tasks.finish_with_success("gone", "outputs/gone.gif");
  tasks.insert("folder", "outputs/folder.gif");
  tasks.finish_with_success("folder", "outputs/folder.gif");
  // Adds records of shapes that the calls above do not produce: no fields at all, no path, a path
  // that is a number, and a record that is plain text. The route must answer these with 404 too
  // and not fail on a field it expects.
  tasks.merge(ordered_json::parse(R"({"empty": {}, "no_path": {"state": "SUCCESS"},
      "number_path": {"state": "SUCCESS", "output_path": 7}, "text": "SUCCESS"})"));

  // "unknown" was never inserted, so it stands for an id that the table does not hold.
  const std::string cases[] = {"pending", "failure", "gone",        "folder", "unknown",
                               "empty",   "no_path", "number_path", "text"};
  for (const std::string& c : cases) {
    auto res = service_.client().Get("/result/" + c);
    ASSERT_TRUE(res) << c;
    EXPECT_EQ(res->status, 404) << c;
    EXPECT_EQ(json_body(res), (ordered_json{{"error", "Result not found"}})) << c << ": " << res->body;
  }
}

}  // namespace
}  // namespace kalvoro
