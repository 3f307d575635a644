/*
 * Keeps one ContentFolder per name and schedules Content items across eight queues: index 0 holds
 * running items, 1 to 7 hold waiting ones, and a lower level is more urgent. Queue places an item,
 * Dispatch moves items that may start into queue 0 and hands them to starter_, and Finish or
 * Requeue take a running item back out, either to wait again or to go idle at level -1. The run
 * loop alternates a refresh pass, which opens recently used folders through GetFolder, with
 * Dispatch. It then sleeps on wakeSignal_ until Wake is called or five seconds pass.
 */
#include "content/content_store.h"

#include <algorithm>
#include <thread>

#include "content/content_folder.h"
#include "platform/clock.h"

namespace parvel {

// By default each item runs on a counted thread, and clock_ measures the retry pauses;
// databaseFolder_ is only a path.
ContentStore::ContentStore(ContentOwner* service)
    : service_(service),
      databaseFolder_(service->CommonFolder() + "db/"),
      starter_([this](Content* item) { StartCounted(item); }),
      clock_(TickMs) {
  KeepForOwner();
}

ContentStore::~ContentStore() = default;

// Keys are the names exactly as given, so "Shop" and "shop" get two objects. Because lookup and
// insert happen under one hold of tableLock_, two callers with the same new name still get one
// folder.
ContentFolder* ContentStore::GetFolder(const std::string& name) {
  std::lock_guard<std::mutex> guard(tableLock_);
  auto found = folderTable_.find(name);
  if (found != folderTable_.end()) return found->second.get();
  // The constructor queues the first check: tableLock_ before queueLock_.
  auto folder = std::make_unique<ContentFolder>(this, name);
  ContentFolder* result = folder.get();
  folderTable_.emplace(name, std::move(folder));
  return result;
}

ContentFolder* ContentStore::FindFolder(const std::string& name) {
  std::lock_guard<std::mutex> guard(tableLock_);
  auto found = folderTable_.find(name);
  return found == folderTable_.end() ? nullptr : found->second.get();
}

// Example: an item waiting at 2 that is asked for 6 stays at 2; asked for 4, it moves to the back
// of queue 4; asked for 1, it moves to the front of queue 1. Levels out of range are ignored, and
// so are running items (level 0).
void ContentStore::Queue(Content* item, int32_t level) {
  if (level < 1 || level > 7) return;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (item->level == 0) return;
    if (item->level > 0 && item->level < level && level != 4) return;
    // The item leaves its old queue first, so it is never in two queues.
    if (item->level > 0) queues_[item->level].remove(item);
    item->level = level;
    if (level <= 3) {
      queues_[level].push_front(item);
    } else {
      queues_[level].push_back(item);
    }
  }
  // The wake-up happens after queueLock_ is released, which keeps wakeLock_ outside the other
  // locks.
  Wake();
}

void ContentStore::Requeue(Content* item, int32_t level, uint32_t pauseMs) {
  if (Take(item, level, pauseMs)) Wake();
}

// Only a running item (level 0) is taken. Its run ends here, so its parent's runningChildren drops
// by one. A level outside 1 to 7 parks it at -1, in no queue.
bool ContentStore::Take(Content* item, int32_t level, uint32_t pauseMs) {
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (item->level != 0) return false;
    queues_[0].remove(item);
    if (item->parent != nullptr) item->parent->runningChildren--;
    // Example: pauseMs 1000 at clock 5000 gives retryAtMs 6000, and Dispatch skips the item until
    // the clock reaches 6000.
    item->retryAtMs = pauseMs == 0 ? 0 : clock_() + pauseMs;
    if (level >= 1 && level <= 7) {
      item->level = level;
      // The item goes to the front, so it is ahead of the others already waiting at that level.
      queues_[level].push_front(item);
    } else {
      item->level = -1;
    }
  }
  return true;
}

void ContentStore::Finish(Content* item, int32_t level, uint32_t pauseMs) {
  // With a test starter nothing runs on its own, so the end of a unit only requeues and wakes the
  // loop.
  if (!dispatchOnFinish_) {
    Requeue(item, level, pauseMs);
    return;
  }
  // This thread starts what may start now; waking the loop to do the same
  // would only cost a thread switch per unit.
  if (Take(item, level, pauseMs)) Dispatch();
}

void ContentStore::Wake() {
  {
    std::lock_guard<std::mutex> guard(wakeLock_);
    wakeFlag_ = true;
  }
  wakeSignal_.notify_all();
}

// The thread is counted before it exists, so WaitForThreads cannot see zero while one is being
// made. If std::thread throws, the count is undone and the error reaches Dispatch, which requeues
// the item.
void ContentStore::StartCounted(Content* item) {
  {
    std::lock_guard<std::mutex> guard(threadsLock_);
    ++liveThreads_;
  }
  try {
    std::thread([this, item] {
      ThreadMain(item);
      // The item is no longer touched; only the count is.
      std::lock_guard<std::mutex> guard(threadsLock_);
      if (--liveThreads_ == 0) threadsDone_.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> guard(threadsLock_);
    --liveThreads_;
    throw;
  }
}

// The predicate form survives spurious wakeups; false means threads were still alive at the
// timeout.
bool ContentStore::WaitForThreads(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(threadsLock_);
  return threadsDone_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return liveThreads_ == 0; });
}

