// Stands in for Windows named pipes with overlapped I/O (CreateNamedPipe, ConnectNamedPipe,
// CreateFile, ReadFile, WriteFile, waits on events): Unix domain stream sockets and poll().
//
// Thread safety: the functions are reentrant. One socket may be read by one thread while
// another writes it (the pipe clients and connections do exactly that); two threads
// writing one socket must serialise themselves. Every descriptor made here is
// non-blocking and close-on-exec; its owner closes it with CloseSocket.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace parvel {

/// Outcome of one timed socket operation.
enum class IoStatus {
  kOk,       ///< bytes moved (`bytes` > 0), or a connection accepted
  kTimeout,  ///< nothing happened within the time-out
  kClosed,   ///< the peer has gone: end of stream on read, broken connection on write
  kError,    ///< any other failure; `error` holds errno
  kWoken,    ///< the wake event was set while waiting
};

struct IoResult {
  IoStatus status = IoStatus::kError;
  size_t bytes = 0;
  int error = 0;
};

/// Makes `folder` (absolute, without trailing "/" needed) a private folder of the calling
/// user: created with mode 0700 when missing (parents with 0700 too); an existing one must
/// be a real directory (not a symlink) owned by the user, and loses any group/other bits.
/// Answers false with a reason in *error otherwise.
bool EnsurePrivateFolder(const std::string& folder, std::string* error);

/// True when `folder` is a real directory owned by the calling user with no group or
/// other permission bits: the check a client makes before trusting a socket inside it.
bool IsPrivateFolder(const std::string& folder);

/// Binds and listens on `path`, first removing whatever file is there (only the holder of
/// the instance lock may call this). Answers the descriptor, or -1 with errno in *error.
int ListenLocal(const std::string& path, int backlog, int* error);

/// Connects to the socket at `path` without blocking: a listener whose queue is full
/// counts as a failure, as a busy pipe does. Answers the descriptor, or -1 with *error.
int ConnectLocal(const std::string& path, int* error);

/// Waits up to `timeoutMs` (negative: without limit) for a connection on `listenFd` or for
/// `wakeFd` (-1: none) to be set. On kOk, *accepted holds the new connection.
IoResult AcceptLocal(int listenFd, int wakeFd, int timeoutMs, int* accepted);

/// Waits up to `timeoutMs` (negative: without limit) until `fd` has something to read (bytes,
/// the end of the stream or an error: the next read tells) or `wakeFd` (-1: none) is set.
/// kOk, kWoken, kTimeout or kError. Nothing is consumed.
IoResult WaitReadable(int fd, int wakeFd, int timeoutMs);

/// Waits up to `timeoutMs` (negative: without limit) until at least one of `fds` takes bytes
/// (or has failed: the next write tells) or `wakeFd` (-1: none) is set. (*ready)[i] is set
/// for each such descriptor and cleared for the others. kOk when one is ready, else kWoken,
/// kTimeout or kError. Entries of -1 are skipped.
IoResult WaitWritableAny(const std::vector<int>& fds, int wakeFd, int timeoutMs, std::vector<char>* ready);

/// Waits up to `timeoutMs` (negative: without limit) until `fd` is readable, then reads at
/// most `size` bytes. kClosed at end of stream.
IoResult ReadSome(int fd, void* buf, size_t size, int timeoutMs);

/// Waits up to `timeoutMs` until `fd` takes bytes, then writes at most `size` of them
/// (never raises SIGPIPE). kClosed when the peer has gone.
IoResult WriteSome(int fd, const void* buf, size_t size, int timeoutMs);

/// Ends both directions: a reader blocked on the other end, or on this end, sees the end
/// of the stream. The descriptor stays open.
void ShutdownSocket(int fd);

/// Sets the socket's send and receive buffers to `bytes` each (the pipe's 65,536-byte
/// buffers), so a peer that stops reading makes writes wait as it would on the pipe.
void SetSocketBuffers(int fd, int bytes);

/// Closes a descriptor made here; -1 is ignored.
void CloseSocket(int fd);

/// Stands in for a manual-reset event that interrupts a wait (an eventfd).
/// Set, Reset and fd may be used from any thread.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  bool valid() const { return fd_ >= 0; }
  void Set();
  void Reset();
  /// Waits up to `timeoutMs` (negative: without limit) for the event; true when it is set.
  bool Wait(int timeoutMs);
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace parvel
