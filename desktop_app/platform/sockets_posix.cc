/*
 * Implements the socket calls for POSIX systems with poll, recv and sendmsg. Waiting is left to
 * poll alone: the transfers themselves are made non-blocking, so a timeout holds even when the
 * socket's readiness has changed in between. Calls interrupted by a signal are repeated, and other
 * errors are returned to the caller as a plain failure.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "platform/sockets.h"

namespace kalvoro {
namespace {

bool wait_for(socket_t sock, short events, std::chrono::milliseconds timeout) {
  pollfd entry{sock, events, 0};
  // A fixed deadline keeps signals from stretching the wait: interrupted after 2000 of 5000 ms,
  // poll is called again with about 3000.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll takes a negative timeout as waiting forever.
    int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    // An error or hang-up also counts as ready; the transfer that follows then reports it.
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool allow_connection_bursts(socket_t listening) { return ::listen(listening, SOMAXCONN) == 0; }

namespace socket_calls {

bool wait_readable(socket_t sock, std::chrono::milliseconds timeout) {
  return wait_for(sock, POLLIN, timeout);
}

bool wait_writable(socket_t sock, std::chrono::milliseconds timeout) {
  return wait_for(sock, POLLOUT, timeout);
}

long receive(socket_t sock, char* buffer, size_t size, std::chrono::milliseconds timeout) {
  if (!wait_readable(sock, timeout)) return -1;
  for (;;) {
    ssize_t got = ::recv(sock, buffer, size, MSG_DONTWAIT);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool send_both(socket_t sock, std::string_view first, std::string_view second,
               std::chrono::milliseconds timeout) {
  // iovec has no const form, hence the casts; sendmsg only reads from these buffers.
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
  size_t next = 0;
  while (next < 2 && parts[next].iov_len == 0) ++next;
  while (next < 2) {
    msghdr message{};
    message.msg_iov = parts + next;
    message.msg_iovlen = 2 - next;
    // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE, which by default
    // would end the process.
    ssize_t put = ::sendmsg(sock, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0) {
      if (errno == EINTR) continue;
      // A full socket starts a new wait of the whole timeout, so the limit applies to each stall
      // and not to the entire send.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(sock, timeout)) continue;
      return false;
    }
    // Steps over the parts sent in full, then into the one cut short: with parts of 200 and 1000
    // bytes and 500 sent, the second resumes at offset 300 with 700 left. An empty second part is
    // stepped over as well.
    auto done = static_cast<size_t>(put);
    while (next < 2 && done >= parts[next].iov_len) done -= parts[next++].iov_len;
    if (next < 2) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + done;
      parts[next].iov_len -= done;
    }
  }
  return true;
}

void describe_address(socket_t sock, bool remote, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  // On failure ip and port keep the values the caller gave them.
  if ((remote ? ::getpeername(sock, raw, &length) : ::getsockname(sock, raw, &length)) != 0) return;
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

void close(socket_t sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace socket_calls
}  // namespace kalvoro
