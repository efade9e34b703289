// The service's connection loop: kept-alive and pipelined requests, requests that arrive in
// pieces, "100 Continue", the idle timeout, and the listening backlog.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sockets.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

using namespace std::chrono_literals;

// One client connection that reads replies framed by Content-Length.
class Connection {
 public:
  // The descriptor belongs to this object until the destructor closes it, so one Connection is one
  // TCP connection that ends with its scope.
  explicit Connection(int port) : fd_(testing::connect_loopback(port)) {}
  ~Connection() { ::close(fd_); }

  void send(const std::string& data) { testing::send_all(fd_, data); }

  // Keeps what arrives within timeout as unread; false when nothing came or the peer closed.
  bool receive_within(std::chrono::milliseconds timeout) {
    // The poll bounds the wait, so the recv after it finds data or a close. One call does one recv
    // of at most 4096 bytes; callers that need more loop.
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[4096];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative value an error. Both set closed_, while a poll that
    // times out returns false above and leaves it unset.
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    unread_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  // The next reply: its status line and body.
  std::pair<std::string, std::string> next_reply() {
    size_t end;
    // Looks in unread_ before reading, because one recv may already have brought several pipelined
    // replies. The 5 s limit applies to each wait, not to the whole reply.
    while ((end = unread_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive_within(5s)) return {"(no reply)", ""};
    }
    std::string head = unread_.substr(0, end);
    size_t length = 0;
    // The 16 skipped characters are "Content-Length: " itself, and stoul stops at the line end. A
    // head without the field, such as a 204, keeps length 0 and gives an empty body.
    if (size_t at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    // The 4 is the blank line's "\r\n\r\n". With end at 120 and the 21-byte body
    // {"state":"NOT_FOUND"}, the reply is complete at 145 bytes.
    while (unread_.size() < end + 4 + length) {
      if (!receive_within(5s)) return {"(short body)", ""};
    }
    std::string body = unread_.substr(end + 4, length);
    // Removes just this reply, so bytes of a following one stay for the next call.
    unread_.erase(0, end + 4 + length);
    return {head.substr(0, head.find("\r\n")), body};
  }

  // Empties the buffer without touching the socket, so it returns only what earlier receive calls
  // brought in.
  std::string take_unread() { return std::exchange(unread_, ""); }
  bool closed() const { return closed_; }

 private:
  int fd_;
  std::string unread_;
  bool closed_ = false;
};

std::string kept_alive_get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(HttpConnectionTest, KeptAliveConnectionAnswersEveryRequestInOrder) {
  testing::ServiceFixture service;
  const std::vector<std::string> targets = {"/favicon.ico", "/status/unknown", "/favicon.ico",
                                            "/status/other"};
  const std::pair<std::string, std::string> expected[] = {
      {"HTTP/1.1 204 No Content", ""},
      {"HTTP/1.1 404 Not Found", R"({"state":"NOT_FOUND"})"},
      {"HTTP/1.1 204 No Content", ""},
      {"HTTP/1.1 404 Not Found", R"({"state":"NOT_FOUND"})"}};
  // Each mode gets its own connection, and both must give the same replies in the same order.
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "all requests in one write" : "one request after another");
    Connection connection(service.port());
    if (pipelined) {
      std::string all;
      for (const std::string& target : targets) all += kept_alive_get(target);
      connection.send(all);
    }
    for (size_t i = 0; i < targets.size(); ++i) {
      if (!pipelined) connection.send(kept_alive_get(targets[i]));
      EXPECT_EQ(connection.next_reply(), expected[i]) << targets[i];
    }
    // Anything left here came in behind the last reply, for example a body sent with the 204.
    EXPECT_EQ(connection.take_unread(), "");
  }
}

