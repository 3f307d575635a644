// What the store keeps across runs: the message files, the settings copies,
// what happens to copies it cannot read, and log-out.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/registry.h"
#include "store/store_test_world.h"

namespace parvel {
namespace {

using testing::StoreWorld;
using testing::TestDevice;

// Ignores ReadFile's result and returns whatever bytes holds, so tests compare saved files
// directly and a failed read shows up as a failed comparison.
std::string Slurp(const std::string& path) {
  std::string bytes;
  ReadFile(path, &bytes);
  return bytes;
}

// Each test gets a fresh StoreWorld, meaning a private config home, temporary folders and a
// signed-in store, plus a peer device certified by that world's service.
class PersistTest : public ::testing::Test {
 protected:
  // peer is built from world.service, which works only because world is declared before peer
  // below; members are initialised in declaration order, not in the order of this list.
  PersistTest() : peer(world.service, "AAAAAAAA.00000001", "+62-813-2") {}

  /// Three records of different shapes: an incoming payment with its
  /// certificates and our acknowledgement, our own payment, the log-in request.
  std::vector<std::string> MakeRecords() {
    const std::string own = world.DeviceId();
    // Each id starts with the sender's device id: the peer's for the incoming payment, this
    // store's own for the other two records.
    const std::string in = peer.id + "-20261215.101500.00000001";
    const std::string out = own + "-20261215.101501.00000002";
    JSONObject payment = peer.Payment(in, "+62-812-1", own);
    // The peer signs a payment addressed to this device, and two certificates from world.service
    // for the same id fill the certificate fields that the restart test compares.
    world.store->ProcessMessage(2, "", peer.Sign(payment), world.service.CertFor(in, "t1"),
                                world.service.CertFor(in, "t2"), "", "", 100);
    JSONObject mine = peer.Payment(out, "+62-813-2", peer.id);
    mine.Set("userid", "+62-812-1");
    mine.Set("devid", own);
    // Our own payment is signed with the store's own certificate and carries this store's user and
    // device ids.
    world.store->ProcessMessage(1, "", world.store->SignWithCert(mine.ToString()), "", "", "", "", 200);
    // The log-in request is built by hand with no signature: empty '~' fields, then JSON holding
    // only the id.
    world.store->ProcessMessage(1, "", "~~~{\"id\":\"" + own + "-20261215.101502.00000003\"}", "", "", "", "", 300);
    // Returned in creation order, which the restart test uses to pair each record before and
    // after.
    return {in, out, own + "-20261215.101502.00000003"};
  }

