#pragma once

// One connection of the server, from its first byte to its close. Server-internal (it brings in
// the wire library): only the server's own .cc files include it.

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/body_pump.h"
#include "http/http_message.h"
#include "http/http_server.h"
#include "http/reply_head.h"
#include "http/server_wire.h"

namespace kalvoro::wire {

class Session;

// What the server shares with its connections.
struct ServerCore {
  ServerCore(HttpService& service, HttpServerOptions options, std::size_t body_threads)
      : service(service), options(options), body_pool(body_threads) {}

  HttpService& service;
  const HttpServerOptions options;
  // File reads and sendfile, chunk sources and the ends of streamed bodies: off the loops.
  net::thread_pool body_pool;

  std::mutex mutex;
  std::condition_variable drained;               // notified as live_sessions falls
  std::size_t live_sessions = 0;                 // GUARDED_BY(mutex)
  std::list<std::weak_ptr<Session>> sessions;    // GUARDED_BY(mutex)
};

// Reads a whole request with the parser, has the server check its head and the service screen
// it, hands it to the service, writes the reply (its body through a pump), and keeps the
// connection when the messages allow it. Every handler runs on the connection's one loop.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& server, net::io_context& loop, Socket socket);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Registers with the server and waits for the first request.
  void start();
  // From any thread: ends the connection at once (the server is stopping).
  void close();
  // From any thread: the reply to the request being handled. One made on the connection's own
  // loop (an inline route) is written at once.
  void post_reply(HttpReply reply);
  LoopExecutor executor() { return loop_.get_executor(); }

 private:
  using Parser = http::request_parser<http::string_body>;
  class Later;

  // Reading and screening.
  void wait_for_request();
  void read_header();
  bool request_line_too_long() const;
  void on_header(beast::error_code ec);
  void read_body();
  void on_body(beast::error_code ec);

  // Replies sent before the body: the body stays unread and the connection closes.
  void refuse_early(int status);
  void write_early(HttpReply reply);

  // Writing.
  void write_reply(HttpReply reply);
  ReplyFraming framing(BodyFraming body, std::uint64_t length) const;
  PumpContext pump_context();
  PumpDone pump_done();
  void write_head_and_body();
  void write_head_then_pump();
  void on_body_end(BodyEnd end, const std::string& detail);
  void end_body(bool completed);
  void reply_done();
  void defer(std::function<void(std::shared_ptr<ReplyLater>)> deferred);
  // A reply that did not reach the client: a non-event, told at DEBUG.
  void note_cut_short(const std::string& detail) const;

  // Closing.
  void shut_gracefully();
  void linger();
  void drop_input();
  void shut();
  void release();

  // A session's first member, so that it ends after the session's socket and timers: stop()
  // returns, and the server with its loops may go, as soon as the count is zero. The notice is
  // given under the lock, since a woken stop() may destroy the condition at once.
  class LiveCount {
   public:
    explicit LiveCount(ServerCore& server);
    ~LiveCount();
    LiveCount(const LiveCount&) = delete;
    LiveCount& operator=(const LiveCount&) = delete;

   private:
    ServerCore& server_;
  };

  enum class AfterReply { Continue, Linger };

  ServerCore& server_;
  LiveCount live_;
  net::io_context& loop_;  // the one thread that runs this connection's handlers
  Stream stream_;
  // Bounded, since the parser limits neither a chunk line's extensions nor the trailer block.
  beast::flat_buffer buffer_;
  std::size_t header_bytes_ = 0;  // of the request's header block, as the parser read it
  std::optional<Parser> parser_;
  HttpRequest request_;
  std::string exchange_;  // "GET /path" of the request being answered, for the log
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool is_head_ = false;
  bool closed_ = false;
  AfterReply after_reply_ = AfterReply::Continue;
  std::string head_;  // the reply's status line and header block, while it is written
  std::string body_;  // a whole reply's body, likewise (empty for a status without one)
  std::shared_ptr<BodyPump> pump_;  // while a streamed body goes out
  std::function<void(bool)> body_end_;
  // A session waiting for a deferred reply has no operation of its own pending.
  std::shared_ptr<Session> self_while_deferred_;
  std::list<std::weak_ptr<Session>>::iterator registration_;
  bool registered_ = false;  // GUARDED_BY(server_.mutex)
};

}  // namespace kalvoro::wire