TEST(HttpConnectionTest, RequestArrivingInPiecesIsAnswered) {
  testing::ServiceFixture service;
  Connection connection(service.port());
  const std::string request = kept_alive_get("/status/unknown");
  // Seven bytes split the request inside its words: "GET /st", then "atus/un". The pause gives the
  // server time to read a piece before the next is sent, and substr shortens the last one.
  for (size_t at = 0; at < request.size(); at += 7) {
    connection.send(request.substr(at, 7));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(connection.next_reply(),
            std::make_pair(std::string("HTTP/1.1 404 Not Found"),
                           std::string(R"({"state":"NOT_FOUND"})")));
}

TEST(HttpConnectionTest, BodyLargerThanTheReadBufferIsReadWholeBeforeTheNextRequest) {
  testing::ServiceFixture service;
  Connection connection(service.port());
  // A JSON array, so the whole body must be read before the request can be refused.
  const std::string body = "[" + std::string(200000, ' ') + "]";
  // The second request follows the 200002-byte body directly. If the server left part of the body
  // unread, those bytes would be taken as the start of the next request and the 404 below would
  // not come.
  connection.send("POST /convert HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                  kept_alive_get("/status/unknown"));
  EXPECT_EQ(connection.next_reply(),
            std::make_pair(std::string("HTTP/1.1 400 Bad Request"),
                           std::string(R"({"error":"Invalid JSON request"})")));
  EXPECT_EQ(connection.next_reply().first, "HTTP/1.1 404 Not Found");
}

TEST(HttpConnectionTest, ContinueReachesTheClientBeforeItSendsTheBody) {
  testing::ServiceFixture service;
  Connection connection(service.port());
  connection.send(
      "POST /convert HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until the interim reply has come, as a client does.
  ASSERT_TRUE(connection.receive_within(2s));
  // Taking the interim reply out matters: it also ends in a blank line, so next_reply would
  // otherwise return it in place of the 400.
  EXPECT_EQ(connection.take_unread(), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.send("[]");
  EXPECT_EQ(connection.next_reply(),
            std::make_pair(std::string("HTTP/1.1 400 Bad Request"),
                           std::string(R"({"error":"Invalid JSON request"})")));
}

TEST(HttpConnectionTest, IdleConnectionIsClosedAfterTheKeepAliveTimeout) {
  testing::ServiceFixture service;
  service.app().server.set_keep_alive_timeout(1);  // taken by each new connection
  Connection connection(service.port());
  connection.send(kept_alive_get("/favicon.ico"));
  ASSERT_EQ(connection.next_reply().first, "HTTP/1.1 204 No Content");

  const auto idle_since = std::chrono::steady_clock::now();
  // False alone could also mean silence for 4 s, so closed() is what proves that the server ended
  // the connection.
  EXPECT_FALSE(connection.receive_within(4s));
  EXPECT_TRUE(connection.closed());
  // The bound is a little under one second because idle_since is read after the reply arrived,
  // when the server's own wait may already have begun.
  EXPECT_GE(std::chrono::steady_clock::now() - idle_since, 900ms);
}

TEST(SocketsTest, BurstOfConnectionsIsQueuedUntilAccepted) {
  int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listening, 5), 0);  // as httplib listens
  // The port was left at 0, so bind picked a free one; this reads it back for the clients to
  // connect to.
  ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Called on a socket that already listens with a backlog of 5, so the larger queue has to take
  // effect afterwards.
  ASSERT_TRUE(allow_connection_bursts(listening));

  // Nothing accepts: every handshake must still complete, none be dropped and retried later.
  std::vector<pollfd> clients;
  for (int i = 0; i < 40; ++i) {
    // Non-blocking, so connect returns at once and all 40 handshakes are under way together.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    clients.push_back({fd, POLLOUT, 0});
  }
  // One deadline is shared by all clients. Linux resends a dropped SYN after about a second, so a
  // handshake that needed a retry would miss it.
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  size_t connected = 0;
  for (pollfd& client : clients) {
    // Clamped to 0 in the poll below, since a negative timeout means wait without limit. Once the
    // deadline has passed, the remaining sockets are just checked without waiting.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int error = -1;
    socklen_t size = sizeof error;
    // A failed connect also makes a socket ready, so SO_ERROR must be 0 as well before it counts
    // as connected.
    if (::poll(&client, 1, static_cast<int>(std::max<long long>(left.count(), 0))) == 1 &&
        ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
      ++connected;
    }
    ::close(client.fd);
  }
  ::close(listening);
  EXPECT_EQ(connected, clients.size());
}

}  // namespace
}  // namespace kalvoro
