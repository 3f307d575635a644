// The message store: the device's remembered state (settings, cookies, folders
// in use), the queue other threads hand work to, and the connection status.
//
// Thread safety: every public operation may be called from any thread.
// Locks (plain, non-recursive; never two at once): queueLock guards queue,
// wake, nextNumber, messageVersion; cookieLock guards cookies; folderLock guards
// folders; settingsLock guards deviceId and the settings values from
// accountVersion to failureCount. UpdateStatus takes the content store's queue
// lock under settingsLock (the content store never takes settingsLock).
// `dirty` and `wake` are flags whose lost races only shift work to the next pass.
// Ownership: created and owned by the service; lives until the process ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channels/comm.h"
#include "identity/key_store.h"
#include "workers/thread.h"

namespace parvel {

class StoreOwner;

/// Work handed to the store's loop.
struct QueueItem {
  int32_t kind = 0;     // 1 made here, 2 service answer, 3 nearby device
  std::string body;     // JSON array of message objects
  std::string id;       // kind 2: the message whose sending produced it
  std::string origin;   // kind 3: the nearby device's id
  std::string prefix;   // kind 3: put before "~" texts
};

/// Holds what the device remembers and exchanges messages with the service.
class MessageStore : public Thread, public MessageSink {
 public:
  explicit MessageStore(StoreOwner* owner);
  ~MessageStore() override;

  // Persistence of the settings record (two encrypted copies).
  /// Reads the registry copy and hands it to LoadSettings.
  bool LoadSettingsFromRegistry();
  /// A "TLY1" settings file (isSettings) or a "TLY2" message file.
  bool LoadStoreFile(const std::string& path, bool isSettings);
  /// Decrypts a settings blob and applies the record.
  bool LoadSettings(const std::string& blob);
  /// Writes both settings copies (the message files come with the records).
  void SaveState(bool withMessages);
  /// The settings record as JSON text (what SaveState encrypts).
  std::string SettingsText();

  // Accessors for the service core and the content items.
  /// "fbtoken", "userid", "error" are special; anything else is a cookie.
  std::string GetValue(const std::string& name);
  /// A copy of loginStatus.
  std::string GetLoginStatus();
  int32_t GetOfflineCount();
  /// Records the content folder as used now and marks the store dirty.
  void TouchFolder(const std::string& name);
  /// A copy of the folders map.
  std::vector<std::pair<std::string, int32_t>> CopyFolders();

  // The queue.
  void Enqueue(int32_t kind, const std::string& body, const std::string& id,
               const std::string& origin, const std::string& prefix) override;
  void Wake();
  /// Takes the front item, if any (the loop; tests).
  bool TakeQueueItem(QueueItem* item);

  /// Applies a status event (0 to 5) and hands the status text to the owner.
  void UpdateStatus(int32_t event) override;
  /// The same with the current time given (seconds since 1970).
  void UpdateStatusAt(int32_t event, int64_t now);
  /// The connection status text for the current fields. REQUIRES(settingsLock)
  std::string StatusTextLocked(int64_t now);

  /// Stores a new push token; when signed in, queues the signed "renew" request.
  void SetPushToken(const std::string& token);
  /// deviceId "-" time stamp "." the next number of at least 8 digits.
  std::string NextMessageId();
  /// The message store's SignText with the device certificate.
  std::string SignWithCert(const std::string& text);

  // Page tables; their full forms come with the table work.
  std::string AccountTable();
  std::string MessagesSince(int32_t number);

  void run() override;
  /// The store belongs to the service.
  void onFinished() override {}

  StoreOwner* const owner;
  std::atomic<bool> loaded{false};
  /// The device's keys and the service's public key.
  KeyStore keyStore;

  std::mutex queueLock;
  std::condition_variable queueSignal;
  std::deque<QueueItem> queue;  // GUARDED_BY(queueLock)
  bool wake = false;            // GUARDED_BY(queueLock)
  int32_t messageVersion = 1;   // GUARDED_BY(queueLock)
  std::string nextNumber;       // GUARDED_BY(queueLock)

  /// Settings and messages are to be written at the next pass.
  std::atomic<bool> dirty{false};

  std::mutex cookieLock;
  std::unordered_map<std::string, std::string> cookies;  // GUARDED_BY(cookieLock)

  std::mutex folderLock;
  std::unordered_map<std::string, int32_t> folders;  // GUARDED_BY(folderLock)

  std::string privateKey;
  std::string publicKey;

  std::mutex settingsLock;
  std::string deviceId;          // GUARDED_BY(settingsLock)
  int32_t accountVersion = 1;    // GUARDED_BY(settingsLock)
  std::string loginStatus;       // GUARDED_BY(settingsLock)
  std::string loginStatusTime;   // GUARDED_BY(settingsLock)
  std::string accountInfo;       // GUARDED_BY(settingsLock)
  std::string accountInfoTime;   // GUARDED_BY(settingsLock)
  std::string cert;              // GUARDED_BY(settingsLock)
  std::string userId;            // GUARDED_BY(settingsLock)
  std::string pushToken;         // GUARDED_BY(settingsLock)
  std::string latestCertTime;    // GUARDED_BY(settingsLock)
  bool syncNow = false;          // GUARDED_BY(settingsLock)
  uint32_t lastSaveMs = 0;       // GUARDED_BY(settingsLock)
  int32_t lastSuccess = 0;       // GUARDED_BY(settingsLock)
  int32_t startedAt = 0;         // GUARDED_BY(settingsLock)
  int32_t lastAttempt = 1;       // GUARDED_BY(settingsLock)
  bool offline = false;          // GUARDED_BY(settingsLock)
  int32_t failureCount = 1;      // GUARDED_BY(settingsLock)
};

}  // namespace parvel
