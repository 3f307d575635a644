// The base of every worker: three flags the owners look at, the order of the
// three virtual operations, and the thread procedure that runs a worker.
//
// Thread safety: `stop`, `startMs` and `finished` are atomics and may be read
// and written from any thread. Everything else about a worker is its own
// business. Ownership: a self-destroying worker (the default `onFinished`)
// deletes itself on its own thread once `run` is over, so no other thread may
// touch it after handing its work over. A worker that its owner destroys calls
// KeepForOwner() in its constructor: its thread then runs `onFinished` first
// and sets `finished` as its very last touch of the object, so the owner may
// delete it as soon as it sees `finished`.
#pragma once

#include <atomic>
#include <cstdint>

namespace parvel {

/// A worker that owns one detached operating-system thread. Never joined, never
/// restarted: owners that need the work again create a new object.
class Thread {
 public:
  Thread();
  /// Releases the object's own resources; neither stops nor waits for the thread.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  /// The worker's body, on the worker's thread.
  virtual void run() = 0;
  /// Called on the worker's thread after `run` has ended and `finished` is set.
  /// The default destroys the object.
  virtual void onFinished();

  /// Request to end; each worker's loop looks at it where it can.
  std::atomic<bool> stop{false};
  /// ms-of-day at which the worker was started.
  std::atomic<uint32_t> startMs;
  /// Set once `run` has ended, normally or by an exception.
  std::atomic<bool> finished{false};

 protected:
  /// For workers destroyed by their owner: `finished` is then set after
  /// `onFinished`, as the thread's last access to the object.
  void KeepForOwner() { keptByOwner_ = true; }

 private:
  friend int ThreadMain(Thread* worker);
  bool keptByOwner_ = false;
};

/// The thread procedure of every worker: `run`, contain standard exceptions
/// (one "Thread exception: ..." line on the debugger output), set finished,
/// `onFinished` (for owner-kept workers `onFinished`, then finished). Answers
/// the thread exit code 1.
int ThreadMain(Thread* worker);

/// The one way a worker is started: startMs again, finished and stop cleared,
/// then a detached thread running `ThreadMain`. Throws std::system_error when
/// the system cannot create a thread (the worker is then not started).
void StartThread(Thread* worker);

}  // namespace parvel
