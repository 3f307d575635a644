// The message store's accessors, queue and connection status text.

#include "store/message_store.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>

#include "platform/files.h"
#include "platform/registry.h"
#include "store/store_test_owner.h"

namespace parvel {
namespace {

class MessageStoreTest : public ::testing::Test {
 protected:
  // config_ is declared before owner_ and store_, so testing::PrivateConfigHome() runs before the
  // store is built. owner_ is declared before store_, so &owner_ already points at a constructed
  // owner. The back-link from owner to store is set only once both exist.
  MessageStoreTest() : config_(testing::PrivateConfigHome()), store_(&owner_) { owner_.messageStore = &store_; }

  std::string config_;

  testing::FakeStoreOwner owner_;
  MessageStore store_;
};

// "fbtoken" and "userid" are not read from the cookies. "fbtoken" gives the push token between
// "--" and "--", so an empty token gives "----". "userid" and "error" come from the "userid" and
// "err" keys of the login status JSON. Other names are looked up in the cookies, matching case
// exactly, so "Lang" gives "".
TEST_F(MessageStoreTest, GetValueSpecialNamesAndCookies) {
  {
    // Cookies are guarded by cookieLock and the push token and login status by settingsLock, so
    // each write here holds the lock its fields belong to.
    std::lock_guard<std::mutex> guard(store_.cookieLock);
    store_.cookies["lang"] = "de";
    store_.cookies["userid"] = "shadowed";
  }
  EXPECT_EQ(store_.GetValue("fbtoken"), "----");
  // The "userid" cookie set above is ignored: with an empty login status the answer is "".
  EXPECT_EQ(store_.GetValue("userid"), "") << "empty log-in status";
  EXPECT_EQ(store_.GetValue("lang"), "de");
  EXPECT_EQ(store_.GetValue("Lang"), "");
  {
    std::lock_guard<std::mutex> guard(store_.settingsLock);
    store_.pushToken = "tok";
    store_.loginStatus = "{\"userid\":\"u9\",\"err\":\"e1\"}";
  }
  EXPECT_EQ(store_.GetValue("fbtoken"), "--tok--");
  EXPECT_EQ(store_.GetValue("userid"), "u9");
  EXPECT_EQ(store_.GetValue("error"), "e1");
  // GetLoginStatus hands back the stored JSON text unchanged, not the fields parsed from it.
  EXPECT_EQ(store_.GetLoginStatus(), "{\"userid\":\"u9\",\"err\":\"e1\"}");
}

TEST_F(MessageStoreTest, TouchFolderRecordsTheTimeAndMarksDirty) {
  // Without this reset the check on dirty below would pass no matter what TouchFolder did.
  store_.dirty = false;  // a new identity is saved at the first pass
  store_.TouchFolder("shop");
  EXPECT_TRUE(store_.dirty);
  const auto folders = store_.CopyFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].first, "shop");
  // The time comes from the real clock, so only a lower bound is checked.
  EXPECT_GT(folders[0].second, 1700000000);
}

// Enqueue appends under queueLock and sets wake. TakeQueueItem removes items from the front, in
// the order they were added, and returns false once the queue is empty.
TEST_F(MessageStoreTest, EnqueueKeepsOrderAndWakes) {
  store_.Enqueue(1, "[1]", "", "", "");
  store_.Enqueue(2, "[2]", "id2", "", "");
  {
    std::lock_guard<std::mutex> guard(store_.queueLock);
    EXPECT_TRUE(store_.wake);
  }
  QueueItem item;
  ASSERT_TRUE(store_.TakeQueueItem(&item));
  EXPECT_EQ(item.body, "[1]");
  ASSERT_TRUE(store_.TakeQueueItem(&item));
  EXPECT_EQ(item.kind, 2);
  EXPECT_EQ(item.id, "id2");
  EXPECT_FALSE(store_.TakeQueueItem(&item));
}

