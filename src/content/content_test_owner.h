// Test support: a ContentOwner that records what the content items tell it.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "content/content_owner.h"

namespace parvel::testing {

class FakeContentOwner : public ContentOwner {
 public:
  explicit FakeContentOwner(std::string common) : common_(std::move(common)) {}

  std::string CommonFolder() const override { return common_; }
  const BuildSettings& Settings() const override { return settings; }
  void NotifyTableUpdate(const std::string& table) override {
    std::lock_guard<std::mutex> guard(lock);
    notified.push_back(table);
  }
  std::string GetCookie(const std::string& key) override { return key == "sync" ? sync : ""; }
  void TouchFolder(const std::string& name) override {
    std::lock_guard<std::mutex> guard(lock);
    touched.push_back(name);
  }
  int32_t GetOfflineCount() override { return offlineCount; }
  std::vector<std::pair<std::string, int32_t>> CopyFolders() override {
    std::lock_guard<std::mutex> guard(lock);
    return folders;
  }
  std::string AccountTable() override { return "{\"account\":1}"; }
  std::string MessagesSince(int32_t number) override { return "since:" + std::to_string(number); }
  void Wake() override { ++wakes; }
  std::string StoreUserId() override { return "u1"; }
  std::string SignText(const std::string& text) override { return "sig~" + text; }
  std::string ApiAddress() const override { return "https://" + settings.apiHost + "/production/auth"; }
  FetchObserver* GetFetchObserver() override { return nullptr; }
  std::string NearbyTable() override { return "{\"nearby\":1}"; }

  BuildSettings settings;
  std::mutex lock;
  std::vector<std::string> notified;  // GUARDED_BY(lock)
  std::vector<std::string> touched;   // GUARDED_BY(lock)
  std::vector<std::pair<std::string, int32_t>> folders;  // GUARDED_BY(lock)
  std::string sync;
  int32_t offlineCount = 1;
  int wakes = 0;

 private:
  std::string common_;
};

}  // namespace parvel::testing
