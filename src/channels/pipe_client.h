// A process's end of the pipe: sends requests and waits for their answers, and hands
// push messages to a handler on its reader thread.
//
// Thread safety: Call may be called from any thread, one call at a time (a lock
// serialises callers). Bytes are consumed from the socket by whoever holds `readLock_`:
// the reader thread between calls, and the calling thread while it waits for its answer
// (which saves a thread hand-over per call). Every push, whoever read it, is handed to
// onPush on the reader thread, in the order received, and a push that came before an
// answer has been handled before Call returns that answer. `answerLock` guards `pending`;
// `pushLock_` guards the pushes a caller read; lastActivity and the flags are atomic.
// Ownership: the owner creates the Client and starts its reader with StartThread. As the
// thread procedure still runs onFinished after setting `finished`, a started client is
// never deleted by its owner: Abandon or Close hand it back, and whichever of them and the
// reader's end comes second destroys it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "channels/pipe_frames.h"
#include "channels/pipe_options.h"
#include "platform/unix_socket.h"
#include "workers/thread.h"

namespace parvel {

/// Called on the reader thread with each push message (text beginning with "~") and the
/// client's context; the handler owns the text.
using PushHandler = std::function<void(std::string text, void* context)>;

/// One connection to the service's pipe.
class Client : public Thread {
 public:
  /// Connects: up to 9 attempts, 300 ms after each failure. When all fail the client has
  /// no pipe: its reader ends at once and every Call answers the empty text.
  explicit Client(void* context, PushHandler onPush = nullptr, PipeOptions options = {});
  ~Client() override;

  /// The reader loop: frames beginning with "~" go to onPush, all others become `pending`.
  void run() override;
  /// Nothing: the owner hands the client back with Abandon or Close.
  void onFinished() override;

  /// One request and its answer. The empty text without a pipe or for the name "Log"
  /// (exact case, sent without waiting); "@TIMEOUT" after 1000 ms without received bytes
  /// or 10 s in all. An answer that comes later is dropped at the start of the next call.
  std::string Call(const std::string& name, const std::string& first, const std::string& second);

  /// Sets stop and ends the stream, so the reader ends within moments (after a push it
  /// is handing to onPush).
  void Stop();

  /// Stop, and let the client destroy itself once its reader has ended (at once when it
  /// already has). The reader must have been started. The caller must not touch the
  /// client afterwards.
  void Abandon();

  /// Stop, wait until the reader has ended (no onPush call runs or follows), then as
  /// Abandon. For owners whose push handler goes away with them. The reader must have
  /// been started.
  void Close();

  bool hasPipe() const { return pipe >= 0; }

  PushHandler onPush;
  void* context;

 private:
  /// Outcome of reading one frame while holding readLock_.
  ClientRead ReadFrame(std::string* text);
  void SetPending(std::string text);
  /// Queues a push a caller read for the reader thread; answers its sequence number.
  uint64_t QueuePush(std::string text);
  void DeliverQueuedPushes();
  void EndCall();
  /// The reader let go of readLock_: a caller waiting for it may read now.
  void TokenReleased();

  const PipeTimings timings_;
  int pipe = -1;
  std::unique_ptr<FrameWriter> writer_;        // null without a pipe
  std::mutex callLock_;                        // serialises callers

  std::mutex readLock_;                        // held while consuming bytes
  std::unique_ptr<SocketFrameSource> source_;  // GUARDED_BY(readLock_)
  std::atomic<bool> ended_{false};             // the stream has ended or failed

  std::mutex answerLock;
  std::condition_variable answerReady;
  std::optional<std::string> pending;          // GUARDED_BY(answerLock)
  uint64_t tokenReleases_ = 0;                 // GUARDED_BY(answerLock): the reader let go of readLock_
  std::atomic<int64_t> lastActivity{0};        // monotonic ms

  std::mutex pushLock_;
  std::condition_variable pushesDone_;         // signalled after each queued push is handled
  std::deque<std::string> queuedPushes_;       // GUARDED_BY(pushLock_): read by a caller
  uint64_t pushesQueued_ = 0;                  // GUARDED_BY(pushLock_)
  uint64_t pushesDelivered_ = 0;               // GUARDED_BY(pushLock_)
  std::atomic<bool> callActive_{false};        // a caller may be reading
  WakeEvent wake_;                             // wakes the reader: queued pushes, Stop

  std::atomic<bool> released_{false};          // Abandon / onFinished handshake
};

}  // namespace parvel
