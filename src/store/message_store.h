// The message store: the device's remembered state (settings, cookies, folders
// in use), its signed message records, the queue other threads hand work to,
// the exchange with the service and the connection status.
//
// The code is split by concern: message_store.cc (construction, accessors,
// queue, worker loop, status), settings.cc (the settings record and its two
// copies, log-out), message_records.cc (ProcessMessage, ids, MessagesSince,
// ArchiveMessages), message_files.cc (the two message files), exchange.cc
// (queue items, ApplyMessage, requests to the service, the poll),
// account_table.cc (the account table), sales.cc (sales at the point of sale) and
// peer_records.cc (what a linked nearby device is handed).
//
// Thread safety: every public operation may be called from any thread.
// ProcessMessage, HandleQueueItem, ApplyMessage and ArchiveMessages normally
// run on the store's worker thread (ProcessMessage also on the constructing
// thread while loading, and HandleRemainingItems on the thread that saves
// before the process ends); each looks its record up again under queueLock
// after every unlocked step, so a second caller is safe.
// Locks (plain, non-recursive; no two of them held at once):
//   queueLock    queue, wake, messages and every record, messageVersion, nextNumber
//   cookieLock   cookies
//   folderLock   folders
//   settingsLock deviceId and the settings values from accountVersion to failureCount
// UpdateStatus takes the content store's queue lock under settingsLock (the
// content store never takes settingsLock). ArchiveMessages holds queueLock
// while it looks up content folders and reads their files (content locks are
// always taken after queueLock, never before). ProcessMessage releases
// queueLock before it verifies a text, runs a sales step, calls ApplyMessage
// or wakes the loop. `pushLock` only serialises SetPushToken and `saveLock`
// only SaveState; each is taken before any of the four.
// `dirty` is a flag whose lost races only shift a save to the next pass.
// Ownership: created and owned by the service; lives until the process ends.
// Records are owned by the messages map; only the worker thread removes them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channels/comm.h"
#include "identity/key_store.h"
#include "json/json.h"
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

/// One message and everything known about it (texts filled once, then kept).
struct MessageRecord {
  int32_t version = 0;
  std::string mess, dstack, srccert, dstcert, srccert2;
  std::string srccertTime, dstcertTime, srccert2Time;
  bool addresseeNeedsUpdate = false;
  bool senderNeedsUpdate = false;
  bool refused = false;
  int32_t time = 0;
  int32_t attempts = 0;
  std::string id;
  std::string userid, devid, to, todev, currency;
  double amount = 0;
};

/// The request worker in flight, shared by the store and the worker so that
/// the store learns of its end without touching a destroyed object.
struct RequestFlight {
  std::atomic<bool> ended{false};
  uint32_t startMs = 0;
  std::string id;
  /// Guards store: the worker wakes the store's loop when it ends, unless the
  /// store has gone first (tests destroy stores; the process never does).
  std::mutex lock;
  class MessageStore* store = nullptr;  // GUARDED_BY(lock)
  /// Marks the flight ended and wakes the store; the worker's last step.
  void End();
};

/// Holds what the device remembers and exchanges messages with the service.
class MessageStore : public Thread, public MessageSink {
 public:
  explicit MessageStore(StoreOwner* owner);
  ~MessageStore() override;

  // Persistence of the settings record (two encrypted copies) and the messages.
  /// Reads the registry copy and hands it to LoadSettings.
  bool LoadSettingsFromRegistry();
  /// A "TLY1" settings file (isSettings) or a "TLY2" message file.
  bool LoadStoreFile(const std::string& path, bool isSettings);
  /// Decrypts a settings blob and applies the record.
  bool LoadSettings(const std::string& blob);
  /// Writes both settings copies, and both message files when withMessages.
  void SaveState(bool withMessages);
  /// The settings record as JSON text (what SaveState encrypts).
  std::string SettingsText();
  /// The message file's JSON text ({"mess": [...]}, map order).
  std::string MessagesText();
  /// Reads a message file's text (after its magic): each element again as kind 0.
  void LoadMessagesText(const std::string& text);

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
  /// The user logs out: a new device id, the account data cleared.
  void ForgetAccount();
  /// deviceId, userId and cert under settingsLock.
  void CopyIdentity(std::string* device, std::string* user, std::string* certificate);

  // The queue.
  void Enqueue(int32_t kind, const std::string& body, const std::string& id,
               const std::string& origin, const std::string& prefix) override;
  void Wake();
  /// Takes the front item, if any (the loop; tests).
  bool TakeQueueItem(QueueItem* item);
  /// Runs one queue item through ProcessMessage (the loop; tests).
  void HandleQueueItem(const QueueItem& item);
  /// Handles whatever is still queued, on the calling thread (before the
  /// process ends, so nothing queued is lost).
  void HandleRemainingItems();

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
  /// A request to the service itself: {"id", "devid", "userid", "to": "-",
  /// "todev": "-", "request"}.
  JSONObject ServiceRequest(const std::string& device, const std::string& user, const std::string& request);
  /// Signs the request object and queues it as a kind 1 item.
  void QueueSignedRequest(const JSONObject& request);