TEST_F(MessageStoreTest, MessageIdsCountUpFromTheStoredNumber) {
  {
    std::lock_guard<std::mutex> guard(store_.settingsLock);
    store_.deviceId = "0000ABCD.12345678";
  }
  store_.nextNumber = "00000000";
  const std::string first = store_.NextMessageId();
  // device id "-" yyyymmdd "." hhmmss "." number
  ASSERT_EQ(first.size(), 17u + 1 + 15 + 1 + 8) << first;
  // The 17-character device id and the dash fill positions 0 to 17.
  EXPECT_EQ(first.substr(0, 18), "0000ABCD.12345678-");
  // The date fills positions 18 to 25 and the dot sits at 26. The time fills 27 to 32, the second
  // dot sits at 33, and the eight-digit number starts at 34.
  EXPECT_EQ(first[26], '.');
  EXPECT_EQ(first[33], '.');
  // These are the first and last digits of the date and of the time.
  for (size_t i : {18u, 25u, 27u, 32u}) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(first[i]))) << first;
  EXPECT_EQ(first.substr(34), "00000001");
  // The number is kept in nextNumber, so the second call continues from 00000001 and gives
  // 00000002.
  EXPECT_EQ(store_.NextMessageId().substr(first.size() - 8), "00000002");
  store_.nextNumber = "99999999";
  const std::string wide = store_.NextMessageId();
  // The number is not held to eight digits: 99999999 plus one gives the nine digits 100000000.
  EXPECT_EQ(wide.substr(wide.size() - 9), "100000000");
}

TEST_F(MessageStoreTest, PushTokenWithoutUserIsOnlyStored) {
  store_.SetPushToken("t1");
  EXPECT_EQ(store_.GetValue("fbtoken"), "--t1--");
  EXPECT_TRUE(store_.dirty);
  QueueItem item;
  // The fixture's login status is empty, so setting the token queues nothing.
  EXPECT_FALSE(store_.TakeQueueItem(&item));
  store_.dirty = false;
  store_.SetPushToken("t1");
  EXPECT_FALSE(store_.dirty) << "the same token changes nothing";
}

/// The status text for given fields, as seconds relative to now.
struct StatusCase {
  const char* what;
  int32_t startedAgo;
  int32_t successAgo;  // -1: never
  int32_t attemptAgo;  // -1: never (1)
  bool offline;
  std::string expected;
};

// StatusTextLocked returns a digit code followed by text: 0 Connecting, 1 Online, 2 Offline. After
// a success the text adds the time since it in sec., min., hrs. or days; 200 s becomes "3 min."
// and 7200 s becomes "2 hrs.". A success older than startedAt does not count as online. Setting
// offline forces Offline. An attempt newer than the last success turns the status offline once it
// has been outstanding 5 s; at 4 s it is still online.
TEST_F(MessageStoreTest, StatusTexts) {
  const int64_t now = 2000000000;
  const StatusCase cases[] = {
      {"just started", 5, -1, -1, false, "0Connecting"},
      {"15 s without success", 15, -1, -1, false, "2Offline"},
      {"success 30 s ago", 1000, 30, 40, false, "1Online"},
      {"success 600 s ago", 1000, 600, 700, false, "2Offline 10 min."},
      {"success 2 h ago", 100000, 7200, 7300, false, "2Offline 2 hrs."},
      {"success 3 days ago", 400000, 3 * 86400, 3 * 86400, false, "2Offline 3 days."},
      {"offline set, 59 s", 1000, 59, 59, true, "2Offline 59 sec."},
      {"attempt outstanding 5 s", 1000, 30, 5, false, "2Offline 30 sec."},
      {"attempt outstanding 4 s", 1000, 30, 4, false, "1Online"},
      {"success before start", 100, 200, 200, false, "2Offline 3 min."},
  };
  for (const StatusCase& c : cases) {
    std::lock_guard<std::mutex> guard(store_.settingsLock);
    store_.startedAt = static_cast<int32_t>(now - c.startedAgo);
    // "Never" is stored as 0 for lastSuccess but as 1 for lastAttempt.
    store_.lastSuccess = c.successAgo < 0 ? 0 : static_cast<int32_t>(now - c.successAgo);
    store_.lastAttempt = c.attemptAgo < 0 ? 1 : static_cast<int32_t>(now - c.attemptAgo);
    store_.offline = c.offline;
    EXPECT_EQ(store_.StatusTextLocked(now), c.expected) << c.what;
  }
}

