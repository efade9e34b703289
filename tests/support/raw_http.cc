/*
 * Talks HTTP over bare blocking sockets, so that tests see the exact bytes of a reply. Each
 * exchange connects, sends the whole request and then reads in its own way: to the end and parsed,
 * or up to a byte count. The functions share no state; the descriptor is all that passes between
 * them. Whoever gets one from open_and_read_some owns it and ends it with read_to_end_and_close or
 * close_with_reset. On an exception the exchange functions close it themselves.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace kalvoro::testing {

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit holds for each recv, not for the whole reply. A recv that times out returns -1:
  // raw_exchange throws on it, while the other readers stop there with what they have.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
  }
  return fd;
}

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, so the loop goes on from sent. MSG_NOSIGNAL turns a
    // write to a closed peer into an error return; without it SIGPIPE would end the test process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send: " + std::string(std::strerror(errno)));
    sent += static_cast<std::size_t>(n);
  }
}

namespace {

// For "5\r\nhello\r\n0\r\n\r\n" the size line gives 5 and moves pos to 3, "hello" is appended, pos
// becomes 10, and the size 0 there ends the loop. Trailers after the last chunk are ignored.
std::string dechunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t line_end = body.find("\r\n", pos);
    if (line_end == std::string::npos) throw std::runtime_error("bad chunk framing");
    // Sizes are hexadecimal. stoul stops at the first other character, so a chunk extension after
    // ";" does no harm.
    std::size_t size = std::stoul(body.substr(pos, line_end - pos), nullptr, 16);
    pos = line_end + 2;
    if (size == 0) break;
    if (pos + size + 2 > body.size()) throw std::runtime_error("truncated chunk");
    out.append(body, pos, size);
    pos += size + 2;
  }
  return out;
}

}  // namespace

std::string RawReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

bool RawReply::has_header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

RawReply raw_exchange(int port, const std::string& request) {
  int fd = connect_loopback(port);
  std::string data;
  try {
    send_all(fd, request);
    char buffer[65536];
    while (true) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("recv: " + std::string(std::strerror(errno)));
      // Only the server's close marks the end of the reply, whatever its Content-Length says.
      if (n == 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);

  RawReply reply;
  std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("no reply head in: " + data);
  std::size_t line_end = data.find("\r\n");
  std::string status_line = data.substr(0, line_end);
  // In "HTTP/1.1 304 Not Modified" the first space is at 8, so the three characters from 9 give
  // 304.
  reply.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  std::size_t pos = line_end + 2;
  while (pos < head_end) {
    // The last header's CRLF is the first half of the blank-line mark at head_end, so this search
    // finds an end for every header line.
    std::size_t end = data.find("\r\n", pos);
    std::string line = data.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    std::size_t value_start = line.find_first_not_of(' ', colon + 1);
    reply.headers.emplace_back(line.substr(0, colon),
                               value_start == std::string::npos ? "" : line.substr(value_start));
    pos = end + 2;
  }
  reply.body = data.substr(head_end + 4);
  // Only the body is decoded; the Transfer-Encoding header stays in the list for tests to check.
  if (strcasecmp(reply.header("Transfer-Encoding").c_str(), "chunked") == 0) {
    reply.body = dechunk(reply.body);
  }
  return reply;
}

int open_and_read_some(int port, const std::string& request, std::size_t min_bytes) {
  int fd = connect_loopback(port);
  try {
    send_all(fd, request);
    std::size_t got = 0;
    char buffer[16384];
    // min_bytes is a lower bound: the last recv may bring up to a whole buffer more. With 0
    // nothing is read.
    while (got < min_bytes) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

std::size_t read_to_end_and_close(int fd) {
  std::size_t got = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got;
}

void close_with_reset(int fd) {
  // Lingering switched on with zero seconds makes close drop unsent data and send RST instead of
  // the usual FIN.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

std::string read_some_then_close(int port, const std::string& request, std::size_t min_bytes) {
  int fd = connect_loopback(port);
  std::string data;
  try {
    send_all(fd, request);
    char buffer[16384];
    while (data.size() < min_bytes) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  close_with_reset(fd);
  return data;
}

std::string http_request(const std::string& method, const std::string& target,
                         const std::vector<std::string>& header_lines) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& line : header_lines) request += line + "\r\n";
  request += "Connection: close\r\n\r\n";
  return request;
}

}  // namespace kalvoro::testing