  StoreWorld world;
  TestDevice peer;
};

TEST_F(PersistTest, ARestartReadsEveryRecordBackByteForByte) {
  const std::vector<std::string> ids = MakeRecords();
  std::vector<MessageRecord> before;
  for (const std::string& id : ids) before.push_back(world.Record(id));
  const std::string device = world.DeviceId();
  // Writes the settings copies and both message files from one text.
  world.store->SaveState(true);
  const std::string file = Slurp(world.owner.common + "data/messages.dat");
  ASSERT_EQ(file.substr(0, 4), "TLY2");
  EXPECT_EQ(file, Slurp(world.owner.user + "messages.dat")) << "both copies alike";

  // Open drops the store and rebuilds it from disk, as a restart would; the device id must come
  // back from the settings copies, not be made anew.
  world.Open();
  EXPECT_EQ(world.DeviceId(), device) << "same identity";
  ASSERT_EQ(world.store->RecordCount(), ids.size());
  std::vector<int32_t> versions;
  for (size_t i = 0; i < ids.size(); ++i) {
    const MessageRecord after = world.Record(ids[i]);
    EXPECT_EQ(after.mess, before[i].mess);
    EXPECT_EQ(after.srccert, before[i].srccert);
    EXPECT_EQ(after.dstcert, before[i].dstcert);
    EXPECT_EQ(after.dstack, before[i].dstack) << "the acknowledgement is not made again";
    EXPECT_EQ(after.srccert2, before[i].srccert2);
    EXPECT_EQ(after.time, before[i].time);
    EXPECT_EQ(after.srccertTime, before[i].srccertTime);
    versions.push_back(after.version);
  }
  // Versions count from 1 in file order (the file is in map order).
  std::sort(versions.begin(), versions.end());
  // Versions follow file order, not creation order, so they are sorted before comparing.
  EXPECT_EQ(versions, (std::vector<int32_t>{1, 2, 3}));
  // Saving again after the reload must give the same bytes, so loading and saving are inverse for
  // these records.
  world.store->SaveState(true);
  EXPECT_EQ(Slurp(world.owner.common + "data/messages.dat"), file) << "a second round trip is stable";
}

TEST_F(PersistTest, MessageFilesThatAreNotReadFallBackToTheUserCopy) {
  MakeRecords();
  world.store->SaveState(true);
  const std::string good = Slurp(world.owner.user + "messages.dat");
  const std::string primary = world.owner.common + "data/messages.dat";
  const struct {
    const char* what;
    std::string primaryBytes;  // "" = missing
    size_t expected;
  } cases[] = {
      {"primary read first", good, 3},
      {"four bytes", "TLY2", 3},
      {"settings magic", "TLY1" + good.substr(4), 3},
      {"missing", "", 3},
      {"empty array", "TLY2{\"mess\":[]}", 0},
      {"broken JSON keeps what parsed", good.substr(0, good.size() / 2), 0},
  };
  for (const auto& c : cases) {
    RemoveFile(primary);
    // Each case starts from a removed primary; an empty primaryBytes leaves it missing. "TLY2"
    // alone is rejected because LoadStoreFile needs more than four bytes, and the "TLY1" magic is
    // rejected for messages, so both fall back to the user copy.
    if (!c.primaryBytes.empty()) ReplaceFile(primary, c.primaryBytes);
    world.Open();
    // The cut text still starts with "TLY2", so it is read as the primary and the user copy is not
    // consulted. How many records survive depends on where the cut falls, so only "fewer than
    // three" is checked and its expected value goes unused.
    if (std::string(c.what) == "broken JSON keeps what parsed") {
      EXPECT_LT(world.store->RecordCount(), 3u) << c.what;
    } else {
      // The "empty array" case shows that a readable primary wins even with no records: 0, not the
      // user copy's 3.
      EXPECT_EQ(world.store->RecordCount(), c.expected) << c.what;
    }
  }
}

TEST_F(PersistTest, TheRegistryCopyWinsAndUnreadableCopiesAreKeptAside) {
  {
    std::lock_guard<std::mutex> guard(world.store->cookieLock);
    world.store->cookies["where"] = "registry";
  }
  world.store->SaveState(false);
  const std::string registryCopy = Slurp(RegistryValuePath("Software\\Parvel", "Settings"));
  {
    std::lock_guard<std::mutex> guard(world.store->cookieLock);
    world.store->cookies["where"] = "file";
  }
  world.store->SaveState(false);
  const std::string device = world.DeviceId();
  // Restores only the registry copy, so the two copies now disagree; the expected "registry" shows
  // which one is loaded when both decrypt.
  WriteRegistryValue("Software\\Parvel", "Settings", registryCopy);
  world.Open();
  EXPECT_EQ(world.store->GetValue("where"), "registry");
  EXPECT_EQ(world.DeviceId(), device);

  // Neither copy decrypts (another machine's storage key, say): both are kept
  // under a new name and a new identity begins.
  const std::string settingsFile = world.owner.common + "data/settings.dat";
  const std::string registryFile = RegistryValuePath("Software\\Parvel", "Settings");
  // A KeyStore made with a different last argument encrypts settings that this store cannot
  // decrypt, as the expectations below confirm.
  const KeyStore otherMachine(nullptr, testing::ServicePublicBody(), "another machine");
  const std::string foreign = "TLY1" + otherMachine.EncryptSettings(world.store->SettingsText());
  ReplaceFile(settingsFile, foreign);
  // As SaveState writes them, the file gets the "TLY1" magic and the registry value gets the bare
  // blob.
  WriteRegistryValue("Software\\Parvel", "Settings", foreign.substr(4));
  world.Open();
  EXPECT_NE(world.DeviceId(), device);
  // The new id differs, but its first eight characters carry over.
  EXPECT_EQ(world.DeviceId().substr(0, 8), device.substr(0, 8)) << "the device tag stays";
  EXPECT_FALSE(FileExists(settingsFile));
  int kept = 0;
  for (const std::string& path : {settingsFile, registryFile}) {
    const size_t slash = path.rfind('/');
    for (const std::string& name : ListFolder(path.substr(0, slash))) {
      // rfind(prefix, 0) == 0 is a starts-with test for the original name plus ".unreadable-" and
      // AsideSuffix's time.
      if (name.rfind(path.substr(slash + 1) + ".unreadable-", 0) != 0) continue;
      ++kept;
      const std::string bytes = Slurp(path.substr(0, slash + 1) + name);
      // Each aside copy holds exactly what was there before the rename.
      EXPECT_TRUE(bytes == foreign || bytes == foreign.substr(4)) << name;
    }
  }
  EXPECT_EQ(kept, 2);
  // NewIdentity sets dirty so the worker's first pass saves the new identity.
  EXPECT_TRUE(world.store->dirty) << "the new identity is saved at the first pass";
}

TEST_F(PersistTest, StaleTemporaryFilesOfACutReplaceAreRemovedAtStart) {
  world.store->SaveState(true);
  const std::string data = world.owner.common + "data/";
  // Two names are a store file plus ".tmp" and digits. "tmpx" has a non-digit tail and "other" is
  // no store file, so those two must survive.
  for (const char* name : {"settings.dat.tmp123", "messages.dat.tmp9", "settings.dat.tmpx", "other.tmp1"}) {
    WriteFile(data + name, "x");
  }
  world.Open();
  EXPECT_FALSE(FileExists(data + "settings.dat.tmp123"));
  EXPECT_FALSE(FileExists(data + "messages.dat.tmp9"));
  EXPECT_TRUE(FileExists(data + "settings.dat.tmpx")) << "not a name the replace makes";
  EXPECT_TRUE(FileExists(data + "other.tmp1"));
}

TEST_F(PersistTest, ForgetAccountKeepsKeysAndCookiesAndTakesANewDeviceId) {
  {
    std::lock_guard<std::mutex> guard(world.store->cookieLock);
    world.store->cookies["lang"] = "id";
  }
  {
    std::lock_guard<std::mutex> guard(world.store->settingsLock);
    world.store->accountInfo = "{\"folder\":\"f\"}";
    world.store->accountInfoTime = "t";
    world.store->loginStatusTime = "t";
    world.store->pushToken = "tok";
  }
  const std::string device = world.DeviceId();
  const std::string key = world.store->keyStore.ownPublicText();
  // Advances the counter, so the reset to "00000000" is visible below.
  world.store->NextMessageId();
  // Cleared so the check after ForgetAccount proves that ForgetAccount set it.
  world.store->dirty = false;
  world.store->ForgetAccount();
  EXPECT_TRUE(world.store->dirty);
  EXPECT_EQ(world.DeviceId().size(), 17u);
  EXPECT_EQ(world.DeviceId().substr(0, 9), device.substr(0, 9));
  EXPECT_NE(world.DeviceId(), device);
  // After the reset, the next id's counter part is "00000001".
  EXPECT_EQ(world.store->NextMessageId().substr(34), "00000001");
  EXPECT_EQ(world.store->keyStore.ownPublicText(), key);
  EXPECT_EQ(world.store->GetValue("lang"), "id");
  // userid is read from loginStatus, which ForgetAccount cleared.
  EXPECT_EQ(world.store->GetValue("userid"), "");
  // GetValue wraps the push token in "--", so an empty token reads "----".
  EXPECT_EQ(world.store->GetValue("fbtoken"), "----");
  {
    std::lock_guard<std::mutex> guard(world.store->settingsLock);
    EXPECT_TRUE(world.store->cert.empty());
    EXPECT_TRUE(world.store->accountInfo.empty());
    EXPECT_TRUE(world.store->loginStatusTime.empty());
  }
  EXPECT_EQ(world.owner.Notified().back(), "account");
}

TEST_F(PersistTest, EqualPushTokensAtOnceQueueOneRenewal) {
  std::vector<std::thread> threads;
  // Eight threads set the same token at once; exactly one renewal must be queued.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { world.store->SetPushToken("new-token"); });
  for (auto& t : threads) t.join();
  QueueItem item;
  int renewals = 0;
  while (world.store->TakeQueueItem(&item)) {
    const std::string mess = JSONArray(item.body).GetObject(0).GetString("mess");
    // The body is a JSON array; the first object's "mess" holds '~'-separated fields, and the
    // request JSON is the last one.
    const JSONObject request(SplitAtMost(mess, '~', 4).back());
    EXPECT_EQ(request.GetString("request"), "renew");
    EXPECT_EQ(request.GetString("setfbtoken"), "new-token");
    // Empty because no token was set before.
    EXPECT_EQ(request.GetString("prevfbtoken"), "");
    ++renewals;
  }
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(world.store->GetValue("fbtoken"), "--new-token--");
}

}  // namespace
}  // namespace parvel
