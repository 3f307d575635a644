/*
 * Runs the service: run starts the message store and the content store, and optionally the updater
 * and the nearby link, each on its own thread, stores each in an atomic pointer, and then serves
 * the pipe until Shutdown closes it. HandleCall routes each pipe call by its name, compared
 * without letter case, and answers empty text until the stores and the pipe server are all set.
 * The user id, ble mode, sync state and status texts sit under lock_, and NotifyTableUpdate pushes
 * their changes to the pages. File calls split their path into an optional number, a folder and a
 * file, and SafeFolder checks both names before the content database is touched.
 */
#include "service/tallyra_service.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "channels/comm.h"
#include "content/content_folder.h"
#include "content/content_store.h"
#include "json/json.h"
#include "nearby/nearby_link.h"
#include "platform/files.h"
#include "store/merchant_list.h"
#include "store/message_store.h"

namespace parvel {

namespace {

// Lowers ASCII capitals only. The loop stops at the end of the shorter text, and the final check
// requires both texts to end there, so "Versio" and "Versions" never match "Version".
bool SameNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && b[i] == '\0';
}

/// Cuts at the first occurrence of the separator only.
bool SplitOnce(const std::string& text, char separator, std::string* head, std::string* tail) {
  // Only the first separator cuts: "a/b/c" gives "a" and "b/c", and "3:img/x" gives "3" and
  // "img/x". Without the separator, head and tail are left untouched and false is returned.
  const size_t at = text.find(separator);
  if (at == std::string::npos) return false;
  *head = text.substr(0, at);
  *tail = text.substr(at + 1);
  return true;
}

void SplitFolderAndFile(const std::string& path, std::string* folder, std::string* file) {
  // With no slash, the whole path is the file name and the folder name is empty; SafeFolder passes
  // that empty name to the content store as the folder to use.
  if (!SplitOnce(path, '/', folder, file)) {
    folder->clear();
    *file = path;
  }
}

}  // namespace

std::string ServiceUiFolder(const std::string& commonFolder, const std::string& uiFolder, bool dev) {
  std::string folder = uiFolder;
  // An empty uiFolder becomes a subfolder of commonFolder: "/c/" with dev gives "/c/dev/". The
  // result is never empty here, even for an empty commonFolder, so back() below is valid.
  if (folder.empty()) folder = commonFolder + (dev ? "dev/" : "run/");
  if (folder.back() != '/') folder += "/";
  return folder;
}

// uiFolder is fixed here for the object's whole life. The MerchantList is made with this service
// as its owner before any worker exists.
TallyraService::TallyraService(bool debugSwitch, bool devSwitch, bool noupdateSwitch,
                               int32_t merchantOption, const std::string& common,
                               const std::string& ui, const std::string& user,
                               const BuildSettings& buildSettings)
    : commonFolder(common),
      userFolder(user),
      uiFolder(ServiceUiFolder(common, ui, devSwitch)),
      debug(debugSwitch),
      dev(devSwitch),
      noupdate(noupdateSwitch),
      settings(buildSettings),
      merchants(std::make_unique<MerchantList>(this, merchantOption)) {}

TallyraService::~TallyraService() = default;

void TallyraService::run() {
  // Each worker's pointer is stored before its thread is started.
  auto* store = new MessageStore(this);
  messageStore = store;
  StartThread(store);

  auto* content = new ContentStore(this);
  // When the database folder cannot be made, the content store is deleted and run throws. The
  // message store already started keeps running, and pipeServer stays null, so HandleCall answers
  // empty text from then on.
  if (!CreateFolders(content->DatabaseFolder())) {
    delete content;
    throw std::runtime_error("Cannot create folder " + commonFolder + "db/");
  }
  contentStore = content;
  StartThread(content);

  if (startUpdater) {
    auto* worker = new Updater(this);
    updater = worker;
    StartThread(worker);
  }

  if (startNearby) {
    // The link reports its mode through SetBle, which stores the mode and pushes an account update
    // when it changed.
    auto* link = new NearbyLink(this, [this](const std::string& mode) { SetBle(mode); });
    nearby = link;
    merchants->SetLink(link);
    StartThread(link);
  }

  auto* server = new PipeServer(this, pipeOptions);
  pipeServer = server;
  // If Shutdown already ran, the server is created but never run, and run ends at once.
  if (!shutdown_) server->Run();
  // Set whether Run returned or was skipped.
  ended_ = true;
}

