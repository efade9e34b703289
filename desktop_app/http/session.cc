#include "http/session.h"

#include <array>
#include <atomic>
#include <string_view>
#include <utility>

#include "http/request_checks.h"
#include "platform/ascii.h"
#include "platform/log.h"

namespace kalvoro::wire {
namespace {

// After an early reply the client may still be sending the body it was told not to; it is read
// and dropped for a while so that the reply is not lost to a reset.
constexpr std::chrono::seconds LINGER_TIME{2};
// Room for a chunk line or a trailer beside the header block.
constexpr std::size_t BUFFER_ROOM_BYTES = 65536;

}  // namespace

// --- life ----------------------------------------------------------------------------------------

Session::LiveCount::LiveCount(ServerCore& server) : server_(server) {
  std::lock_guard lock(server_.mutex);
  ++server_.live_sessions;
}

Session::LiveCount::~LiveCount() {
  std::lock_guard lock(server_.mutex);
  --server_.live_sessions;
  server_.drained.notify_all();
}

Session::Session(ServerCore& server, net::io_context& loop, Socket socket)
    : server_(server), live_(server), loop_(loop), stream_(std::move(socket)),
      buffer_(server.options.header_limit_bytes + BUFFER_ROOM_BYTES) {}

Session::~Session() {
  std::lock_guard lock(server_.mutex);
  if (registered_) server_.sessions.erase(registration_);
}

void Session::start() {
  {
    std::lock_guard lock(server_.mutex);
    registration_ = server_.sessions.insert(server_.sessions.end(), weak_from_this());
    registered_ = true;
  }
  beast::error_code ignored;
  stream_.socket().set_option(tcp::no_delay(true), ignored);
  wait_for_request();
}

void Session::close() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->shut(); });
}

void Session::post_reply(HttpReply reply) {
  if (loop_.get_executor().running_in_this_thread()) return write_reply(std::move(reply));
  net::post(loop_, [self = shared_from_this(), reply = std::move(reply)]() mutable {
    self->write_reply(std::move(reply));
  });
}

// --- reading and screening -----------------------------------------------------------------------

void Session::wait_for_request() {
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

void Session::read_header() {
  request_ = HttpRequest{};
  exchange_ = "a request";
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
bool Session::request_line_too_long() const {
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

void Session::on_header(beast::error_code ec) {
  if (ec == http::error::header_limit) return refuse_early(request_line_too_long() ? 414 : 431);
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
  // The query stays out of the log: the first page's carries the access key.
  exchange_ = request_.method + " " + std::string(request_.path());
  version_ = message.version();
  is_head_ = request_.is_head();
  if (std::optional<int> status = refuse_request_head(request_, header_bytes_, server_.options)) {
    return refuse_early(*status);
  }
  if (std::optional<HttpReply> refusal = server_.service.screen(request_)) {
    return write_early(std::move(*refusal));
  }
  if (parser_->is_done()) return on_body({});
  if (expects_continue(request_, version_)) {
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(server_.options.write_timeout);
    net::async_write(stream_, net::buffer(CONTINUE.data(), CONTINUE.size()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) {
                         self->note_cut_short(ec.message());
                         return self->shut();
                       }
                       self->read_body();
                     });
    return;
  }
  read_body();
}

void Session::read_body() {
  stream_.expires_after(server_.options.body_timeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->on_body(ec);
                   });
}

void Session::on_body(beast::error_code ec) {
  if (ec == http::error::body_limit) return refuse_early(413);
  if (ec) {
    if (is_connection_error(ec)) return shut();
    return refuse_early(400);
  }
  stream_.expires_never();
  keep_alive_ = parser_->get().keep_alive();
  request_.body = std::move(parser_->get().body());
  parser_.reset();
  server_.service.handle(std::move(request_), [self = shared_from_this()](HttpReply reply) {
    self->post_reply(std::move(reply));
  });
}

// --- early replies -------------------------------------------------------------------------------

void Session::refuse_early(int status) {
  HttpReply reply = HttpReply::with_status(status);
  fill_error_page(reply);
  write_early(std::move(reply));
}

void Session::write_early(HttpReply reply) {
  version_ = version_ == 0 ? 11 : version_;
  keep_alive_ = false;
  after_reply_ = AfterReply::Linger;
  write_reply(std::move(reply));
}

// --- writing -------------------------------------------------------------------------------------

void Session::write_reply(HttpReply reply) {
  if (closed_) return;
  if (reply.deferred) return defer(std::move(reply.deferred));
  self_while_deferred_.reset();
  if (equals_ignoring_case(reply.headers.value("Connection"), "close")) keep_alive_ = false;
  reply.headers.remove("Connection");

  body_end_ = std::move(reply.on_body_end);
  if (has_no_body_by_status(reply.status)) {
    reply.file_part.reset();
    reply.chunked.reset();
    head_ = reply_head(reply, framing(BodyFraming::None, 0));
    return write_head_and_body();
  }
  if (reply.file_part) {
    head_ = reply_head(reply, framing(BodyFraming::Length, reply.file_part->length));
    pump_ = make_file_pump(pump_context(), std::move(*reply.file_part), pump_done());
    return write_head_then_pump();
  }
  if (reply.chunked) {
    // An HTTP/1.0 client knows no chunked framing: its body goes as it is, ended by the close.
    const bool framed = version_ != 10;
    if (!framed) keep_alive_ = false;
    head_ = reply_head(reply, framing(framed ? BodyFraming::Chunked : BodyFraming::None, 0));
    pump_ = make_chunk_pump(pump_context(), std::move(reply.chunked), framed, pump_done());
    return write_head_then_pump();
  }
  head_ = reply_head(reply, framing(BodyFraming::Length, reply.body.size()));
  body_ = std::move(reply.body);
  write_head_and_body();
}

PumpContext Session::pump_context() {
  return PumpContext{stream_, server_.body_pool, server_.options.write_timeout, shared_from_this()};
}

// The pump runs it in a handler that keeps this session alive.
PumpDone Session::pump_done() {
  return [this](BodyEnd end, const std::string& detail) { on_body_end(end, detail); };
}

ReplyFraming Session::framing(BodyFraming body, std::uint64_t length) const {
  return ReplyFraming{version_ == 0 ? 11u : version_, keep_alive_, body, length};
}

// A whole reply in one write: its head, and its body unless the request was HEAD.
void Session::write_head_and_body() {
  stream_.expires_after(server_.options.write_timeout);
  const std::array<net::const_buffer, 2> pieces{
      net::buffer(head_), is_head_ ? net::const_buffer() : net::buffer(body_)};
  net::async_write(stream_, pieces, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->head_.clear();
    self->body_.clear();
    if (ec) {
      self->note_cut_short(ec.message());
      return self->shut();
    }
    self->reply_done();
  });
}

