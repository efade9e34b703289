#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kalvoro::testing {

// A blocking connection to 127.0.0.1:port whose reads time out after 30 s.
int connect_loopback(int port);
// Sends all of data on fd.
void send_all(int fd, const std::string& data);

// A reply as it came over the wire, for checks a client library would hide (a 304's headers,
// chunked framing, exact header lines).
struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;                                          // de-chunked when chunked
  // The value of the first header named name (case-insensitive), "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

// Sends request (a whole HTTP/1.1 request; it should ask for "Connection: close") to
// 127.0.0.1:port and reads the reply until the server closes the connection.
RawReply raw_exchange(int port, const std::string& request);

// Sends request, reads at least min_bytes of the reply (or until the peer closes), then closes
// the connection without reading the rest; gives what was read.
std::string read_some_then_close(int port, const std::string& request, std::size_t min_bytes);

// Sends request and reads at least min_bytes of the reply (or until the peer closes); gives the
// still open connection for close_with_reset.
int open_and_read_some(int port, const std::string& request, std::size_t min_bytes);
// Reads what comes until the peer closes, then closes; gives the number of bytes read.
std::size_t read_to_end_and_close(int fd);
// Closes a connection with a reset, as a browser tab that is shut does.
void close_with_reset(int fd);

// "GET <target> HTTP/1.1" with Host and "Connection: close" and the extra header lines
// ("Name: value"), each followed by CRLF.
std::string http_request(const std::string& method, const std::string& target,
                         const std::vector<std::string>& header_lines = {});

}  // namespace kalvoro::testing
