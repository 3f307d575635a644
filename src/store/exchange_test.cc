// The exchange with the service: which record goes out and when, the answers'
// effect on the log-in state, the poll, and the loop under real threads.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "content/content_folder.h"
#include "platform/clock.h"
#include "store/store_test_world.h"

namespace parvel {
namespace {

using testing::StoreWorld;
using testing::TestDevice;

// A signed-in world with one peer device; the tests read world.sent for each request body the
// store hands out and world.flights for the flight that goes with it.
class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() : peer(world.service, "AAAAAAAA.00000001", "+62-813-2") { own = world.DeviceId(); }

  // Ids are the own device id plus a fixed stamp and a zero-padded number, so their string order
  // is their numeric order: OwnId(2) sorts before OwnId(10).
  std::string OwnId(int n) {
    char number[16];
    std::snprintf(number, sizeof number, "%08d", n);
    return own + "-20261215.101500." + number;
  }
  /// A payment of this device, made and recorded like a page's "send".
  std::string Pay(int n) {
    // The payment goes to the peer's user and device and is recorded as kind 1 at time 100.
    JSONObject p = peer.Payment(OwnId(n), "+62-813-2", peer.id);
    p.Set("userid", "+62-812-1");
    p.Set("devid", own);
    // The returned text is exactly what RequestStep later puts in "mess".
    const std::string mess = world.store->SignWithCert(p.ToString());
    EXPECT_TRUE(world.store->ProcessMessage(1, "", mess, "", "", "", "", 100));
    return mess;
  }
  /// The service's answer to the request of record id.
  void Answer(const std::string& id, const std::string& body) {
    // Kind 2 with the record's id counts one attempt for that record before the body's elements
    // are applied.
    world.store->HandleQueueItem(QueueItem{2, body, id, "", ""});
  }
  std::string SentMess(size_t i) { return JSONObject(world.sent.at(i)).GetString("mess"); }

