// IPv4 sockets for the nearby-device link: plain BSD sockets and poll().
#include "platform/inet_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace parvel {
namespace {

// InetAddress holds host and port in host byte order; htonl and htons convert them for the socket
// calls, and FromSockaddr converts back.
sockaddr_in ToSockaddr(const InetAddress& address) {
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address.host);
  addr.sin_port = htons(address.port);
  return addr;
}

InetAddress FromSockaddr(const sockaddr_in& addr) {
  InetAddress address;
  address.host = ntohl(addr.sin_addr.s_addr);
  address.port = ntohs(addr.sin_port);
  return address;
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

bool ParseInetAddress(const std::string& text, InetAddress* out, bool allowZeroPort) {
  const size_t colon = text.rfind(':');
  // The last ':' splits host from port; a host and one to five port digits are required, so the
  // digit loop below cannot overflow (at most 99999).
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() || colon + 6 < text.size()) return false;
  in_addr host;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &host) != 1) return false;
  long port = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + (text[i] - '0');
  }
  if (port > 65535 || (port == 0 && !allowZeroPort)) return false;
  out->host = ntohl(host.s_addr);
  out->port = static_cast<uint16_t>(port);
  return true;
}

std::string FormatInetAddress(const InetAddress& address) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", address.host >> 24, (address.host >> 16) & 0xFFu,
                (address.host >> 8) & 0xFFu, address.host & 0xFFu, static_cast<unsigned>(address.port));
  return text;
}

bool IsLoopbackAddress(const InetAddress& address) { return (address.host >> 24) == 127; }

bool IsUnicastAddress(const InetAddress& address) {
  return address.host != 0 && address.host != 0xFFFFFFFFu && (address.host >> 28) != 0xE;
}

int OpenDatagram(const InetAddress& bind, int* error) {
  // Non-blocking from the start, so ReceiveDatagram answers -1 instead of waiting when nothing is
  // queued.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  const sockaddr_in addr = ToSockaddr(bind);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendDatagram(int fd, const InetAddress& to, const void* data, size_t size) {
  const sockaddr_in addr = ToSockaddr(to);
  // True only when every byte went out in one datagram.
  return ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ==
         static_cast<ssize_t>(size);
}

long ReceiveDatagram(int fd, void* buf, size_t size, InetAddress* from) {
  sockaddr_in addr;
  socklen_t length = sizeof addr;
  for (;;) {
    // MSG_TRUNC makes recvfrom answer the datagram's real length even when buf is smaller. Such a
    // datagram is reported as size + 1, so a result greater than size means it was cut; e.g. a
    // 1500-byte datagram read into a 1024-byte buffer answers 1025.
    const ssize_t n = ::recvfrom(fd, buf, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&addr), &length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (from != nullptr) *from = FromSockaddr(addr);
    return static_cast<size_t>(n) > size ? static_cast<long>(size) + 1 : static_cast<long>(n);
  }
}

int ListenStream(const InetAddress& bind, int backlog, InetAddress* bound, int* error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = ToSockaddr(bind);
  socklen_t length = sizeof addr;
  // getsockname reads the port actually bound, which differs from bind.port when that was 0.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  if (bound != nullptr) *bound = FromSockaddr(addr);
  return fd;
}

int ConnectStream(const InetAddress& to, int* error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  const sockaddr_in addr = ToSockaddr(to);
  // On a non-blocking socket connect normally answers EINPROGRESS; the socket is returned anyway,
  // and ConnectResult gives the outcome once poll reports the socket writable.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectResult(int fd) {
  int err = 0;
  socklen_t length = sizeof err;
  // SO_ERROR is 0 on a completed connection, or else the errno the connection attempt ended with.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return errno;
  return err;
}

int AcceptStream(int listenFd, InetAddress* from) {
  sockaddr_in addr;
  socklen_t length = sizeof addr;
  for (;;) {
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (from != nullptr) *from = FromSockaddr(addr);
      return fd;
    }
    // ECONNABORTED means a queued connection was dropped before it was accepted, so the next one
    // is tried. With nothing queued, the non-blocking accept answers -1.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return -1;
  }
}

long WriteStream(int fd, const void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // 0 means the send buffer is full and the caller should wait for writability; -1 is a real
    // error, and MSG_NOSIGNAL turns a closed peer into EPIPE rather than SIGPIPE.
    return WouldBlock(errno) ? 0 : -1;
  }
}

long ReadStream(int fd, void* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf, size, 0);
    if (n > 0) return static_cast<long>(n);
    // A closed peer (recv 0) answers -1, so 0 from ReadStream always means no data yet, never end
    // of stream.
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    return WouldBlock(errno) ? 0 : -1;
  }
}

int PollSockets(std::vector<SocketPoll>* entries, int timeoutMs) {
  std::vector<pollfd> fds(entries->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    SocketPoll& e = (*entries)[i];
    e.readable = e.writable = false;
    fds[i].fd = e.fd;  // poll skips negative descriptors
    // Reading is always watched; writing is watched only when wantWrite is set, so a socket with
    // nothing to send does not wake poll on every call.
    fds[i].events = static_cast<short>(POLLIN | (e.wantWrite ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  int rc;
  do {
    rc = ::poll(fds.data(), fds.size(), timeoutMs);
  } while (rc < 0 && errno == EINTR);
  // A timeout and a poll failure both answer 0, with every flag already cleared.
  if (rc <= 0) return 0;
  for (size_t i = 0; i < entries->size(); ++i) {
    SocketPoll& e = (*entries)[i];
    // Hang-up and error count as readable, so the owner's next ReadStream sees -1. Errors also
    // count as writable, so a failed connect wakes its ConnectResult check.
    e.readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    e.writable = (fds[i].revents & (POLLOUT | POLLERR)) != 0;
  }
  return rc;
}

}  // namespace parvel
