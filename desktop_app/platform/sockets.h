#pragma once

// httplib first: X11 headers elsewhere define Success, which breaks httplib's enums.
#include <httplib.h>

#include <chrono>
#include <string>
#include <string_view>

namespace kalvoro {

// Lets the listening socket queue as many not-yet-accepted connections as the system allows.
// httplib listens with a backlog of 5: a burst of new connections (a page fetching its resources
// at once) overflows it, and each dropped handshake is retried only after a second or more.
// (Windows keeps the backlog a socket first listened with.) False when the socket refused.
bool allow_connection_bursts(socket_t listening);

// The system's calls under SocketStream.
namespace socket_calls {
// Waits up to timeout for data (or the peer's close) on sock; true when it came.
bool wait_readable(socket_t sock, std::chrono::milliseconds timeout);
// Waits up to timeout for room to send on sock; true when there is.
bool wait_writable(socket_t sock, std::chrono::milliseconds timeout);
// Receives into buffer what has arrived, waiting up to timeout for something to arrive.
// > 0 bytes, 0 the peer closed, < 0 failure or timeout.
long receive(socket_t sock, char* buffer, size_t size, std::chrono::milliseconds timeout);
// Sends first and then second in full, waiting up to timeout whenever the socket is full.
bool send_both(socket_t sock, std::string_view first, std::string_view second,
               std::chrono::milliseconds timeout);
// The numeric address and port of the peer (remote) or of this end (local).
void describe_address(socket_t sock, bool remote, std::string& ip, int& port);
// Shuts both directions and closes.
void close(socket_t sock);
}  // namespace socket_calls

struct SocketTimeouts {
  std::chrono::milliseconds read;        // waiting for more of a request
  std::chrono::milliseconds write;       // waiting for room to send
  std::chrono::milliseconds keep_alive;  // waiting for the next request on an idle connection
};

// One accepted connection as the framework's Stream. Reads are buffered; writes are gathered
// until flush() (or until the buffer is large), so a reply leaves in one send instead of one for
// its headers and one for its body; before a read waits, what was written goes out first (a
// "100 Continue" must reach the client before its body can be expected). The addresses are
// looked up once per connection, not once per request. Not thread-safe; closes the socket
// when destroyed.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(socket_t sock, SocketTimeouts timeouts) : sock_(sock), timeouts_(timeouts) {}
  ~SocketStream() override { socket_calls::close(sock_); }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // True once request bytes are buffered; false when the peer closed the connection, nothing
  // came within the keep-alive timeout, or the socket failed.
  bool wait_for_request();
  // Sends everything written so far; false when the socket failed or stayed full for the
  // write timeout.
  bool flush();

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  // Refills the empty input buffer, first sending what is pending; as socket_calls::receive.
  long fill(std::chrono::milliseconds timeout);
  void look_up_addresses() const;

  socket_t sock_;
  SocketTimeouts timeouts_;
  char input_[4096];
  size_t input_begin_ = 0;
  size_t input_end_ = 0;
  std::string pending_;
  mutable bool addresses_known_ = false;
  mutable std::string remote_ip_, local_ip_;
  mutable int remote_port_ = -1, local_port_ = -1;
};

}  // namespace kalvoro
