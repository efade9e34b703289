/*
 * Exercises the /download/ route of a running service: which names are refused, how the file name
 * is written in Content-Disposition, and when the served file is deleted. Each test puts files in
 * the service's outputs folder, sends requests and checks status, headers, body and what is left
 * on disk. Tests that leave is_desktop_app alone run in web mode, where a GET delivered whole
 * removes the file; setting it keeps the file. Removal follows the reply, so tests poll for an
 * absence and pause before asserting that a file survived.
 */
#include <httplib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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

// Compared with the parsed body, so spacing in the reply is irrelevant. The tests parse with
// exceptions off: a body that is not JSON gives a discarded value, which is unequal to this one
// and fails the check instead of throwing.
const ordered_json NOT_FOUND = {{"error", "File not found or already deleted."}};

// The server drops its reply (and runs the end-of-transfer step) just after the client has the
// last byte, so a removal is awaited rather than expected at once.
bool becomes_absent(const fs::path& path) {
  // 200 tries with 10 ms sleeps give the server about two seconds before the wait counts as
  // failed.
  for (int i = 0; i < 200; ++i) {
    // symlink_status does not follow links, so a dangling link still counts as present.
    if (!fs::exists(fs::symlink_status(path))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class DownloadRouteTest : public ::testing::Test {
 protected:
  fs::path outputs() const { return service_.work_dir() / "outputs"; }
  // No encoding happens here: callers pass the name already percent-encoded, which lets a test
  // send forms such as %2E%2E or %00.
  RawReply download(const std::string& encoded_name, const std::string& method = "GET") {
    return raw_exchange(service_.port(), http_request(method, "/download/" + encoded_name));
  }

  // googletest builds a new test object per test, so config changes and files do not carry over to
  // the next one.
  ServiceFixture service_;
};

TEST_F(DownloadRouteTest, NamesThatAreNotAFileDirectlyInTheOutputFolderAreRefused) {
  // Web mode, so that a download that got through would also remove what it sent.
  const fs::path work = service_.work_dir().path();
  testing::write_file(work / "other.gif", "outside");
  testing::write_file(work / "secret.gif", "secret");
  testing::write_file(work / "outside.gif", "outside only");
  // On POSIX a backslash is an ordinary character, so this is a real file directly in outputs. The
  // 404 for ..%5Cother.gif therefore comes from the name being refused, not from a missing file;
  // the colon name below works the same way.
  testing::write_file(outputs() / "..\\other.gif", "backslash name");
  testing::write_file(outputs() / "C:x.gif", "colon name");
  // If the name were cut at the NUL, a%00.gif would find this file and answer 200.
  testing::write_file(outputs() / "a", "prefix before a NUL");
  fs::create_directory(outputs() / "sub");
  testing::write_file(outputs() / "sub" / "inner.gif", "inner");
  // The link sits in outputs but its target does not; following it would put "secret" in the body.
  fs::create_symlink(work / "secret.gif", outputs() / "link.gif");
  fs::create_symlink(work, outputs() / "dirlink");

  struct Case {
    std::string input;  // the name as sent, percent-encoded
    // %2F decodes to a slash, which adds a path segment, so those cases get a 404 without the
    // route's JSON and only the status and leak checks apply.
    bool route_answers;  // false where no route matches the decoded path
  };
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
      EXPECT_EQ(ordered_json::parse(reply.body, nullptr, false), NOT_FOUND)
          << c.input << ": " << reply.body;
    }
    // These words come from the contents of the planted files. They also occur in some requested
    // names, so a reply that echoed outside.gif would fail too.
    EXPECT_FALSE(reply.body.find("secret") != std::string::npos ||
                 reply.body.find("outside") != std::string::npos ||
                 reply.body.find("inner") != std::string::npos)
        << c.input << ": " << reply.body;
  }
  // A wrongful removal would happen after the reply, so checking at once could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const fs::path& kept : {work / "other.gif", work / "secret.gif", work / "outside.gif",
                               outputs() / "..\\other.gif", outputs() / "C:x.gif", outputs() / "a",
                               outputs() / "sub" / "inner.gif", outputs() / "link.gif"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
}

TEST_F(DownloadRouteTest, PlainNameIsStreamedAsAnAttachment) {
  service_.app().config.is_desktop_app = true;
  // 307205 bytes, five past a multiple of 1024, so reading in whole-kilobyte blocks ends with a
  // short one.
  std::string content(300 * 1024 + 5, '\0');
  // The pattern repeats every 251 bytes, which does not line up with power-of-two blocks, so a
  // swapped or repeated block changes the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  testing::write_file(outputs() / "clip.gif", content);
  RawReply reply = download("clip.gif");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "image/gif");
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=clip.gif");
  EXPECT_FALSE(reply.has_header("Content-Length"));
  EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked");
  // EXPECT_TRUE with the size keeps a mismatch from dumping 300 KB of binary into the test output.
  EXPECT_TRUE(reply.body == content) << reply.body.size() << " bytes";
}

