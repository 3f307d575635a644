// The service's end of the pipe: an accept loop and one SingleConnection worker per client.
//
// Thread safety: Run runs on one thread (the service's). Broadcast and Close may be called
// from any thread. `lock_` guards the connection list only and is never held while writing
// or waiting for a client, so a client that does not read holds up nobody else.
// `broadcastLock_` keeps broadcasts in one order on every connection; it is held only while
// they are queued, which never waits. Writes to one connection go through its Outbox, so an
// answer and a push never mix and pushes keep their order. The handler is called on the
// connection threads, one request at a time per connection, with no lock of ours held.
// Lock order: broadcastLock_, lock_, an Outbox's lock, the pump's lock.
// Ownership: the creator owns the PipeServer; each SingleConnection owns itself and shares
// its Outbox (and so its socket) with the broadcasts and the pump, and deletes itself when
// its loop ends. The server must outlive its connections: Close waits for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "channels/pipe_budget.h"
#include "channels/pipe_frames.h"
#include "channels/pipe_options.h"
#include "channels/pipe_outbox.h"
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
  /// Takes `pipe` over (its Outbox closes it).
  SingleConnection(PipeServer* server, int pipe);
  ~SingleConnection() override;
  void run() override;
  /// Leaves the server's list, shuts the socket down, and destroys the object.
  void onFinished() override;

  /// The frames on their way to this client.
  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

  PipeServer* const server;
  const int pipe;

 private:
  const std::shared_ptr<Outbox> outbox_;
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
  /// order of acceptance: what each client takes at once is written before this returns,
  /// the rest follows in the background. A connection that does not take either write
  /// within 1000 ms is told to stop. Callable from any thread; never waits for a client or
  /// the handler.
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
  RequestBudget* budget() { return &budget_; }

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

  RequestBudget budget_;
  OutboxPump pump_;                             // writes what slow clients did not take; Close stops it

  std::mutex broadcastLock_;                    // one broadcast queued at a time
  std::mutex lock_;
  std::condition_variable changed_;             // signalled when a connection leaves, or Run ends
  std::list<SingleConnection*> connections_;    // GUARDED_BY(lock_), in order of acceptance
};

}  // namespace parvel
