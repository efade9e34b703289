// The HTTP server against raw sockets: framing by the parser (nothing inside a body is ever run
// as a request), early replies that close, limits, timeouts that hold no thread, keep-alive,
// pipelining, "100 Continue", HEAD, deferred replies and a stop that does not wait.
#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/opened_file.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace kalvoro {
namespace {

using namespace std::chrono_literals;

// One client connection that reads replies framed by Content-Length.
class Connection {
 public:
  explicit Connection(int port) : fd_(testing::connect_loopback(port)) {}
  ~Connection() { ::close(fd_); }

  void send(const std::string& data) { testing::send_all(fd_, data); }

  // Keeps what arrives within timeout as unread; false when nothing came or the peer closed.
  bool receive_within(std::chrono::milliseconds timeout) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[65536];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    unread_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  struct Reply {
    std::string status_line;
    std::string head;  // the header lines
    std::string body;
  };
  // The next reply (a body framed by Content-Length, none otherwise).
  Reply next_reply(bool expect_body = true) {
    size_t end;
    while ((end = unread_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive_within(5s)) return {"(no reply)", "", ""};
    }
    std::string head = unread_.substr(0, end);
    size_t length = 0;
    if (size_t at = head.find("Content-Length: "); expect_body && at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    while (unread_.size() < end + 4 + length) {
      if (!receive_within(5s)) return {"(short body)", head, ""};
    }
    std::string body = unread_.substr(end + 4, length);
    unread_.erase(0, end + 4 + length);
    return {head.substr(0, head.find("\r\n")), head, body};
  }

  // Waits for the peer to close; false when it stays open for the whole timeout.
  bool closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      receive_within(left);
    }
    return true;
  }

  std::string take_unread() { return std::exchange(unread_, ""); }

 private:
  int fd_;
  std::string unread_;
  bool closed_ = false;
};

// A service that answers every request with its method, target and body, refuses targets that
// begin "/refused" before their body, and records every request it handled.
class EchoService : public HttpService {
 public:
  std::optional<HttpReply> screen(const HttpRequest& head) override {
    if (head.target.rfind("/refused", 0) != 0) return std::nullopt;
    HttpReply refusal = HttpReply::with_status(403);
    refusal.body = "refused";
    return refusal;
  }

  void handle(HttpRequest request, std::function<void(HttpReply)> send) override {
    {
      std::lock_guard lock(mutex_);
      handled_.push_back(request.target);
    }
    if (request.target == "/chunked") {
      struct TwoPieces : ChunkSource {
        int left = 2;
        std::optional<std::string_view> next_piece() override {
          return left-- > 0 ? std::string_view("piece;") : std::string_view();
        }
      };
      HttpReply reply;
      reply.chunked = std::make_shared<TwoPieces>();
      reply.on_body_end = note_body_end(request);
      send(std::move(reply));
      return;
    }
    if (request.target == "/file" || request.target == "/shrinking") {
      std::error_code error;
      std::shared_ptr<OpenedFile> opened = open_regular_file(file, false, error);
      HttpReply reply;
      reply.file_part = HttpReply::FilePart{opened, 0, opened->size()};
      reply.on_body_end = note_body_end(request);
      // The file loses its second half after its length was told.
      if (request.target == "/shrinking") std::filesystem::resize_file(file, opened->size() / 2);
      send(std::move(reply));
      return;
    }
    if (request.target == "/broken-chunks") {
      struct OnePieceThenFailure : ChunkSource {
        bool given = false;
        std::optional<std::string_view> next_piece() override {
          if (given) return std::nullopt;
          given = true;
          return std::string_view("piece;");
        }
      };
      HttpReply reply;
      reply.chunked = std::make_shared<OnePieceThenFailure>();
      reply.on_body_end = note_body_end(request);
      send(std::move(reply));
      return;
    }
    if (request.target == "/later" || request.target == "/later-twice") {
      HttpReply reply;
      // "/later-twice" is answered twice at once: only the first counts.
      const bool twice = request.target == "/later-twice";
      reply.deferred = [twice](std::shared_ptr<ReplyLater> later) {
        later->after(twice ? 0ms : 100ms, [later, twice] {
          for (int i = 0; i < (twice ? 2 : 1); ++i) {
            HttpReply late;
            late.body = "late " + std::to_string(i);
            later->send(std::move(late));
          }
        });
      };
      send(std::move(reply));
      return;
    }
    if (request.target == "/close") {
      HttpReply reply;
      reply.headers.set("Connection", "close");
      reply.body = "closing";
      send(std::move(reply));
      return;
    }
    HttpReply reply;
    reply.headers.set("Content-Type", "text/plain");
    reply.body = request.method + " " + request.target + " [" + request.body + "]";
    send(std::move(reply));
  }

