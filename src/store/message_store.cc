/*
 * Builds the device's store and drives it with one worker loop. The constructor removes leftover
 * replacement files, then loads settings (registry copy first, then the settings file, otherwise a
 * new identity) and then messages. Other threads call Enqueue, which appends to a deque under
 * queueLock and wakes the loop. run drains that queue item by item. When the queue is empty, it
 * makes an idle pass (request step, merchant tick, status refresh, timed save and archive) and
 * then waits for a wake or for five seconds. UpdateStatusAt updates the connection fields under
 * settingsLock and hands the owner a status text whose first character is a digit code.
 */
#include "store/message_store.h"

#include <cstdio>
#include <exception>

#include "content/content_store.h"
#include "identity/device_identity.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "store/merchant_list.h"
#include "store/store_owner.h"

namespace parvel {

namespace {

// Elapsed milliseconds are reduced modulo this value; since it divides 2^32, unsigned wrap-around
// of now - last keeps the same remainder.
constexpr uint32_t kClockWrapMs = 1048576;
constexpr uint32_t kSaveIntervalMs = 60000;
constexpr uint32_t kIdleWaitMs = 5000;

}  // namespace

MessageStore::MessageStore(StoreOwner* storeOwner)
    : owner(storeOwner), keyStore(nullptr, storeOwner->Settings().serverKey, DeviceString()) {
  // The service never destroys its store; tests do, once its loop has ended.
  KeepForOwner();
  lastSaveMs = MsOfDay();
  pollMs = lastArchiveMs = lastSaveMs;
  startedAt = static_cast<int32_t>(UnixSeconds());
  const std::string common = owner->CommonFolder();
  // An atomic replace cut short by a crash leaves its temporary file behind.
  RemoveStaleReplacements(SettingsFilePath(common));
  RemoveStaleReplacements(common + "data/messages.dat");
  RemoveStaleReplacements(owner->UserFolder() + "messages.dat");
  RemoveStaleReplacements(RegistryValuePath("Software\\Parvel", "Settings"));
  // The registry copy is tried first. Only when both copies fail to load is a new identity made.
  if (!LoadSettingsFromRegistry() && !LoadStoreFile(SettingsFilePath(common), true)) NewIdentity();
  // The common data file wins; the user-folder file is read only when that one does not load.
  if (!LoadStoreFile(common + "data/messages.dat", false)) LoadStoreFile(owner->UserFolder() + "messages.dat", false);
  loaded = true;
}

// A worker may still run after the store is gone. The flight pointer is copied under queueLock,
// which is then released, and only then is the flight's own lock taken to clear its store pointer.
// The two locks are never held together, and a later End cannot reach this object.
MessageStore::~MessageStore() {
  std::shared_ptr<RequestFlight> last;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    last = flight;
  }
  if (last) {
    std::lock_guard<std::mutex> guard(last->lock);
    last->store = nullptr;
  }
}

// The push is done and queueLock released before Wake, because Wake takes the same non-recursive
// lock.
void MessageStore::Enqueue(int32_t kind, const std::string& body, const std::string& id,
                           const std::string& origin, const std::string& prefix) {
  {
    std::lock_guard<std::mutex> guard(queueLock);
    queue.push_back(QueueItem{kind, body, id, origin, prefix});
  }
  Wake();
}

void MessageStore::Wake() {
  std::lock_guard<std::mutex> guard(queueLock);
  // The flag, not only the notify, carries the wake. A Wake that comes during an idle pass is seen
  // by run's check before it waits, so it is not lost.
  wake = true;
  queueSignal.notify_one();
}

bool MessageStore::TakeQueueItem(QueueItem* item) {
  std::lock_guard<std::mutex> guard(queueLock);
  // When the queue is empty, *item is left untouched.
  if (queue.empty()) return false;
  *item = std::move(queue.front());
  queue.pop_front();
  return true;
}

void MessageStore::HandleRemainingItems() {
  QueueItem item;
  while (TakeQueueItem(&item)) {
    try {
      // An exception is logged and ends only its own item, so the rest of the queue is still
      // handled.
      HandleQueueItem(item);
    } catch (const std::exception& e) {
      DebugOutput(std::string("Queue item exception: ") + e.what());
    }
  }
}

void MessageStore::UpdateStatus(int32_t event) { UpdateStatusAt(event, UnixSeconds()); }

