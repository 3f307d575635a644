// Test support: a ContentOwner that records what the content items tell it.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "content/content_owner.h"

namespace parvel::testing {

// The store threads call NotifyTableUpdate, TouchFolder and CopyFolders, so those three take
// `lock`; tests read and set the public fields directly to script answers and check what was
// reported.
class FakeContentOwner : public ContentOwner {
 public:
  explicit FakeContentOwner(std::string common) : common_(std::move(common)) {}

  std::string CommonFolder() const override { return common_; }
  const BuildSettings& Settings() const override { return settings; }
  void NotifyTableUpdate(const std::string& table) override {
    std::lock_guard<std::mutex> guard(lock);
    notified.push_back(table);
  }
  // Only the "sync" key has a value (the `sync` field); every other key reads as empty.
  std::string GetCookie(const std::string& key) override { return key == "sync" ? sync : ""; }
  void TouchFolder(const std::string& name) override {
    std::lock_guard<std::mutex> guard(lock);
    touched.push_back(name);
  }
  int32_t GetOfflineCount() override {
    // Setting offlineCountFails makes the call throw instead of answering, so a test can drive a
    // caller's failure path; otherwise it answers offlineCount, 1 by default.
    if (offlineCountFails) throw std::runtime_error("message store gone");
    return offlineCount;
  }
  // Returns a copy taken under the lock, so the caller can walk it while a test changes `folders`.
  std::vector<std::pair<std::string, int32_t>> CopyFolders() override {
    std::lock_guard<std::mutex> guard(lock);
    return folders;
  }
  std::string AccountTable() override { return "{\"account\":1}"; }
  std::string MessagesSince(int32_t number) override { return "since:" + std::to_string(number); }
  void Wake() override { ++wakes; }
  std::string StoreUserId() override { return "u1"; }
  // With `signs` off the answer is empty, as when no key is there to sign with.
  std::string SignText(const std::string& text) override { return signs ? "sig~" + text : std::string(); }
  std::string ApiAddress() const override {
    return apiAddress.empty() ? "https://" + settings.apiHost + "/production/auth" : apiAddress;
  }
  FetchObserver* GetFetchObserver() override { return &observer; }
  std::string NearbyTable() override { return "{\"nearby\":1}"; }

  /// Counts the request events of the online status.
  struct CountingObserver : FetchObserver {
    // Event 1 counts as a start; any other event value counts as an answer.
    void UpdateStatus(int32_t event) override { (event == 1 ? starts : answers)++; }
    std::atomic<int> starts{0};
    std::atomic<int> answers{0};
  };

  BuildSettings settings;
  /// Overrides the API address (a plain-HTTP test host).
  std::string apiAddress;
  CountingObserver observer;
  std::mutex lock;
  std::vector<std::string> notified;  // GUARDED_BY(lock)
  std::vector<std::string> touched;   // GUARDED_BY(lock)
  std::vector<std::pair<std::string, int32_t>> folders;  // GUARDED_BY(lock)
  std::string sync;
  int32_t offlineCount = 1;
  bool offlineCountFails = false;
  std::atomic<int> wakes{0};
  /// Off: SignText fails as with no key.
  std::atomic<bool> signs{true};

 private:
  std::string common_;
};

}  // namespace parvel::testing