  // Message records.
  /// Merges one message (or its certificates / acknowledgement) into the
  /// records; true when the store changed.
  bool ProcessMessage(int32_t kind, const std::string& origin, const std::string& mess,
                      const std::string& srccert, const std::string& dstcert, const std::string& dstack,
                      const std::string& srccert2, int32_t time);
  /// The effects of a changed record on the log-in state (kinds 1 to 3).
  void ApplyMessage(const MessageRecord& record);
  /// Drops records the service has archived; true when any was dropped.
  bool ArchiveMessages();
  /// ArchiveMessages with the current time given (tests).
  bool ArchiveMessagesAt(int64_t now);
  /// The JSON array of signed messages to users changed after version.
  std::string MessagesSince(int32_t version);
  /// The items (JSON array text, or "" for none) to hand the linked nearby
  /// device peerDev: this device's messages to it changed after *sentVersion,
  /// and records whose need-update flag says it lacks something (the flag is
  /// cleared). At most maxItems of at most maxBytes in all, oldest change
  /// first; *sentVersion moves past what was taken (and past a record that
  /// alone exceeds maxBytes). Texts beginning with shortCert + "~" lose that prefix.
  std::string RecordsForPeer(const std::string& peerDev, const std::string& shortCert, int32_t* sentVersion,
                             size_t maxItems, size_t maxBytes);
  /// A copy of one record (tests, benchmarks); false when unknown.
  bool CopyRecord(const std::string& id, MessageRecord* out);
  size_t RecordCount();

  // Page tables.
  std::string AccountTable();
  /// Applies a pending payment to the balance texts of L.
  void AdjustBalance(JSONObject& L, const std::string& user, const std::string& currency, double delta);

  // The exchange with the service.
  /// One pass of the request step: starts a request for the first pending
  /// record unless one is in flight (younger than 60 s); otherwise maybe a poll.
  void RequestStep(uint32_t nowMs);
  /// How a request worker is started; tests replace it. The worker must set
  /// flight->ended as its very last touch of anything the store owns.
  std::function<void(const std::string& body, std::shared_ptr<RequestFlight> flight)> startRequest;

  void run() override;
  /// One pass of the worker loop after the queue is empty (tests drive it).
  void IdlePass(uint32_t nowMs);
  /// The store belongs to the service.
  void onFinished() override {}

  StoreOwner* const owner;
  std::atomic<bool> loaded{false};
  /// The device's keys and the service's public key.
  KeyStore keyStore;

  std::mutex queueLock;
  std::condition_variable queueSignal;
  std::deque<QueueItem> queue;                     // GUARDED_BY(queueLock)
  bool wake = false;                               // GUARDED_BY(queueLock)
  /// Ordered by id: for this device's own messages that is the order they were made.
  std::map<std::string, MessageRecord> messages;   // GUARDED_BY(queueLock)
  int32_t messageVersion = 1;                      // GUARDED_BY(queueLock)
  std::string nextNumber;                          // GUARDED_BY(queueLock)
  std::shared_ptr<RequestFlight> flight;           // GUARDED_BY(queueLock)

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
  uint32_t pollMs = 0;           // GUARDED_BY(settingsLock)
  uint32_t lastArchiveMs = 0;    // GUARDED_BY(settingsLock)
  int32_t lastSuccess = 0;       // GUARDED_BY(settingsLock)
  int32_t startedAt = 0;         // GUARDED_BY(settingsLock)
  int32_t lastAttempt = 1;       // GUARDED_BY(settingsLock)
  bool offline = false;          // GUARDED_BY(settingsLock)
  int32_t failureCount = 1;      // GUARDED_BY(settingsLock)

 private:
  /// New identity: device id, message numbering and key pair (first start, or
  /// no readable settings copy).
  void NewIdentity();
  /// Moves unreadable settings copies aside before a new identity replaces them.
  void KeepUnreadableCopies();
  /// The sales steps: a new payment to this device, an acknowledged payment of it.
  void SaleForNewPayment(const std::string& receipt, const std::string& todev, const std::string& own);
  void SaleForAcknowledgedPayment(const std::string& receipt);
  void SettleSale();
  /// A sale is advertised and not settled yet.
  bool SaleWaiting();

  std::mutex pushLock;
  /// Serialises SaveState; taken before any other lock of the store.
  std::mutex saveLock;
};

/// Splits on the separator into at most maxParts parts (the last keeps the rest).
std::vector<std::string> SplitAtMost(const std::string& text, char separator, size_t maxParts);
/// The UTC time stamp "%04d%02d%02d.%02d%02d%02d" of now.
std::string TimeStamp();
/// commonFolder + "data/settings.dat".
std::string SettingsFilePath(const std::string& commonFolder);

}  // namespace parvel
