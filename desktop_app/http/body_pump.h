#pragma once

// Streams the body of one reply after its head has been written: part of a stored file, or a
// chunked source. Server-internal (it brings in the wire library).

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/http_message.h"
#include "http/server_wire.h"

namespace kalvoro::wire {

// How a streamed body ended.
enum class BodyEnd {
  Whole,         // every byte went out
  ClientGone,    // the client went away or stopped taking bytes
  SourceFailed,  // the file or the source could not give the bytes promised
  Stopped,       // the connection was closed from this side meanwhile
};

// What a pump works with; the owner (the connection) is kept alive while any of the pump's
// operations is pending, since the stream is its.
struct PumpContext {
  Stream& stream;
  net::thread_pool& pool;
  std::chrono::milliseconds write_timeout;
  std::shared_ptr<void> owner;
};

// Runs on the connection's loop once the body has ended, with what ended it (a system message
// for ClientGone and SourceFailed).
using PumpDone = std::function<void(BodyEnd end, const std::string& detail)>;

// One body being sent. File reads, sendfile and chunk sources run on the pool, never on the
// connection's loop; a write the client does not take within the write timeout ends it.
class BodyPump {
 public:
  virtual ~BodyPump() = default;
  // Sends the body; done runs once at its end, on the connection's loop.
  virtual void start() = 0;
  // The connection is closing. False: the socket may be closed at once, and done never runs.
  // True: the pool is using the socket now; done runs (Stopped) once it has let go of it, and
  // only then may the socket be closed (its descriptor could be reused under the pool's feet).
  virtual bool stop() = 0;
};

// Bytes [part.offset, part.offset + part.length) of the file, with sendfile where the system
// and the file allow it, else in pieces read on the pool.
std::shared_ptr<BodyPump> make_file_pump(PumpContext context, HttpReply::FilePart part,
                                         PumpDone done);

// The source's pieces in chunked framing, or as they are when framed is false (an HTTP/1.0
// client, whose body the close ends).
std::shared_ptr<BodyPump> make_chunk_pump(PumpContext context, std::shared_ptr<ChunkSource> source,
                                          bool framed, PumpDone done);

}  // namespace kalvoro::wire
