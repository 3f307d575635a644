// The beacon follows the log-in status and the "merchant" cookie; the nearby
// table and hiding work on peers with details only.

#include "store/merchant_list.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "store/message_store.h"
#include "store/store_test_owner.h"

namespace parvel {
namespace {

// Members are built in declaration order, so owner_ exists before store_ and list_ receive its
// address. Wiring the owner afterwards lets Rebuild find store_ through GetMessageStore.
class MerchantListTest : public ::testing::Test {
 protected:
  MerchantListTest() : config_(testing::PrivateConfigHome()), store_(&owner_), list_(&owner_, 0) {
    owner_.messageStore = &store_;
    owner_.merchants = &list_;
  }

  // Writes the same fields Rebuild copies, under the same settingsLock.
  void Login(const std::string& status) {
    std::lock_guard<std::mutex> guard(store_.settingsLock);
    store_.loginStatus = status;
    store_.deviceId = "0000ABCD.00000001";
    store_.cert = "s~c";
  }

  // Rebuild reads this cookie through GetValue("merchant"), as the step to kind 3 in BeaconKinds
  // shows.
  void SetCookie(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> guard(store_.cookieLock);
    store_.cookies[key] = value;
  }

  std::string config_;
  testing::FakeStoreOwner owner_;
  MessageStore store_;
  MerchantList list_;
};

// Walks the beacon through its kinds: 0 before log-in, still 0 with only a userid, 1 once a name
// is added, and 3 once the "merchant" cookie is set.
TEST_F(MerchantListTest, BeaconKinds) {
  EXPECT_NE(list_.linkId, 0u);
  list_.Rebuild();
  EXPECT_EQ(list_.BeaconKind(), 0);
  EXPECT_EQ(list_.BeaconText(), "");

  Login("{\"userid\":\"u1\"}");
  list_.Rebuild();
  EXPECT_EQ(list_.BeaconKind(), 0) << "a name is needed too";

  Login("{\"userid\":\"u1\",\"name\":\"Ann\"}");
  list_.Rebuild();
  EXPECT_EQ(list_.BeaconKind(), 1);
  JSONObject beacon(list_.BeaconText().c_str());
  EXPECT_EQ(beacon.GetString("id"), "u1");
  EXPECT_EQ(beacon.GetString("name"), "Ann");
  EXPECT_EQ(beacon.GetString("ver"), "1");
  EXPECT_EQ(beacon.GetString("mess"), "Consumer Message");
  EXPECT_EQ(beacon.GetString("dev"), "0000ABCD.00000001");
  EXPECT_EQ(beacon.GetNumber("srv"), static_cast<double>(list_.linkId));
  EXPECT_FALSE(beacon.Has("mid"));
  // The fixture never sets latestCertTime, so Rebuild leaves "last" out.
  EXPECT_FALSE(beacon.Has("last"));

  SetCookie("merchant", "m7");
  list_.Rebuild();
  EXPECT_EQ(list_.BeaconKind(), 3);
  beacon = JSONObject(list_.BeaconText().c_str());
  EXPECT_EQ(beacon.GetString("mid"), "m7");
  EXPECT_EQ(beacon.GetString("mname"), "ANY SHOP");
  EXPECT_EQ(beacon.GetString("mmess"), "Merchant Message");
}

// p3 has no details, so it is missing from the table and every HideMerchant pass skips it, even
// though it shares merchant m1 with p1.
TEST_F(MerchantListTest, NearbyTableAndHiding) {
  EXPECT_EQ(list_.NearbyTable(), "{}");
  EXPECT_FALSE(list_.HideMerchant("*", "1"));
  PeerEntry withDetails;
  withDetails.id = "p1";
  withDetails.details = "close";
  withDetails.mid = "m1";
  PeerEntry consumer;
  consumer.id = "p2";
  consumer.details = "far";
  PeerEntry hidden;
  hidden.id = "p3";
  hidden.mid = "m1";
  list_.PutPeer(withDetails);
  list_.PutPeer(consumer);
  list_.PutPeer(hidden);

  JSONObject table(list_.NearbyTable().c_str());
  EXPECT_EQ(table.Size(), 2u) << "peers without details are not shown";
  EXPECT_EQ(table.GetObject("p1").GetString("micon"), "images/merchant.png");
  EXPECT_FALSE(table.GetObject("p2").Has("mid"));
  const double before = table.GetObject("p1").GetNumber("versionnr");

  // p1 and p2 both change here; the repeat answers false because both already have mhide set.
  EXPECT_TRUE(list_.HideMerchant("*", "1")) << "merchant or not, with details";
  EXPECT_FALSE(list_.HideMerchant("*", "1"));
  table = JSONObject(list_.NearbyTable().c_str());
  EXPECT_TRUE(table.GetObject("p1").Get("mhide").AsBool());
  EXPECT_GT(table.GetObject("p1").GetNumber("versionnr"), before);
  // "m1" matches only p1 among peers with details, so the first call shows it again and the repeat
  // changes nothing.
  EXPECT_TRUE(list_.HideMerchant("m1", ""));
  EXPECT_FALSE(list_.HideMerchant("m1", ""));
  EXPECT_FALSE(list_.HideMerchant("other", "1"));
}

}  // namespace
}  // namespace parvel

namespace parvel {
namespace {

// Joins the ids whose entry has "active" true, so "" means no active peer and two active ids would
// show up joined together.
std::string ActiveIn(MerchantList& list) {
  std::string active;
  const JSONObject table(list.NearbyTable());
  for (const auto& [id, entry] : table.Members()) {
    if (entry.AsObject().Get("active").AsBool()) active += id;
  }
  return active;
}

// Trace: b is linked last, so b is active. Selecting a moves "active" to a and raises its version.
// Unlinking a clears the selection and falls back to b. Removing b leaves no linked peer.
TEST(MerchantListPeersTest, TheActivePeerIsALiveEntryAsPeersLinkAreSelectedAndGo) {
  MerchantList list(nullptr, 0);
  for (const char* id : {"a", "b"}) {
    PeerEntry peer;
    peer.id = id;
    peer.details = "near";
    list.PutPeer(peer);
  }
  EXPECT_EQ(ActiveIn(list), "");
  list.SetLinked("a", true);
  list.SetLinked("b", true);
  EXPECT_EQ(ActiveIn(list), "b") << "the peer linked last";
  const int32_t before = JSONObject(list.NearbyTable()).GetObject("a").GetNumber("versionnr");
  EXPECT_TRUE(list.SelectPeer("a"));
  EXPECT_FALSE(list.SelectPeer("a"));
  EXPECT_EQ(ActiveIn(list), "a");
  EXPECT_GT(JSONObject(list.NearbyTable()).GetObject("a").GetNumber("versionnr"), before);
  list.SetLinked("a", false);
  EXPECT_EQ(ActiveIn(list), "b") << "an unlinked peer is no longer selected";
  EXPECT_TRUE(list.RemovePeer("b"));
  EXPECT_EQ(ActiveIn(list), "");
  // A new beacon keeps what the pages chose.
  EXPECT_TRUE(list.HideMerchant("*", "1"));
  PeerEntry again;
  again.id = "a";
  again.details = "near";
  EXPECT_FALSE(list.PutPeer(again)) << "nothing shown changed";
  // Only "a" is left after the removal, so index 0 is that entry.
  EXPECT_TRUE(list.Peers()[0].mhide);
}

}  // namespace
}  // namespace parvel
