#include "http/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#ifdef __linux__
#include <poll.h>
#include <sys/sendfile.h>
#include <netinet/tcp.h>
#endif
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "http/http_date.h"
#include "platform/ascii.h"

namespace kalvoro {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
// A connection's objects name its loop's executor type: a type-erased executor would be copied
// and destroyed on every operation.
using LoopExecutor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, LoopExecutor>;
using Stream = beast::basic_stream<tcp, LoopExecutor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, LoopExecutor>;

// Reads of a stored body; 1 MiB pieces keep a loopback transfer level with a sendfile server.
constexpr std::size_t FILE_PIECE_BYTES = 1024 * 1024;
// One sendfile call moves at most this much, so that other bodies get their turn in the pool.
constexpr std::size_t SENDFILE_PIECE_BYTES = 4 * 1024 * 1024;
// How long a body thread waits for room in a full socket buffer before it lets the I/O thread
// wait for it.
constexpr int ROOM_WAIT_MS = 2;

#ifdef __linux__
// While a file body goes out, the kernel sends only full segments (as a sendfile server with
// its "nopush" option does): each sendfile call no longer ends in a short segment of its own,
// which on loopback gave a tenth more throughput in paired runs against nginx.
void hold_partial_segments(int socket, bool hold) {
  const int on = hold ? 1 : 0;
  ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}
#endif
// After an early reply the client may still be sending the body it was told not to; it is read
// and dropped for a while so that the reply is not lost to a reset.
constexpr std::chrono::seconds LINGER_TIME{2};
constexpr std::size_t BODY_THREADS = 4;

// Formatting the date costs more than the rest of a small reply; a second's replies share it.
const std::string& current_http_date() {
  thread_local std::time_t formatted_second = -1;
  thread_local std::string formatted;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_second) {
    formatted = format_http_date(now);
    formatted_second = now;
  }
  return formatted;
}

bool has_no_body_by_status(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool is_connection_error(const beast::error_code& ec) {
  return ec == net::error::operation_aborted || ec == beast::error::timeout ||
         ec == http::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == http::error::partial_message;
}

}  // namespace

struct HttpServer::Impl {
  class Session;
  class Later;

  Impl(HttpService& service, HttpServerOptions options)
      : service(service), options(options), loops(make_loops(options.io_threads)),
        acceptor(loops.front()->io), body_pool(BODY_THREADS) {}

  // One event loop per I/O thread, each running its own connections: a connection's handlers
  // never race, so they need no strand, and the threads share no scheduler lock.
  struct Loop {
    net::io_context io{1};
    // Keeps the thread running while no operation is pending (between a close and the posts
    // that follow it, when stopping).
    net::executor_work_guard<net::io_context::executor_type> keep_running{io.get_executor()};
  };
  static std::vector<std::unique_ptr<Loop>> make_loops(std::size_t count) {
    std::vector<std::unique_ptr<Loop>> loops;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, count); ++i) {
      loops.push_back(std::make_unique<Loop>());
    }
    return loops;
  }
  // The loop for the next accepted connection, in turn.
  net::io_context& next_loop() { return loops[next_loop_index++ % loops.size()]->io; }

  void accept();

  // A session's first member, so that it ends after the session's socket and timers: stop()
  // returns, and the server with its I/O context may go, as soon as the count is zero. The
  // notice is given under the lock, since a woken stop() may destroy the condition at once.
  class LiveSession {
   public:
    explicit LiveSession(Impl& server) : server_(server) {
      std::lock_guard lock(server_.mutex);
      ++server_.live_sessions;
    }
    ~LiveSession() {
      std::lock_guard lock(server_.mutex);
      --server_.live_sessions;
      server_.drained.notify_all();
    }
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

   private:
    Impl& server_;
  };

  HttpService& service;
  const HttpServerOptions options;
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t next_loop_index = 0;  // used by the accepting loop only
  tcp::acceptor acceptor;
  net::thread_pool body_pool;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable drained;
  std::size_t live_sessions = 0;                 // GUARDED_BY(mutex)
  std::list<std::weak_ptr<Session>> sessions;    // GUARDED_BY(mutex)
};

