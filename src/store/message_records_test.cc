// Message records over real keys: what ProcessMessage takes, merges and
// refuses, the acknowledgement, the feed for the pages and archiving.

#include <gtest/gtest.h>

#include "content/content_folder.h"
#include "store/store_test_world.h"

namespace parvel {
namespace {

using testing::StoreWorld;
using testing::TestDevice;

// Certificates issued in these tests carry this time; the tests expect records to keep it
// unchanged as srccertTime or dstcertTime.
constexpr char kTime[] = "20261215.101500.000001";

// Gives exactly one dash as long as the device id has none. For example, IdOf("AAAAAAAA.00000001",
// 2) gives "AAAAAAAA.00000001-20261215.101500.00000002"; the dash-count cases below build ids that
// break this form.
std::string IdOf(const std::string& device, int n) {
  char number[16];
  std::snprintf(number, sizeof number, "%08d", n);
  return device + "-20261215.101500." + number;
}

// Each test gets a fresh StoreWorld and a peer device that world.service certifies for user
// "+62-813-2". own is the store's device id, whose user the tests treat as "+62-812-1".
class RecordsTest : public ::testing::Test {
 protected:
  // peer is built from world.service, so world must stay declared before peer; members are
  // initialised in declaration order.
  RecordsTest() : peer(world.service, "AAAAAAAA.00000001", "+62-813-2") { own = world.DeviceId(); }

  // ProcessMessage takes origin second and time last. This helper puts origin last so most calls
  // can omit it, and it fixes the time at 1000. It returns whether the store changed.
  bool Process(int kind, const std::string& mess, const std::string& srccert = "",
               const std::string& dstcert = "", const std::string& dstack = "", const std::string& srccert2 = "",
               const std::string& origin = "") {
    return world.store->ProcessMessage(kind, origin, mess, srccert, dstcert, dstack, srccert2, 1000);
  }
  /// A payment from the peer to this device.
  std::string Incoming(int n, const std::string& receipt = "") {
    return peer.Sign(peer.Payment(IdOf(peer.id, n), "+62-812-1", own, "EUR", 2.5, receipt));
  }
  /// A payment from this device to the peer.
  std::string Outgoing(int n, const std::string& receipt = "") {
    // The peer's payment builder is reused, but the sender fields are overwritten with this
    // device's. The text is then signed with the store's own certificate so that it verifies as
    // sent from here.
    JSONObject p = peer.Payment(IdOf(own, n), "+62-813-2", peer.id, "EUR", 2.5, receipt);
    p.Set("userid", "+62-812-1");
    p.Set("devid", own);
    return world.store->SignWithCert(p.ToString());
  }