bool ContentStore::Dispatch() {
  bool started = false;
  std::unique_lock<std::mutex> guard(queueLock_);
  for (;;) {
    // Every running item is polled on each turn, before the limit is checked.
    for (Content* item : queues_[0]) item->poll();
    const size_t running = queues_[0].size();
    if (running >= static_cast<size_t>(kMaxRunning)) return started;
    // While anything runs, only levels 1 to 3 may start; with nothing running, all seven are
    // searched. Example: with one item running, an item waiting at 5 does not start.
    const int32_t lastLevel = running == 0 ? 7 : 3;
    const uint64_t now = clock_();
    Content* chosen = nullptr;
    // The lowest level is searched first. Within a level, the first item that is not pausing and
    // can start is chosen; skipped items keep their place.
    for (int32_t level = 1; level <= lastLevel && chosen == nullptr; ++level) {
      for (Content* item : queues_[level]) {
        if (item->retryAtMs > now) continue;  // still pausing after a failure
        if (item->canStart()) {
          chosen = item;
          break;
        }
      }
    }
    if (chosen == nullptr) return started;
    const int32_t chosenLevel = chosen->level;
    // True only when the item came from levels 1 to 3; an item requeued at 7 and started from
    // there gets false.
    chosen->startedUrgent = chosenLevel < 4;
    queues_[chosen->level].remove(chosen);
    chosen->level = 0;
    queues_[0].push_front(chosen);
    if (chosen->parent != nullptr) chosen->parent->runningChildren++;
    // queueLock_ is released before starting, because the failure path calls Requeue, which takes
    // queueLock_ again.
    guard.unlock();
    chosen->startMs = MsOfDay();
    chosen->finished = false;
    chosen->stop = false;
    try {
      starter_(chosen);
      started = true;
    } catch (const std::exception&) {
      // No thread: the item waits where it was, after a pause, so this loop
      // does not pick it again at once.
      Requeue(chosen, chosenLevel, kStartRetryPauseMs);
    }
    // The lock is taken again for the next turn; the loop ends only at the running limit or when
    // nothing may start.
    guard.lock();
  }
}

void ContentStore::RefreshNow() {
  refreshNow_ = true;
  Wake();
}

bool ContentStore::AnyRunningWanted() {
  std::lock_guard<std::mutex> guard(queueLock_);
  return std::any_of(queues_[0].begin(), queues_[0].end(),
                     [](Content* item) { return item->isWanted(); });
}

// Scans all eight queues, running ones included, comparing parent pointers.
bool ContentStore::HasWork(Content* parent) {
  std::lock_guard<std::mutex> guard(queueLock_);
  for (const auto& queue : queues_) {
    for (Content* item : queue) {
      if (item->parent == parent) return true;
    }
  }
  return false;
}

int32_t ContentStore::LevelOf(Content* item) {
  std::lock_guard<std::mutex> guard(queueLock_);
  return item->level;
}

size_t ContentStore::QueueLength(int32_t level) {
  std::lock_guard<std::mutex> guard(queueLock_);
  // Levels out of range count as empty.
  if (level < 0 || level > 7) return 0;
  return queues_[level].size();
}

// Example: with use times now-100, now-80000 and now-90000, the latest is now-100, which is within
// a week (604800 s). The names used within a day (86400 s) of it, the first two, are opened. Empty
// names are ignored, and nothing opens when the latest use is over a week old.
void ContentStore::RefreshPass(uint32_t now) {
  (void)now;
  refreshNow_ = false;
  const int64_t nowSeconds = UnixSeconds();
  std::vector<std::string> names;
  const auto folders = service_->CopyFolders();
  int64_t latest = 0;
  for (const auto& [name, time] : folders) {
    if (!name.empty() && time > latest) latest = time;
  }
  if (latest > nowSeconds - 604800) {
    for (const auto& [name, time] : folders) {
      if (!name.empty() && time > latest - 86400) names.push_back(name);
    }
  }
  for (const std::string& name : names) GetFolder(name);
}

void ContentStore::run() {
  uint32_t lastRefresh = 0;
  while (!stop) {
    const uint32_t now = MsOfDay();
    // A lastRefresh of 0 forces the first pass. Example: lastRefresh 1000 and now 6000 give
    // elapsed 5100; the mask keeps 28 bits of the unsigned difference.
    const uint32_t elapsed = (now - lastRefresh + 100) & 0x0FFFFFFFu;
    if (refreshNow_ || lastRefresh == 0 || elapsed > kRefreshIntervalMs) {
      RefreshPass(now);
      lastRefresh = now;
    }
    // Setting the flag after a start makes the wait below return at once, so the next turn
    // dispatches again.
    if (Dispatch()) Wake();
    std::unique_lock<std::mutex> guard(wakeLock_);
    // The wait ends on a wake-up or after at most five seconds, so the refresh interval is checked
    // at least that often.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    while (!wakeFlag_) {
      if (beforeWait_) beforeWait_();
      if (wakeSignal_.wait_until(guard, deadline) == std::cv_status::timeout) break;
    }
    // The flag is cleared once the wait ends; a Wake during the next turn sets it again, so that
    // turn's wait returns at once.
    wakeFlag_ = false;
  }
}

}  // namespace parvel
