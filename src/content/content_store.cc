#include "content/content_store.h"

#include <algorithm>

#include "content/content_folder.h"
#include "platform/clock.h"

namespace parvel {

namespace {

void StartOnThread(Content* item) { StartThread(item); }

}  // namespace

ContentStore::ContentStore(ContentOwner* service)
    : service_(service), databaseFolder_(service->CommonFolder() + "db/"), starter_(StartOnThread) {}

ContentStore::~ContentStore() = default;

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

void ContentStore::Queue(Content* item, int32_t level) {
  if (level < 1 || level > 7) return;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (item->level == 0) return;
    if (item->level > 0 && item->level < level && level != 4) return;
    if (item->level > 0) queues_[item->level].remove(item);
    item->level = level;
    if (level <= 3) {
      queues_[level].push_front(item);
    } else {
      queues_[level].push_back(item);
    }
  }
  wakeFlag_ = true;
  wakeSignal_.notify_all();
}

void ContentStore::Requeue(Content* item, int32_t level) {
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (item->level != 0) return;
    queues_[0].remove(item);
    if (item->parent != nullptr) item->parent->runningChildren--;
    if (level >= 1 && level <= 7) {
      item->level = level;
      queues_[level].push_front(item);
    } else {
      item->level = -1;
    }
  }
  wakeFlag_ = true;
  wakeSignal_.notify_all();
}

bool ContentStore::Dispatch() {
  bool started = false;
  std::unique_lock<std::mutex> guard(queueLock_);
  for (;;) {
    for (Content* item : queues_[0]) item->poll();
    const size_t running = queues_[0].size();
    if (running >= static_cast<size_t>(kMaxRunning)) return started;
    const int32_t lastLevel = running == 0 ? 7 : 3;
    Content* chosen = nullptr;
    for (int32_t level = 1; level <= lastLevel && chosen == nullptr; ++level) {
      for (Content* item : queues_[level]) {
        if (item->canStart()) {
          chosen = item;
          break;
        }
      }
    }
    if (chosen == nullptr) return started;
    chosen->startedUrgent = chosen->level < 4;
    queues_[chosen->level].remove(chosen);
    chosen->level = 0;
    queues_[0].push_front(chosen);
    if (chosen->parent != nullptr) chosen->parent->runningChildren++;
    guard.unlock();
    chosen->startMs = MsOfDay();
    chosen->finished = false;
    chosen->stop = false;
    try {
      starter_(chosen);
      started = true;
    } catch (const std::exception&) {
      // No thread: the item waits again where urgent work waits.
      Requeue(chosen, 3);
    }
    guard.lock();
  }
}

void ContentStore::RefreshNow() {
  refreshNow_ = true;
  wakeFlag_ = true;
  wakeSignal_.notify_all();
}

bool ContentStore::AnyRunningWanted() {
  std::lock_guard<std::mutex> guard(queueLock_);
  return std::any_of(queues_[0].begin(), queues_[0].end(),
                     [](Content* item) { return item->isWanted(); });
}

int32_t ContentStore::LevelOf(Content* item) {
  std::lock_guard<std::mutex> guard(queueLock_);
  return item->level;
}

size_t ContentStore::QueueLength(int32_t level) {
  std::lock_guard<std::mutex> guard(queueLock_);
  if (level < 0 || level > 7) return 0;
  return queues_[level].size();
}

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
    const uint32_t elapsed = (now - lastRefresh + 100) & 0x0FFFFFFFu;
    if (refreshNow_ || lastRefresh == 0 || elapsed > kRefreshIntervalMs) {
      RefreshPass(now);
      lastRefresh = now;
    }
    if (Dispatch()) wakeFlag_ = true;
    std::unique_lock<std::mutex> guard(tableLock_);
    if (!wakeFlag_) {
      wakeSignal_.wait_for(guard, std::chrono::milliseconds(5000), [this] { return wakeFlag_.load(); });
    }
    wakeFlag_ = false;
  }
}

}  // namespace parvel