// One connection: reads a whole request with the parser, hands it to the service, writes the
// reply, and keeps the connection when the messages allow it.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, net::io_context& loop, Socket socket)
      : server_(server), live_(server), loop_(loop), stream_(std::move(socket)),
        write_timer_(stream_.get_executor()) {}
  ~Session() {
    std::lock_guard lock(server_.mutex);
    if (registered_) server_.sessions.erase(registration_);
  }

  void start() {
    {
      std::lock_guard lock(server_.mutex);
      registration_ = server_.sessions.insert(server_.sessions.end(), weak_from_this());
      registered_ = true;
    }
    beast::error_code ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    wait_for_request();
  }

  // Ends the connection at once (the server is stopping).
  void close() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->shut(); });
  }

  // From any thread: the reply to the request being handled. A reply made on the connection's
  // own thread (a quick route) is written at once.
  void post_reply(HttpReply reply) {
    if (loop_.get_executor().running_in_this_thread()) return write_reply(std::move(reply));
    net::post(loop_, [self = shared_from_this(), reply = std::move(reply)]() mutable {
      self->write_reply(std::move(reply));
    });
  }

  LoopExecutor executor() { return loop_.get_executor(); }
  bool is_closed() const { return closed_; }

 private:
  using Parser = http::request_parser<http::string_body>;

  // --- reading ---------------------------------------------------------------------------------

  void wait_for_request() {
    if (closed_) return;
    if (buffer_.size() > 0) {  // a pipelined request is here already
      read_header();
      return;
    }
    stream_.expires_after(server_.options.idle_timeout);
    stream_.async_read_some(
        buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          if (ec) return self->shut();
          self->buffer_.commit(n);
          self->read_header();
        });
  }

  void read_header() {
    request_ = HttpRequest{};
    is_head_ = false;
    after_reply_ = AfterReply::Continue;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.header_limit_bytes));
    parser_->body_limit(server_.options.body_limit_bytes);
    stream_.expires_after(server_.options.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->header_bytes_ = n;
                              self->on_header(ec);
                            });
  }

  // Tells a long target from a long header block once the header limit is hit.
  bool request_line_too_long() const {
    // The parser keeps a start line it has read and drops it from the buffer.
    const beast::string_view target = parser_->get().target();
    if (!target.empty()) return target.size() > server_.options.target_limit_bytes;
    const auto data = static_cast<const char*>(buffer_.data().data());
    const std::string_view seen(data, buffer_.size());
    const std::size_t line_end = seen.find("\r\n");
    const std::size_t line_length = line_end == std::string_view::npos ? seen.size() : line_end;
    // The method and the version take a few bytes besides the target.
    return line_length > server_.options.target_limit_bytes + 32;
  }

  void on_header(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return refuse_early(request_line_too_long() ? 414 : 431);
    }
    if (ec == http::error::body_limit) return refuse_early(413);
    if (ec) {
      if (is_connection_error(ec)) return shut();
      return refuse_early(400);
    }
    const auto& message = parser_->get();
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    for (const auto& field : message) {
      request_.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    version_ = message.version();
    is_head_ = request_.is_head();
    if (request_.target.size() > server_.options.target_limit_bytes) return refuse_early(414);
    if (header_bytes_ > server_.options.header_limit_bytes) return refuse_early(431);
    // A transfer coding that does not end in chunked leaves the body's end unknown.
    if (request_.headers.has("Transfer-Encoding") && !parser_->chunked()) return refuse_early(400);
    if (std::optional<HttpReply> refusal = server_.service.screen(request_)) {
      return write_early(std::move(*refusal));
    }
    if (parser_->is_done()) return on_body({});
    // An HTTP/1.0 client does not know 100 Continue: its expectation is ignored.
    const bool continue_expected =
        version_ >= 11 &&
        equals_ignoring_case(trim_spaces_and_tabs(request_.headers.value("Expect")), "100-continue");
    if (continue_expected) {
      static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(server_.options.write_timeout);
      net::async_write(stream_, net::buffer(CONTINUE.data(), CONTINUE.size()),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->shut();
                         self->read_body();
                       });
      return;
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(server_.options.body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_body(ec);
                     });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse_early(413);
    if (ec) {
      if (is_connection_error(ec)) return shut();
      return refuse_early(400);
    }
    stream_.expires_never();
    keep_alive_ = parser_->get().keep_alive();
    request_.body = std::move(parser_->get().body());
    parser_.reset();
    server_.service.handle(std::move(request_),
                           [self = shared_from_this()](HttpReply reply) {
                             self->post_reply(std::move(reply));
                           });
  }

  // --- early replies: the body stays unread and the connection closes -------------------------

  void refuse_early(int status) {
    HttpReply reply = HttpReply::with_status(status);
    fill_error_page(reply);
    write_early(std::move(reply));
  }

  void write_early(HttpReply reply) {
    version_ = version_ == 0 ? 11 : version_;
    keep_alive_ = false;
    after_reply_ = AfterReply::Linger;
    write_reply(std::move(reply));
  }

  // --- writing ---------------------------------------------------------------------------------

  void write_reply(HttpReply reply) {
    if (closed_) return;
    if (reply.deferred) return defer(std::move(reply.deferred));
    self_while_deferred_.reset();
    if (equals_ignoring_case(reply.headers.value("Connection"), "close")) keep_alive_ = false;
    reply.headers.remove("Connection");

    body_end_ = std::move(reply.on_body_end);
    if (has_no_body_by_status(reply.status)) {
      reply.file_part.reset();
      reply.chunked.reset();
      head_ = reply_head(reply, BodyFraming::None, 0);
      return write_head_and_body();
    }
    if (reply.file_part) {
      file_ = std::move(reply.file_part);
      head_ = reply_head(reply, BodyFraming::Length, file_->length);
      return write_head_then([](Session& self) { self.send_file_part(); });
    }
    if (reply.chunked) {
      chunks_ = std::move(reply.chunked);
      // An HTTP/1.0 client knows no chunked framing: its body goes as it is, ended by the close.
      raw_chunks_ = version_ == 10;
      if (raw_chunks_) keep_alive_ = false;
      head_ = reply_head(reply, raw_chunks_ ? BodyFraming::None : BodyFraming::Chunked, 0);
      return write_head_then([](Session& self) { self.send_next_chunk(); });
    }
    head_ = reply_head(reply, BodyFraming::Length, reply.body.size());
    body_ = std::move(reply.body);
    write_head_and_body();
  }

  enum class BodyFraming { None, Length, Chunked };

  // The status line and header block of a reply. Written here rather than through Beast's
  // message and serializer: those allocate every field apart and walk them through nested
  // buffer views, a fifth of the service's own time on a small reply such as a status.
  std::string reply_head(const HttpReply& reply, BodyFraming framing, std::uint64_t length) const {
    const unsigned version = version_ == 0 ? 11 : version_;
    std::string head = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(reply.status);
    head += ' ';
    const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(reply.status));
    head.append(reason.data(), reason.size());
    head += "\r\n";
    auto add_field = [&head](std::string_view name, std::string_view value) {
      head.append(name);
      head += ": ";
      head.append(value);
      head += "\r\n";
    };
    for (const auto& [name, value] : reply.headers.fields()) {
      // The framing is the server's to say, but a 304 keeps the length of the file it stands for.
      if (equals_ignoring_case(name, "Content-Length") && reply.status != 304) continue;
      if (equals_ignoring_case(name, "Transfer-Encoding")) continue;
      add_field(name, value);
    }
    if (!reply.headers.has("Date")) add_field("Date", current_http_date());
    if (framing == BodyFraming::Length) add_field("Content-Length", std::to_string(length));
    if (framing == BodyFraming::Chunked) add_field("Transfer-Encoding", "chunked");
    if (version == 10 && keep_alive_) add_field("Connection", "keep-alive");
    if (version != 10 && !keep_alive_) add_field("Connection", "close");
    head += "\r\n";
    return head;
  }

  // A whole reply in one write: its head, and its body unless the request was HEAD.
  void write_head_and_body() {
    stream_.expires_after(server_.options.write_timeout);
    const std::array<net::const_buffer, 2> pieces{
        net::buffer(head_), is_head_ ? net::const_buffer() : net::buffer(body_)};
    net::async_write(stream_, pieces, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->head_.clear();
      self->body_.clear();
      if (ec) return self->shut();
      self->reply_done();
    });
  }

  // Writes the head of a streamed reply, then goes on with next (unless the request was HEAD).
  void write_head_then(void (*next)(Session&)) {
    stream_.expires_after(server_.options.write_timeout);
    net::async_write(stream_, net::buffer(head_),
                     [self = shared_from_this(), next](beast::error_code ec, std::size_t) {
                       self->head_.clear();
                       if (ec) return self->body_failed();
                       if (self->is_head_) return self->body_finished(false);
                       next(*self);
                     });
  }

  void send_file_part() {
    if (file_->length == 0) return body_finished(true);
    beast::error_code ignored;
    stream_.socket().native_non_blocking(true, ignored);
    to_pool([](Session& self) { self.send_file_from_pool(); });
  }

  // While the pool works with the socket the I/O thread must not close it (its descriptor
  // could be reused under the pool's feet); a close asked for meanwhile waits for back_from_pool.
  void to_pool(void (*job)(Session&)) {
    pool_has_socket_ = true;
    net::post(server_.body_pool, [self = shared_from_this(), job] { job(*self); });
  }
  void back_from_pool(void (*next)(Session&)) {
    net::post(stream_.get_executor(), [self = shared_from_this(), next] {
      self->pool_has_socket_ = false;
      if (self->close_waiting_for_pool_) {
        self->closed_ = false;
        return self->body_failed();
      }
      next(*self);
    });
  }

  // On the body pool: moves what the socket takes now, then waits for room on the I/O thread.
  void send_file_from_pool() {
#ifdef __linux__
    if (!sendfile_unusable_) {
      const int socket = stream_.socket().native_handle();
      hold_partial_segments(socket, true);
      while (file_->length > 0) {
        off_t offset = static_cast<off_t>(file_->offset);
        const ssize_t sent = ::sendfile(socket, file_->file->native(), &offset,
                                        std::min<std::uint64_t>(file_->length, SENDFILE_PIECE_BYTES));
        if (sent > 0) {
          file_->offset += static_cast<std::uint64_t>(sent);
          file_->length -= static_cast<std::uint64_t>(sent);
          continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          // A client that reads as fast as we send (a preview on this machine) has room again
          // within a moment; waiting for it here saves two trips between the threads for each
          // socket buffer. A slower one is waited for on the I/O thread.
          pollfd room{socket, POLLOUT, 0};
          if (::poll(&room, 1, ROOM_WAIT_MS) == 1 && (room.revents & POLLOUT) != 0) continue;
          return back_from_pool([](Session& self) { self.wait_writable(); });
        }
        if (sent < 0 && (errno == EINVAL || errno == ENOSYS) && file_->offset == 0) {
          sendfile_unusable_ = true;  // a file system without it: read and write instead
          hold_partial_segments(socket, false);
          break;
        }
        // The file was cut short, or the connection is gone: the promised length cannot be kept.
        return back_from_pool([](Session& self) { self.body_failed(); });
      }
      if (!sendfile_unusable_) {
        hold_partial_segments(socket, false);  // the body's last bytes go now
        return back_from_pool([](Session& self) { self.body_finished(true); });
      }
    }
#endif
    back_from_pool([](Session& self) { self.to_pool([](Session& s) { s.read_file_piece_from_pool(); }); });
  }

  void wait_writable() {
    if (closed_) return;
    start_write_timer();
    stream_.socket().async_wait(Socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      self->write_timer_.cancel();
      if (ec) return self->body_failed();
      self->to_pool([](Session& s) { s.send_file_from_pool(); });
    });
  }

  void start_write_timer() {
    write_timer_.expires_after(server_.options.write_timeout);
    write_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->shut();  // the client stopped reading
    });
  }

  // The portable way: a piece read on the pool, written on the I/O thread.
  void read_file_piece_from_pool() {
    piece_ = file_->file->read_at(
        file_->offset, static_cast<std::size_t>(std::min<std::uint64_t>(file_->length, FILE_PIECE_BYTES)));
    back_from_pool([](Session& self) { self.write_file_piece(); });
  }

  void write_file_piece() {
    if (!piece_ || piece_->empty()) return body_failed();
    stream_.expires_after(server_.options.write_timeout);
    net::async_write(stream_, net::buffer(piece_->data(), piece_->size()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                       if (ec) return self->body_failed();
                       self->file_->offset += n;
                       self->file_->length -= n;
                       if (self->file_->length == 0) return self->body_finished(true);
                       self->to_pool([](Session& s) { s.read_file_piece_from_pool(); });
                     });
  }

  void send_next_chunk() {
    net::post(server_.body_pool, [self = shared_from_this()] {
      const std::optional<std::string_view> piece = self->chunks_->next_piece();
      net::post(self->stream_.get_executor(), [self, piece] { self->write_chunk(piece); });
    });
  }

  void write_chunk(std::optional<std::string_view> piece) {
    if (closed_) return body_failed();
    if (!piece) return body_failed();
    stream_.expires_after(server_.options.write_timeout);
    if (piece->empty() && raw_chunks_) return body_finished(true);
    if (raw_chunks_) {
      net::async_write(stream_, net::buffer(piece->data(), piece->size()),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->body_failed();
                         self->send_next_chunk();
                       });
      return;
    }
    if (piece->empty()) {
      net::async_write(stream_, http::make_chunk_last(),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->body_failed();
                         self->body_finished(true);
                       });
      return;
    }
    net::async_write(stream_, http::make_chunk(net::buffer(piece->data(), piece->size())),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->body_failed();
                       self->send_next_chunk();
                     });
  }

  // A streamed body that stopped part-way leaves the connection unusable.
  void body_failed() {
    close_waiting_for_pool_ = false;
    keep_alive_ = false;
    body_finished(false);
  }

  void body_finished(bool completed) {
    file_.reset();
    chunks_.reset();
    if (body_end_) {
      net::post(server_.body_pool, [end = std::move(body_end_), completed] { end(completed); });
      body_end_ = nullptr;
    }
    if (!completed && !is_head_) return shut();
    reply_done();
  }

  void reply_done() {
    if (after_reply_ == AfterReply::Linger) return linger();
    if (!keep_alive_) return shut_gracefully();
    wait_for_request();
  }

  // --- deferred replies ------------------------------------------------------------------------

  void defer(std::function<void(std::shared_ptr<ReplyLater>)> deferred);

  // --- closing ---------------------------------------------------------------------------------

  void shut_gracefully() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    shut();
  }

  // Half-closes, then reads and drops what the client still sends until it closes or a while
  // has passed.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(LINGER_TIME);
    drop_input();
  }

  void drop_input() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(65536),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->shut();
                              self->drop_input();
                            });
  }

  void shut() {
    if (closed_) return;
    closed_ = true;
    if (pool_has_socket_) {
      close_waiting_for_pool_ = true;
      return;
    }
    self_while_deferred_.reset();
    write_timer_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    if (body_end_) {
      net::post(server_.body_pool, [end = std::move(body_end_)] { end(false); });
      body_end_ = nullptr;
    }
  }

  enum class AfterReply { Continue, Linger };

  Impl& server_;
  LiveSession live_;
  net::io_context& loop_;  // the one thread that runs this connection's handlers
  Stream stream_;
  Timer write_timer_;
  // Bounded, since the parser limits neither a chunk line's extensions nor the trailer block.
  beast::flat_buffer buffer_{server_.options.header_limit_bytes + 65536};
  std::size_t header_bytes_ = 0;  // of the request's header block, as the parser read it
  bool raw_chunks_ = false;       // the chunked body goes unframed (an HTTP/1.0 client)
  std::optional<Parser> parser_;
  HttpRequest request_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool is_head_ = false;
  bool closed_ = false;
  AfterReply after_reply_ = AfterReply::Continue;
  std::string head_;  // the reply's status line and header block, while it is written
  std::string body_;  // a whole reply's body, likewise (empty for a status without one)
  std::optional<HttpReply::FilePart> file_;
  std::optional<std::string_view> piece_;  // read by the pool, written by the I/O thread
  bool pool_has_socket_ = false;
  bool close_waiting_for_pool_ = false;
  std::shared_ptr<ChunkSource> chunks_;
  std::function<void(bool)> body_end_;
