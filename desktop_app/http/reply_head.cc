#include "http/reply_head.h"

#include <boost/beast/http/status.hpp>

#include <string_view>

#include "http/http_date.h"
#include "platform/ascii.h"

namespace kalvoro {

// Written here rather than through the wire library's message and serializer: those allocate
// every field apart and walk them through nested buffer views, a fifth of the service's own time
// on a small reply such as a status.
std::string reply_head(const HttpReply& reply, const ReplyFraming& framing) {
  std::string head = framing.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(reply.status);
  head += ' ';
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(reply.status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  auto add_field = [&head](std::string_view name, std::string_view value) {
    head.append(name);
    head += ": ";
    head.append(value);
    head += "\r\n";
  };
  for (const auto& [name, value] : reply.headers.fields()) {
    if (equals_ignoring_case(name, "Content-Length") && reply.status != 304) continue;
    if (equals_ignoring_case(name, "Transfer-Encoding")) continue;
    add_field(name, value);
  }
  if (!reply.headers.has("Date")) add_field("Date", current_http_date());
  if (framing.body == BodyFraming::Length) add_field("Content-Length", std::to_string(framing.length));
  if (framing.body == BodyFraming::Chunked) add_field("Transfer-Encoding", "chunked");
  if (framing.version == 10 && framing.keep_alive) add_field("Connection", "keep-alive");
  if (framing.version != 10 && !framing.keep_alive) add_field("Connection", "close");
  head += "\r\n";
  return head;
}

bool has_no_body_by_status(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace kalvoro
