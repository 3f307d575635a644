// The content database's owner and scheduler: every folder object, the eight
// work queues, at most five units running, and the refresh loop that opens
// recently used folders.
//
// Thread safety: all public operations may be called from any thread.
// Locks: tableLock_ guards folderTable_; queueLock_ guards the queues and every
// item's level/startedUrgent/retryAtMs/runningChildren; wakeLock_ guards the
// wake-up wait and is taken last, alone, after the others are released (so a
// wake-up set between the loop's test and its wait is never lost). Order: a
// folder's lock before queueLock_; tableLock_ before queueLock_ (a new folder
// queues itself while tableLock_ is held). Nothing takes a folder's lock under
// queueLock_.
// Ownership: the store owns its folders (never removed while running); items
// are started on detached threads and never destroyed by the store. The store
// must outlive the threads it started (WaitForThreads, for tests and tools).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "content/content.h"
#include "content/content_owner.h"

namespace parvel {

class ContentFolder;

/// Owns the content folders and runs their units of work.
class ContentStore : public Thread {
 public:
  static constexpr int32_t kMaxRunning = 5;
  static constexpr uint32_t kRefreshIntervalMs = 18000100;
  /// Pause before an item whose thread could not be created is tried again.
  static constexpr uint32_t kStartRetryPauseMs = 1000;

  /// databaseFolder = service->CommonFolder() + "db/". Creates nothing on disk.
  explicit ContentStore(ContentOwner* service);
  ~ContentStore() override;

  /// The folder of that name, created on first use. Never null.
  ContentFolder* GetFolder(const std::string& name);
  /// The folder of that name, or null; creates nothing.
  ContentFolder* FindFolder(const std::string& name);

  /// Asks for work on an item at a level from 1 to 7.
  void Queue(Content* item, int32_t level);
  /// A unit of work ended: wait again at `level` (1 to 7) or go idle (-1).
  /// A waiting item starts no earlier than pauseMs from now.
  void Requeue(Content* item, int32_t level, uint32_t pauseMs = 0);
  /// Starts every item that may start now; answers whether it started one.
  bool Dispatch();
  /// The page command "sync": run the refresh pass on the next turn.
  void RefreshNow();
  /// Whether an item of that folder is running or waiting.
  bool HasWork(Content* parent);
  /// Whether a running item answers isWanted (the message store's status).
  bool AnyRunningWanted();

  /// The level an item has now (tests and diagnostics).
  int32_t LevelOf(Content* item);
  /// Number of items waiting at a level (0 = running).
  size_t QueueLength(int32_t level);

  ContentOwner* Service() const { return service_; }
  /// commonFolder + "db/".
  const std::string& DatabaseFolder() const { return databaseFolder_; }

  /// Requeue as a unit of work ends, on its own thread and holding no lock:
  /// this thread then starts what may start now, instead of waking the loop
  /// to do it (a thread switch saved per unit run one after another).
  void Finish(Content* item, int32_t level, uint32_t pauseMs = 0);

  /// How Dispatch starts an item; tests replace it to run nothing. Starting is
  /// then left to explicit Dispatch calls (Finish only requeues).
  void SetStarterForTest(std::function<void(Content*)> starter) {
    starter_ = std::move(starter);
    dispatchOnFinish_ = false;
  }
  /// The clock of the retry pauses (ms, monotonic); tests step their own.
  void SetClockForTest(std::function<uint64_t()> clock) { clock_ = std::move(clock); }
  /// Called by the loop with wakeLock_ held, between its look at the wake-up
  /// flag and its wait (tests put a wake-up into exactly that gap).
  void SetBeforeWaitForTest(std::function<void()> hook) { beforeWait_ = std::move(hook); }
  /// Waits until no thread the store started is alive; false after timeoutMs.
  bool WaitForThreads(uint32_t timeoutMs);

  void run() override;
  /// The store belongs to the service; it is not destroyed when its loop ends.
  void onFinished() override {}

 private:
  void RefreshPass(uint32_t now);
  /// Requeue without the wake-up; false when the item was not running.
  bool Take(Content* item, int32_t level, uint32_t pauseMs);
  /// Sets wakeFlag_ and wakes the loop, under wakeLock_.
  void Wake();
  /// The default starter: a detached thread running ThreadMain, counted.
  void StartCounted(Content* item);

  ContentOwner* const service_;
  const std::string databaseFolder_;

  std::mutex tableLock_;
  std::unordered_map<std::string, std::unique_ptr<ContentFolder>> folderTable_;  // GUARDED_BY(tableLock_)

  std::mutex queueLock_;
  std::array<std::list<Content*>, 8> queues_;  // GUARDED_BY(queueLock_)

  std::mutex wakeLock_;
  std::condition_variable wakeSignal_;  // waited on under wakeLock_
  std::atomic<bool> wakeFlag_{false};   // written under wakeLock_
  std::atomic<bool> refreshNow_{false};

  std::function<void(Content*)> starter_;
  std::function<uint64_t()> clock_;
  std::function<void()> beforeWait_;
  bool dispatchOnFinish_ = true;
  std::mutex threadsLock_;
  std::condition_variable threadsDone_;  // waited on under threadsLock_
  int32_t liveThreads_ = 0;             // GUARDED_BY(threadsLock_)
};

}  // namespace parvel
