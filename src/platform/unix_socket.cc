// Stands in for Windows named pipes with overlapped I/O: Unix domain stream sockets and poll().
#include "platform/unix_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace parvel {
namespace {

// The memset leaves sun_path NUL-filled, so any path of at most sizeof sun_path - 1 bytes ends
// terminated; an empty or longer one is refused.
bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// poll() that resumes after signals with the time left.
int PollFor(pollfd* fds, nfds_t count, int timeoutMs) {
  for (;;) {
    int rc = ::poll(fds, count, timeoutMs);
    if (rc >= 0 || errno != EINTR) return rc;
    // A signal cut the wait short; waiting the whole time again errs on the long side,
    // which only ever delays a time-out, never loses data.
  }
}

// Errors meaning the peer has gone become kClosed, so callers can tell a hang-up from a real
// failure; errno is kept either way.
IoResult Fail(int err) {
  IoResult r;
  r.status = (err == EPIPE || err == ECONNRESET || err == ENOTCONN) ? IoStatus::kClosed : IoStatus::kError;
  r.error = err;
  return r;
}

}  // namespace

// Trailing slashes are trimmed ("/" itself stays), then every prefix is made in turn: "/a/b" tries
// mkdir "/a" and then "/a/b", each at 0700, with EEXIST tolerated.
bool EnsurePrivateFolder(const std::string& folder, std::string* error) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path[0] != '/') {
    if (error) *error = "folder is not absolute: " + folder;
    return false;
  }
  // Missing parents are created private as well; existing parents are left as they are.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      if (error) *error = "cannot create " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st;
  // lstat rather than stat, so a symbolic link at the path fails the directory test instead of
  // being followed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (error) *error = "cannot examine " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (error) *error = path + " is not a folder";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    if (error) *error = path + " belongs to another user";
    return false;
  }
  // chmod runs only when some group or other bit is set, leaving an already private folder
  // untouched.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    if (error) *error = "cannot make " + path + " private: " + std::strerror(errno);
    return false;
  }
  return true;
}

// The same tests as EnsurePrivateFolder without creating or changing anything; a missing path
// answers false.
bool IsPrivateFolder(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// A non-blocking stream socket and the address for path; -1 with *error set
// when the path does not fit an address or no socket can be made.
static int NewLocalSocket(const std::string& path, sockaddr_un* addr, int* error) {
  // An empty path is reported as ENAMETOOLONG too.
  if (!FillAddress(path, addr)) {
    if (error) *error = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && error) *error = errno;
  return fd;
}

int ListenLocal(const std::string& path, int backlog, int* error) {
  sockaddr_un addr;
  int fd = NewLocalSocket(path, &addr, error);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  // A file left at the path would make bind fail, which is why it was unlinked just before; errno
  // is read before close can change it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    if (error) *error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectLocal(const std::string& path, int* error) {
  sockaddr_un addr;
  int fd = NewLocalSocket(path, &addr, error);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A full queue answers EAGAIN: the pipe is busy, as when every instance is in use.
    if (error) *error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

IoResult AcceptLocal(int listenFd, int wakeFd, int timeoutMs, int* accepted) {
  *accepted = -1;
  pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  nfds_t count = wakeFd >= 0 ? 2 : 1;
  for (;;) {
    // Each retry after a vanished client waits the full timeout again.
    int rc = PollFor(fds, count, timeoutMs);
    if (rc < 0) return Fail(errno);
    if (rc == 0) return {IoStatus::kTimeout, 0, 0};
    // The wake descriptor is tested first, so when both are ready the call answers kWoken and
    // leaves the connection queued.
    if (count == 2 && (fds[1].revents & POLLIN)) return {IoStatus::kWoken, 0, 0};
    if (fds[0].revents & (POLLERR | POLLNVAL)) return Fail(EBADF);
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      *accepted = fd;
      return {IoStatus::kOk, 0, 0};
    }
    // The client may have given up between poll and accept: wait for the next one.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) continue;
    return Fail(errno);
  }
}

IoResult WaitReadable(int fd, int wakeFd, int timeoutMs) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  nfds_t count = wakeFd >= 0 ? 2 : 1;
  int rc = PollFor(fds, count, timeoutMs);
  if (rc < 0) return Fail(errno);
  if (rc == 0) return {IoStatus::kTimeout, 0, 0};
  if (fds[0].revents & POLLNVAL) return Fail(EBADF);
  // Any event on fd, POLLHUP or POLLERR included, counts as readable and wins over the wake
  // descriptor.
  if (fds[0].revents != 0) return {IoStatus::kOk, 0, 0};
  return {IoStatus::kWoken, 0, 0};
}