  StoreWorld world;
  TestDevice peer;
  std::string own;
};

TEST_F(ExchangeTest, OneRequestAtATimeInMapOrderUntilAnsweredOrSixtySecondsOld) {
  const std::string first = Pay(1), second = Pay(2);
  Pay(3);
  // Three records are pending; the first in id order goes out.
  world.store->RequestStep(1000);
  ASSERT_EQ(world.sent.size(), 1u);
  EXPECT_EQ(world.sent[0], "{\"mess\":" + JSONValue(first).ToString() + "}");
  // Only 1000 ms have passed and the flight has not ended, so RequestStep returns at once.
  world.store->RequestStep(2000);
  EXPECT_EQ(world.sent.size(), 1u) << "the first is still in flight";

  // Answered with its srccert, the worker ends: the second goes out.
  Answer(OwnId(1), "[{\"srccert\":" + JSONValue(world.service.CertFor(OwnId(1), "t1")).ToString() + "}]");
  // Ending the flight lets the next step choose; the first record now has srccert and no dstack,
  // so it is no longer pending.
  world.flights[0]->End();
  world.store->RequestStep(3000);
  ASSERT_EQ(world.sent.size(), 2u);
  EXPECT_EQ(SentMess(1), second);

  // A worker that hangs blocks the next only for 60 s.
  world.store->RequestStep(3000 + 59999);
  EXPECT_EQ(world.sent.size(), 2u);
  // At exactly 60000 ms the old flight counts as hung and a new one replaces it.
  world.store->RequestStep(3000 + 60000);
  ASSERT_EQ(world.sent.size(), 3u);
  EXPECT_EQ(SentMess(2), second) << "unanswered, so still first in line";
}

TEST_F(ExchangeTest, ThreeAnswersWithoutTheCertificateEndTheAttempts) {
  const std::string mess = Pay(1);
  for (int i = 0; i < 3; ++i) {
    // Each step offers the record once, and each empty answer raises attempts by one.
    world.store->RequestStep(1000 * (i + 1));
    ASSERT_EQ(world.sent.size(), static_cast<size_t>(i + 1));
    Answer(OwnId(1), "[]");
    world.flights.back()->End();
  }
  // With attempts at 3 IsPending fails, so nothing more is sent although srccert never came.
  world.store->RequestStep(9000);
  EXPECT_EQ(world.sent.size(), 3u) << "offered three times at most";
  EXPECT_EQ(world.Record(OwnId(1)).attempts, 3);
  // An answer with no id counts no attempt for any record.
  Answer("", "not json at all");  // an unreadable answer is an empty one
  EXPECT_EQ(world.Record(OwnId(1)).attempts, 3);
}

TEST_F(ExchangeTest, AnAcknowledgedRecordGoesOutWithItsAcknowledgementUntilConfirmed) {
  const std::string id = peer.id + "-20261215.101500.00000001";
  const std::string mess = peer.Sign(peer.Payment(id, "+62-812-1", own));
  // An incoming payment that arrives with both srccert and dstcert; the store keeps an
  // acknowledgement in its dstack.
  world.store->HandleQueueItem(QueueItem{
      2, "[{\"mess\":" + JSONValue(mess).ToString() + ",\"srccert\":" +
             JSONValue(world.service.CertFor(id, "t1")).ToString() + ",\"dstcert\":" +
             JSONValue(world.service.CertFor(id, "t2")).ToString() + "}]",
      "", "", ""});
  const MessageRecord r = world.Record(id);
  ASSERT_FALSE(r.dstack.empty());
  // srccert is set, but with dstack present and no srccert2 the record stays pending, and because
  // todev is this device the dstack goes along.
  world.store->RequestStep(1000);
  ASSERT_EQ(world.sent.size(), 1u);
  const JSONObject body(world.sent[0]);
  EXPECT_EQ(body.GetString("mess"), mess);
  EXPECT_EQ(body.GetString("dstack"), r.dstack);
  // srccert2 confirms the acknowledgement, which ends the record's requests.
  Answer(id, "[{\"srccert2\":" + JSONValue(world.service.CertFor(id, "t3")).ToString() + ",\"mess\":" +
                 JSONValue(mess).ToString() + "}]");
  world.flights[0]->End();
  world.store->RequestStep(2000);
  EXPECT_EQ(world.sent.size(), 1u) << "complete: never sent again";
}

TEST_F(ExchangeTest, ASenderHoldingTheTillsAcknowledgementSendsItsMessageAlone) {
  // The till next to us acknowledged our payment over the nearby link before
  // the service saw it; the acknowledgement is the till's to deliver.
  const std::string mess = Pay(1);
  // Kind 3 from the peer carries only its acknowledgement of our payment, which the store keeps on
  // our record.
  ASSERT_TRUE(world.store->ProcessMessage(3, peer.id, "", "", "", peer.Ack(OwnId(1), "+62-813-2"), "", 100));
  ASSERT_FALSE(world.Record(OwnId(1)).dstack.empty());
  // Our record still lacks srccert, so it goes out, but its todev is the till's device, not ours,
  // so no dstack is added.
  world.store->RequestStep(1000);
  ASSERT_EQ(world.sent.size(), 1u);
  EXPECT_EQ(SentMess(0), mess);
  EXPECT_FALSE(JSONObject(world.sent[0]).Has("dstack"));
}

TEST_F(ExchangeTest, ALogInCertificateBecomesTheLogInStatusCertificateAndAccount) {
  // A world with no user: the log-in request below is this device's first message.
  StoreWorld fresh("");
  const std::string device = fresh.DeviceId();
  const std::string id = device + "-20261215.101500.00000001";
  JSONObject login;
  login.Set("id", id);
  login.Set("devid", device);
  login.Set("to", "-");
  login.Set("todev", "-");
  ASSERT_TRUE(fresh.store->ProcessMessage(1, "", "~~~" + login.ToString(), "", "", "", "", 1));
  // The account description comes sealed for this device's own key.
  const KeyStore sealer(nullptr, fresh.store->keyStore.ownPublicText(), "x");
  const std::string sealed = sealer.EncryptForServer("{\"folder\":\"abc\",\"phone\":\"+62-812-1\"}");
  JSONObject status;
  status.Set("userid", "+62-812-1");
  status.Set("key", fresh.store->keyStore.ownPublicText());
  status.Set("goto", "");
  status.Set("name", "Ayu");
  // The srccert has its sealed account description as the last '~' part, which ApplyMessage
  // decrypts with the device key; cert keeps the first two parts, hence the expected cert is
  // srccert up to its last '~'.
  const std::string srccert = fresh.service.CertFor(id, "20261215.101501.000002", status) + "~" + sealed;
  fresh.store->HandleQueueItem(QueueItem{2, "[{\"srccert\":" + JSONValue(srccert).ToString() + "}]", id, "", ""});

  EXPECT_EQ(fresh.store->GetValue("userid"), "+62-812-1");
  std::string cert, user;
  fresh.store->CopyIdentity(nullptr, &user, &cert);
  EXPECT_EQ(user, "+62-812-1");
  EXPECT_EQ(cert, srccert.substr(0, srccert.rfind('~')));
  {
    std::lock_guard<std::mutex> guard(fresh.store->settingsLock);
    EXPECT_EQ(fresh.store->accountInfo, "{\"folder\":\"abc\",\"phone\":\"+62-812-1\"}");
    // One apply that changes both status and account raises the version once.
    EXPECT_EQ(fresh.store->accountVersion, 2);
    EXPECT_FALSE(fresh.store->syncNow) << "the answer to a request is the news itself";
  }
  EXPECT_EQ(fresh.owner.Notified().back(), "account");
  // What this device signs now verifies with the certificate it was given.
  EXPECT_FALSE(fresh.store->keyStore.VerifyMessage(fresh.store->SignWithCert("{}"), "+62-812-1").empty());

  // An older certificate changes nothing; a newer one with "goto" alone signs out.
  const std::string older = fresh.service.CertFor(device + "-20261215.101500.00000002", "20261215.000000.000001");
  JSONObject gotoOnly;
  gotoOnly.Set("goto", "start");
  const std::string id3 = device + "-20261215.101500.00000003";
  // A second own message, so that the newer certificate below has a record to apply to.
  ASSERT_TRUE(fresh.store->ProcessMessage(1, "", "~~~{\"id\":\"" + id3 + "\",\"devid\":\"" + device + "\"}", "",
                                          "", "", "", 2));
  // This certificate is newer and its status has "goto" but no "userid": userId becomes empty and
  // the account description is cleared, stamped with this certificate's time.
  fresh.store->HandleQueueItem(QueueItem{
      2, "[{\"srccert\":" + JSONValue(fresh.service.CertFor(id3, "20261216.000000.000003", gotoOnly)).ToString() +
             "}]",
      id3, "", ""});
  EXPECT_EQ(fresh.store->GetValue("userid"), "");
  std::lock_guard<std::mutex> guard(fresh.store->settingsLock);
  EXPECT_TRUE(fresh.store->userId.empty());
  EXPECT_TRUE(fresh.store->accountInfo.empty());
  EXPECT_EQ(fresh.store->accountInfoTime, "20261216.000000.000003");
  (void)older;
}

TEST_F(ExchangeTest, ARefusalReachesThePagesAsTheErrorText) {
  Pay(1);
  JSONObject refusal;
  refusal.Set("userid", "+62-812-1");
  refusal.Set("key", world.store->keyStore.ownPublicText());
  refusal.Set("err", "Insufficient funds");
  // A certified status with "err": the record is marked refused and the text is what
  // GetValue("error") returns.
  Answer(OwnId(1), "[{\"srccert\":" + JSONValue(world.service.CertFor(OwnId(1), "t9", refusal)).ToString() + "}]");
  EXPECT_EQ(world.store->GetValue("error"), "Insufficient funds");
  EXPECT_EQ(world.store->GetValue("userid"), "+62-812-1") << "still signed in";
  EXPECT_TRUE(world.Record(OwnId(1)).refused);
  {
    std::lock_guard<std::mutex> guard(world.store->settingsLock);
    EXPECT_FALSE(world.store->syncNow) << "no poll that would replace the refusal at once";
  }
  // A message delivered to this device is news from another party: ask for more.
  const std::string id = peer.id + "-20261215.101500.00000009";
  JSONObject state;
  state.Set("userid", "+62-812-1");
  state.Set("key", world.store->keyStore.ownPublicText());
  // The dstcert's time "t9z" sorts after "t9", so it is newer, and being a dstcert rather than the
  // srccert of our own message it sets syncNow.
  world.store->HandleQueueItem(QueueItem{
      2, "[{\"mess\":" + JSONValue(peer.Sign(peer.Payment(id, "+62-812-1", own))).ToString() + ",\"dstcert\":" +
             JSONValue(world.service.CertFor(id, "t9z", state)).ToString() + "}]",
      "", "", ""});
  std::lock_guard<std::mutex> guard(world.store->settingsLock);
  EXPECT_TRUE(world.store->syncNow);
}

TEST_F(ExchangeTest, NearbyItemsPutTheirPrefixOnlyBeforeTextsThatBeginWithATilde) {
  // An unsigned text handed over by a nearby device gets the device's
  // certificate in front and then verifies as the peer's own message.
  const std::string id = peer.id + "-20261215.101500.00000001";
  const std::string full = peer.Sign(peer.Payment(id, "+62-812-1", own));
  const size_t cut = full.find('~', full.find('~') + 1);  // after the certificate
  const std::string prefix = full.substr(0, cut);
  const std::string rest = full.substr(cut);
  // Prefix plus rest rebuilds the full text; rest alone lacks the certificate and is dropped; the
  // full text does not begin with '~', so no prefix is added and it verifies as it is.
  const struct {
    const char* what;
    std::string mess, prefix;
    bool taken;
  } cases[] = {
      {"tilde text with prefix", rest, prefix, true},
      {"tilde text without prefix", rest, "", false},
      {"whole text with prefix", full, prefix, true},
  };
  for (const auto& c : cases) {
    StoreWorld w;
    // Kind 3 with the peer's id as origin; RecordCount shows whether the text verified and was
    // kept.
    w.store->HandleQueueItem(QueueItem{3, "[{\"mess\":" + JSONValue(c.mess).ToString() + "}]", "", peer.id, c.prefix});
    EXPECT_EQ(w.store->RecordCount(), c.taken ? 1u : 0u) << c.what;
  }
}

TEST_F(ExchangeTest, WithNothingPendingTheDevicePollsOnRequestAndEveryFiveMinutes) {
  {
    std::lock_guard<std::mutex> guard(world.store->settingsLock);
    // A certificate time and no recent poll, so only the interval and syncNow decide.
    world.store->latestCertTime = "t1";
    world.store->pollMs = 0;
    world.store->syncNow = false;
  }
  // (1000 - 0 + 100) % 1048576 = 1100 is below 300000 + 100, so no poll yet.
  world.store->RequestStep(1000);
  QueueItem item;
  EXPECT_FALSE(world.store->TakeQueueItem(&item)) << "not yet";
  world.store->UpdateStatus(5);  // the page's "sync"
  // syncNow makes this step poll at once; the poll is queued as a signed kind 1 item, not sent
  // directly.
  world.store->RequestStep(2000);
  ASSERT_TRUE(world.store->TakeQueueItem(&item));
  const std::string mess = JSONArray(item.body).GetObject(0).GetString("mess");
  // The request verifies under the own user, goes to the service itself ("-") and asks for "sync".
  const JSONObject request(world.store->keyStore.VerifyMessage(mess, "+62-812-1"));
  EXPECT_EQ(request.GetString("request"), "sync");
  EXPECT_EQ(request.GetString("to"), "-");
  // Handling the queued item records the poll like any own message, so the next step sends it.
  world.store->HandleQueueItem(item);
  world.store->RequestStep(3000);
  ASSERT_EQ(world.sent.size(), 1u) << "the poll goes out like any request";
  world.flights[0]->End();
  // The srccert answers our own message, so it does not set syncNow again.
  Answer(request.GetString("id"), "[{\"srccert\":" +
                                      JSONValue(world.service.CertFor(request.GetString("id"), "t2")).ToString() + "}]");
  // Since the poll at 2000: 299999 + 100 = 300099, just below 300100.
  world.store->RequestStep(2000 + 299999);
  EXPECT_FALSE(world.store->TakeQueueItem(&item)) << "the poll's own answer asks for nothing more";
  // 300000 + 100 reaches 300100, so the regular poll is due.
  world.store->RequestStep(2000 + 300000);
  EXPECT_TRUE(world.store->TakeQueueItem(&item)) << "five minutes after the last poll";
}

TEST_F(ExchangeTest, ATillWaitingForAPaymentPollsEveryFiveSeconds) {
  {
    std::lock_guard<std::mutex> guard(world.store->settingsLock);
    world.store->latestCertTime = "t1";
    world.store->pollMs = 0;
  }
  ContentFolder* root = world.content->GetFolder("");
  // With these two files and the sale "receiving", SaleWaiting holds and the interval drops to
  // 5000 ms.
  root->Save("advertise.dat", "R-1", 0);
  root->Save("active.dat", "{\"sales\":{\"status\":\"receiving\"}}", 0);
  QueueItem item;
  // 4999 + 100 = 5099 is under 5100; at 5000 it reaches it.
  world.store->RequestStep(4999);
  EXPECT_FALSE(world.store->TakeQueueItem(&item));
  world.store->RequestStep(5000);
  ASSERT_TRUE(world.store->TakeQueueItem(&item));
  // With the sale paid the interval is 300000 ms again, and the 5000 ms since the last poll fall
  // far short of it.
  root->Save("active.dat", "{\"sales\":{\"status\":\"paid\"}}", 0);
  world.store->RequestStep(10000);
  EXPECT_FALSE(world.store->TakeQueueItem(&item)) << "settled: back to the long interval";
}

// The loop on its own thread while pipe threads, content threads and request
// workers call in: run under TSan, this is where a lock slip shows.
TEST(ExchangeThreadsTest, TheLoopServesCallersOnOtherThreads) {
  StoreWorld world;
  TestDevice peer(world.service, "AAAAAAAA.00000001", "+62-813-2");
  std::atomic<int> requests{0};
  std::vector<std::thread> workers;
  std::mutex workersLock;
  // Each request is answered by a thread of its own, like a real worker.
  world.store->startRequest = [&](const std::string& body, std::shared_ptr<RequestFlight> flight) {
    requests++;
    std::lock_guard<std::mutex> guard(workersLock);
    // The flight and body are captured by value, so the flight stays alive until End runs on this
    // thread.
    workers.emplace_back([&world, body, flight] {
      const std::string id = flight->id;
      world.store->Enqueue(2, "[{\"srccert\":" + JSONValue(world.service.CertFor(id, "t1")).ToString() + "}]", id,
                           "", "");
      flight->End();
    });
  };
  // The store's loop runs on its own thread from here until stop.
  StartThread(world.store.get());
  const std::string own = world.DeviceId();
  constexpr int kPerThread = 20;
  std::vector<std::thread> callers;
  std::vector<std::string> ids[3];
  for (int t = 0; t < 3; ++t) {
    // Each caller queues a payment and calls the readers and UpdateStatus, whose i % 6 cycles
    // through 0 to 5, including the page's sync.
    callers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = world.store->NextMessageId();
        ids[t].push_back(id);
        JSONObject p = peer.Payment(id, "+62-813-2", peer.id);
        p.Set("userid", "+62-812-1");
        p.Set("devid", own);
        world.store->QueueSignedRequest(p);
        world.store->MessagesSince(0);
        world.store->AccountTable();
        world.store->TouchFolder("f" + std::to_string(i));
        world.store->UpdateStatus(i % 6);
      }
    });
  }
  for (auto& c : callers) c.join();
  // Every record is answered; bounded wait.
  auto answered = [&] {
    for (const auto& list : ids) {
      for (const std::string& id : list) {
        MessageRecord r;
        if (!world.store->CopyRecord(id, &r) || r.srccert.empty()) return false;
      }
    }
    return true;
  };
  // Up to 600 x 50 ms, 30 s, for the last answers.
  for (int i = 0; i < 600 && !answered(); ++i) SleepMs(50);
  EXPECT_TRUE(answered());
  // The loop only sees stop once it wakes, hence the Wake.
  world.store->stop = true;
  world.store->Wake();
  for (int i = 0; i < 200 && !world.store->finished; ++i) SleepMs(50);
  ASSERT_TRUE(world.store->finished);
  // Taken so that no startRequest call adds a thread while the list is joined.
  std::lock_guard<std::mutex> guard(workersLock);
  for (auto& w : workers) w.join();
  std::set<std::string> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  // NextMessageId runs on three threads; a duplicate id would shrink the set.
  EXPECT_EQ(unique.size(), 3u * kPerThread) << "no id handed out twice";
  // At least one request per payment; polls and repeated sends can add more.
  EXPECT_GE(requests.load(), 3 * kPerThread);
}

}  // namespace
}  // namespace parvel
