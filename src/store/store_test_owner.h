// Test support: a StoreOwner that records the status texts and notifications.
#pragma once

#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "content/content_test_owner.h"
#include "store/store_owner.h"

namespace parvel::testing {

/// Points XDG_CONFIG_HOME (where the registry values live) at a fresh folder,
/// so no test reads or writes the user's own settings.
inline std::string PrivateConfigHome() {
  // mkdtemp rewrites the X's in place, so the pattern must be a writable array rather than a
  // string literal.
  char pattern[] = "/tmp/parvel-config-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  // The final 1 overwrites any value already set, so every call moves the config home to the new
  // folder.
  setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  // Ends with a separator so callers can append file names directly.
  return folder + "/";
}

// Implements both owner interfaces so GetChannelHost can return itself; most ContentOwner calls
// answer fixed empty values, and only notifications and status texts are recorded.
class FakeStoreOwner : public StoreOwner, public ChannelHost {
 public:
  // ContentOwner
  std::string CommonFolder() const override { return common; }
  const BuildSettings& Settings() const override { return settings; }
  // Recorded under lock because the store may notify from its worker threads.
  void NotifyTableUpdate(const std::string& table) override {
    std::lock_guard<std::mutex> guard(lock);
    notified.push_back(table);
  }
  // Answers only the "ble" key, from the ble field.
  std::string GetCookie(const std::string& key) override { return key == "ble" ? ble : ""; }
  void TouchFolder(const std::string&) override {}
  int32_t GetOfflineCount() override { return 1; }
  std::vector<std::pair<std::string, int32_t>> CopyFolders() override { return {}; }
  std::string AccountTable() override { return "{}"; }
  std::string MessagesSince(int32_t) override { return "{}"; }
  void Wake() override {}
  std::string StoreUserId() override { return ""; }
  std::string SignText(const std::string&) override { return ""; }
  std::string ApiAddress() const override { return ""; }
  FetchObserver* GetFetchObserver() override { return nullptr; }
  std::string NearbyTable() override { return "{}"; }
  // StoreOwner
  std::string UserFolder() const override { return user; }
  bool SetSyncState(const std::string& text) override {
    std::lock_guard<std::mutex> guard(lock);
    // Compares only with the last text, so the sequence A, B, A records three entries and returns
    // true each time.
    if (!states.empty() && states.back() == text) return false;
    states.push_back(text);
    return true;
  }
  MessageStore* GetMessageStore() override { return messageStore; }
  ContentStore* GetContentStore() override { return contentStore; }
  MerchantList* GetMerchants() override { return merchants; }
  ChannelHost* GetChannelHost() override { return this; }
  // ChannelHost
  bool IsDev() const override { return false; }
  MessageSink* GetMessageSink() override { return nullptr; }
  const BuildSettings& GetBuildSettings() const override { return settings; }

  // Returns a copy, so callers read it without holding the lock.
  std::vector<std::string> Notified() {
    std::lock_guard<std::mutex> guard(lock);
    return notified;
  }

  std::string LastState() {
    std::lock_guard<std::mutex> guard(lock);
    return states.empty() ? std::string() : states.back();
  }

  BuildSettings settings;
  std::string common = "/nonexistent/";
  std::string user = "/nonexistent/";
  std::string ble;
  // Not owned; StoreWorld sets and clears these around the objects it creates.
  MessageStore* messageStore = nullptr;
  ContentStore* contentStore = nullptr;
  MerchantList* merchants = nullptr;
  std::mutex lock;
  std::vector<std::string> notified;  // GUARDED_BY(lock)
  std::vector<std::string> states;    // GUARDED_BY(lock)
};

}  // namespace parvel::testing
