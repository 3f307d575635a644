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
#include <memory>
#include <mutex>
#include <string>

#include "channels/build_settings.h"
#include "store/store_owner.h"
#include "workers/thread.h"

namespace parvel {

class ContentFolder;
class ContentStore;
class MerchantList;
class MessageStore;
class PipeServer;
class Updater;

/// The one back-end object of the process.
class TallyraService : public Thread, public StoreOwner {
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
                         const std::string& second);
  /// "1.15,<first>,<second>,<first 200 characters of text>".
  void SetStatus(int32_t first, int32_t second, const std::string& text);
  bool SetSyncState(const std::string& text) override;
  void NotifyTableUpdate(const std::string& table) override;
  std::string StartPage();
  std::string GetCookie(const std::string& key) override;

  // File operations on the content database.
  bool Save(const std::string& path, const std::string& content);
  std::string Load(const std::string& path);
  bool NeedFile(const std::string& path, bool force);
  /// True when a newer, correctly signed program file waits in the UI folder.
  bool CheckUpdate(const std::string& path);

  /// The page's "Request" commands (completed by the request-command work).
  virtual bool HandleRequest(const std::string& command, const std::string& data);
  /// The "Post" call: device log-in (completed by the log-in work).
  virtual void DeviceLogin(const std::string& text);

  /// Asks the pipe server to stop serving (the headless program's clean end).
  void Shutdown();

  // StoreOwner / ContentOwner.
  std::string CommonFolder() const override { return commonFolder; }
  std::string UserFolder() const override { return userFolder; }
  const BuildSettings& Settings() const override { return settings; }
  MessageStore* GetMessageStore() override { return messageStore; }
  ContentStore* GetContentStore() override { return contentStore; }
  MerchantList* GetMerchants() override { return merchants.get(); }
  void TouchFolder(const std::string& name) override;
  int32_t GetOfflineCount() override;
  std::vector<std::pair<std::string, int32_t>> CopyFolders() override;
  std::string AccountTable() override;
  std::string MessagesSince(int32_t number) override;
  void Wake() override;
  std::string NearbyTable() override;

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

  // Set on the service's thread by run (tests may set them before use).
  Updater* updater = nullptr;
  MessageStore* messageStore = nullptr;
  ContentStore* contentStore = nullptr;
  PipeServer* pipeServer = nullptr;
  std::unique_ptr<MerchantList> merchants;

 protected:
  /// Sends a push message to every pipe client; tests observe it here.
  virtual void Broadcast(const std::string& text);

 private:
  /// The folder for a page path's folder name, or null for a name that would
  /// leave the content database.
  ContentFolder* SafeFolder(const std::string& folderName, const std::string& fileName);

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