// The head of a streamed reply, then its body through the pump (none for HEAD).
void Session::write_head_then_pump() {
  stream_.expires_after(server_.options.write_timeout);
  net::async_write(stream_, net::buffer(head_),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->head_.clear();
                     // Closed after the head went out but before this ran: the pump was let go
                     // of, unstarted, with the socket.
                     if (self->closed_) return;
                     if (ec) return self->on_body_end(BodyEnd::ClientGone, ec.message());
                     if (!self->is_head_) {
                       // Held here too: an empty body ends, and the session lets go of its
                       // pump, within start().
                       const std::shared_ptr<BodyPump> pump = self->pump_;
                       return pump->start();
                     }
                     // A HEAD reply is whole without its body; the connection goes on.
                     self->pump_.reset();
                     self->end_body(false);
                     self->reply_done();
                   });
}

void Session::on_body_end(BodyEnd end, const std::string& detail) {
  pump_.reset();
  end_body(end == BodyEnd::Whole);
  // A close that waited for the pool to let go of the socket.
  if (closed_) return release();
  if (end == BodyEnd::Whole) return reply_done();
  if (end == BodyEnd::ClientGone) {
    note_cut_short(detail);
  } else {
    app_logger().warning("The reply to " + exchange_ + " was cut short: " + detail);
  }
  // A body that stopped part-way leaves the connection unusable.
  keep_alive_ = false;
  shut();
}

// The route learns off the loop how its body ended.
void Session::end_body(bool completed) {
  if (!body_end_) return;
  net::post(server_.body_pool, [end = std::move(body_end_), completed] { end(completed); });
  body_end_ = nullptr;
}

void Session::reply_done() {
  if (after_reply_ == AfterReply::Linger) return linger();
  if (!keep_alive_) return shut_gracefully();
  wait_for_request();
}

void Session::note_cut_short(const std::string& detail) const {
  app_logger().debug("The client went away before the reply to " + exchange_ + " was sent: " +
                     detail);
}

// --- deferred replies ----------------------------------------------------------------------------

// The slot of a deferred reply: the first send wins; timers die with the connection.
class Session::Later : public ReplyLater, public std::enable_shared_from_this<Later> {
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

void Session::defer(std::function<void(std::shared_ptr<ReplyLater>)> deferred) {
  self_while_deferred_ = shared_from_this();
  deferred(std::make_shared<Later>(weak_from_this()));
}

// --- closing -------------------------------------------------------------------------------------

void Session::shut_gracefully() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  shut();
}

// Half-closes, then reads and drops what the client still sends until it closes or a while has
// passed.
void Session::linger() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(LINGER_TIME);
  drop_input();
}

void Session::drop_input() {
  buffer_.consume(buffer_.size());
  stream_.async_read_some(buffer_.prepare(65536),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->shut();
                            self->drop_input();
                          });
}

void Session::shut() {
  if (closed_) return;
  closed_ = true;
  if (pump_ && pump_->stop()) return;  // release() follows once the pool has let go
  release();
}

void Session::release() {
  pump_.reset();
  self_while_deferred_.reset();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  end_body(false);
}

}  // namespace kalvoro::wire
