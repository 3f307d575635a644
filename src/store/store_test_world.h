// Test support: a small world of real keys around a message store under test.
// The service signs certificates with the stand-in service's development key
// (which the store trusts by default); test devices sign their own messages.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "content/content_store.h"
#include "identity/key_store.h"
#include "identity/test_keys.h"
#include "json/json.h"
#include "platform/files.h"
#include "store/message_store.h"
#include "store/store_test_owner.h"

namespace parvel::testing {

inline std::string TempFolder(const char* what) {
  std::string pattern = std::string("/tmp/parvel-") + what + "-XXXXXX";
  return std::string(mkdtemp(pattern.data())) + "/";
}

/// Plays the service: signs certificates and seals texts for devices.
class TestService {
 public:
  TestService() : keys_(nullptr, ServicePublicBody(), "service") { BecomeService(&keys_); }

  /// signature "~" json, and "~" sealed when sealed is not empty.
  std::string Certificate(const JSONObject& json, const std::string& sealed = "") const {
    std::string text = keys_.SignText("", json.ToString());
    return sealed.empty() ? text : text + "~" + sealed;
  }
  /// A certificate for message id at time, with more members when given.
  std::string CertFor(const std::string& id, const std::string& time, JSONObject more = JSONObject()) const {
    more.Set("id", id);
    more.Set("time", time);
    return Certificate(more);
  }

 private:
  KeyStore keys_;
};

/// A device of some user, with its own key pair and a service-made certificate.
class TestDevice {
 public:
  TestDevice(const TestService& service, std::string deviceId, std::string userId, JSONObject extra = JSONObject())
      : id(std::move(deviceId)), user(std::move(userId)), keys_(nullptr, ServicePublicBody(), id) {
    publicBody = keys_.GenerateKeyPair().publicBody;
    extra.Set("userid", user);
    extra.Set("key", publicBody);
    cert = service.Certificate(extra);
  }

  /// A message text: this device's certificate, its signature, the payload.
  std::string Sign(const JSONObject& payload) const { return keys_.SignText(cert, payload.ToString()); }
  /// A payment payload from this device.
  JSONObject Payment(const std::string& messageId, const std::string& to, const std::string& todev,
                     const std::string& currency = "EUR", double amount = 2.5,
                     const std::string& receipt = "") const {
    JSONObject p;
    p.Set("id", messageId);
    p.Set("userid", user);
    p.Set("devid", id);
    p.Set("to", to);
    p.Set("todev", todev);
    p.Set("currency", currency);
    p.Set("amount", amount);
    if (!receipt.empty()) p.Set("receipt", receipt);
    return p;
  }
  /// This device's acknowledgement of a message to it.
  std::string Ack(const std::string& messageId, const std::string& as) const {
    JSONObject a;
    a.Set("id", messageId);
    a.Set("devid", id);
    a.Set("userid", as);
    a.Set("time", "20261215.100000");
    a.Set("reply", "ok");
    return Sign(a);
  }
  const KeyStore& keys() const { return keys_; }

  std::string id, user, publicBody, cert;

 private:
  KeyStore keys_;
};

/// A message store under test in private folders, with a content store for its
/// root folder and day files, signed in as `user` with a real certificate.
class StoreWorld {
 public:
  explicit StoreWorld(const std::string& user = "+62-812-1") : config(PrivateConfigHome()) {
    owner.common = TempFolder("common");
    owner.user = TempFolder("user");
    CreateFolders(owner.common + "db/");
    content = std::make_unique<ContentStore>(&owner);
    content->SetStarterForTest([](Content*) {});
    owner.contentStore = content.get();
    Open();
    if (!user.empty()) SignIn(user);
  }

  ~StoreWorld() {
    owner.messageStore = nullptr;
    store.reset();
    owner.contentStore = nullptr;
    content.reset();
    std::error_code ignored;
    for (const std::string& folder : {owner.common, owner.user, config}) std::filesystem::remove_all(folder, ignored);
  }

  /// (Re)creates the store from what is on disk.
  void Open() {
    owner.messageStore = nullptr;
    store.reset();
    store = std::make_unique<MessageStore>(&owner);
    owner.messageStore = store.get();
    store->startRequest = [this](const std::string& body, std::shared_ptr<RequestFlight> f) {
      sent.push_back(body);
      flights.push_back(std::move(f));
    };
  }

  /// Gives the store a device certificate for its own key and a log-in status.
  void SignIn(const std::string& user, JSONObject extra = JSONObject()) {
    extra.Set("userid", user);
    extra.Set("key", store->keyStore.ownPublicText());
    const std::string certificate = service.Certificate(extra);
    std::lock_guard<std::mutex> guard(store->settingsLock);
    store->cert = certificate;
    store->userId = user;
    store->loginStatus = extra.ToString();
  }

  std::string DeviceId() {
    std::lock_guard<std::mutex> guard(store->settingsLock);
    return store->deviceId;
  }
  MessageRecord Record(const std::string& id) {
    MessageRecord r;
    store->CopyRecord(id, &r);
    return r;
  }

  std::string config;
  FakeStoreOwner owner;
  TestService service;
  std::unique_ptr<ContentStore> content;
  std::unique_ptr<MessageStore> store;
  std::vector<std::string> sent;
  std::vector<std::shared_ptr<RequestFlight>> flights;
};

}  // namespace parvel::testing