TEST_F(DownloadRouteTest, NamesThatCannotStandPlainGetTheQuotedFormWithTheExactName) {
  service_.app().config.is_desktop_app = true;
  struct Case {
    std::string input;  // the file name
    std::string encoded;
    std::string disposition;
  };
  // Only the first name goes out unquoted; its plus is encoded in the URL yet plain in the header.
  // In the others, a quote, a percent sign or a non-ASCII character becomes an underscore in the
  // quoted part, while filename* carries the exact UTF-8 bytes. 日本語 is nine bytes but gives three
  // underscores: one per character, not per byte.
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
    // The content includes the name, so serving a different file would show in the body.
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
  // CR and LF each become one underscore, hence the two in a row, and filename* keeps them as
  // %0D%0A.
  EXPECT_EQ(reply.header("Content-Disposition"),
            "attachment; filename=\"line__Set-Cookie x=1.gif\"; "
            "filename*=UTF-8''line%0D%0ASet-Cookie%20x%3D1.gif");
}

TEST_F(DownloadRouteTest, WebModeRemovesTheFileAfterTheFirstDownload) {
  testing::write_file(outputs() / "clip.gif", "GIF89a web");
  RawReply first = download("clip.gif");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "GIF89a web");
  // The second request has to wait for this, or it could still find the file.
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
  // A full body here shows that HEAD left the file in place; this GET then removes it.
  RawReply get = download("clip.gif");
  EXPECT_EQ(get.body, "GIF89a head");
  EXPECT_TRUE(becomes_absent(outputs() / "clip.gif"));
}

// A download cut off by the client took nothing: the GIF stays for another try.
TEST_F(DownloadRouteTest, WebModeKeepsTheFileWhenTheClientGoesAway) {
  // Far more than the socket buffers hold, so the server is still sending when the client quits.
  const fs::path gif = outputs() / "big.gif";
  testing::write_file(gif, "GIF89a");
  // Growing the file pads it with zero bytes up to 64 MiB, with no need to build that much data in
  // memory.
  fs::resize_file(gif, 64 * 1024 * 1024);
  // Covers both an ordinary close and a reset. The file must survive the first round for the
  // second to have something to request.
  for (bool reset : {false, true}) {
    int connection = testing::open_and_read_some(
        service_.port(), http_request("GET", "/download/big.gif"), 65536);
    if (reset) {
      testing::close_with_reset(connection);
    } else {
      ::close(connection);
    }
    // Leaves the server time to notice the broken connection and finish its end-of-transfer step
    // before the file is checked.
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
  // The second GET succeeds only if the first left the file in place.
  for (const char* method : {"GET", "GET", "HEAD"}) {
    RawReply reply = download("clip.gif", method);
    EXPECT_EQ(reply.status, 200) << method;
    EXPECT_EQ(reply.body, std::string(method) == "HEAD" ? "" : "GIF89a desktop") << method;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(outputs() / "clip.gif"));
}

TEST_F(DownloadRouteTest, FailedRemovalIsLoggedAndLeavesTheEntry) {
  testing::LogCapture log;
  const fs::path gif = outputs() / "big.gif";
  testing::write_file(gif, "GIF89a");
  fs::resize_file(gif, 64 * 1024 * 1024);
  // While the body is still being sent, the file gives way to a folder that cannot be removed;
  // then the download ends whole.
  int connection = testing::open_and_read_some(
      service_.port(), http_request("GET", "/download/big.gif"), 65536);
  // On POSIX an open file stays readable after a rename, so the transfer can go on while its old
  // path becomes free.
  fs::rename(gif, service_.work_dir() / "moved.gif");
  // The old file path now serves as a directory. Being non-empty, it makes a plain, non-recursive
  // remove fail.
  testing::write_file(gif / "keeps.txt", "the folder is not empty");
  // The bound is below 64 MiB because the first part was already read above. Reading to the end
  // lets the transfer complete, which is what triggers the removal attempt.
  EXPECT_GT(testing::read_to_end_and_close(connection), 60u * 1024 * 1024);

  bool logged = false;
  // The entry is written after the client has its last byte, so the log is polled for about two
  // seconds.
  for (int i = 0; i < 200 && !logged; ++i) {
    logged = log.contents().find("Failed to delete temporary file: ") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string text = log.contents();
  EXPECT_TRUE(logged) << text;
  std::size_t entry = text.find(" - app - ERROR - Failed to delete temporary file: ");
  EXPECT_NE(entry, std::string::npos) << text;
  // Searching from the entry's position ties the exception text to this failure, not to an earlier
  // log line. If the entry was not found, this search fails as well.
  EXPECT_NE(text.find("filesystem_error: ", entry), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(gif / "keeps.txt"));
}

}  // namespace
}  // namespace kalvoro
