// A process's end of the pipe: sends requests and waits for their answers, and hands
// push messages to a handler on its reader thread.
//
// Thread safety: Call may be called from any thread, one call at a time (a lock
// serialises callers). The reader (run) is the only thread reading the socket and the
// only one calling onPush. `answerLock` guards `pending`; lastActivity is atomic.
// Ownership: the owner creates the Client and starts its reader with StartThread. As the
// thread procedure still runs onFinished after setting `finished`, a started client is
// never deleted by its owner: Abandon or Close hand it back, and whichever of them and the
// reader's end comes second destroys it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "channels/pipe_frames.h"
#include "channels/pipe_options.h"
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
  /// Nothing: the owner destroys the client (or it destroys itself after Abandon).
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
  const PipeTimings timings_;
  int pipe = -1;
  std::mutex callLock_;                    // serialises callers
  std::mutex answerLock;
  std::condition_variable answerReady;
  std::optional<std::string> pending;      // GUARDED_BY(answerLock)
  std::atomic<bool> pendingSet_{false};    // mirrors pending.has_value() for the lock-free spin
  std::atomic<int64_t> lastActivity{0};    // monotonic ms
  std::atomic<bool> released_{false};      // Abandon / onFinished handshake
  FrameWriter* writer_ = nullptr;          // owned; null without a pipe
};

}  // namespace parvel