IoResult WaitWritableAny(const std::vector<int>& fds, int wakeFd, int timeoutMs, std::vector<char>* ready) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size() + 1);
  for (int fd : fds) polled.push_back({fd, POLLOUT, 0});
  // The wake entry is always added; poll ignores negative descriptors, which is how wakeFd -1 and
  // -1 entries in fds are skipped.
  polled.push_back({wakeFd, POLLIN, 0});
  int rc = PollFor(polled.data(), polled.size(), timeoutMs);
  // ready is sized and cleared before the outcome is known, so it is all zeros on time-out and
  // error as well.
  ready->assign(fds.size(), 0);
  if (rc < 0) return Fail(errno);
  if (rc == 0) return {IoStatus::kTimeout, 0, 0};
  bool any = false;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (polled[i].revents != 0) {
      (*ready)[i] = 1;
      any = true;
    }
  }
  // poll reported events but none on fds, so only the wake descriptor can have fired.
  if (any) return {IoStatus::kOk, 0, 0};
  return {IoStatus::kWoken, 0, 0};
}

IoResult ReadSome(int fd, void* buf, size_t size, int timeoutMs) {
  for (;;) {
    // recv is tried before polling, so bytes already buffered return without waiting; a result of
    // 0 means the peer closed.
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n > 0) return {IoStatus::kOk, static_cast<size_t>(n), 0};
    if (n == 0) return {IoStatus::kClosed, 0, 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
    pollfd p = {fd, POLLIN, 0};
    int rc = PollFor(&p, 1, timeoutMs);
    if (rc < 0) return Fail(errno);
    if (rc == 0) return {IoStatus::kTimeout, 0, 0};
    if (p.revents & POLLNVAL) return Fail(EBADF);
    // Readable, hung up or failed: the next recv says which.
  }
}

IoResult WriteSome(int fd, const void* buf, size_t size, int timeoutMs) {
  for (;;) {
    ssize_t n = ::send(fd, buf, size, MSG_NOSIGNAL);
    // A partial write is kOk with the count sent; the caller loops for the rest.
    if (n >= 0) return {IoStatus::kOk, static_cast<size_t>(n), 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
    pollfd p = {fd, POLLOUT, 0};
    int rc = PollFor(&p, 1, timeoutMs);
    if (rc < 0) return Fail(errno);
    if (rc == 0) return {IoStatus::kTimeout, 0, 0};
    if (p.revents & POLLNVAL) return Fail(EBADF);
  }
}

void ShutdownSocket(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Results are ignored and the kernel may adjust the figure (Linux doubles it), so the real buffers
// need not equal bytes.
void SetSocketBuffers(int fd, int bytes) {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void CloseSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

// The eventfd counter is the event, nonzero meaning set; being non-blocking, a Reset of an unset
// event fails quietly instead of waiting.
WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeEvent::Set() {
  // Each Set adds one; repeated Sets only raise the counter, and one Reset clears it all.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void WakeEvent::Reset() {
  uint64_t value;
  // Reading returns the counter and sets it to zero, which is the manual reset.
  [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

bool WakeEvent::Wait(int timeoutMs) {
  pollfd p = {fd_, POLLIN, 0};
  // Polling does not consume the counter, so the event stays set for other waiters until Reset.
  return PollFor(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN);
}

}  // namespace parvel
