#include "store/message_store.h"

#include <cstdio>
#include <cstdlib>

#include "content/content_store.h"
#include "identity/device_identity.h"
#include "json/json.h"
#include "platform/clock.h"
#include "store/merchant_list.h"
#include "store/store_owner.h"

namespace parvel {

MessageStore::MessageStore(StoreOwner* storeOwner)
    : owner(storeOwner), keyStore(nullptr, storeOwner->Settings().serverKey, DeviceString()) {
  lastSaveMs = MsOfDay();
  startedAt = static_cast<int32_t>(UnixSeconds());
  loaded = true;
}

MessageStore::~MessageStore() = default;

std::string MessageStore::GetValue(const std::string& name) {
  if (name == "fbtoken") {
    std::lock_guard<std::mutex> guard(settingsLock);
    return "--" + pushToken + "--";
  }
  if (name == "userid" || name == "error") {
    std::string status;
    {
      std::lock_guard<std::mutex> guard(settingsLock);
      status = loginStatus;
    }
    if (status.empty()) return std::string();
    return JSONObject(status.c_str()).GetString(name == "userid" ? "userid" : "err");
  }
  std::lock_guard<std::mutex> guard(cookieLock);
  auto found = cookies.find(name);
  return found == cookies.end() ? std::string() : found->second;
}

std::string MessageStore::GetLoginStatus() {
  std::lock_guard<std::mutex> guard(settingsLock);
  return loginStatus;
}

int32_t MessageStore::GetOfflineCount() {
  std::lock_guard<std::mutex> guard(settingsLock);
  return failureCount;
}

void MessageStore::TouchFolder(const std::string& name) {
  {
    std::lock_guard<std::mutex> guard(folderLock);
    folders[name] = static_cast<int32_t>(UnixSeconds());
  }
  dirty = true;
}

std::vector<std::pair<std::string, int32_t>> MessageStore::CopyFolders() {
  std::lock_guard<std::mutex> guard(folderLock);
  return {folders.begin(), folders.end()};
}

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
  wake = true;
  queueSignal.notify_one();
}

bool MessageStore::TakeQueueItem(QueueItem* item) {
  std::lock_guard<std::mutex> guard(queueLock);
  if (queue.empty()) return false;
  *item = std::move(queue.front());
  queue.pop_front();
  return true;
}

void MessageStore::UpdateStatus(int32_t event) { UpdateStatusAt(event, UnixSeconds()); }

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
        lastAttempt = nowSeconds;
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
          failureCount++;
          offline = true;
        }
        break;
      default:
        break;
    }
    text = StatusTextLocked(now);
  }
  owner->SetSyncState(text);
}

std::string MessageStore::NextMessageId() {
  std::string number;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    char* end = nullptr;
    const long long current = std::strtoll(nextNumber.c_str(), &end, 10);
    // An unreadable number restarts above the time of day, so no id repeats.
    long long next = (end == nextNumber.c_str() || *end != '\0' || current < 0 || current >= INT32_MAX)
                         ? static_cast<long long>(UnixSeconds() % 100000000)
                         : current + 1;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%08lld", next);
    nextNumber = buffer;
    number = nextNumber;
  }
  std::string device;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    device = deviceId;
  }
  const UtcTime t = NowUtc();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d.%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return device + "-" + stamp + "." + number;
}

std::string MessageStore::SignWithCert(const std::string& text) {
  std::string certificate;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    certificate = cert;
  }
  return keyStore.SignText(certificate, text);
}

void MessageStore::SetPushToken(const std::string& token) {
  std::string oldToken, user, device;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    if (token == pushToken) return;
    oldToken = pushToken;
    user = userId;
    device = deviceId;
  }
  if (!user.empty()) {
    JSONObject request;
    request.Set("id", NextMessageId());
    request.Set("devid", device);
    request.Set("userid", user);
    request.Set("to", "-");
    request.Set("todev", "-");
    request.Set("request", "renew");
    request.Set("prevfbtoken", oldToken);
    request.Set("setfbtoken", token.empty() ? std::string("-") : token);
    JSONObject wrapper;
    wrapper.Set("mess", SignWithCert(request.ToString()));
    Enqueue(1, "[" + wrapper.ToString() + "]", "", "", "");
  }
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    pushToken = token;
  }
  dirty = true;
}

std::string MessageStore::AccountTable() { return "{}"; }

std::string MessageStore::MessagesSince(int32_t number) {
  (void)number;
  return "{}";
}

void MessageStore::run() {
  if (MerchantList* merchants = owner->GetMerchants()) merchants->Rebuild();
  while (!stop) {
    // Queue items stay queued until the message records take them.
    if (MerchantList* merchants = owner->GetMerchants()) merchants->Tick();
    UpdateStatus(0);
    std::unique_lock<std::mutex> guard(queueLock);
    if (!wake) queueSignal.wait_for(guard, std::chrono::milliseconds(5000), [this] { return wake; });
    wake = false;
  }
}

}  // namespace parvel
