// The service core: starts the workers, runs the pipe server, answers every
// call that arrives through the pipe, keeps the small shared texts and turns
// changes of page data into push messages.
//
// Thread safety: HandleCall runs on each pipe connection's thread at the same
// time; NotifyTableUpdate, SetSyncState and SetStatus come from the worker
// threads. `lock_` guards userid, ble, syncState and status; the cookie map is
// guarded by the message store's cookieLock. No lock of this class is held
// while writing to the pipe.
// Ownership: one object per process. It owns the workers it creates (they run
// on detached threads until the process ends) and its MerchantList. The
// worker pointers are set on the service's thread before the pipe server runs
// and never change afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "channels/build_settings.h"
#include "channels/pipe_options.h"
#include "channels/pipe_server.h"
#include "store/store_owner.h"
#include "updater/updater.h"
#include "workers/thread.h"

namespace parvel {

class ContentFolder;
class JSONObject;
class ContentStore;
class MerchantList;
class MessageStore;
class NearbyLink;

/// The one back-end object of the process.
class TallyraService : public Thread,
                       public StoreOwner,
                       public UpdaterHost,
                       public CallHandler {
 public:
  TallyraService(bool debug, bool dev, bool noupdate, int32_t merchantOption,
                 const std::string& commonFolder, const std::string& uiFolder,
                 const std::string& userFolder, const BuildSettings& settings = BuildSettings());
  ~TallyraService() override;

  /// Starts the message store, content store and updater, then serves the pipe.
  void run() override;
  /// The service is owned by whoever created it; it is not destroyed by its thread.
  void onFinished() override {}

  /// The answer to one pipe request.
  std::string HandleCall(const std::string& name, const std::string& first,
                         const std::string& second) override;
  /// "1.15,<first>,<second>,<first 200 characters of text>".
  void SetStatus(int32_t first, int32_t second, const std::string& text) override;
  bool SetSyncState(const std::string& text) override;
  void NotifyTableUpdate(const std::string& table) override;
  std::string StartPage();
  /// The address of a page of the UI folder: "file://" and the folder's path.
  std::string UiAddress(const std::string& page) const;
  std::string GetCookie(const std::string& key) override;

  // File operations on the content database.
  bool Save(const std::string& path, const std::string& content);
  std::string Load(const std::string& path);
  bool NeedFile(const std::string& path, bool force);
  /// True when a newer, correctly signed program file waits in the UI folder.
  bool CheckUpdate(const std::string& path);

  /// The page's "Request" commands.
  virtual bool HandleRequest(const std::string& command, const std::string& data);
  /// The "Post" call: device log-in, sealed for the service.
  virtual void DeviceLogin(const std::string& text);
  /// Writes the settings and the messages now, whatever changed (before the
  /// process ends). Any thread.
  void SaveNow();
  /// How "send" prints its receipt; tests replace it. Default: PrintReceipt.
  std::function<bool(const std::string& receipt)> receiptPrinter;

  /// Asks the pipe server to stop serving (the headless program's clean end):
  /// run returns, the socket and the instance lock are released. Any thread.
  void Shutdown();
  /// Set once run has nothing more to do (the pipe server stopped or never ran).
  bool Ended() const { return ended_.load(); }

  // StoreOwner / ContentOwner.
  std::string CommonFolder() const override { return commonFolder; }
  std::string UserFolder() const override { return userFolder; }
  const BuildSettings& Settings() const override { return settings; }
  MessageStore* GetMessageStore() override { return messageStore.load(); }
  ContentStore* GetContentStore() override { return contentStore.load(); }
  MerchantList* GetMerchants() override { return merchants.get(); }
  ChannelHost* GetChannelHost() override { return this; }
  void TouchFolder(const std::string& name) override;
  int32_t GetOfflineCount() override;
  std::vector<std::pair<std::string, int32_t>> CopyFolders() override;
  std::string AccountTable() override;
  std::string MessagesSince(int32_t number) override;
  void Wake() override;
  std::string NearbyTable() override;
  std::string StoreUserId() override;
  std::string SignText(const std::string& text) override;
  std::string ApiAddress() const override;
  FetchObserver* GetFetchObserver() override;

  // UpdaterHost / ChannelHost.
  bool IsDev() const override { return dev; }
  MessageSink* GetMessageSink() override;
  const BuildSettings& GetBuildSettings() const override { return settings; }
  std::string GetCommonFolder() const override { return commonFolder; }
  bool IsNoUpdate() const override { return noupdate; }

  /// Texts under lock, for the pages and tests.
  std::string Status();
  std::string SyncState();
  std::string UserId();

  const std::string commonFolder;
  const std::string userFolder;
  /// Always ends with "/".
  const std::string uiFolder;
  const bool debug, dev, noupdate;
  const BuildSettings settings;

  /// Where the pipe lives; set before the thread starts (tests use a private path).
  PipeOptions pipeOptions;
  /// Whether run starts the updater (the headless program keeps it; tests may not).
  bool startUpdater = true;
  /// Whether run starts the nearby-device link (it stays off until the cookie
  /// "nearby" turns it on).
  bool startNearby = true;
  /// The link's mode ("server", "client" or "") becomes the "ble" text; the
  /// account table's "bleAvailable" follows it.
  void SetBle(const std::string& mode);

  // Set on the service's thread by run and read by every other thread, hence
  // atomic (tests may set them before use). The objects live until the process ends.
  std::atomic<Updater*> updater{nullptr};
  std::atomic<MessageStore*> messageStore{nullptr};
  std::atomic<ContentStore*> contentStore{nullptr};
  std::atomic<PipeServer*> pipeServer{nullptr};
  std::atomic<NearbyLink*> nearby{nullptr};
  std::unique_ptr<MerchantList> merchants;

 protected:
  /// Sends a push message to every pipe client; tests observe it here.
  virtual void Broadcast(const std::string& text);

 private:
  /// "send": the signed payment request, and its receipt printed when asked.
  bool Send(const std::string& data);
  /// Sets "id", "devid", "userid" (and "fbtoken") of a signed request.
  static void SetRequestIdentity(MessageStore* store, JSONObject* request, bool withToken);

  /// The folder for a page path's folder name, or null for a name that would
  /// leave the content database.
  ContentFolder* SafeFolder(const std::string& folderName, const std::string& fileName);

  std::atomic<bool> shutdown_{false};
  std::atomic<bool> ended_{false};

  /// Serialises the "account" update from reading the user id to its push, so
  /// two updates can never leave the pages on the start page of an old state.
  std::mutex accountLock_;
  std::mutex lock_;
  std::string userid_;     // GUARDED_BY(lock_)
  std::string ble_;        // GUARDED_BY(lock_)
  std::string syncState_;  // GUARDED_BY(lock_)
  std::string status_;     // GUARDED_BY(lock_)
};

/// uiFolder as the service decides it: the given folder, or commonFolder +
/// "dev/" / "run/"; always ending with "/".
std::string ServiceUiFolder(const std::string& commonFolder, const std::string& uiFolder, bool dev);

}  // namespace parvel
