#include "http/body_pump.h"

#ifdef __linux__
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace kalvoro::wire {
namespace {

// Reads of a stored body; 1 MiB pieces keep a loopback transfer level with a sendfile server.
constexpr std::size_t FILE_PIECE_BYTES = 1024 * 1024;
// One sendfile call moves at most this much, so that other bodies get their turn in the pool.
constexpr std::size_t SENDFILE_PIECE_BYTES = 4 * 1024 * 1024;
// How long a pool thread waits for room in a full socket buffer before it lets the connection's
// loop wait for it.
constexpr int ROOM_WAIT_MS = 2;

#ifdef __linux__
// While a file body goes out, the kernel sends only full segments (as a sendfile server with
// its "nopush" option does): each sendfile call no longer ends in a short segment of its own,
// which on loopback gave a tenth more throughput in paired runs against nginx.
void hold_partial_segments(int socket, bool hold) {
  const int on = hold ? 1 : 0;
  ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

// Errors of a send that say the peer is gone rather than that the file failed.
bool is_peer_gone(int error) {
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT;
}
#endif

const std::string CUT_SHORT = "the file ended before the length announced";

// The end both pumps share: told once, never after stop() has let the socket go.
class PumpBase : public BodyPump {
 protected:
  PumpBase(PumpContext context, PumpDone done)
      : context_(std::move(context)), done_(std::move(done)) {}

  void finish(BodyEnd end, const std::string& detail = {}) {
    if (ended_) return;
    ended_ = true;
    // The connection lets go of this pump in done; its pending handlers hold their own copies.
    context_.owner.reset();
    PumpDone done = std::move(done_);
    done(end, detail);
  }

  std::string stalled_text() const {
    return "it took no bytes for " + std::to_string(context_.write_timeout.count()) + " ms";
  }

  PumpContext context_;
  bool ended_ = false;  // done has run, or will never run
  PumpDone done_;
};

class FilePump : public PumpBase, public std::enable_shared_from_this<FilePump> {
 public:
  FilePump(PumpContext context, HttpReply::FilePart part, PumpDone done)
      : PumpBase(std::move(context), std::move(done)), part_(std::move(part)),
        first_offset_(part_.offset), write_timer_(context_.stream.get_executor()) {}

  void start() override {
    if (part_.length == 0) return finish(BodyEnd::Whole);
    beast::error_code ignored;
    socket().native_non_blocking(true, ignored);
    to_pool(&FilePump::send_from_pool);
  }

  bool stop() override {
    stopped_ = true;
    if (in_pool_) return true;
    ended_ = true;
    write_timer_.cancel();
    context_.owner.reset();
    return false;
  }

 private:
  using Step = void (FilePump::*)();

  Socket& socket() { return context_.stream.socket(); }

  void to_pool(Step step) {
    in_pool_ = true;
    net::post(context_.pool, [self = shared_from_this(), keep = context_.owner, step] {
      ((*self).*step)();
    });
  }

  void back_from_pool(Step step) {
    net::post(context_.stream.get_executor(), [self = shared_from_this(), keep = context_.owner, step] {
      self->in_pool_ = false;
      if (self->stopped_) return self->finish(BodyEnd::Stopped);
      ((*self).*step)();
    });
  }

  // On the pool, the failure to tell once back on the loop.
  void fail_from_pool(BodyEnd end, std::string detail) {
    failure_ = end;
    failure_detail_ = std::move(detail);
    back_from_pool(&FilePump::report_failure);
  }
  void report_failure() { finish(failure_, failure_detail_); }
  void finish_whole() { finish(BodyEnd::Whole); }
  void read_piece_next() { to_pool(&FilePump::read_piece_from_pool); }

  // On the pool: moves what the socket takes now, then waits for room on the loop.
  void send_from_pool() {
#ifdef __linux__
    if (!sendfile_unusable_) {
      const int fd = socket().native_handle();
      hold_partial_segments(fd, true);
      while (part_.length > 0) {
        off_t offset = static_cast<off_t>(part_.offset);
        const ssize_t sent = ::sendfile(fd, part_.file->native(), &offset,
                                        std::min<std::uint64_t>(part_.length, SENDFILE_PIECE_BYTES));
        if (sent > 0) {
          part_.offset += static_cast<std::uint64_t>(sent);
          part_.length -= static_cast<std::uint64_t>(sent);
          continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          // A client that reads as fast as we send (a preview on this machine) has room again
          // within a moment; waiting for it here saves two trips between the threads for each
          // socket buffer. A slower one is waited for on the loop.
          pollfd room{fd, POLLOUT, 0};
          if (::poll(&room, 1, ROOM_WAIT_MS) == 1 && (room.revents & POLLOUT) != 0) continue;
          return back_from_pool(&FilePump::wait_writable);
        }
        if (sent < 0 && (errno == EINVAL || errno == ENOSYS) && part_.offset == first_offset_) {
          sendfile_unusable_ = true;  // a file system without it: read and write instead
          hold_partial_segments(fd, false);
          break;
        }
        if (sent == 0) return fail_from_pool(BodyEnd::SourceFailed, CUT_SHORT);
        const int error = errno;
        return fail_from_pool(is_peer_gone(error) ? BodyEnd::ClientGone : BodyEnd::SourceFailed,
                              std::strerror(error));
      }
      if (!sendfile_unusable_) {
        hold_partial_segments(fd, false);  // the body's last bytes go now
        return back_from_pool(&FilePump::finish_whole);
      }
    }
#endif
    back_from_pool(&FilePump::read_piece_next);
  }

  void wait_writable() {
    write_timer_.expires_after(context_.write_timeout);
    write_timer_.async_wait([self = shared_from_this(), keep = context_.owner](beast::error_code ec) {
      if (!ec) self->finish(BodyEnd::ClientGone, self->stalled_text());
    });
    socket().async_wait(Socket::wait_write,
                        [self = shared_from_this(), keep = context_.owner](beast::error_code ec) {
                          self->write_timer_.cancel();
                          if (self->ended_) return;
                          if (ec) return self->finish(BodyEnd::ClientGone, ec.message());
                          self->to_pool(&FilePump::send_from_pool);
                        });
  }

  // The portable way: a piece read on the pool, written on the loop.
  void read_piece_from_pool() {
    piece_ = part_.file->read_at(part_.offset,
                                 static_cast<std::size_t>(std::min<std::uint64_t>(part_.length, FILE_PIECE_BYTES)));
    back_from_pool(&FilePump::write_piece);
  }

  void write_piece() {
    if (!piece_) return finish(BodyEnd::SourceFailed, "the file could not be read");
    if (piece_->empty()) return finish(BodyEnd::SourceFailed, CUT_SHORT);
    context_.stream.expires_after(context_.write_timeout);
    net::async_write(context_.stream, net::buffer(piece_->data(), piece_->size()),
                     [self = shared_from_this(), keep = context_.owner](beast::error_code ec, std::size_t n) {
                       if (self->ended_) return;
                       if (ec) return self->finish(BodyEnd::ClientGone, ec.message());
                       self->part_.offset += n;
                       self->part_.length -= n;
                       if (self->part_.length == 0) return self->finish(BodyEnd::Whole);
                       self->to_pool(&FilePump::read_piece_from_pool);
                     });
  }

  HttpReply::FilePart part_;  // what is left to send
  const std::uint64_t first_offset_;
  Timer write_timer_;  // for a wait on the socket, which the stream's own timeout does not cover
  std::optional<std::string_view> piece_;  // read by the pool, written by the loop
  bool in_pool_ = false;
  bool stopped_ = false;
  BodyEnd failure_ = BodyEnd::SourceFailed;
  std::string failure_detail_;
#ifdef __linux__
  bool sendfile_unusable_ = false;
#endif
};

class ChunkPump : public PumpBase, public std::enable_shared_from_this<ChunkPump> {
 public:
  ChunkPump(PumpContext context, std::shared_ptr<ChunkSource> source, bool framed, PumpDone done)
      : PumpBase(std::move(context), std::move(done)), source_(std::move(source)), framed_(framed) {}

  void start() override { read_next(); }

  // The pool only reads the source; the socket is the loop's alone.
  bool stop() override {
    ended_ = true;
    context_.owner.reset();
    return false;
  }

 private:
  void read_next() {
    net::post(context_.pool, [self = shared_from_this(), keep = context_.owner] {
      const std::optional<std::string_view> piece = self->source_->next_piece();
      net::post(self->context_.stream.get_executor(), [self, keep, piece] { self->write(piece); });
    });
  }

  void write(std::optional<std::string_view> piece) {
    if (ended_) return;
    if (!piece) return finish(BodyEnd::SourceFailed, "the body's source could not go on");
    if (piece->empty() && !framed_) return finish(BodyEnd::Whole);
    context_.stream.expires_after(context_.write_timeout);
    auto written = [self = shared_from_this(), keep = context_.owner,
                    last = piece->empty()](beast::error_code ec, std::size_t) {
      if (self->ended_) return;
      if (ec) return self->finish(BodyEnd::ClientGone, ec.message());
      if (last) return self->finish(BodyEnd::Whole);
      self->read_next();
    };
    const net::const_buffer bytes(piece->data(), piece->size());
    if (piece->empty()) return net::async_write(context_.stream, http::make_chunk_last(), std::move(written));
    if (!framed_) return net::async_write(context_.stream, bytes, std::move(written));
    net::async_write(context_.stream, http::make_chunk(bytes), std::move(written));
  }

  std::shared_ptr<ChunkSource> source_;
  const bool framed_;
};

}  // namespace

std::shared_ptr<BodyPump> make_file_pump(PumpContext context, HttpReply::FilePart part,
                                         PumpDone done) {
  return std::make_shared<FilePump>(std::move(context), std::move(part), std::move(done));
}

std::shared_ptr<BodyPump> make_chunk_pump(PumpContext context, std::shared_ptr<ChunkSource> source,
                                          bool framed, PumpDone done) {
  return std::make_shared<ChunkPump>(std::move(context), std::move(source), framed, std::move(done));
}

}  // namespace kalvoro::wire