  std::vector<std::string> handled() {
    std::lock_guard lock(mutex_);
    return handled_;
  }

  // How each streamed body ended, "<method> <target> whole" or "... cut", as the server told.
  std::vector<std::string> body_ends() {
    std::lock_guard lock(mutex_);
    return body_ends_;
  }

  std::filesystem::path file;  // what "/file" and "/shrinking" send

 private:
  std::function<void(bool)> note_body_end(const HttpRequest& request) {
    return [this, name = request.method + " " + request.target](bool completed) {
      std::lock_guard lock(mutex_);
      body_ends_.push_back(name + (completed ? " whole" : " cut"));
    };
  }

  std::mutex mutex_;
  std::vector<std::string> handled_;
  std::vector<std::string> body_ends_;
};

class ServerTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(service_, options);
    std::string error;
    port_ = server_->listen("127.0.0.1", 0, &error);
    ASSERT_GT(port_, 0) << error;
    server_->start();
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  EchoService service_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string post(const std::string& target, const std::string& body,
                 const std::string& extra_headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A whole request hidden in a body; it must never be handled.
const std::string SMUGGLED = get("/smuggled");

TEST_F(ServerTest, KeptAliveAndPipelinedRequestsAreAnsweredInOrder) {
  start();
  const std::vector<std::string> targets = {"/a", "/b?x=1", "/c", "/d"};
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "all requests in one write" : "one request after another");
    Connection connection(port_);
    if (pipelined) {
      std::string all;
      for (const std::string& target : targets) all += get(target);
      connection.send(all);
    }
    for (const std::string& target : targets) {
      if (!pipelined) connection.send(get(target));
      const Connection::Reply reply = connection.next_reply();
      EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK") << target;
      EXPECT_EQ(reply.body, "GET " + target + " []") << target;
      EXPECT_NE(reply.head.find("\r\nDate: "), std::string::npos) << target;
    }
    EXPECT_EQ(connection.take_unread(), "");
  }
}