void TallyraService::Shutdown() {
  // The flag is set before the server is read, so run either sees the flag or finds a server here
  // to close.
  shutdown_ = true;
  if (PipeServer* server = pipeServer.load()) server->Close();
}

std::string TallyraService::HandleCall(const std::string& name, const std::string& first,
                                       const std::string& second) {
  MessageStore* store = messageStore.load();
  // Every call, including a constant one such as GetCookie "printrequest", answers empty until the
  // message store, the content store and the pipe server are all set and merchants exists.
  if (store == nullptr || contentStore.load() == nullptr || !merchants || pipeServer.load() == nullptr) {
    return std::string();
  }
  if (SameNoCase(name, "Post")) {
    DeviceLogin(first);
    return std::string();
  }
  if (SameNoCase(name, "fbToken")) {
    store->SetPushToken(first);
    return std::string();
  }
  if (SameNoCase(name, "SetCookie")) {
    {
      // The cookie map belongs to the message store and is written under its cookieLock. An empty
      // value is stored as empty text, not erased.
      std::lock_guard<std::mutex> guard(store->cookieLock);
      store->cookies[first] = second;
    }
    // Only the "merchant" key rebuilds the merchant list, and the rebuild runs after cookieLock is
    // released.
    if (first == "merchant") merchants->Rebuild();
    // Every SetCookie marks the store for saving, even when the value did not change.
    store->dirty = true;
    return std::string();
  }
  if (SameNoCase(name, "GetCookie")) return GetCookie(first);
  // Boolean answers are "1" for true and empty text for false, as for NeedFile, Request and
  // CheckUpdate below.
  if (SameNoCase(name, "Save")) return Save(first, second) ? "1" : "";
  if (SameNoCase(name, "Load")) return Load(first);
  // Any non-empty second argument forces the check.
  if (SameNoCase(name, "NeedFile")) return NeedFile(first, !second.empty()) ? "1" : "";
  if (SameNoCase(name, "Request")) return HandleRequest(first, second) ? "1" : "";
  if (SameNoCase(name, "Version")) return Status();
  if (SameNoCase(name, "StartPage")) return StartPage();
  if (SameNoCase(name, "PopupPage")) return UiAddress("active.html");
  // The backslash follows the "/" that uiFolder always ends with, e.g. "/c/run/_win32\\".
  if (SameNoCase(name, "WinFolder")) return uiFolder + "_win32\\";
  if (SameNoCase(name, "CheckUpdate")) return CheckUpdate(first) ? "1" : "";
  if (SameNoCase(name, "HideMerchant")) {
    // A change answers the single character with code 1; no change answers empty text.
    return merchants->HideMerchant(first, second) ? std::string(1, '\x01') : std::string();
  }
  return std::string();
}

// The fixed keys are checked before the store's values and compare exactly. A cookie saved under
// "sync" is therefore never returned, while "Userid" reaches the store.
std::string TallyraService::GetCookie(const std::string& key) {
  if (key == "printrequest") return "1";
  if (key == "userid" || key == "error") {
    MessageStore* store = messageStore.load();
    if (store == nullptr) return std::string();
    const std::string status = store->GetLoginStatus();
    if (status.empty()) return std::string();
    // The login status is JSON text: "userid" reads its "userid" member and "error" reads "err".
    // An empty status, or text without that member, answers empty.
    return JSONObject(status.c_str()).GetString(key == "userid" ? "userid" : "err");
  }
  if (key == "debugmode") return debug ? "1" : "";
  if (key == "folder") return commonFolder + "db/";
  if (key == "uifolder") return uiFolder;
  if (key == "sync") return SyncState();
  if (key == "ble") {
    std::lock_guard<std::mutex> guard(lock_);
    return ble_;
  }
  MessageStore* store = messageStore.load();
  return store == nullptr ? std::string() : store->GetValue(key);
}