// From what this sequence shows, code 4 reports offline and code 3 alone does not restore Online.
// Code 1 followed by code 2 does restore it. owner_.LastState() is the last status text the store
// passed to the fake owner.
TEST_F(MessageStoreTest, StatusEventsAndTheOfflineCount) {
  const int64_t now = 2000000000;
  {
    std::lock_guard<std::mutex> guard(store_.settingsLock);
    store_.startedAt = static_cast<int32_t>(now - 100);
  }
  store_.UpdateStatusAt(4, now);
  store_.UpdateStatusAt(4, now);
  EXPECT_EQ(store_.GetOfflineCount(), 2) << "offline twice raises the count once";
  EXPECT_EQ(owner_.LastState(), "2Offline");
  store_.UpdateStatusAt(3, now);
  EXPECT_EQ(owner_.LastState(), "2Offline 6 sec.") << "online alone keeps the offline text";
  store_.UpdateStatusAt(1, now);
  store_.UpdateStatusAt(2, now + 1);
  EXPECT_EQ(owner_.LastState(), "1Online");
  EXPECT_EQ(store_.GetOfflineCount(), 2);
}

TEST_F(MessageStoreTest, RequestsThatKeepFailingTurnTheStatusOffline) {
  const int64_t start = 2000000000;
  {
    std::lock_guard<std::mutex> guard(store_.settingsLock);
    store_.startedAt = static_cast<int32_t>(start - 100);
  }
  store_.UpdateStatusAt(1, start);
  store_.UpdateStatusAt(2, start);
  EXPECT_EQ(owner_.LastState(), "1Online");
  // A refused connection fails within a second or two, and the request is
  // sent again and again: 5 s after the first of them the device is offline.
  for (int64_t t = start + 10; t <= start + 16; t += 2) store_.UpdateStatusAt(1, t);
  store_.UpdateStatusAt(0, start + 14);
  EXPECT_EQ(owner_.LastState(), "1Online") << "4 s after the first failed request";
  store_.UpdateStatusAt(0, start + 15);
  // "15 sec." is start+15 minus the last success, which was at start.
  EXPECT_EQ(owner_.LastState(), "2Offline 15 sec.");
  store_.UpdateStatusAt(2, start + 17);
  EXPECT_EQ(owner_.LastState(), "1Online");
}

/// Two stores in a row on the same folders: what the first saves, the second loads.
class SettingsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in the array in place, which is why it is a writable char array
  // and not a literal. The trailing "/" lets SettingsFile append "data/settings.dat" directly.
  SettingsTest() {
    testing::PrivateConfigHome();
    char pattern[] = "/tmp/parvel-common-XXXXXX";
    owner_.common = std::string(mkdtemp(pattern)) + "/";
  }

  // Every store shares owner_ and its common folder, so a new store loads what an earlier one
  // saved.
  std::unique_ptr<MessageStore> NewStore() { return std::make_unique<MessageStore>(&owner_); }
  std::string SettingsFile() { return owner_.common + "data/settings.dat"; }

  testing::FakeStoreOwner owner_;
};