TEST_F(ServerTest, RequestArrivingInPiecesIsAnswered) {
  start();
  Connection connection(port_);
  const std::string request = post("/pieces", "a body");
  for (size_t at = 0; at < request.size(); at += 7) {
    connection.send(request.substr(at, 7));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(connection.next_reply().body, "POST /pieces [a body]");
}

TEST_F(ServerTest, BodiesAreReadWholeWhateverTheMethodAndNeverRunAsRequests) {
  start();
  const std::string large(300000, 'x');
  const struct {
    std::string input;
    std::string request;
    std::string body;
  } cases[] = {
      {"GET with a body", "GET /g HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                              std::to_string(SMUGGLED.size()) + "\r\n\r\n" + SMUGGLED,
       SMUGGLED},
      {"OPTIONS with a body", "OPTIONS /o HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                            std::to_string(SMUGGLED.size()) + "\r\n\r\n" + SMUGGLED,
       SMUGGLED},
      {"chunked body", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" +
                           [] {
                             char size[16];
                             std::snprintf(size, sizeof size, "%zx", SMUGGLED.size());
                             return std::string(size);
                           }() + "\r\n" + SMUGGLED + "\r\n0\r\n\r\n",
       "hello" + SMUGGLED},
      {"body larger than a read", post("/big", large), large},
  };
  for (const auto& c : cases) {
    Connection connection(port_);
    connection.send(c.request + get("/after"));
    const Connection::Reply first = connection.next_reply();
    EXPECT_EQ(first.status_line, "HTTP/1.1 200 OK") << c.input;
    EXPECT_TRUE(first.body.ends_with("[" + c.body + "]")) << c.input;
    EXPECT_EQ(connection.next_reply().body, "GET /after []") << c.input;
  }
  for (const std::string& target : service_.handled()) EXPECT_NE(target, "/smuggled");
}

TEST_F(ServerTest, EarlyRepliesCloseTheConnectionAndLeaveTheBodyUnread) {
  HttpServerOptions options;
  options.body_limit_bytes = 1000;
  start(options);
  const std::string long_target = "/t?" + std::string(9000, 'a');
  const struct {
    std::string input;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"refused before the body", post("/refused", SMUGGLED), "HTTP/1.1 403 Forbidden"},
      {"target over 8 KiB", post(long_target, SMUGGLED), "HTTP/1.1 414 URI Too Long"},
      {"target over the header limit", post("/t?" + std::string(20000, 'a'), SMUGGLED),
       "HTTP/1.1 414 URI Too Long"},
      {"header block over 16 KiB",
       "POST /h HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(17000, 'b') +
           "\r\nContent-Length: " + std::to_string(SMUGGLED.size()) + "\r\n\r\n" + SMUGGLED,
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"bad request line", "GET /x HTTP/9.9 junk\r\nHost: h\r\n\r\n" + SMUGGLED,
       "HTTP/1.1 400 Bad Request"},
      {"body over the limit", post("/body", std::string(2000, 'z')) + SMUGGLED,
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked body over the limit",
       "POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
           std::string(2000, 'z') + "\r\n0\r\n\r\n" + SMUGGLED,
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) {
    Connection connection(port_);
    connection.send(c.request);
    const Connection::Reply reply = connection.next_reply();
    EXPECT_EQ(reply.status_line, c.status_line) << c.input;
    EXPECT_NE(reply.head.find("\r\nConnection: close"), std::string::npos) << c.input << "\n"
                                                                           << reply.head;
    EXPECT_TRUE(connection.closed_within(5s)) << c.input;
  }
  for (const std::string& target : service_.handled()) EXPECT_NE(target, "/smuggled");
}

// A refusal on a connection kept alive so far says that it closes, as on a new one.
TEST_F(ServerTest, EarlyReplyOnAKeptAliveConnectionClosesIt) {
  start();
  Connection connection(port_);
  connection.send(get("/first"));
  ASSERT_EQ(connection.next_reply().body, "GET /first []");
  connection.send(post("/refused", SMUGGLED));
  const Connection::Reply reply = connection.next_reply();
  EXPECT_EQ(reply.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_NE(reply.head.find("\r\nConnection: close"), std::string::npos) << reply.head;
  EXPECT_TRUE(connection.closed_within(5s));
}

// A client still sending the body it was refused gets the refusal, not a reset: the server reads
// and drops what comes for a while after its reply, then lets the connection go.
TEST_F(ServerTest, EarlyReplyReachesAClientStillSendingItsBody) {
  HttpServerOptions options;
  options.body_limit_bytes = 1000;
  options.header_timeout = 20s;
  start(options);
  const int fd = testing::connect_loopback(port_);
  testing::send_all(fd, "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 8000000\r\n\r\n");
  // More than the socket buffers hold: a server that closed at once would reset the sender.
  constexpr int PIECES = 120;
  int sent = 0;
  std::string failure;
  std::thread sender([fd, &sent, &failure] {
    const std::string piece(64 * 1024, 'b');
    try {
      for (; sent < PIECES; ++sent) testing::send_all(fd, piece);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  char head[32] = {};
  const ssize_t got = ::recv(fd, head, 12, MSG_WAITALL);
  sender.join();
  EXPECT_EQ(std::string(head, got > 0 ? static_cast<std::size_t>(got) : 0), "HTTP/1.1 413");
  EXPECT_EQ(sent, PIECES) << failure;
  // The linger ends: a few seconds on, the connection is gone, and what is sent is refused.
  std::this_thread::sleep_for(3s);
  bool refused = false;
  for (int i = 0; i < 10 && !refused; ++i) {
    refused = ::send(fd, "x", 1, MSG_NOSIGNAL) < 0;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(refused);
  ::close(fd);
}

// Only chunked alone frames a body this server reads. RFC 9112 6.3: when chunked is not the last
// coding the body's length is unknown (taking it as bodyless would run the body as the next
// request): 400. Any coding besides it would reach the route still coded: 501, as for a coding
// it does not know. Both close the connection with the body unread.
TEST_F(ServerTest, TransferCodingsOtherThanChunkedAloneAreRefused) {
  start();
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  const struct {
    std::string input;  // the Transfer-Encoding field lines
    std::string status_line;
  } cases[] = {
      {"Transfer-Encoding: chunked, identity", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: identity", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(SMUGGLED.size()),
       "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked, chunked", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: gzip, chunked", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: deflate,chunked", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: chunked", "HTTP/1.1 200 OK"},
      {"Transfer-Encoding: Chunked", "HTTP/1.1 200 OK"},
      {"Transfer-Encoding:  chunked ", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    const bool accepted = c.status_line.ends_with("200 OK");
    Connection connection(port_);
    // After a refused head, whatever follows must never be taken for a request.
    connection.send("POST /te HTTP/1.1\r\nHost: h\r\n" + c.input + "\r\n\r\n" + chunked_body +
                    (accepted ? "" : SMUGGLED));
    const Connection::Reply reply = connection.next_reply();
    EXPECT_EQ(reply.status_line, c.status_line) << c.input;
    if (accepted) {
      EXPECT_EQ(reply.body, "POST /te [hello]") << c.input;
      continue;
    }
    EXPECT_NE(reply.head.find("\r\nConnection: close"), std::string::npos) << c.input;
    EXPECT_TRUE(connection.closed_within(5s)) << c.input;
  }
  for (const std::string& target : service_.handled()) EXPECT_NE(target, "/smuggled");
}

// The 16 KiB limit is on the whole block, not on one field line.
TEST_F(ServerTest, HeaderBlockOfManySmallFieldsOverTheLimitIsRefused) {
  start();
  std::string fields;
  while (fields.size() < 17 * 1024) fields += "X-Field: " + std::string(100, 'f') + "\r\n";
  Connection connection(port_);
  connection.send("GET /many HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n");
  EXPECT_EQ(connection.next_reply().status_line, "HTTP/1.1 431 Request Header Fields Too Large");
}

// A chunk-size line or a trailer that never ends must not be buffered without bound.
TEST_F(ServerTest, EndlessChunkLineOrTrailerIsRefused) {
  start();
  const struct {
    std::string input;
    std::string start;
    std::string filler;
  } cases[] = {
      {"chunk extension", "1;ext=", std::string(64 * 1024, 'e')},
      {"trailer", "0\r\n", "X-Trailer: " + std::string(1000, 't') + "\r\n"},
  };
  for (const auto& c : cases) {
    Connection connection(port_);
    connection.send("POST /ext HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    c.start);
    std::string eight_mib;
    while (eight_mib.size() < 8 * 1024 * 1024) eight_mib += c.filler;
    // The server may close while this is sent; what matters is that it answers and ends.
    try {
      connection.send(eight_mib);
    } catch (...) {
    }
    const Connection::Reply reply = connection.next_reply();
    EXPECT_TRUE(reply.status_line.starts_with("HTTP/1.1 4"))
        << c.input << ": " << reply.status_line;
  }
}

// RFC 9112 6.1: no Transfer-Encoding in a reply to HTTP/1.0; RFC 9110 10.1.1: a 1.0 client's
// 100-continue is ignored.
TEST_F(ServerTest, Http10ClientGetsNeitherChunkedFramingNorContinue) {
  start();
  {
    Connection connection(port_);
    connection.send("GET /chunked HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(connection.closed_within(5s));
    const std::string all = connection.take_unread();
    EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos) << all;
    EXPECT_TRUE(all.ends_with("\r\n\r\npiece;piece;")) << all;
    EXPECT_TRUE(testing::wait_until([this] { return !service_.body_ends().empty(); }));
    EXPECT_EQ(service_.body_ends(), std::vector<std::string>{"GET /chunked whole"});
  }
  {
    Connection connection(port_);
    connection.send("POST /c HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    EXPECT_FALSE(connection.receive_within(500ms)) << connection.take_unread();
  }
}

TEST_F(ServerTest, ContinueReachesTheClientBeforeItSendsTheBody) {
  start();
  Connection connection(port_);
  connection.send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(connection.receive_within(2s));
  EXPECT_EQ(connection.take_unread(), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.send("ok");
  EXPECT_EQ(connection.next_reply().body, "POST /e [ok]");
}

// A HEAD reply is whole without its body, streamed or not: the connection goes on.
TEST_F(ServerTest, HeadGetsTheHeadersWithoutTheBodyAndKeepsTheConnection) {
  testing::ScopedTempDir dir;
  service_.file = dir / "body.bin";
  testing::write_file(service_.file, std::string(3000, 'f'));
  start();
  const struct {
    std::string input;  // the target
    std::string framing_line;
  } cases[] = {
      {"/h", "Content-Length: 10"},  // "HEAD /h []"
      {"/file", "Content-Length: 3000"},
      {"/chunked", "Transfer-Encoding: chunked"},
  };
  for (const auto& c : cases) {
    Connection connection(port_);
    connection.send("HEAD " + c.input + " HTTP/1.1\r\nHost: h\r\n\r\n" + get("/next"));
    const Connection::Reply head = connection.next_reply(/*expect_body=*/false);
    EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK") << c.input;
    EXPECT_NE(head.head.find("\r\n" + c.framing_line), std::string::npos) << c.input << "\n" << head.head;
    const Connection::Reply next = connection.next_reply();
    EXPECT_EQ(next.status_line, "HTTP/1.1 200 OK") << c.input << ": a body came after the head";
    EXPECT_EQ(next.body, "GET /next []") << c.input;
  }
  // The routes learn that their bodies were not sent.
  EXPECT_TRUE(testing::wait_until([this] { return service_.body_ends().size() == 2; }));
  EXPECT_EQ(service_.body_ends(), (std::vector<std::string>{"HEAD /file cut", "HEAD /chunked cut"}));
}

TEST_F(ServerTest, DeferredReplyComesLaterOnTheSameConnectionAndOnlyOnce) {
  start();
  for (const std::string target : {"/later", "/later-twice"}) {
    Connection connection(port_);
    connection.send(get(target) + get("/next"));
    EXPECT_EQ(connection.next_reply().body, "late 0") << target;
    const Connection::Reply next = connection.next_reply();
    EXPECT_EQ(next.status_line, "HTTP/1.1 200 OK") << target;
    EXPECT_EQ(next.body, "GET /next []") << target;
    EXPECT_FALSE(connection.receive_within(200ms)) << target << ": " << connection.take_unread();
  }
}

// A connection that the messages end is closed right after the reply, long before the idle
// timeout; one they keep stays open for the next request.
TEST_F(ServerTest, ConnectionsCloseRightAfterTheReplyThatEndsThem) {
  HttpServerOptions options;
  options.idle_timeout = 20s;
  start(options);
  const struct {
    std::string input;
    std::string request;
    std::string connection_line;  // the reply's Connection field, "" for none
    bool kept;
  } cases[] = {
      {"HTTP/1.1 asking to close", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "Connection: close", false},
      {"a route that asks to close", get("/close"), "Connection: close", false},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", "", false},
      {"HTTP/1.0 kept alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "Connection: keep-alive", true},
      // Its body is ended by the close.
      {"HTTP/1.0 kept alive, a streamed body", "GET /chunked HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "", false},
      {"HTTP/1.1", get("/a"), "", true},
  };
  for (const auto& c : cases) {
    Connection connection(port_);
    connection.send(c.request);
    if (c.kept) {
      const Connection::Reply reply = connection.next_reply();
      EXPECT_EQ(reply.head.find("Connection: close"), std::string::npos) << c.input;
      if (!c.connection_line.empty()) {
        EXPECT_NE(reply.head.find("\r\n" + c.connection_line), std::string::npos) << c.input;
      }
      connection.send(get("/again"));
      EXPECT_EQ(connection.next_reply().body, "GET /again []") << c.input;
      continue;
    }
    EXPECT_TRUE(connection.closed_within(3s)) << c.input;
    const std::string all = connection.take_unread();
    EXPECT_TRUE(all.starts_with("HTTP/1.")) << c.input << ": " << all;
    const std::string head = all.substr(0, all.find("\r\n\r\n"));
    EXPECT_EQ(head.find("keep-alive"), std::string::npos) << c.input << "\n" << head;
    if (!c.connection_line.empty()) {
      EXPECT_NE(head.find("\r\n" + c.connection_line), std::string::npos) << c.input << "\n" << head;
    }
  }
}

TEST_F(ServerTest, IdleAndSlowClientsAreDroppedWithoutHoldingOthersUp) {
  HttpServerOptions options;
  options.io_threads = 1;
  options.idle_timeout = 400ms;
  options.header_timeout = 800ms;
  start(options);
  // Far more slow clients than threads: an idle one, and many that trickle header bytes.
  Connection idle(port_);
  std::vector<std::unique_ptr<Connection>> trickling;
  for (int i = 0; i < 50; ++i) {
    trickling.push_back(std::make_unique<Connection>(port_));
    trickling.back()->send("GET /slow HTTP/1.1\r\n");
  }
  const auto start_time = std::chrono::steady_clock::now();
  Connection normal(port_);
  normal.send(get("/normal"));
  EXPECT_EQ(normal.next_reply().body, "GET /normal []");
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 300ms);

  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(200ms);
    for (auto& client : trickling) client->send("X-Slow: 1\r\n");
  }
  // The idle one went after its 400 ms; the trickling ones after 800 ms from their first byte.
  EXPECT_TRUE(idle.closed_within(100ms));
  for (auto& client : trickling) EXPECT_TRUE(client->closed_within(1s));
  EXPECT_TRUE(service_.handled() == std::vector<std::string>{"/normal"});
}

// The body has a time of its own once the header is in, shorter or longer than the header's.
TEST_F(ServerTest, BodyThatStopsComingIsDroppedAfterTheBodyTimeout) {
  HttpServerOptions options;
  options.header_timeout = 10s;
  options.body_timeout = 300ms;
  start(options);
  Connection stalled(port_);
  stalled.send("POST /stalled HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc");
  EXPECT_TRUE(stalled.closed_within(3s));
  EXPECT_EQ(stalled.take_unread(), "");
  EXPECT_TRUE(service_.handled().empty());
}

// A client that takes no more of a file body is closed after the write timeout, with a DEBUG
// line, and the server goes on.
TEST_F(ServerTest, ClientThatStopsReadingAFileBodyIsClosedAfterTheWriteTimeout) {
  testing::LogCapture log;
  testing::ScopedTempDir dir;
  service_.file = dir / "large.bin";
  // Far more than the socket buffers of both ends hold.
  testing::write_file(service_.file, std::string(32 * 1024 * 1024, 'x'));
  HttpServerOptions options;
  options.write_timeout = 300ms;
  start(options);
  Connection reader(port_);
  reader.send(get("/file"));
  std::this_thread::sleep_for(1s);  // reads nothing while the timeout runs out
  EXPECT_TRUE(reader.closed_within(5s));
  EXPECT_LT(reader.take_unread().size(), 32u * 1024 * 1024);
  EXPECT_TRUE(testing::wait_until([this] { return !service_.body_ends().empty(); }));
  EXPECT_EQ(service_.body_ends(), std::vector<std::string>{"GET /file cut"});
  EXPECT_NE(log.contents().find(" - app - DEBUG - The client went away before the reply to GET "
                                "/file was sent: it took no bytes for 300 ms\n"),
            std::string::npos)
      << log.contents();
  Connection next(port_);
  next.send(get("/next"));
  EXPECT_EQ(next.next_reply().body, "GET /next []");
}

// A file that shrinks after its length was told cannot keep the promise: the bytes it still has
// go out, then the connection closes, with a WARNING.
TEST_F(ServerTest, FileThatEndsBeforeItsLengthClosesTheConnection) {
  testing::LogCapture log;
  testing::ScopedTempDir dir;
  service_.file = dir / "shrinking.bin";
  testing::write_file(service_.file, std::string(200000, 's'));
  start();
  Connection connection(port_);
  connection.send(get("/shrinking") + get("/next"));
  EXPECT_TRUE(connection.closed_within(5s));
  const std::string all = connection.take_unread();
  EXPECT_NE(all.find("\r\nContent-Length: 200000\r\n"), std::string::npos);
  EXPECT_TRUE(all.ends_with("\r\n\r\n" + std::string(100000, 's'))) << all.size() << " bytes";
  EXPECT_NE(log.contents().find(" - app - WARNING - The reply to GET /shrinking was cut short: "
                                "the file ended before the length announced\n"),
            std::string::npos)
      << log.contents();
}

// A chunked body whose source fails leaves its last chunk unsent: the client sees the body cut
// off, and the connection closes.
TEST_F(ServerTest, ChunkSourceThatFailsClosesTheConnection) {
  testing::LogCapture log;
  start();
  Connection connection(port_);
  connection.send(get("/broken-chunks") + get("/next"));
  EXPECT_TRUE(connection.closed_within(5s));
  const std::string all = connection.take_unread();
  EXPECT_TRUE(all.ends_with("\r\n\r\n6\r\npiece;\r\n")) << all;
  EXPECT_TRUE(testing::wait_until([this] { return !service_.body_ends().empty(); }));
  EXPECT_EQ(service_.body_ends(), std::vector<std::string>{"GET /broken-chunks cut"});
  EXPECT_NE(log.contents().find(" - app - WARNING - The reply to GET /broken-chunks was cut short: "),
            std::string::npos)
      << log.contents();
}

// A stop while a body goes out tells its route that the body was cut.
TEST_F(ServerTest, StopTellsTheRouteOfABodyGoingOutThatItWasCut) {
  testing::ScopedTempDir dir;
  service_.file = dir / "large.bin";
  testing::write_file(service_.file, std::string(32 * 1024 * 1024, 'x'));
  start();
  Connection reader(port_);
  reader.send(get("/file"));
  ASSERT_TRUE(reader.receive_within(5s));  // the body has begun; the client reads no more
  server_->stop();
  EXPECT_EQ(service_.body_ends(), std::vector<std::string>{"GET /file cut"});
}

TEST_F(ServerTest, BurstOfConnectionsIsQueuedUntilAccepted) {
  start();
  // More connections at once than a small backlog holds: every handshake completes.
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(std::make_unique<Connection>(port_));
  for (auto& client : clients) client->send(get("/burst"));
  for (auto& client : clients) EXPECT_EQ(client->next_reply().body, "GET /burst []");
}

TEST_F(ServerTest, StopEndsIdleConnectionsAtOnce) {
  start();
  Connection connection(port_);
  connection.send(get("/a"));
  ASSERT_EQ(connection.next_reply().body, "GET /a []");
  const auto before = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(connection.closed_within(1s));
}

// Answers on a thread of its own, which holds the reply callback, and with it the connection's
// session, a moment after the reply: the session then ends on that thread, not on the server's.
class AnswerFromOwnThread : public HttpService {
 public:
  ~AnswerFromOwnThread() override {
    for (std::thread& thread : threads_) thread.join();
  }

  std::optional<HttpReply> screen(const HttpRequest&) override { return std::nullopt; }

  void handle(HttpRequest, std::function<void(HttpReply)> send) override {
    std::lock_guard lock(mutex_);
    threads_.emplace_back([send = std::move(send)]() mutable {
      HttpReply reply;
      reply.body = "answered";
      send(std::move(reply));
      std::this_thread::sleep_for(20ms);
      send = nullptr;
    });
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// stop() waits for that session; the server may be destroyed as soon as it returns, while the
// other thread is still letting go of the session (the sanitizer runs see any touch after).
TEST(ServerStopTest, ServerMayGoOnceStopReturnsWhileASessionEndsElsewhere) {
  AnswerFromOwnThread service;  // outlives every server: its threads are joined last
  for (int round = 0; round < 5; ++round) {
    auto server = std::make_unique<HttpServer>(service, HttpServerOptions{});
    const int port = server->listen("127.0.0.1", 0, nullptr);
    ASSERT_GT(port, 0);
    server->start();
    {
      Connection connection(port);
      connection.send(get("/a"));
      ASSERT_EQ(connection.next_reply().body, "answered") << "round " << round;
    }
    server->stop();
    server.reset();
  }
}

}  // namespace
}  // namespace kalvoro
