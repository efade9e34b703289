/*
 * Buffers one connection's traffic in both directions over the socket_calls layer. Reads are
 * served from a fixed input array that is refilled only when empty, and each refill first flushes
 * the gathered output. Writes collect in a string until a flush, a refill or an oversized write
 * sends them.
 */
#include "platform/sockets.h"

#include <algorithm>
#include <cstring>

namespace kalvoro {
namespace {

// Smaller writes are gathered; a larger one goes out at once, together with what was gathered.
constexpr size_t GATHER_LIMIT = 16 * 1024;

}  // namespace

bool SocketStream::wait_for_request() {
  return input_begin_ < input_end_ || fill(timeouts_.keep_alive) > 0;
}

// A failed flush returns -1 before receiving, and a close, timeout or failure leaves the input
// buffer empty. Callers must have consumed the buffer first, since a refill overwrites it from the
// start.
long SocketStream::fill(std::chrono::milliseconds timeout) {
  if (!flush()) return -1;
  long got = socket_calls::receive(sock_, input_, sizeof input_, timeout);
  input_begin_ = 0;
  input_end_ = got > 0 ? static_cast<size_t>(got) : 0;
  return got;
}

bool SocketStream::is_readable() const {
  return input_begin_ < input_end_ || socket_calls::wait_readable(sock_, timeouts_.read);
}

bool SocketStream::is_writable() const {
  return socket_calls::wait_writable(sock_, timeouts_.write);
}

ssize_t SocketStream::read(char* ptr, size_t size) {
  if (input_begin_ == input_end_) {
    long got = fill(timeouts_.read);
    if (got <= 0) return got;
  }
  // Hands out only what is buffered, so a caller may get less than size and has to read again for
  // the rest.
  size_t taken = std::min(size, input_end_ - input_begin_);
  std::memcpy(ptr, input_ + input_begin_, taken);
  input_begin_ += taken;
  return static_cast<ssize_t>(taken);
}

ssize_t SocketStream::write(const char* ptr, size_t size) {
  // With 200 bytes pending, a write of 16184 still fits exactly; one of 16185 sends both parts
  // now.
  if (pending_.size() + size <= GATHER_LIMIT) {
    pending_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  bool sent = socket_calls::send_both(sock_, pending_, {ptr, size}, timeouts_.write);
  // Cleared after a failure too: send_both does not tell how much went out, so sending again could
  // repeat bytes.
  pending_.clear();
  return sent ? static_cast<ssize_t>(size) : -1;
}

bool SocketStream::flush() {
  if (pending_.empty()) return true;
  bool sent = socket_calls::send_both(sock_, pending_, {}, timeouts_.write);
  pending_.clear();
  return sent;
}

void SocketStream::look_up_addresses() const {
  if (addresses_known_) return;
  // Set before the lookups, so a failed one is not repeated and its address stays empty with port
  // -1.
  addresses_known_ = true;
  socket_calls::describe_address(sock_, /*remote=*/true, remote_ip_, remote_port_);
  socket_calls::describe_address(sock_, /*remote=*/false, local_ip_, local_port_);
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  look_up_addresses();
  ip = remote_ip_;
  port = remote_port_;
}

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  look_up_addresses();
  ip = local_ip_;
  port = local_port_;
}

}  // namespace kalvoro
