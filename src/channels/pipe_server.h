// The service's end of the pipe: an accept loop and one SingleConnection worker per client.
//
// Thread safety: Run runs on one thread (the service's). Broadcast and Close may be called
// from any thread. `lock_` guards the connection list and is held for a whole broadcast; a
// connection's onFinished takes it to leave the list. Writes to one connection go through
// its FrameWriter, so an answer and a push never mix. The handler is called on the
// connection threads, one request at a time per connection, with no lock of ours held.
// Ownership: the creator owns the PipeServer; each SingleConnection owns itself and its
// socket and deletes itself when its loop ends. The server must outlive its connections:
// Close waits for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "channels/pipe_frames.h"
#include "channels/pipe_options.h"
#include "platform/file_lock.h"
#include "platform/unix_socket.h"
#include "workers/thread.h"

namespace parvel {

/// Receiver of every request that arrives through the pipe (TallyraService).
class CallHandler {
 public:
  virtual ~CallHandler() = default;
  /// The answer text to one request; called on the connection's own thread. Must answer
  /// within 1000 ms or the caller resends the request.
  virtual std::string HandleCall(const std::string& name, const std::string& first,
                                 const std::string& second) = 0;
};

class PipeServer;

/// Serves one connected client until it goes away; leaves the server's list and closes
/// its socket when its loop ends.
class SingleConnection : public Thread {
 public:
  SingleConnection(PipeServer* server, int pipe);
  ~SingleConnection() override;
  void run() override;
  /// Leaves the server's list, closes the socket, and destroys the object.
  void onFinished() override;

  /// Writes one whole frame to this client; see FrameWriter::Send.
  IoStatus Send(std::string frame, size_t headBytes, int headMs, int restMs);

  PipeServer* const server;
  const int pipe;

 private:
  FrameWriter writer_;
};

/// The pipe server: the first instance of the pipe name, accepting up to 255 live
/// connections, answering requests through a CallHandler and pushing messages to all.
class PipeServer {
 public:
  static constexpr size_t kMaxConnections = 255;

  explicit PipeServer(CallHandler* service, PipeOptions options = {});
  /// Closes the server (see Close).
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  /// The accept loop. Waits for the first-instance lock, retrying every 2 s while another
  /// server holds it; never returns while the socket can be waited on. Returns after Close,
  /// or when waiting on the socket fails.
  void Run();

  /// Sends the push message `text` (cut at its first NUL) to every live connection, in
  /// order of acceptance. A connection that does not take either write within 1000 ms is
  /// told to stop. Callable from any thread; never blocks on the handler.
  void Broadcast(const std::string& text);

  /// Ends Run, tells every connection to stop, and waits until all have left the list.
  /// The instance lock and the socket file are released. Idempotent. Not to be called
  /// from a connection's own thread (it would wait for itself).
  void Close();

  /// Live connections (for tests and diagnostics).
  size_t ConnectionCount();
  /// True once Run holds the instance lock and listens.
  bool Listening() const { return listening_.load(); }
  const std::string& path() const { return path_; }
  const PipeTimings& timings() const { return options_.timings; }
  CallHandler* service() const { return service_; }

 private:
  friend class SingleConnection;
  bool CreateInstance();
  void CloseInstance();
  void Remove(SingleConnection* connection);

  CallHandler* const service_;
  const PipeOptions options_;
  const std::string path_;
  WakeEvent wake_;
  FileLock instanceLock_;          // used by Run's thread only (and Close after Run ended)
  int listenFd_ = -1;              // used by Run's thread only
  bool folderReported_ = false;    // used by Run's thread only
  std::atomic<bool> closing_{false};
  std::atomic<bool> listening_{false};
  std::atomic<bool> running_{false};

  std::mutex lock_;
  std::condition_variable changed_;             // signalled when a connection leaves, or Run ends
  std::list<SingleConnection*> connections_;    // GUARDED_BY(lock_), in order of acceptance
};

}  // namespace parvel
