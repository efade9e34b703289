#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/sockets.h"

namespace kalvoro {
namespace {

// Smaller writes are gathered; a larger one goes out at once, together with what was gathered.
constexpr size_t GATHER_LIMIT = 16 * 1024;

// Waits for events on sock; true when they came within timeout.
bool wait_for(socket_t sock, short events, std::chrono::milliseconds timeout) {
  pollfd entry{sock, events, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

void describe(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

bool allow_connection_bursts(socket_t listening) { return ::listen(listening, SOMAXCONN) == 0; }

SocketStream::SocketStream(socket_t sock, SocketTimeouts timeouts)
    : sock_(sock), timeouts_(timeouts) {
  // Bounds the blocking receive of wait_for_request(); every other wait has its own poll.
  timeval idle{};
  idle.tv_sec = static_cast<time_t>(timeouts.keep_alive.count() / 1000);
  idle.tv_usec = static_cast<suseconds_t>(timeouts.keep_alive.count() % 1000 * 1000);
  ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
}

SocketStream::~SocketStream() {
  ::shutdown(sock_, SHUT_RDWR);
  ::close(sock_);
}

bool SocketStream::wait_for_request() {
  if (input_begin_ < input_end_) return true;
  if (!flush()) return false;
  // One blocking receive (bounded by SO_RCVTIMEO) rather than a poll and then a receive: this
  // is the wait every request of a kept-alive connection starts with.
  for (;;) {
    ssize_t got = ::recv(sock_, input_, sizeof input_, 0);
    if (got > 0) {
      input_begin_ = 0;
      input_end_ = static_cast<size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

ssize_t SocketStream::fill(std::chrono::milliseconds timeout) {
  if (!flush()) return -1;
  for (;;) {
    ssize_t got = ::recv(sock_, input_, sizeof input_, MSG_DONTWAIT);
    if (got >= 0) {
      input_begin_ = 0;
      input_end_ = static_cast<size_t>(got);
      return got;
    }
    if (errno == EINTR) continue;
    if (!would_block() || !wait_for(sock_, POLLIN, timeout)) return -1;
  }
}

bool SocketStream::is_readable() const {
  return input_begin_ < input_end_ || wait_for(sock_, POLLIN, timeouts_.read);
}

bool SocketStream::is_writable() const { return wait_for(sock_, POLLOUT, timeouts_.write); }

ssize_t SocketStream::read(char* ptr, size_t size) {
  if (input_begin_ == input_end_) {
    ssize_t got = fill(timeouts_.read);
    if (got <= 0) return got;
  }
  size_t taken = std::min(size, input_end_ - input_begin_);
  std::memcpy(ptr, input_ + input_begin_, taken);
  input_begin_ += taken;
  return static_cast<ssize_t>(taken);
}

ssize_t SocketStream::write(const char* ptr, size_t size) {
  if (pending_.size() + size <= GATHER_LIMIT) {
    pending_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
}

bool SocketStream::flush() { return pending_.empty() || send_all(nullptr, 0); }

bool SocketStream::send_all(const char* data, size_t size) {
  iovec parts[2] = {{pending_.data(), pending_.size()}, {const_cast<char*>(data), size}};
  size_t first = pending_.empty() ? 1 : 0;
  bool sent = true;
  while (first < 2) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = 2 - first;
    ssize_t put = ::sendmsg(sock_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (would_block() && wait_for(sock_, POLLOUT, timeouts_.write)) continue;
      sent = false;
      break;
    }
    auto done = static_cast<size_t>(put);
    while (first < 2 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
    }
  }
  pending_.clear();
  return sent;
}

void SocketStream::look_up_addresses() const {
  if (addresses_known_) return;
  addresses_known_ = true;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    describe(address, remote_ip_, remote_port_);
  }
  length = sizeof address;
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    describe(address, local_ip_, local_port_);
  }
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
