#pragma once

// The status line and header block of a reply, as the server writes them.

#include <cstdint>
#include <string>

#include "http/http_message.h"

namespace kalvoro {

// How the body after a head is framed.
enum class BodyFraming {
  None,     // no body, or one ended by closing the connection (an HTTP/1.0 client's stream)
  Length,   // Content-Length
  Chunked,  // Transfer-Encoding: chunked
};

struct ReplyFraming {
  unsigned version = 11;      // of the request: 10 or 11
  bool keep_alive = true;     // whether the connection stays open after this reply
  BodyFraming body = BodyFraming::Length;
  std::uint64_t length = 0;   // Length: the body's bytes
};

// The reply's status line ("HTTP/1.1 200 OK"), its own fields in order but those that frame the
// body (which are the server's to say; a 304 keeps the Content-Length of the file it stands for),
// a Date unless it has one, the framing's field and the Connection field the version needs,
// then the empty line.
std::string reply_head(const HttpReply& reply, const ReplyFraming& framing);

// Statuses whose replies never have a body (1xx, 204, 304).
bool has_no_body_by_status(int status);

}  // namespace kalvoro
