#include "store/message_store.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "content/content_store.h"
#include "identity/device_identity.h"
#include "json/json.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "store/merchant_list.h"
#include "store/store_owner.h"

namespace parvel {

namespace {

constexpr char kRegistryKey[] = "Software\\Parvel";
constexpr char kRegistryValue[] = "Settings";
constexpr size_t kRegistryMax = 32768;

}  // namespace

MessageStore::MessageStore(StoreOwner* storeOwner)
    : owner(storeOwner), keyStore(nullptr, storeOwner->Settings().serverKey, DeviceString()) {
  lastSaveMs = MsOfDay();
  startedAt = static_cast<int32_t>(UnixSeconds());
  if (!LoadSettingsFromRegistry() && !LoadStoreFile(owner->CommonFolder() + "data/settings.dat", true)) {
    // First start (or both copies unreadable): a new identity, saved with the
    // first periodic save.
    const std::string id = keyStore.NewDeviceId();
    const KeyPairBodies keys = keyStore.GenerateKeyPair();
    {
      std::lock_guard<std::mutex> guard(settingsLock);
      deviceId = id;
    }
    {
      std::lock_guard<std::mutex> guard(queueLock);
      nextNumber = "00000000";
    }
    publicKey = keys.publicBody;
    privateKey = keys.privateBody;
  }
  loaded = true;
}

bool MessageStore::LoadSettingsFromRegistry() {
  std::string blob;
  if (!ReadRegistryValue(kRegistryKey, kRegistryValue, kRegistryMax, &blob) || blob.empty()) return false;
  return LoadSettings(blob);
}

bool MessageStore::LoadStoreFile(const std::string& path, bool isSettings) {
  std::string bytes;
  if (!ReadFile(path, &bytes) || bytes.size() <= 4) return false;
  if (bytes.compare(0, 4, isSettings ? "TLY1" : "TLY2") != 0) return false;
  if (isSettings) return LoadSettings(bytes.substr(4));
  // Message records are read by the message-record work; the file is accepted.
  return true;
}

bool MessageStore::LoadSettings(const std::string& blob) {
  const std::optional<std::string> decrypted = keyStore.DecryptSettings(blob);
  if (!decrypted) return false;
  const std::string plain = decrypted->substr(0, decrypted->find('\0'));
  if (plain.empty()) return false;
  const JSONObject record(plain.c_str());
  publicKey = record.GetString("publickey");
  privateKey = record.GetString("privatekey");
  keyStore.LoadKeyPair(publicKey, privateKey);
  {
    std::lock_guard<std::mutex> guard(queueLock);
    nextNumber = record.GetString("nextno");
  }
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    deviceId = record.GetString("deviceid");
    loginStatus = record.GetString("loginstatus");
    loginStatusTime = record.GetString("loginstatustimestamp");
    accountInfo = record.GetString("accountinfo");
    accountInfoTime = record.GetString("accountinfotimestamp");
    cert = record.GetString("cert");
    userId = record.GetString("userid");
    pushToken = record.GetString("fbtoken");
    const double success = record.GetNumber("lastsuccess");
    lastSuccess = (success > static_cast<double>(UnixSeconds()) || success < 0) ? 0 : static_cast<int32_t>(success);
  }
  {
    const JSONObject cookieObject = record.GetObject("cookie");
    std::lock_guard<std::mutex> guard(cookieLock);
    for (const auto& [name, value] : cookieObject.Members()) cookies[name] = value.AsString();
  }
  if (record.Has("folder")) {
    const JSONObject folderObject = record.GetObject("folder");
    std::lock_guard<std::mutex> guard(folderLock);
    for (const auto& [name, value] : folderObject.Members()) {
      const double t = value.AsNumber();
      folders[name] = (t >= INT32_MIN && t <= INT32_MAX) ? static_cast<int32_t>(t < 0 ? t - 0.5 : t + 0.5) : 0;
    }
  }
  return true;
}

std::string MessageStore::SettingsText() {
  JSONObject record;
  record.Set("publickey", publicKey);
  record.Set("privatekey", privateKey);
  {
    std::lock_guard<std::mutex> guard(queueLock);
    record.Set("nextno", nextNumber);
  }
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    record.Set("deviceid", deviceId);
    record.Set("loginstatus", loginStatus);
    record.Set("loginstatustimestamp", loginStatusTime);
    record.Set("accountinfo", accountInfo);
    record.Set("accountinfotimestamp", accountInfoTime);
    record.Set("cert", cert);
    record.Set("userid", userId);
    record.Set("fbtoken", pushToken);
    record.Set("lastsuccess", static_cast<double>(lastSuccess));
  }
  JSONObject cookieObject;
  {
    std::lock_guard<std::mutex> guard(cookieLock);
    for (const auto& [name, value] : cookies) {
      if (!name.empty() && !value.empty()) cookieObject.Set(name, value);
    }
  }
  record.Set("cookie", cookieObject);
  JSONObject folderObject;
  {
    std::lock_guard<std::mutex> guard(folderLock);
    for (const auto& [name, time] : folders) {
      if (!name.empty() && time != 0) folderObject.Set(name, static_cast<double>(time));
    }
  }
  record.Set("folder", folderObject);
  return record.ToString();
}

void MessageStore::SaveState(bool withMessages) {
  (void)withMessages;  // the message files are written by the message-record work
  const std::string text = SettingsText();
  CreateFolders(owner->CommonFolder() + "data");
  const std::string blob = keyStore.EncryptSettings(text);
  if (blob.empty()) return;
  // Failures are retried by the next periodic save.
  WriteRegistryValue(kRegistryKey, kRegistryValue, blob);
  ReplaceFile(owner->CommonFolder() + "data/settings.dat", "TLY1" + blob);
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
    const uint32_t now = MsOfDay();
    uint32_t last;
    {
      std::lock_guard<std::mutex> guard(settingsLock);
      last = lastSaveMs;
    }
    const bool wasDirty = dirty.exchange(false);
    if (wasDirty || (now - last + 100) % 1048576 >= 60100) {
      {
        std::lock_guard<std::mutex> guard(settingsLock);
        lastSaveMs = now;
      }
      SaveState(wasDirty);
      if (wasDirty) owner->NotifyTableUpdate("message");
    }
    std::unique_lock<std::mutex> guard(queueLock);
    if (!wake) queueSignal.wait_for(guard, std::chrono::milliseconds(5000), [this] { return wake; });
    wake = false;
  }
}

}  // namespace parvel