// The first character codes the state: 0 connecting, 1 online, 2 offline, 3 updating. Offline age
// is shown as a count of sec., min., hrs. or days; for example, 7200 s gives "2Offline 2 hrs.".
std::string MessageStore::StatusTextLocked(int64_t now) {
  auto offlineText = [&]() -> std::string {
    if (lastSuccess == 0) return "2Offline";
    const int64_t d = now - lastSuccess;
    char buffer[256];
    if (d < 60) {
      std::snprintf(buffer, sizeof buffer, "2Offline %d sec.", static_cast<int>(d));
    } else if (d < 3600) {
      std::snprintf(buffer, sizeof buffer, "2Offline %d min.", static_cast<int>(d / 60));
    } else if (d < 86400) {
      std::snprintf(buffer, sizeof buffer, "2Offline %d hrs.", static_cast<int>(d / 3600));
    } else {
      std::snprintf(buffer, sizeof buffer, "2Offline %d days.", static_cast<int>(d / 86400));
    }
    return buffer;
  };
  ContentStore* content = owner->GetContentStore();
  if (content != nullptr && content->AnyRunningWanted()) return "3Updating";
  if (offline) return offlineText();
  // Within 15 s of start and with no success since then, the state reads as connecting rather than
  // offline.
  if (now - startedAt < 15 && lastSuccess < startedAt) return "0Connecting";
  if (lastSuccess >= startedAt && now - lastSuccess < 540 &&
      (lastSuccess >= lastAttempt || now - lastAttempt < 5)) {
    return "1Online";
  }
  return offlineText();
}

void MessageStore::UpdateStatusAt(int32_t event, int64_t now) {
  const int32_t nowSeconds = static_cast<int32_t>(now);
  std::string text;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    switch (event) {
      case 1:
        // The first request since the last success starts the clock: requests
        // that fail and are sent again must not keep the status "online".
        if (lastAttempt <= lastSuccess) lastAttempt = nowSeconds;
        break;
      case 2:
        lastSuccess = nowSeconds;
        offline = false;
        break;
      case 3:
        lastAttempt = lastSuccess = nowSeconds - 6;
        break;
      case 4:
        if (!offline) {
          // Counted only when going from online to offline, so repeated failures while offline
          // count once.
          failureCount++;
          offline = true;
        }
        break;
      case 5:
        // The page asked for news: the next idle pass polls the service.
        syncNow = true;
        break;
      default:
        break;
    }
    text = StatusTextLocked(now);
  }
  // Called after settingsLock is released, so the owner runs without the store's lock.
  owner->SetSyncState(text);
}

void MessageStore::run() {
  if (MerchantList* merchants = owner->GetMerchants()) merchants->Rebuild();
  while (!stop) {
    QueueItem item;
    if (TakeQueueItem(&item)) {
      // Items are handled back to back; a failure ends that item only.
      try {
        HandleQueueItem(item);
      } catch (const std::exception& e) {
        DebugOutput(std::string("Queue item exception: ") + e.what());
      }
      // The queue is emptied before any idle pass runs.
      continue;
    }
    try {
      IdlePass(MsOfDay());
    } catch (const std::exception& e) {
      DebugOutput(std::string("Message store exception: ") + e.what());
    }
    std::unique_lock<std::mutex> guard(queueLock);
    // The predicate guards against spurious wakeups. Clearing wake afterwards lets the next Wake
    // end the next wait.
    if (!wake) queueSignal.wait_for(guard, std::chrono::milliseconds(kIdleWaitMs), [this] { return wake; });
    wake = false;
  }
}

void MessageStore::IdlePass(uint32_t now) {
  RequestStep(now);
  if (MerchantList* merchants = owner->GetMerchants()) merchants->Tick();
  // Event 0 changes no field and only recomputes the status text.
  UpdateStatus(0);
  uint32_t last;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    last = lastSaveMs;
  }
  // Saves when the store is dirty or when 60 s have passed: last=0 and now=60000 gives 60100,
  // which saves, while now=59999 gives 60099, which does not. The +100 keeps a clock reading up to
  // 100 ms behind last from counting as nearly a full wrap.
  if (dirty || (now - last + 100) % kClockWrapMs >= kSaveIntervalMs + 100) {
    // dirty is cleared before saving, so a mark set during the save survives to the next pass.
    const bool wasDirty = dirty.exchange(false);
    {
      std::lock_guard<std::mutex> guard(settingsLock);
      lastSaveMs = now;
    }
    // Reading the day files marks their folders used (and the store dirty),
    // so archiving runs on the minute, not on every save it causes itself.
    bool archive = false;
    {
      std::lock_guard<std::mutex> guard(settingsLock);
      if ((now - lastArchiveMs + 100) % kClockWrapMs >= kSaveIntervalMs + 100) {
        lastArchiveMs = now;
        archive = true;
      }
    }
    // Records dropped by archiving require writing the messages, even when nothing else marked the
    // store dirty.
    if (archive && ArchiveMessages()) {
      SaveState(true);
      owner->NotifyTableUpdate("message");
    } else {
      SaveState(wasDirty);
      if (wasDirty) owner->NotifyTableUpdate("message");
    }
  }
}

}  // namespace parvel