void TallyraService::SetBle(const std::string& mode) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // An unchanged mode returns without a push. The push below runs after lock_ is released,
    // because NotifyTableUpdate takes lock_ itself.
    if (ble_ == mode) return;
    ble_ = mode;
  }
  NotifyTableUpdate("account");
}

std::string TallyraService::StartPage() {
  MessageStore* store = messageStore.load();
  const std::string user = store == nullptr ? std::string() : store->GetValue("userid");
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The chosen user is remembered, so a later account update navigates only when the signed-in
    // user differs from this one.
    userid_ = user;
  }
  return UiAddress(user.empty() ? "start.html" : "index.html");
}

std::string TallyraService::UiAddress(const std::string& page) const {
  // "file:///" and a drive letter on Windows; a Linux path brings its own
  // leading slash, and a fourth one would make a different address.
  const bool rooted = !uiFolder.empty() && (uiFolder[0] == '/' || uiFolder[0] == '\\');
  return (rooted ? "file://" : "file:///") + uiFolder + page;
}

void TallyraService::NotifyTableUpdate(const std::string& table) {
  // With no pipe server nothing is pushed and userid_ keeps its old value.
  if (pipeServer.load() == nullptr) return;
  if (table == "account") {
    std::lock_guard<std::mutex> serial(accountLock_);
    MessageStore* store = messageStore.load();
    const std::string user = store == nullptr ? std::string() : store->GetValue("userid");
    bool changed = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (user != userid_) {
        userid_ = user;
        changed = true;
      }
    }
    // A changed user pushes "~2" with the start page (no user) or the index page (a user). An
    // unchanged user pushes "~1account", the same form every other table uses below.
    Broadcast(changed ? "~2" + UiAddress(user.empty() ? "start.html" : "index.html") : std::string("~1account"));
    return;
  }
  Broadcast("~1" + table);
}

void TallyraService::SaveNow() {
  if (MessageStore* store = messageStore.load()) {
    // A payment or log-in queued a moment ago is a record to keep as well.
    store->HandleRemainingItems();
    store->dirty = false;
    store->SaveState(true);
  }
}

bool TallyraService::SetSyncState(const std::string& text) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // An unchanged text returns false and pushes nothing. The push goes out after lock_ is
    // released.
    if (text == syncState_) return false;
    syncState_ = text;
  }
  NotifyTableUpdate("sync");
  return true;
}

void TallyraService::SetStatus(int32_t first, int32_t second, const std::string& text) {
  char buffer[256];
  // "%.200s" keeps at most 200 characters of text, so the result always fits the 256-byte buffer:
  // (12, 100, 300 × 'm') gives "1.15,12,100," followed by 200 'm'.
  std::snprintf(buffer, sizeof buffer, "1.15,%d,%d,%.200s", static_cast<int>(first),
                static_cast<int>(second), text.c_str());
  std::lock_guard<std::mutex> guard(lock_);
  status_ = buffer;
}

std::string TallyraService::Status() {
  std::lock_guard<std::mutex> guard(lock_);
  // Empty text until SetStatus first runs.
  return status_;
}

std::string TallyraService::SyncState() {
  std::lock_guard<std::mutex> guard(lock_);
  return syncState_;
}

std::string TallyraService::UserId() {
  std::lock_guard<std::mutex> guard(lock_);
  return userid_;
}

void TallyraService::Broadcast(const std::string& text) {
  if (PipeServer* server = pipeServer.load()) server->Broadcast(text);
}

ContentFolder* TallyraService::SafeFolder(const std::string& folderName, const std::string& fileName) {
  ContentStore* store = contentStore.load();
  if (store == nullptr) return nullptr;
  // Page paths reach the disk: nothing that could leave the content database.
  if (!IsSafeContentName(folderName) || !IsSafeContentName(fileName)) return nullptr;
  return store->GetFolder(folderName);
}

