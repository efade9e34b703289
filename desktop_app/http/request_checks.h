#pragma once

// The server's checks of a request head once the parser has read it, before the service screens
// it and before its body is read.

#include <cstddef>
#include <optional>

#include "http/http_message.h"
#include "http/http_server.h"

namespace kalvoro {

// The status that refuses a request head, or nothing when its body may be read: 414 for a
// target over the limit, 431 for a header block over it (header_bytes as read), 400 for a
// Transfer-Encoding whose last coding is not chunked (the body's end is unknown) or that applies
// chunked twice, 501 for a body coded in any other way than chunked alone (it would reach the
// route still coded).
std::optional<int> refuse_request_head(const HttpRequest& head, std::size_t header_bytes,
                                       const HttpServerOptions& options);

// Whether the client waits for "100 Continue" before it sends the body; an HTTP/1.0 client
// (version 10) does not know it, so its expectation is ignored.
bool expects_continue(const HttpRequest& head, unsigned version);

}  // namespace kalvoro
