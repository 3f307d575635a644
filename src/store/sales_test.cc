// Sales at the point of sale: which payments settle the advertised sale, and
// what "active.dat" says afterwards.

#include <gtest/gtest.h>

#include "content/content_folder.h"
#include "store/store_test_world.h"

namespace parvel {
namespace {

using testing::StoreWorld;
using testing::TestDevice;

// A sale with a total and an items array. The items must survive settling unchanged.
constexpr char kReceiving[] = "{\"sales\":{\"status\":\"receiving\",\"total\":12},\"items\":[1,2]}";

class SalesTest : public ::testing::Test {
 protected:
  SalesTest() : peer(world.service, "AAAAAAAA.00000001", "+62-813-2") {
    own = world.DeviceId();
    root = world.content->GetFolder("");
  }
  std::string Id(const std::string& device, int n) {
    char number[16];
    // %08d zero-pads n to eight digits, the width of the message number.
    std::snprintf(number, sizeof number, "%08d", n);
    return device + "-20261215.101500." + number;
  }
  /// The peer pays this device with a receipt, as the service delivers it.
  bool Deliver(int n, const std::string& receipt, int kind = 2) {
    return world.store->ProcessMessage(
        kind, "", peer.Sign(peer.Payment(Id(peer.id, n), "+62-812-1", own, "EUR", 12, receipt)), "", "", "", "", 1);
  }
  std::string Status() { return JSONObject(root->Load("active.dat")).GetObject("sales").GetString("status"); }
  int ActiveUpdates() {
    int n = 0;
    for (const std::string& t : world.owner.Notified()) n += t == "active.dat";
    return n;
  }

  StoreWorld world;
  TestDevice peer;
  std::string own;
  ContentFolder* root;
};

// Only a new payment to this device whose non-empty receipt equals advertise.dat settles the sale.
// Kinds 2 and 3 settle, kind 0 does not. A total gives "paid", otherwise "success". updates is 1
// for the test's own save of active.dat and 2 once the store saves it too.
TEST_F(SalesTest, APaymentToThisTillWithTheAdvertisedReceiptSettlesAtOnce) {
  const struct {
    const char* what;
    std::string advertised, active, receipt;
    int kind;
    std::string status;
    int updates;
  } cases[] = {
      {"with a total: paid", "R-1001", kReceiving, "R-1001", 2, "paid", 2},
      {"without a total: success", "R-1001", "{\"sales\":{\"status\":\"receiving\"}}", "R-1001", 2, "success", 2},
      {"another receipt", "R-1001", kReceiving, "R-1002", 2, "receiving", 1},
      {"no receipt", "R-1001", kReceiving, "", 2, "receiving", 1},
      {"nothing advertised", "", kReceiving, "R-1001", 2, "receiving", 1},
      {"read back from the file", "R-1001", kReceiving, "R-1001", 0, "receiving", 1},
      {"from a nearby device", "R-1001", kReceiving, "R-1001", 3, "paid", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own world, so notifications and folders start empty.
    StoreWorld w;
    ContentFolder* r = w.content->GetFolder("");
    TestDevice payer(w.service, "AAAAAAAA.00000001", "+62-813-2");
    r->Save("advertise.dat", c.advertised, 0);
    r->Save("active.dat", c.active, 0);
    const std::string till = w.DeviceId();
    const std::string mess = payer.Sign(payer.Payment(Id(payer.id, 1), "+62-812-1", till, "EUR", 12, c.receipt));
    // Only kind 3 passes the sending device's id.
    ASSERT_TRUE(w.store->ProcessMessage(c.kind, c.kind == 3 ? payer.id : "", mess, "", "", "", "", 1));
    const JSONObject active(r->Load("active.dat"));
    EXPECT_EQ(active.GetObject("sales").GetString("status"), c.status);
    // When there is no items array both sides count zero, so the check still holds.
    EXPECT_EQ(active.GetArray("items").Size(), JSONObject(c.active).GetArray("items").Size()) << "the rest is kept";
    int updates = 0;
    for (const std::string& t : w.owner.Notified()) updates += t == "active.dat";
    EXPECT_EQ(updates, c.updates) << "the page's own save, then the store's";
  }
}

TEST_F(SalesTest, ARepeatedPaymentDoesNotSettleAgain) {
  root->Save("advertise.dat", "R-1001", 0);
  root->Save("active.dat", kReceiving, 0);
  ASSERT_TRUE(Deliver(1, "R-1001"));
  EXPECT_EQ(Status(), "paid");
  // Resetting active.dat shows whether the next delivery settles again.
  root->Save("active.dat", kReceiving, 0);  // the till starts the next sale, same code
  Deliver(1, "R-1001");
  EXPECT_EQ(Status(), "receiving") << "a known id is merged, not a new payment";
  // A new message id is a new payment, so the sale settles again.
  ASSERT_TRUE(Deliver(2, "R-1001"));
  EXPECT_EQ(Status(), "paid");
}

// This device's own payment goes to the peer, so neither sending it nor receiving its srccert
// settles anything. The sale settles only when the peer's acknowledgement arrives, through
// SaleForAcknowledgedPayment.
TEST_F(SalesTest, ThisDevicesOwnPaymentSettlesWhenTheAcknowledgementArrives) {
  root->Save("advertise.dat", "R-1001", 0);
  root->Save("active.dat", kReceiving, 0);
  JSONObject pay = peer.Payment(Id(own, 1), "+62-813-2", peer.id, "EUR", 12, "R-1001");
  pay.Set("userid", "+62-812-1");
  pay.Set("devid", own);
  const std::string mess = world.store->SignWithCert(pay.ToString());
  ASSERT_TRUE(world.store->ProcessMessage(1, "", mess, "", "", "", "", 1));
  EXPECT_EQ(Status(), "receiving") << "not to this device";
  ASSERT_TRUE(world.store->ProcessMessage(2, "", mess, world.service.CertFor(Id(own, 1), "t1"), "", "", "", 1));
  EXPECT_EQ(Status(), "receiving") << "not at srccert";
  ASSERT_TRUE(world.store->ProcessMessage(2, "", "", "", "", peer.Ack(Id(own, 1), "+62-813-2"), "", 1));
  EXPECT_EQ(Status(), "paid");
}

// Without a "sales" object SettleSale returns before Save. The text is therefore not rewritten,
// even in a normalized form, and no "active.dat" notification is sent.
TEST_F(SalesTest, AnActiveTextWithoutASaleIsLeftExactlyAsThePageWroteIt) {
  root->Save("advertise.dat", "R-1001", 0);
  const std::string text = "{ \"other\" : 1 }";
  root->Save("active.dat", text, 0);
  const int before = ActiveUpdates();
  ASSERT_TRUE(Deliver(1, "R-1001"));
  EXPECT_EQ(root->Load("active.dat"), text);
  EXPECT_EQ(ActiveUpdates(), before) << "the pages hear nothing";
}

}  // namespace
}  // namespace parvel