bool TallyraService::Save(const std::string& path, const std::string& content) {
  try {
    int32_t number = 0;
    std::string head, rest = path;
    // The text before the first colon is the version number, and atoi turns a non-number into 0:
    // "x:img/b.dat" saves version 0, and a path with no colon also saves version 0.
    if (SplitOnce(path, ':', &head, &rest)) number = static_cast<int32_t>(std::atoi(head.c_str()));
    std::string folderName, fileName;
    SplitFolderAndFile(rest, &folderName, &fileName);
    ContentFolder* folder = SafeFolder(folderName, fileName);
    if (folder == nullptr) return false;
    return folder->Save(fileName, content, number);
  } catch (const std::exception&) {
    // Any exception from parsing or saving becomes a plain false.
    return false;
  }
}

std::string TallyraService::Load(const std::string& path) {
  std::string folderName, fileName;
  SplitFolderAndFile(path, &folderName, &fileName);
  ContentFolder* folder = SafeFolder(folderName, fileName);
  // An unsafe path answers empty text, the same as a file with no content.
  return folder == nullptr ? std::string() : folder->Load(fileName);
}

bool TallyraService::NeedFile(const std::string& path, bool force) {
  std::string folderName, fileName;
  SplitFolderAndFile(path, &folderName, &fileName);
  ContentFolder* folder = SafeFolder(folderName, fileName);
  return folder != nullptr && folder->NeedFile(fileName, force);
}

bool TallyraService::CheckUpdate(const std::string& path) {
  if (noupdate) return false;
  std::string offered, running;
  // Both files are read whole. If either is missing, nothing is offered.
  if (!ReadFile(uiFolder + "_win32\\parvel.exe", &offered)) return false;
  if (!ReadFile(path, &running)) return false;
  // Files of 4 bytes or less, or identical contents, are never offered; e.g. "tiny" has 4 bytes.
  if (offered.size() <= 4 || running.size() <= 4 || offered == running) return false;
  // The upgrade button runs this file: only a copy the service signed is offered.
  std::string signature;
  if (!ReadFile(uiFolder + "_win32\\parvel.exe.sig", &signature)) return false;
  MessageStore* store = messageStore.load();
  // The signature file's text is checked against the offered bytes by the message store's key
  // store. Without a message store there is no offer.
  return store != nullptr && store->keyStore.VerifyServerSignatureSha256(offered, signature);
}

void TallyraService::TouchFolder(const std::string& name) {
  if (MessageStore* store = messageStore.load()) store->TouchFolder(name);
}

int32_t TallyraService::GetOfflineCount() {
  MessageStore* store = messageStore.load();
  // Without a message store the count is 1, not 0.
  return store == nullptr ? 1 : store->GetOfflineCount();
}

std::vector<std::pair<std::string, int32_t>> TallyraService::CopyFolders() {
  MessageStore* store = messageStore.load();
  return store == nullptr ? std::vector<std::pair<std::string, int32_t>>() : store->CopyFolders();
}

std::string TallyraService::AccountTable() {
  MessageStore* store = messageStore.load();
  // "{}" stands for an empty table while the store is missing, as in MessagesSince.
  return store == nullptr ? std::string("{}") : store->AccountTable();
}

std::string TallyraService::MessagesSince(int32_t number) {
  MessageStore* store = messageStore.load();
  return store == nullptr ? std::string("{}") : store->MessagesSince(number);
}

void TallyraService::Wake() {
  if (MessageStore* store = messageStore.load()) store->Wake();
}

std::string TallyraService::NearbyTable() { return merchants->NearbyTable(); }

std::string TallyraService::StoreUserId() {
  MessageStore* store = messageStore.load();
  if (store == nullptr) return std::string();
  // The store's userId is read under its settingsLock.
  std::lock_guard<std::mutex> guard(store->settingsLock);
  return store->userId;
}

std::string TallyraService::SignText(const std::string& text) {
  MessageStore* store = messageStore.load();
  return store == nullptr ? std::string() : store->SignWithCert(text);
}

std::string TallyraService::ApiAddress() const { return ::parvel::ApiAddress(settings, dev); }

// The message store serves as both the fetch observer and the message sink. Both are null until
// run sets it.
FetchObserver* TallyraService::GetFetchObserver() { return messageStore.load(); }

MessageSink* TallyraService::GetMessageSink() { return messageStore.load(); }

}  // namespace parvel
