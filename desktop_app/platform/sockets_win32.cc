/*
 * Implements the same socket calls on Winsock. Each receive and each send is preceded by a WSAPoll
 * wait, and a failed or expired wait ends the operation. Winsock's own types shape the details:
 * lengths are int or ULONG, and a buffer descriptor holds its length before its pointer, the
 * reverse of iovec.
 */
#include "platform/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace kalvoro {
namespace {

bool wait_for(socket_t sock, short events, std::chrono::milliseconds timeout) {
  WSAPOLLFD entry{sock, events, 0};
  // The clamp keeps a negative timeout from meaning an endless wait. Both a timeout (0) and an
  // error (-1) come out as false.
  int ready = ::WSAPoll(&entry, 1, static_cast<INT>(std::max<long long>(timeout.count(), 0)));
  return ready > 0;
}

}  // namespace

// Windows answers success without changing the backlog of a socket that already listens.
bool allow_connection_bursts(socket_t listening) { return ::listen(listening, SOMAXCONN) == 0; }

namespace socket_calls {

bool wait_readable(socket_t sock, std::chrono::milliseconds timeout) {
  return wait_for(sock, POLLRDNORM, timeout);
}

bool wait_writable(socket_t sock, std::chrono::milliseconds timeout) {
  return wait_for(sock, POLLWRNORM, timeout);
}

long receive(socket_t sock, char* buffer, size_t size, std::chrono::milliseconds timeout) {
  if (!wait_readable(sock, timeout)) return -1;
  // recv takes an int length, so a larger buffer is filled only up to INT_MAX; the caller learns
  // the real count from the result.
  int got = ::recv(sock, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  return got == SOCKET_ERROR ? -1 : got;
}

bool send_both(socket_t sock, std::string_view first, std::string_view second,
               std::chrono::milliseconds timeout) {
  WSABUF parts[2] = {{static_cast<ULONG>(first.size()), const_cast<char*>(first.data())},
                     {static_cast<ULONG>(second.size()), const_cast<char*>(second.data())}};
  // Starts at the second part when the first is empty. If that is empty too, the loop below never
  // runs and the result is true without a send.
  DWORD next = first.empty() ? 1 : 0;
  while (next < 2 && parts[next].len > 0) {
    // Waits before every WSASend, so the timeout starts afresh for each remaining piece.
    if (!wait_writable(sock, timeout)) return false;
    DWORD put = 0;
    if (::WSASend(sock, parts + next, 2 - next, &put, 0, nullptr, nullptr) == SOCKET_ERROR) {
      return false;
    }
    while (next < 2 && put >= parts[next].len) put -= parts[next++].len;
    // The part cut short continues behind its sent bytes: 300 of 1000 gone leaves 700. What
    // remains is never zero here, because completed parts were stepped over above.
    if (next < 2) {
      parts[next].buf += put;
      parts[next].len -= put;
    }
  }
  return true;
}

void describe_address(socket_t sock, bool remote, std::string& ip, int& port) {
  sockaddr_storage address{};
  int length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  // ip and port stay as the caller set them when the lookup fails.
  if ((remote ? ::getpeername(sock, raw, &length) : ::getsockname(sock, raw, &length)) != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// Winsock sockets are not file descriptors, so closesocket has to release them.
void close(socket_t sock) {
  ::shutdown(sock, SD_BOTH);
  ::closesocket(sock);
}

}  // namespace socket_calls
}  // namespace kalvoro
