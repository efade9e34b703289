#pragma once

// httplib first: X11 headers elsewhere define Success, which breaks httplib's enums.
#include <httplib.h>

#include <chrono>
#include <string>

namespace kalvoro {

// Lets the listening socket queue as many not-yet-accepted connections as the system allows.
// httplib listens with a backlog of 5: a burst of new connections (a page fetching its resources
// at once) overflows it, and each dropped handshake is retried only after a second or more.
// False when the socket refused.
bool allow_connection_bursts(socket_t listening);

struct SocketTimeouts {
  std::chrono::milliseconds read;        // waiting for more of a request
  std::chrono::milliseconds write;       // waiting for room to send
  std::chrono::milliseconds keep_alive;  // waiting for the next request on an idle connection
};

// One accepted connection as the framework's Stream. Reads are buffered; writes are gathered
// until flush() (or until the buffer is large), so a reply leaves in one send instead of one for
// its headers and one for its body; before a read blocks, what was written goes out first (a
// "100 Continue" must reach the client before its body can be expected). The addresses are
// looked up once per connection, not once per request. Not thread-safe; closes the socket
// when destroyed.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(socket_t sock, SocketTimeouts timeouts);
  ~SocketStream() override;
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
  // Sends pending_ and then data[0, size) in full.
  bool send_all(const char* data, size_t size);
  // Reads what has arrived into the buffer, waiting up to timeout for something to arrive.
  // > 0 bytes read, 0 the peer closed, < 0 failure or timeout.
  ssize_t fill(std::chrono::milliseconds timeout);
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
