// Stands in for SetServiceStatus: the systemd notification datagram.
#include "platform/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace parvel {

bool ServiceManagerListens() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  // Only an absolute path or an "@" abstract name counts; any other value is treated as no
  // listener.
  return path != nullptr && (path[0] == '/' || path[0] == '@');
}

bool NotifyServiceManager(const std::string& state) {
  if (!ServiceManagerListens()) return false;
  const std::string path = std::getenv("NOTIFY_SOCKET");
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // "@" names a socket in the abstract namespace: its first byte is NUL.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  // The length counts only the path's bytes, with no terminating NUL, which an abstract name needs
  // exactly.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // One datagram per call; anything short of the whole state counts as failure, and MSG_NOSIGNAL
  // keeps a missing peer from raising SIGPIPE.
  ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), length);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace parvel
