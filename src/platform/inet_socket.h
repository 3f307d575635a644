// IPv4 datagram and stream sockets for the nearby-device link (Windows would use
// Winsock's sendto/recvfrom/connect/accept with select): non-blocking
// descriptors and one poll() over many of them.
//
// Thread safety: the functions are reentrant; a descriptor belongs to one
// thread at a time. Every descriptor made here is non-blocking and
// close-on-exec; its owner closes it with CloseSocket (unix_socket.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace parvel {

/// An IPv4 address and port, both in host byte order.
struct InetAddress {
  uint32_t host = 0;
  uint16_t port = 0;
  bool operator==(const InetAddress& other) const { return host == other.host && port == other.port; }
};

/// Reads "a.b.c.d:port" (port 1 to 65535; "0" only when allowZeroPort).
bool ParseInetAddress(const std::string& text, InetAddress* out, bool allowZeroPort = false);
std::string FormatInetAddress(const InetAddress& address);
/// 127.0.0.0/8.
bool IsLoopbackAddress(const InetAddress& address);
/// Not 0.0.0.0, not multicast (224.0.0.0/4), not 255.255.255.255: an address a
/// datagram to which reaches one host.
bool IsUnicastAddress(const InetAddress& address);

/// A UDP socket bound to `bind`; broadcast stays off. -1 with errno in *error.
int OpenDatagram(const InetAddress& bind, int* error);
/// Sends one datagram; false when it was not sent (a full buffer drops it).
bool SendDatagram(int fd, const InetAddress& to, const void* data, size_t size);
/// Reads one datagram: its size (a longer one is cut to `size` and reported as
/// size + 1), or -1 when none waits.
long ReceiveDatagram(int fd, void* buf, size_t size, InetAddress* from);

/// A TCP listener on `bind` (SO_REUSEADDR); the port actually bound goes to
/// *bound. -1 with errno in *error.
int ListenStream(const InetAddress& bind, int backlog, InetAddress* bound, int* error);
/// Starts a connection; it completes when the socket turns writable
/// (ConnectResult tells how). -1 with errno in *error.
int ConnectStream(const InetAddress& to, int* error);
/// 0 when the started connection stands, else its errno.
int ConnectResult(int fd);
/// Accepts one waiting connection, or -1 when none waits.
int AcceptStream(int listenFd, InetAddress* from);
/// Bytes written (0 when the socket takes none now), or -1 when the
/// connection has gone. Never raises SIGPIPE.
long WriteStream(int fd, const void* data, size_t size);
/// Bytes read, 0 when none wait now, or -1 at the end of the stream or on error.
long ReadStream(int fd, void* buf, size_t size);

/// One descriptor of a PollSockets call.
struct SocketPoll {
  int fd = -1;
  bool wantWrite = false;
  bool readable = false;  ///< bytes, a connection, the end of the stream or an error wait
  bool writable = false;
};
/// Waits up to `timeoutMs` for any entry to become ready (entries with fd -1
/// are skipped); answers the number of ready entries, 0 on time-out.
int PollSockets(std::vector<SocketPoll>* entries, int timeoutMs);

}  // namespace parvel
