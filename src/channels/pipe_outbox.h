// Frames on their way to one pipe client, and the one thread that writes what slow
// clients did not take at once.
//
// Thread safety: an Outbox may be used from any number of threads. Its lock serialises the
// queue and every write to its socket, so frames never mix and leave in the order they
// were queued. Writes under the lock never wait (the socket is non-blocking): waiting for a
// slow client is the OutboxPump's job, or, for an answer, the connection thread's, on a
// condition variable without the lock. Lock order: an Outbox's lock before the pump's.
// Ownership: an Outbox owns its socket and closes it when the last holder lets go (its
// connection, a broadcast in progress, the pump); Close ends its use before that. The pump
// must outlive every Outbox that uses it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/pipe_frames.h"
#include "platform/unix_socket.h"

namespace parvel {

class OutboxPump;

/// The outgoing frames of one connection: answers, which its own thread waits for, and
/// push messages, which a broadcast queues without waiting.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  /// Unwritten bytes a client may fall behind by: twice the largest frame a client takes.
  /// A client that reads, but slower than pushes come, is told to stop beyond it.
  static constexpr size_t kMaxBehindBytes = 2 * static_cast<size_t>(kClientMaxFrame);

  /// `fd` becomes the Outbox's. `stopFlag` (the connection's stop flag) is set when the
  /// client is told to stop; it is not touched after Close.
  Outbox(int fd, OutboxPump* pump, int writeMs, std::atomic<bool>* stopFlag);
  /// Closes the socket.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  int fd() const { return fd_; }

  /// Queues an answer frame and waits at most writeMs until it is written whole. An earlier
  /// answer that is still part-written goes first; when it has not gone within writeMs
  /// either, this one is not queued. kOk, kTimeout (the frame stays queued and is finished
  /// later, or was not queued) or kClosed (the client has gone or was told to stop).
  IoStatus Answer(std::string frame);

  /// Queues a push frame without waiting. A client that does not take a write within
  /// writeMs (the frame's length, then its text, or the rest of an earlier frame ahead of
  /// it), or falls behind by more than kMaxBehindBytes, is told to stop: its stop flag is
  /// set, its socket shut down, its frames dropped. False when that has already happened
  /// or the Outbox is closed.
  bool Push(std::shared_ptr<const std::string> frame);

  /// Drops the queued frames and shuts the socket down, so that its reader sees the end
  /// of the stream; nothing is written afterwards.
  void Close();

  /// True once the client was told to stop, has gone, or Close was called.
  bool Ended();

 private:
  friend class OutboxPump;

  struct Item {
    std::shared_ptr<const std::string> frame;
    size_t done;    // bytes written
    bool push;
    uint64_t seq;   // order of queuing, from 1
  };
  /// What the pump is to do with an Outbox after its turn.
  struct Turn {
    bool keep;           // still has bytes to write
    uint64_t deadline;   // 0: none
  };

  // Writes what the socket takes now. Requires lock_.
  void WriteLocked(uint64_t now);
  // Ends the Outbox: frames dropped, socket shut down, waiters woken. Requires lock_.
  void EndLocked();
  // Hands the Outbox to the pump unless it has it. Requires lock_.
  void WatchLocked();
  // The pump's turn: writes when `writable`, tells the client to stop once the deadline
  // has passed. Called on the pump's thread only.
  Turn PumpTurn(bool writable, uint64_t now);

  const int fd_;
  OutboxPump* const pump_;
  const int writeMs_;

  std::mutex lock_;
  std::condition_variable progress_;     // an item was written whole, or the Outbox ended
  std::deque<Item> items_;               // GUARDED_BY(lock_)
  uint64_t queued_ = 0;                  // GUARDED_BY(lock_): seq of the last item queued
  uint64_t completed_ = 0;               // GUARDED_BY(lock_): seq of the last item written whole
  size_t pushes_ = 0;                    // GUARDED_BY(lock_): push items in items_
  size_t answers_ = 0;                   // GUARDED_BY(lock_): answer items in items_
  size_t behind_ = 0;                    // GUARDED_BY(lock_): unwritten bytes in items_
  uint64_t deadline_ = 0;                // GUARDED_BY(lock_): while a push waits, progress due by then
  bool watched_ = false;                 // GUARDED_BY(lock_): the pump holds it
  bool ended_ = false;                   // GUARDED_BY(lock_)
  std::atomic<bool>* stopFlag_;          // GUARDED_BY(lock_); null after Close
};

/// One thread that finishes the writes slow clients did not take at once and tells the
/// ones that take nothing for too long to stop.
class OutboxPump {
 public:
  OutboxPump();
  /// Stops the thread.
  ~OutboxPump();
  OutboxPump(const OutboxPump&) = delete;
  OutboxPump& operator=(const OutboxPump&) = delete;

  /// Ends the thread and drops every Outbox it holds. Idempotent.
  void Stop();

 private:
  friend class Outbox;
  /// Takes an Outbox (called with its lock held).
  void Watch(std::shared_ptr<Outbox> outbox);
  /// Lets go of an Outbox (called with its lock held, on the pump's thread).
  void Unwatch(const Outbox* outbox);
  /// Makes the thread look at its Outboxes again (a new deadline).
  void Wake() { wake_.Set(); }
  void Loop();

  WakeEvent wake_;
  std::mutex lock_;
  std::vector<std::shared_ptr<Outbox>> watched_;   // GUARDED_BY(lock_)
  bool stopping_ = false;                          // GUARDED_BY(lock_)
  std::thread thread_;
};

}  // namespace parvel