#ifdef __linux__
  bool sendfile_unusable_ = false;
#endif
  // A session waiting for a deferred reply has no operation of its own pending.
  std::shared_ptr<Session> self_while_deferred_;
  std::list<std::weak_ptr<Session>>::iterator registration_;
  bool registered_ = false;  // GUARDED_BY(server_.mutex)
};

// The slot of a deferred reply: the first send wins; timers die with the connection.
class HttpServer::Impl::Later : public ReplyLater, public std::enable_shared_from_this<Later> {
 public:
  explicit Later(std::weak_ptr<Session> session) : session_(std::move(session)) {}

  void send(HttpReply reply) override {
    if (sent_.exchange(true)) return;
    if (std::shared_ptr<Session> session = session_.lock()) session->post_reply(std::move(reply));
  }

  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::shared_ptr<Session> session = session_.lock();
    if (!session) return;
    auto timer = std::make_shared<Timer>(session->executor(), delay);
    timer->async_wait([timer, later = weak_from_this(), fn = std::move(fn)](beast::error_code ec) {
      if (ec) return;
      std::shared_ptr<Later> self = later.lock();
      if (self && !self->sent_) fn();
    });
  }

 private:
  std::weak_ptr<Session> session_;
  std::atomic<bool> sent_{false};
};

