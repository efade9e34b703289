// The head the server writes for a reply: its status line, the route's fields but those that
// frame the body, a Date, and the framing and Connection fields of the client's version.
#include "http/reply_head.h"

#include <gtest/gtest.h>

#include <string>

#include "http/http_date.h"

namespace kalvoro {
namespace {

TEST(ReplyHeadTest, TheServerFramesTheBodyWhateverTheRouteSays) {
  HttpReply route_reply = HttpReply::with_status(200);
  route_reply.headers.add("Content-Type", "text/plain");
  route_reply.headers.add("Content-Length", "999");
  route_reply.headers.add("transfer-encoding", "chunked");
  route_reply.headers.add("X-Kept", "yes");
  route_reply.headers.add("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
  HttpReply not_modified = HttpReply::with_status(304);
  not_modified.headers.add("Content-Length", "1000");
  HttpReply undated = HttpReply::with_status(404);
  struct Case {
    std::string input;
    const HttpReply& reply;
    ReplyFraming framing;
    std::string head;  // "{date}" stands for the current date
  };
  const Case cases[] = {
      {"a body of a length", route_reply, {11, true, BodyFraming::Length, 5},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Kept: yes\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 5\r\n\r\n"},
      {"a chunked body, then close", route_reply, {11, false, BodyFraming::Chunked, 0},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Kept: yes\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
      {"an HTTP/1.0 stream ended by the close", route_reply, {10, false, BodyFraming::None, 0},
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Kept: yes\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"an HTTP/1.0 client kept", undated, {10, true, BodyFraming::Length, 0},
       "HTTP/1.0 404 Not Found\r\nDate: {date}\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"a 304 keeps the length of the file it stands for", not_modified,
       {11, true, BodyFraming::None, 0},
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 1000\r\nDate: {date}\r\n\r\n"},
  };
  // The head as expected when the current date was date.
  const auto expected = [](std::string head, const std::string& date) {
    if (const std::size_t at = head.find("{date}"); at != std::string::npos) head.replace(at, 6, date);
    return head;
  };
  for (const Case& c : cases) {
    const std::string before = current_http_date();
    const std::string head = reply_head(c.reply, c.framing);
    const std::string after = current_http_date();
    // The second may have turned between the two readings of the clock.
    if (head != expected(c.head, before)) {
      EXPECT_EQ(head, expected(c.head, after)) << c.input;
    }
  }
}

}  // namespace
}  // namespace kalvoro
