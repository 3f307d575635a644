// What a linked nearby device is handed: own messages to it as they change,
// what the need-update flags say it lacks, in frames of bounded size.

#include <gtest/gtest.h>

#include "store/store_test_world.h"

namespace parvel {
namespace {

using testing::StoreWorld;
using testing::TestDevice;

class PeerRecordsTest : public ::testing::Test {
 protected:
  PeerRecordsTest()
      : peer(world.service, "AAAAAAAA.00000001", "+62-813-2"), third(world.service, "CCCCCCCC.00000003", "+62-899") {
    own = world.DeviceId();
  }
  // The number part is only eight digits for single-digit n.
  std::string OwnId(int n) { return own + "-20261215.101500.0000000" + std::to_string(n); }
  /// This device pays `to`'s device; a long receipt makes a big record.
  std::string Pay(int n, const TestDevice& to, size_t receiptSize = 4) {
    JSONObject p = to.Payment(OwnId(n), to.user, to.id, "EUR", 1, std::string(receiptSize, 'r'));
    p.Set("userid", "+62-812-1");
    p.Set("devid", own);
    // SignWithCert puts the store's certificate in front of the text. RecordsForPeer cuts it off
    // again when a "~" follows it.
    const std::string mess = world.store->SignWithCert(p.ToString());
    EXPECT_TRUE(world.store->ProcessMessage(1, "", mess, "", "", "", "", 100));
    return mess;
  }
  std::string Cert() {
    std::lock_guard<std::mutex> guard(world.store->settingsLock);
    return world.store->cert;
  }
  // At most 32 records per call, with a default budget of 1 << 20 bytes. sent is the version mark,
  // which RecordsForPeer raises in place.
  JSONArray For(const TestDevice& device, int32_t* sent, size_t maxBytes = 1 << 20) {
    return JSONArray(world.store->RecordsForPeer(device.id, Cert(), sent, 32, maxBytes));
  }

  StoreWorld world;
  TestDevice peer, third;
  std::string own;
};

TEST_F(PeerRecordsTest, OwnMessagesToThePeerGoOnceEachChangeAndWithoutTheCertificateInFront) {
  const std::string mess = Pay(1, peer);
  Pay(2, third);
  int32_t sent = 0;
  JSONArray items = For(peer, &sent);
  ASSERT_EQ(items.Size(), 1u) << "never another device's messages";
  const std::string handed = items.GetObject(0).GetString("mess");
  EXPECT_EQ(Cert() + handed, mess) << "the peer puts the certificate of our beacon back";
  EXPECT_EQ(handed[0], '~');
  // sent now equals the record's version, so the unchanged record no longer counts as news.
  EXPECT_EQ(For(peer, &sent).Size(), 0u) << "nothing new";
  // The service's certificate arrives: the record changed, it goes again.
  ASSERT_TRUE(world.store->ProcessMessage(2, "", mess, world.service.CertFor(OwnId(1), "t1"), "", "", "", 100));
  items = For(peer, &sent);
  ASSERT_EQ(items.Size(), 1u);
  EXPECT_FALSE(items.GetObject(0).GetString("srccert").empty());
}

TEST_F(PeerRecordsTest, WhatThePeerLacksGoesBackOnceAndClearsTheFlag) {
  const std::string id = peer.id + "-20261215.101500.00000009";
  const std::string mess = peer.Sign(peer.Payment(id, "+62-812-1", own));
  ASSERT_TRUE(world.store->ProcessMessage(3, peer.id, mess, "", "", "", "", 100));
  ASSERT_TRUE(world.Record(id).senderNeedsUpdate) << "we acknowledged; the peer lacks it";
  // Records are chosen by senderNeedsUpdate regardless of the version mark, so even a mark of 1000
  // leaves this one in.
  int32_t sent = 1000;  // the version mark does not matter for what the flags ask
  JSONArray items = For(peer, &sent);
  ASSERT_EQ(items.Size(), 1u);
  EXPECT_EQ(Cert() + items.GetObject(0).GetString("dstack"), world.Record(id).dstack);
  // The peer's text does not start with this device's certificate, so Shortened leaves it whole.
  // The dstack does start with it and is cut.
  EXPECT_EQ(items.GetObject(0).GetString("mess"), mess) << "the peer's own text goes back whole";
  EXPECT_FALSE(world.Record(id).senderNeedsUpdate);
  EXPECT_EQ(For(peer, &sent).Size(), 0u);
  EXPECT_EQ(For(third, &sent).Size(), 0u);
}

// Records go oldest version first, each counting its JSON text plus one byte against the budget.
// Record 1 fits, and adding record 2 would exceed 8000, so the first call stops there. On the next
// call record 2 comes first and alone exceeds the budget. It is then marked as sent and skipped,
// and that call returns an empty string. Record 3 follows on the call after.
TEST_F(PeerRecordsTest, FramesStayWithinTheirSizeAndARecordTooLargeIsPassedOver) {
  Pay(1, peer, 3000);
  Pay(2, peer, 20000);  // larger than any frame below
  Pay(3, peer, 3000);
  int32_t sent = 0;
  const size_t budget = 8000;
  JSONArray items = For(peer, &sent, budget);
  ASSERT_EQ(items.Size(), 1u) << "two would not fit";
  EXPECT_NE(items.GetObject(0).GetString("mess").find("00000001"), std::string::npos);
  EXPECT_EQ(For(peer, &sent, budget).Size(), 0u) << "the oversized record is passed over";
  items = For(peer, &sent, budget);
  ASSERT_EQ(items.Size(), 1u) << "and does not hold up the next";
  EXPECT_NE(items.GetObject(0).GetString("mess").find("00000003"), std::string::npos);
  EXPECT_EQ(For(peer, &sent, budget).Size(), 0u);
}

}  // namespace
}  // namespace parvel