  StoreWorld world;
  TestDevice peer;
  std::string own;
};

TEST_F(RecordsTest, RejectsMalformedAndUnverifiableTexts) {
  const std::string good = Incoming(1);
  std::string badSignature = good;
  // Finds the start of the third '~'-separated part and flips its first character between 'A' and
  // 'B', so the text differs from good in exactly one character.
  const size_t sig = badSignature.find('~', badSignature.find('~') + 1) + 1;
  badSignature[sig] = badSignature[sig] == 'A' ? 'B' : 'A';
  TestDevice stranger(world.service, "BBBBBBBB.00000002", "+62-814-3");
  JSONObject claimed = stranger.Payment(IdOf(stranger.id, 1), "+62-812-1", own);
  // The stranger signs correctly, but its certificate names "+62-814-3".
  claimed.Set("userid", "+62-813-2");  // a user its certificate does not name
  // Built like an IdOf result without the dash before the time.
  JSONObject noDash = peer.Payment("AAAAAAAA.0000000120261215", "x", own);
  JSONObject twoDashes = peer.Payment(IdOf(peer.id, 1) + "-x", "x", own);
  // A certificate the device made itself is not the service's.
  testing::TestService forger;
  // This key store generates its own pair, and the service never signs its public key.
  KeyStore selfMade(nullptr, testing::ServicePublicBody(), "self");
  selfMade.GenerateKeyPair();
  JSONObject fakeCert;
  fakeCert.Set("userid", "+62-813-2");
  fakeCert.Set("key", selfMade.ownPublicText());
  // The inner call makes a certificate signed by nobody but the device. The outer call signs the
  // payment with that certificate.
  const std::string forged =
      selfMade.SignText(selfMade.SignText("", fakeCert.ToString()), peer.Payment(IdOf(peer.id, 9), "x", own).ToString());

  const struct {
    const char* what;
    std::string mess;
  } cases[] = {
      {"three parts", "a~b~{\"id\":\"A-1\"}"},
      {"signature altered", badSignature},
      {"sender not covered by the certificate", stranger.Sign(claimed)},
      {"id without a dash", peer.Sign(noDash)},
      {"id with two dashes", peer.Sign(twoDashes)},
      {"certificate not signed by the service", forged},
      {"nothing at all", ""},
  };
  // Every case goes in as kind 2 and must change nothing.
  for (const auto& c : cases) {
    EXPECT_FALSE(Process(2, c.mess)) << c.what;
  }
  // A refused text leaves no partial record behind.
  EXPECT_EQ(world.store->RecordCount(), 0u);
  // The untouched original is accepted, so each refusal above came from its alteration, not from
  // the peer or the kind.
  EXPECT_TRUE(Process(2, good)) << "the unaltered text is fine";
}

TEST_F(RecordsTest, NewRecordsCopyThePayloadAndMergingIsIdempotent) {
  JSONObject login;
  login.Set("id", IdOf(own, 1));
  login.Set("devid", own);
  login.Set("to", "-");
  login.Set("todev", "-");
  // Three empty parts before the payload: no certificate and no signature.
  const std::string unsignedText = "~~~" + login.ToString();
  EXPECT_TRUE(Process(1, unsignedText)) << "the unsigned log-in request is taken as it is";
  EXPECT_FALSE(Process(1, unsignedText)) << "a repeat changes nothing";

  const std::string payment = Incoming(2);
  ASSERT_TRUE(Process(2, payment));
  // Every field is copied from the payment's payload, and time comes from the helper's fixed 1000.
  MessageRecord r = world.Record(IdOf(peer.id, 2));
  EXPECT_EQ(r.userid, "+62-813-2");
  EXPECT_EQ(r.devid, peer.id);
  EXPECT_EQ(r.to, "+62-812-1");
  EXPECT_EQ(r.todev, own);
  EXPECT_EQ(r.currency, "EUR");
  EXPECT_DOUBLE_EQ(r.amount, 2.5);
  EXPECT_EQ(r.time, 1000);
  const std::string dstcert = world.service.CertFor(r.id, kTime);
  // The same message with a dstcert added counts as a change.
  EXPECT_TRUE(Process(2, payment, "", dstcert));
  EXPECT_FALSE(Process(2, payment, "", dstcert)) << "the same answer twice";
  const MessageRecord again = world.Record(r.id);
  EXPECT_EQ(again.dstcert, dstcert);
  EXPECT_EQ(again.dstcertTime, kTime);
  EXPECT_GT(again.version, r.version) << "every change takes a new version";
}

TEST_F(RecordsTest, CertificatesAreTakenOnlyWhenTheServiceSignedThemForThisMessage) {
  const std::string mess = Outgoing(1);
  ASSERT_TRUE(Process(1, mess));
  const std::string id = IdOf(own, 1);
  testing::TestDevice notService(world.service, "CCCCCCCC.00000003", "x");
  JSONObject json;
  json.Set("id", id);
  json.Set("time", kTime);
  const std::string unsignedCert = notService.keys().SignText("", json.ToString());
  // The text is signed, but with a key the service did not certify, so it is refused even without
  // a message.
  EXPECT_FALSE(Process(2, "", unsignedCert)) << "not the service's signature";
  // The certificate is genuine but names IdOf(own, 2), so it does not match the message it comes
  // with.
  EXPECT_FALSE(Process(2, mess, world.service.CertFor(IdOf(own, 2), kTime))) << "names another message";
  EXPECT_FALSE(Process(2, mess, "", world.service.CertFor(IdOf(own, 2), kTime))) << "dstcert of another message";
  // Unlike a srccert, a dstcert without its message does not look up a record.
  EXPECT_FALSE(Process(2, "", "", world.service.CertFor(id, kTime))) << "dstcert alone is ignored";
  // None of the refused attempts filled srccert.
  EXPECT_TRUE(world.Record(id).srccert.empty());

  JSONObject refusal;
  refusal.Set("err", "Insufficient funds");
  // An "err" member in the certificate marks the record refused.
  const std::string srccert = world.service.CertFor(id, kTime, refusal);
  EXPECT_TRUE(Process(2, "", srccert)) << "a srccert alone finds its record";
  const MessageRecord r = world.Record(id);
  EXPECT_EQ(r.srccert, srccert);
  EXPECT_EQ(r.srccertTime, kTime);
  EXPECT_TRUE(r.refused);
  // A second srccert with a different time is refused: the first one stays.
  EXPECT_FALSE(Process(2, "", world.service.CertFor(id, "20261216.000000.000009"))) << "filled once";
}

TEST_F(RecordsTest, ThisDeviceAcknowledgesWhatIsAddressedToItAlsoWhenLoadingTheFile) {
  ASSERT_TRUE(Process(2, Incoming(1)));
  const MessageRecord r = world.Record(IdOf(peer.id, 1));
  ASSERT_FALSE(r.dstack.empty());
  // The acknowledgement must verify under this device's user "+62-812-1".
  const std::string ack = world.store->keyStore.VerifyMessage(r.dstack, "+62-812-1");
  ASSERT_FALSE(ack.empty()) << "signed with this device's certificate";
  const JSONObject payload(ack);
  EXPECT_EQ(payload.GetString("id"), r.id);
  EXPECT_EQ(payload.GetString("devid"), own);
  EXPECT_EQ(payload.GetString("reply"), "ok");

  // A file written before the acknowledgement existed: it is made on loading.
  JSONObject entry;
  entry.Set("time", 5.0);
  entry.Set("mess", Incoming(2));
  for (const char* member : {"srccert", "dstcert", "dstack", "srccert2"}) entry.Set(member, "");
  JSONArray list;
  list.Add(entry);
  JSONObject file;
  file.Set("mess", list);
  // LoadMessagesText runs each element through ProcessMessage as kind 0. The acknowledgement is
  // made there even though the file's dstack is empty.
  world.store->LoadMessagesText(file.ToString());
  const MessageRecord loaded = world.Record(IdOf(peer.id, 2));
  EXPECT_EQ(loaded.time, 5);
  EXPECT_FALSE(world.store->keyStore.VerifyMessage(loaded.dstack, "+62-812-1").empty());

  // A message to another device of the same user is not acknowledged here.
  JSONObject other = peer.Payment(IdOf(peer.id, 3), "+62-812-1", "DDDDDDDD.00000004");
  ASSERT_TRUE(Process(2, peer.Sign(other)));
  EXPECT_TRUE(world.Record(IdOf(peer.id, 3)).dstack.empty());
}

TEST_F(RecordsTest, AnAcknowledgementIsTakenOnlyFromTheAddressee) {
  ASSERT_TRUE(Process(1, Outgoing(1)));
  const std::string id = IdOf(own, 1);
  TestDevice stranger(world.service, "EEEEEEEE.00000005", "+62-815-5");
  // The stranger's acknowledgement verifies, but for user "+62-815-5", who is not the addressee.
  EXPECT_FALSE(Process(2, "", "", "", stranger.Ack(id, "+62-815-5"))) << "another user";
  // The acknowledgement is signed by the right user but names an id that has no record.
  EXPECT_FALSE(Process(2, "", "", "", peer.Ack(IdOf(own, 7), "+62-813-2"))) << "an unknown message";
  EXPECT_TRUE(Process(2, "", "", "", peer.Ack(id, "+62-813-2")));
  EXPECT_FALSE(world.Record(id).dstack.empty());
}

TEST_F(RecordsTest, NearbyRecordsFollowTheOriginRuleAndRaiseTheNeedFlags) {
  const std::string third = "FFFFFFFF.00000006";
  // From a nearby device about a message neither from nor to it or us: refused.
  JSONObject elsewhere = peer.Payment(IdOf(peer.id, 1), "+62-899", "99999999.00000009");
  // The text is the peer's correctly signed payment, but it arrives from third, and neither the
  // sender nor the addressee is third or this device.
  EXPECT_FALSE(Process(3, peer.Sign(elsewhere), "", "", "", "", third));
  // The peer hands over its payment to us: taken, acknowledged at once, and
  // the peer lacks that acknowledgement.
  ASSERT_TRUE(Process(3, Incoming(2), "", "", "", "", peer.id));
  EXPECT_FALSE(world.Record(IdOf(peer.id, 2)).dstack.empty());
  // The peer handed over the payment without our acknowledgement, so the record notes that the
  // sender lacks it.
  EXPECT_TRUE(world.Record(IdOf(peer.id, 2)).senderNeedsUpdate);
  // The peer's payment to a third device: kept, no acknowledgement, nothing
  // lacking yet; once we hold its srccert, the peer coming without one lacks it.
  const std::string mess = peer.Sign(peer.Payment(IdOf(peer.id, 3), "+62-899", third));
  ASSERT_TRUE(Process(3, mess, "", "", "", "", peer.id));
  // The peer already has everything we hold about its own payment.
  EXPECT_FALSE(world.Record(IdOf(peer.id, 3)).senderNeedsUpdate);
  ASSERT_TRUE(Process(2, mess, world.service.CertFor(IdOf(peer.id, 3), kTime)));
  // The record gains only the flag, and a raised flag alone does not count as a change.
  EXPECT_FALSE(Process(3, mess, "", "", "", "", peer.id)) << "flags alone are no change";
  EXPECT_TRUE(world.Record(IdOf(peer.id, 3)).senderNeedsUpdate);
  // The addressee is third, which is not the nearby device, so its flag stays down.
  EXPECT_FALSE(world.Record(IdOf(peer.id, 3)).addresseeNeedsUpdate);
}

TEST_F(RecordsTest, MessagesSinceListsSignedMessagesToUsersInVersionOrder) {
  JSONObject request;
  request.Set("id", IdOf(own, 1));
  request.Set("devid", own);
  request.Set("userid", "+62-812-1");
  request.Set("to", "-");
  request.Set("todev", "-");
  ASSERT_TRUE(Process(1, world.store->SignWithCert(request.ToString())));
  // An unsigned text whose to is not "-" is also kept out of the list.
  ASSERT_TRUE(Process(1, "~~~{\"id\":\"" + IdOf(own, 2) + "\",\"to\":\"x\"}"));
  const std::string payment = Incoming(3);
  JSONObject member;
  member.Set("balance", "EUR|1");
  // The extra member lets the test find the certificate's payload in the listed entry.
  const std::string srccert = world.service.CertFor(IdOf(peer.id, 3), kTime, member);
  ASSERT_TRUE(Process(2, payment, srccert));

  const JSONArray all(world.store->MessagesSince(0));
  ASSERT_EQ(all.Size(), 1u) << "requests and unsigned texts are never listed";
  const JSONObject entry = all.GetObject(0);
  EXPECT_EQ(entry.GetString("id"), IdOf(peer.id, 3));
  // srctext is listed as the message's JSON payload, so it parses directly.
  EXPECT_EQ(JSONObject(entry.GetString("srctext")).GetString("currency"), "EUR");
  EXPECT_EQ(JSONObject(entry.GetString("srccert")).GetString("balance"), "EUR|1");
  const int32_t newest = static_cast<int32_t>(entry.GetNumber("versionnr"));
  // Only versions strictly greater than the one given are listed.
  EXPECT_EQ(world.store->MessagesSince(newest), "[]");
  EXPECT_EQ(JSONArray(world.store->MessagesSince(newest - 1)).Size(), 1u);
}

TEST_F(RecordsTest, ArchiveDropsRecordsTheDayFilesList) {
  {
    // accountInfo is guarded by settingsLock. The value gives the user's folder "f1" and a group
    // folder.
    std::lock_guard<std::mutex> guard(world.store->settingsLock);
    world.store->accountInfo = "{\"folder\":\"f1\",\"groups\":{\"g1\":{\"folder\":\"gf\"}}}";
  }
  const int64_t now = 2000000000;
  // Each message goes from this device to the user `to` and carries a service srccert (refused
  // when extra has "err"). Its record time is set age seconds before now.
  auto add = [&](int n, const std::string& to, bool refused, int32_t age) {
    JSONObject p = peer.Payment(IdOf(own, n), to, "x");
    p.Set("userid", "+62-812-1");
    p.Set("devid", own);
    JSONObject extra;
    if (refused) extra.Set("err", "no");
    world.store->ProcessMessage(1, "", world.store->SignWithCert(p.ToString()),
                                world.service.CertFor(IdOf(own, n), "20261215.090000.000001", extra), "", "", "",
                                static_cast<int32_t>(now - age));
  };
  // Turns an id into a day-file key: "m", the part after the dash, "-", then the device part. For
  // example, "X-20261215.101500.00000001" becomes "m20261215.101500.00000001-X".
  auto key = [&](int n) {
    const std::string id = IdOf(own, n);
    const size_t dash = id.find('-');
    return "m" + id.substr(dash + 1) + "-" + id.substr(0, dash);
  };
  add(1, "+62-813-2", false, 4000);  // listed in both day files: dropped
  add(2, "+62-813-2", false, 4000);  // listed only in ours: stays
  add(3, "+62-813-2", false, 100);   // too young
  add(4, "+62-813-2", true, 3600);   // refused: dropped without day files
  add(5, "-", false, 4000);          // a request listed in ours: dropped
  add(6, "+62-899", false, 4000);    // addressee without a folder here: dropped

  // The sender's folder name is its user plus "." plus the folder from accountInfo. The
  // addressee's folder is named by the user alone.
  ContentFolder* mine = world.content->GetFolder("+62-812-1.f1");
  ContentFolder* theirs = world.content->GetFolder("+62-813-2");
  JSONObject day;
  for (int n : {1, 2, 3, 5, 6}) day.Set(key(n), "1");
  mine->WriteLocal("mess20261215.txt", day.ToString());
  JSONObject theirDay;
  theirDay.Set(key(1), "1");
  theirs->WriteLocal("mess20261215.txt", theirDay.ToString());

  EXPECT_TRUE(world.store->ArchiveMessagesAt(now));
  MessageRecord r;
  EXPECT_FALSE(world.store->CopyRecord(IdOf(own, 1), &r));
  EXPECT_TRUE(world.store->CopyRecord(IdOf(own, 2), &r));
  EXPECT_TRUE(world.store->CopyRecord(IdOf(own, 3), &r));
  EXPECT_FALSE(world.store->CopyRecord(IdOf(own, 4), &r));
  EXPECT_FALSE(world.store->CopyRecord(IdOf(own, 5), &r));
  EXPECT_FALSE(world.store->CopyRecord(IdOf(own, 6), &r));
  // The second pass finds only records 2 and 3, which it keeps.
  EXPECT_FALSE(world.store->ArchiveMessagesAt(now)) << "nothing more to drop";

  // Without an account description nothing is archived.
  {
    std::lock_guard<std::mutex> guard(world.store->settingsLock);
    world.store->accountInfo.clear();
  }
  // Records 2 and 3 are still present, yet a much later time drops nothing.
  EXPECT_FALSE(world.store->ArchiveMessagesAt(now + 100000));
}

}  // namespace
}  // namespace parvel