TEST_F(SettingsTest, FirstStartMakesANewIdentity) {
  auto store = NewStore();
  std::string id;
  {
    std::lock_guard<std::mutex> guard(store->settingsLock);
    id = store->deviceId;
  }
  char tag[16];
  // %08X writes the tag as eight uppercase hex digits, zero-padded, which the device id must begin
  // with.
  std::snprintf(tag, sizeof tag, "%08X", store->keyStore.deviceTag());
  ASSERT_EQ(id.size(), 17u);
  EXPECT_EQ(id.substr(0, 8), tag);
  EXPECT_EQ(store->nextNumber, "00000000");
  EXPECT_FALSE(store->publicKey.empty());
  EXPECT_TRUE(store->keyStore.HasOwnKey());
  EXPECT_FALSE(FileExists(SettingsFile())) << "nothing is written before the first save";
}

TEST_F(SettingsTest, SavedSettingsComeBackFromEitherCopy) {
  auto first = NewStore();
  {
    std::lock_guard<std::mutex> guard(first->cookieLock);
    first->cookies["lang"] = "de";
    first->cookies["empty"] = "";
  }
  first->TouchFolder("shop");
  {
    std::lock_guard<std::mutex> guard(first->settingsLock);
    first->loginStatus = "{\"userid\":\"u1\"}";
    first->lastSuccess = 1700000000;
  }
  // SaveState writes the same settings twice: to the file with a four-byte "TLY1" header, and to
  // the registry value without it.
  first->SaveState(true);
  std::string file, registry;
  ASSERT_TRUE(ReadFile(SettingsFile(), &file));
  ASSERT_TRUE(ReadFile(RegistryValuePath("Software\\Parvel", "Settings"), &registry));
  EXPECT_EQ(file.substr(0, 4), "TLY1");
  EXPECT_EQ(file.substr(4).size(), registry.size());
  EXPECT_EQ(*FileSize(SettingsFile()) > 4, true);

  for (bool fromRegistry : {true, false}) {
    // The registry copy is removed only on the second pass, so the first pass sees both copies and
    // the second only the file. The removal is never undone, so the order of the loop matters.
    if (!fromRegistry) RemoveFile(RegistryValuePath("Software\\Parvel", "Settings"));
    auto second = NewStore();
    EXPECT_EQ(second->GetValue("lang"), "de") << fromRegistry;
    EXPECT_EQ(second->GetValue("empty"), "") << "empty cookies are dropped";
    EXPECT_EQ(second->GetValue("userid"), "u1");
    EXPECT_EQ(second->publicKey, first->publicKey);
    std::lock_guard<std::mutex> guard(second->settingsLock);
    EXPECT_EQ(second->deviceId, first->deviceId);
    EXPECT_EQ(second->lastSuccess, 1700000000);
    EXPECT_EQ(second->CopyFolders().size(), 1u);
  }
}

TEST_F(SettingsTest, UnreadableCopiesLeadToANewIdentity) {
  auto first = NewStore();
  first->SaveState(false);
  std::string id;
  {
    std::lock_guard<std::mutex> guard(first->settingsLock);
    id = first->deviceId;
  }
  std::string file;
  ReadFile(SettingsFile(), &file);
  RemoveFile(RegistryValuePath("Software\\Parvel", "Settings"));
  // The file variants are: shorter than the header, the header alone, a different header in front
  // of the full body, and the right header in front of a truncated body. The registry copy was
  // removed above, so the file is the only source.
  const std::string broken[] = {"TLY", "TLY1", "TLY2" + file.substr(4), "TLY1" + file.substr(4, 20)};
  for (const std::string& bytes : broken) {
    WriteFile(SettingsFile(), bytes);
    auto second = NewStore();
    std::lock_guard<std::mutex> guard(second->settingsLock);
    EXPECT_NE(second->deviceId, id) << bytes.size();
    // The first eight characters come from keyStore.deviceTag(), so a new identity on the same
    // machine keeps them.
    EXPECT_EQ(second->deviceId.substr(0, 8), id.substr(0, 8)) << "same machine, same tag";
  }
}

}  // namespace
}  // namespace parvel
