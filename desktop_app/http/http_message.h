#pragma once

// The service's own HTTP message types. The server (http_server.cc) is the only code that sees
// the wire library; routes and tests work with these.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/opened_file.h"

namespace kalvoro {

// Header fields in their order, names compared without regard to ASCII case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  bool has(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // The value of the index-th field of that name; "" when there is none.
  std::string value(std::string_view name, std::size_t index = 0) const;
  // Every field of that name joined as one list value with ", " ("" when absent).
  std::string combined(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  void clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method;  // as sent ("GET")
  std::string target;  // the request target as sent
  HttpHeaders headers;
  std::string body;    // whole; empty before the body has been read
  // The target's path segments matched by the route's parameters, percent-decoded.
  std::vector<std::string> path_params;

  // The target up to "?", still percent-encoded.
  std::string_view path() const;
  // The target after "?" ("" without one), still encoded.
  std::string_view query() const;
  bool is_head() const { return method == "HEAD"; }
};

// A body produced piece by piece after the headers, sent with chunked framing. Runs off the
// I/O threads, so a piece may block on a file read.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The next piece; an empty view at the end; nothing when the body cannot go on.
  virtual std::optional<std::string_view> next_piece() = 0;
};

// A reply that is completed later (a long poll), without holding a thread meanwhile.
class ReplyLater {
 public:
  virtual ~ReplyLater() = default;
  // Sends the reply; only the first call counts.
  virtual void send(struct HttpReply reply) = 0;
  // Runs fn once, after delay, unless the reply has been sent by then.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

struct HttpReply {
  int status = 200;
  HttpHeaders headers;
  std::string body;

  // Instead of body: bytes [offset, offset + length) of an opened file, with Content-Length.
  struct FilePart {
    std::shared_ptr<OpenedFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::optional<FilePart> file_part;
  // Instead of body: a chunked body of unannounced length.
  std::shared_ptr<ChunkSource> chunked;
  // Runs off the I/O threads once a file_part or chunked body has ended: true when all of it
  // was sent, false when the client went away or the body could not go on (or was not sent,
  // as for HEAD).
  std::function<void(bool completed)> on_body_end;

  // When set, nothing of this reply is sent: the function gets the slot through which the
  // real reply is sent later.
  std::function<void(std::shared_ptr<ReplyLater>)> deferred;

  // A reply with no body of its own.
  static HttpReply with_status(int status);
};

// Gives a 4xx or 5xx reply that has no body of its own (nothing streamed, nothing deferred) a
// small HTML page saying what went wrong; a route's own error body is left as it is.
void fill_error_page(HttpReply& reply);

}  // namespace kalvoro