void HttpServer::Impl::Session::defer(std::function<void(std::shared_ptr<ReplyLater>)> deferred) {
  self_while_deferred_ = shared_from_this();
  auto later = std::make_shared<Later>(weak_from_this());
  deferred(later);
}

void HttpServer::Impl::accept() {
  net::io_context& loop = next_loop();
  auto socket = std::make_shared<Socket>(loop.get_executor());
  acceptor.async_accept(*socket, [this, &loop, socket](beast::error_code ec) {
    if (stopping) return;
    if (!ec) {
      auto session = std::make_shared<Session>(*this, loop, std::move(*socket));
      net::post(loop, [session] { session->start(); });
      accept();
      return;
    }
    if (ec == net::error::operation_aborted) return;
    // Out of descriptors and the like: try again shortly instead of spinning.
    auto timer = std::make_shared<net::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
    timer->async_wait([this, timer](beast::error_code) {
      if (!stopping) accept();
    });
  });
}

HttpServer::HttpServer(HttpService& service, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(service, options)) {}

HttpServer::~HttpServer() { stop(); }

int HttpServer::listen(const std::string& host, int port, std::string* error) {
  beast::error_code ec;
  net::ip::address address = net::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver resolver(impl_->acceptor.get_executor());
    auto found = resolver.resolve(host, "", ec);
    if (!ec && !found.empty()) address = found.begin()->endpoint().address();
  }
  tcp::acceptor& acceptor = impl_->acceptor;
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server take its port back from connections in TIME_WAIT; a port that
  // another server listens on still fails to bind.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // The system's largest backlog: a page loading its resources at once, or a benchmark's
  // connections, would otherwise have handshakes dropped and retried a second later.
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error != nullptr) *error = ec.message();
    beast::error_code ignored;
    acceptor.close(ignored);
    return 0;
  }
  return acceptor.local_endpoint().port();
}

