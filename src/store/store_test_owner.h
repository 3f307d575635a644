// Test support: a StoreOwner that records the status texts and notifications.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "content/content_test_owner.h"
#include "store/store_owner.h"

namespace parvel::testing {

class FakeStoreOwner : public StoreOwner, public ChannelHost {
 public:
  // ContentOwner
  std::string CommonFolder() const override { return "/nonexistent/"; }
  const BuildSettings& Settings() const override { return settings; }
  void NotifyTableUpdate(const std::string& table) override {
    std::lock_guard<std::mutex> guard(lock);
    notified.push_back(table);
  }
  std::string GetCookie(const std::string&) override { return ""; }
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
  std::string UserFolder() const override { return "/nonexistent/"; }
  bool SetSyncState(const std::string& text) override {
    std::lock_guard<std::mutex> guard(lock);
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

  std::string LastState() {
    std::lock_guard<std::mutex> guard(lock);
    return states.empty() ? std::string() : states.back();
  }

  BuildSettings settings;
  MessageStore* messageStore = nullptr;
  ContentStore* contentStore = nullptr;
  MerchantList* merchants = nullptr;
  std::mutex lock;
  std::vector<std::string> notified;  // GUARDED_BY(lock)
  std::vector<std::string> states;    // GUARDED_BY(lock)
};

}  // namespace parvel::testing
