// The settings record: its two encrypted copies (the registry value and
// "data/settings.dat"), loading, saving, a new identity and log-out.

#include <cstdio>
#include <optional>

#include "identity/device_identity.h"
#include "json/json.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "store/message_store.h"
#include "store/store_owner.h"

namespace parvel {

namespace {

constexpr char kRegistryKey[] = "Software\\Parvel";
constexpr char kRegistryValue[] = "Settings";
constexpr size_t kRegistryMax = 32768;

/// "20261215-094512": a suffix that sorts by time and never clashes in practice.
std::string AsideSuffix() {
  const UtcTime t = NowUtc();
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, ".unreadable-%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  return buffer;
}

}  // namespace

std::string SettingsFilePath(const std::string& commonFolder) { return commonFolder + "data/settings.dat"; }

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
  LoadMessagesText(bytes.substr(4));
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
    // The newest certificate seen is not stored; the log-in status is the
    // newest one kept, and without it a restarted device would never poll.
    latestCertTime = loginStatusTime;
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

void MessageStore::KeepUnreadableCopies() {
  // The storage key comes from facts of the machine that can change (a new
  // first disk, a run as another user). A copy that no longer decrypts still
  // holds the device's keys and log-in, so it is kept, never overwritten.
  const std::string suffix = AsideSuffix();
  const std::string registryPath = RegistryValuePath(kRegistryKey, kRegistryValue);
  const std::string filePath = SettingsFilePath(owner->CommonFolder());
  for (const std::string& path : {registryPath, filePath}) {
    if (!FileExists(path)) continue;
    if (RenameFile(path, path + suffix)) {
      DebugOutput("Settings copy " + path + " could not be read; kept as " + path + suffix +
                  ", a new device identity is made");
    }
  }
}

void MessageStore::NewIdentity() {
  KeepUnreadableCopies();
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
  // Saved at the worker's first pass rather than a minute later: a device that
  // signs in and is killed within that minute would otherwise lose the key the
  // service has just registered.
  dirty = true;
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
  // One save at a time, each taking its copy inside: a save that began
  // earlier (the loop's) can never land its older copy after a newer one
  // (the save before the process ends).
  std::lock_guard<std::mutex> serial(saveLock);
  const std::string text = SettingsText();
  const std::string common = owner->CommonFolder();
  CreateFolders(common + "data");
  const std::string blob = keyStore.EncryptSettings(text);
  if (!blob.empty()) {
    // Failures are retried by the next periodic save.
    WriteRegistryValue(kRegistryKey, kRegistryValue, blob);
    ReplaceFile(SettingsFilePath(common), "TLY1" + blob);
  }
  if (!withMessages) return;
  const std::string messagesFile = "TLY2" + MessagesText();
  ReplaceFile(common + "data/messages.dat", messagesFile);
  const std::string user = owner->UserFolder();
  CreateFolders(user);
  ReplaceFile(user + "messages.dat", messagesFile);
}

void MessageStore::ForgetAccount() {
  const std::string newId = keyStore.NewDeviceId();
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    accountInfoTime.clear();
    accountInfo.clear();
    loginStatusTime.clear();
    loginStatus.clear();
    cert.clear();
    userId.clear();
    pushToken.clear();
    if (!newId.empty()) deviceId = newId;
    accountVersion++;
  }
  dirty = true;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    nextNumber = "00000000";
    wake = true;
    queueSignal.notify_one();
  }
  owner->NotifyTableUpdate("account");
}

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

void MessageStore::CopyIdentity(std::string* device, std::string* user, std::string* certificate) {
  std::lock_guard<std::mutex> guard(settingsLock);
  if (device != nullptr) *device = deviceId;
  if (user != nullptr) *user = userId;
  if (certificate != nullptr) *certificate = cert;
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

}  // namespace parvel
