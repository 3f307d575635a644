// The content database's owner and scheduler: every folder object, the eight
// work queues, at most five units running, and the refresh loop that opens
// recently used folders.
//
// Thread safety: all public operations may be called from any thread.
// Locks: tableLock_ guards folderTable_ and the wake-up wait; queueLock_ guards
// the queues and every item's level/startedUrgent/runningChildren. Order: a
// folder's lock before queueLock_; tableLock_ before queueLock_ (a new folder
// queues itself while tableLock_ is held). Nothing takes a folder's lock under
// queueLock_.
// Ownership: the store owns its folders (never removed while running); items
// are started on detached threads and never destroyed by the store.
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
  void Requeue(Content* item, int32_t level);
  /// Starts every item that may start now; answers whether it started one.
  bool Dispatch();
  /// The page command "sync": run the refresh pass on the next turn.
  void RefreshNow();
  /// Whether a running item answers isWanted (the message store's status).
  bool AnyRunningWanted();

  /// The level an item has now (tests and diagnostics).
  int32_t LevelOf(Content* item);
  /// Number of items waiting at a level (0 = running).
  size_t QueueLength(int32_t level);

  ContentOwner* Service() const { return service_; }
  /// commonFolder + "db/".
  const std::string& DatabaseFolder() const { return databaseFolder_; }

  /// How Dispatch starts an item; tests replace it to run nothing.
  void SetStarterForTest(std::function<void(Content*)> starter) { starter_ = std::move(starter); }

  void run() override;
  /// The store belongs to the service; it is not destroyed when its loop ends.
  void onFinished() override {}

 private:
  void RefreshPass(uint32_t now);

  ContentOwner* const service_;
  const std::string databaseFolder_;

  std::mutex tableLock_;
  std::condition_variable wakeSignal_;  // waited on under tableLock_
  std::unordered_map<std::string, std::unique_ptr<ContentFolder>> folderTable_;  // GUARDED_BY(tableLock_)

  std::mutex queueLock_;
  std::array<std::list<Content*>, 8> queues_;  // GUARDED_BY(queueLock_)

  std::atomic<bool> wakeFlag_{false};
  std::atomic<bool> refreshNow_{false};
  std::function<void(Content*)> starter_;
};

}  // namespace parvel