void HttpServer::start() {
  impl_->accept();
  for (const auto& loop : impl_->loops) {
    impl_->threads.emplace_back([&io = loop->io] { io.run(); });
  }
}

void HttpServer::stop() {
  Impl& impl = *impl_;
  if (impl.stopping.exchange(true)) return;
  net::post(impl.acceptor.get_executor(), [&impl] {
    beast::error_code ignored;
    impl.acceptor.close(ignored);
  });
  std::vector<std::shared_ptr<Impl::Session>> open;
  {
    std::lock_guard lock(impl.mutex);
    for (const auto& weak : impl.sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  for (const auto& session : open) session->close();
  open.clear();
  // Requests being handled end first, so that no reply is posted to a stopped server. A
  // connection accepted just as the listener closed is closed by the next round.
  while (!impl.threads.empty()) {
    std::unique_lock lock(impl.mutex);
    if (impl.drained.wait_for(lock, std::chrono::milliseconds(50),
                              [&impl] { return impl.live_sessions == 0; })) {
      break;
    }
    for (const auto& weak : impl.sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
    lock.unlock();
    for (const auto& session : open) session->close();
    open.clear();
  }
  for (const auto& loop : impl.loops) {
    loop->keep_running.reset();
    loop->io.stop();
  }
  for (std::thread& thread : impl.threads) thread.join();
  impl.threads.clear();
  impl.body_pool.join();
}

void allow_many_connections() {
#ifndef _WIN32
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

}  // namespace kalvoro
