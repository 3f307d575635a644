// Two devices in one process, linked over loopback: discovery, trust, and an
// offline sale carried by the link alone (no service anywhere).

#include "nearby/nearby_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "content/content_folder.h"
#include "nearby/link_frames.h"
#include "nearby/nearby_test_world.h"
#include "platform/clock.h"
#include "platform/inet_socket.h"
#include "platform/unix_socket.h"

namespace parvel {
namespace {

using testing::NearbyDevice;

/// A loopback port free for both TCP and UDP right now.
uint16_t FreePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int error = 0;
    InetAddress bound;
    const int tcp = ListenStream(InetAddress{0x7F000001u, 0}, 1, &bound, &error);
    if (tcp < 0) continue;
    const int udp = OpenDatagram(bound, &error);
    CloseSocket(tcp);
    if (udp < 0) continue;
    CloseSocket(udp);
    return bound.port;
  }
  return 0;
}

std::string Address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

/// A device with its link running on its own thread.
class LinkedDevice : public NearbyDevice {
 public:
  LinkedDevice(const std::string& user, const std::string& name, const std::string& merchant = "")
      : NearbyDevice(user, name, merchant), link(&world.owner, nullptr) {
    // Registers the link with the merchant list, which Pass drives through Tick.
    list.SetLink(&link);
  }
  ~LinkedDevice() {
    // The thread is joined before the link is unregistered, so the list never refers to a link
    // whose run is still active.
    link.Shutdown();
    if (thread.joinable()) thread.join();
    list.SetLink(nullptr);
  }
  void Start(const std::string& config) {
    // The setting is fixed before the thread starts, so run sees it on its first pass.
    link.configSource = [config]() { return config; };
    thread = std::thread([this]() { link.run(); });
  }
  /// One pass of the store's worker: the queue, then the link steps.
  void Pass() {
    // Queue items are handled first, then the list's Tick, in the same order as one pass of the
    // store's worker.
    Drain();
    list.Tick();
  }
  // Parses the pages' nearby table and checks for the device id as a key.
  bool Shows(const std::string& dev) { return JSONObject(list.NearbyTable()).Has(dev); }
  bool Linked(const std::string& dev) {
    // Returns false when the device is absent from the list as well as when it is present but not
    // linked.
    for (const PeerEntry& p : list.Peers()) {
      if (p.id == dev) return p.linked;
    }
    return false;
  }

  NearbyLink link;
  std::thread thread;
};

/// Waits (bounded) until done() holds, running both devices' passes.
template <typename F>
bool Until(LinkedDevice& a, LinkedDevice& b, F done, int timeoutMs = 10000) {
  // Both devices are passed every 10 ms until done holds. A false return on timeout is what
  // callers assert on.
  const uint64_t end = TickMs() + static_cast<uint64_t>(timeoutMs);
  while (TickMs() < end) {
    a.Pass();
    b.Pass();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class NearbyLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each device gets its own port, used for both its TCP listen socket and its UDP socket.
    shopPort = FreePort();
    customerPort = FreePort();
    ASSERT_NE(shopPort, 0);
    ASSERT_NE(customerPort, 0);
  }
  void StartBoth() {
    // Both devices announce: each listens on its own port and targets the other's.
    shop.Start("server " + Address(shopPort) + " " + Address(customerPort));
    customer.Start("server " + Address(customerPort) + " " + Address(shopPort));
  }

  uint16_t shopPort = 0, customerPort = 0;
  LinkedDevice shop{"+62-813-2", "Budi", "m7"};
  LinkedDevice customer{"+62-812-1", "Ann"};
};

TEST_F(NearbyLinkTest, TwoDevicesFindEachOtherShowTheirNamesAndLink) {
  const uint64_t started = TickMs();
  StartBoth();
  // Discovery means each side shows the other in its nearby table; the elapsed time is printed at
  // the end.
  ASSERT_TRUE(Until(shop, customer, [&] { return customer.Shows(shop.Dev()) && shop.Shows(customer.Dev()); }));
  const uint64_t shown = TickMs() - started;
  const JSONObject table(customer.list.NearbyTable());
  const JSONObject entry = table.GetObject(shop.Dev());
  EXPECT_EQ(entry.GetString("userid"), "+62-813-2");
  EXPECT_EQ(entry.GetString("name"), "Budi");
  EXPECT_EQ(entry.GetString("mid"), "m7");
  // "Toko m7" comes from the merchant1 certificate field that NearbyDevice builds from the
  // merchant id.
  EXPECT_EQ(entry.GetString("mname"), "Toko m7");
  EXPECT_EQ(entry.GetString("distance"), "same network");
  // Showing a device comes before linking it, so linking is awaited separately after discovery.
  ASSERT_TRUE(Until(shop, customer, [&] { return customer.Linked(shop.Dev()) && shop.Linked(customer.Dev()); }));
  EXPECT_TRUE(JSONObject(customer.list.NearbyTable()).GetObject(shop.Dev()).Get("active").AsBool());
  EXPECT_EQ(customer.link.Mode(), "server");
  // Hiding the merchant must be reflected in the nearby table entry as mhide.
  EXPECT_TRUE(customer.list.HideMerchant("m7", "1"));
  EXPECT_TRUE(JSONObject(customer.list.NearbyTable()).GetObject(shop.Dev()).Get("mhide").AsBool());
  std::printf("discovery: %llu ms\n", static_cast<unsigned long long>(shown));
}

TEST_F(NearbyLinkTest, AClientOnlyLooksAndStillLinksWithTheShopItHears) {
  // The customer announces nothing; the shop announces to it and learns of it
  // only through the link the customer opens.
  shop.Start("server " + Address(shopPort) + " " + Address(customerPort));
  // With client the customer's announce is off, so the shop knows the customer only through the
  // connection the customer dials.
  customer.Start("client " + Address(customerPort) + " " + Address(shopPort));
  ASSERT_TRUE(Until(shop, customer, [&] { return customer.Linked(shop.Dev()) && shop.Linked(customer.Dev()); }));
  EXPECT_EQ(customer.link.Mode(), "client");
  EXPECT_EQ(shop.link.Mode(), "server");
  EXPECT_EQ(JSONObject(shop.list.NearbyTable()).GetObject(customer.Dev()).GetString("name"), "Ann");
}

TEST_F(NearbyLinkTest, SettingsThatAreNotUnicastAddressesKeepTheLinkOff) {
  // Multicast, broadcast, an unknown mode word, an unresolvable host, port 0 and empty text must
  // all leave the link disabled.
  for (const char* text : {"server 224.0.0.251:5353", "server 127.0.0.1:47001 255.255.255.255:47002",
                           "server 127.0.0.1:47001 239.1.2.3:47002", "beacon 127.0.0.1:1", "server nowhere",
                           "server 127.0.0.1:0", ""}) {
    NearbyConfig config;
    std::string why;
    ParseNearbyConfig(text, &config, &why);
    EXPECT_FALSE(config.enabled) << text;
  }
  NearbyConfig config;
  std::string why;
  ASSERT_TRUE(ParseNearbyConfig("client 127.0.0.1:47001 127.0.0.2:47002", &config, &why));
  EXPECT_TRUE(config.enabled);
  EXPECT_FALSE(config.announce);
  // The second address is the only target; the first is the listen address.
  EXPECT_EQ(config.targets.size(), 1u);
}

TEST_F(NearbyLinkTest, ACustomerPaysTheTillOverTheLinkAndReceivesItsAcknowledgement) {
  ContentFolder* root = shop.world.content->GetFolder("");
  // The till advertises receipt R-1001 and waits for 12.00, so the matching payment should turn
  // the sale's status to paid.
  root->Save("advertise.dat", "R-1001", 0);
  root->Save("active.dat", R"({"sales":{"status":"receiving","total":"12.00"}})", 0);
  StartBoth();
  ASSERT_TRUE(Until(shop, customer, [&] { return customer.Linked(shop.Dev()) && shop.Linked(customer.Dev()); }));

  JSONObject payment;
  const std::string id = customer.world.store->NextMessageId();
  payment.Set("id", id);
  payment.Set("userid", "+62-812-1");
  payment.Set("devid", customer.Dev());
  payment.Set("to", "+62-813-2");
  payment.Set("todev", shop.Dev());
  payment.Set("currency", "EUR");
  payment.Set("amount", 12.0);
  payment.Set("receipt", "R-1001");
  const uint64_t paid = TickMs();
  // The signed payment enters the customer's queue; only the link can carry it to the shop,
  // because no service is running.
  customer.world.store->QueueSignedRequest(payment);
  auto status = [&] { return JSONObject(root->Load("active.dat")).GetObject("sales").GetString("status"); };
  ASSERT_TRUE(Until(shop, customer, [&] { return status() == "paid"; }));
  std::printf("payment to paid: %llu ms\n", static_cast<unsigned long long>(TickMs() - paid));
  // The acknowledgement stack must come back to the customer and match the one at the shop.
  ASSERT_TRUE(Until(shop, customer, [&] { return !customer.world.Record(id).dstack.empty(); }))
      << "the till's acknowledgement comes back over the link";
  const MessageRecord atShop = shop.world.Record(id);
  EXPECT_EQ(atShop.dstack, customer.world.Record(id).dstack);
  EXPECT_FALSE(atShop.senderNeedsUpdate);

  // The same payment handed over again changes nothing at the till.
  const size_t records = shop.world.store->RecordCount();
  const std::string active = root->Load("active.dat");
  QueueItem replay;
  // Kind 3 is the queue item kind the link uses for received records; replaying the same mess must
  // leave the store clean, with no new record and the sale unchanged.
  replay.kind = 3;
  replay.origin = customer.Dev();
  JSONObject item;
  item.Set("mess", customer.world.Record(id).mess);
  replay.body = "[" + item.ToString() + "]";
  shop.world.store->dirty = false;
  shop.world.store->HandleQueueItem(replay);
  EXPECT_FALSE(shop.world.store->dirty);
  EXPECT_EQ(shop.world.store->RecordCount(), records);
  EXPECT_EQ(root->Load("active.dat"), active);
}

TEST_F(NearbyLinkTest, ForgedFloodedAndMalformedAnnouncementsShowNothing) {
  StartBoth();
  ASSERT_TRUE(Until(shop, customer, [&] { return customer.Shows(shop.Dev()); }));
  // An attacker copies the shop's beacon, claims another merchant and another
  // device, and floods the customer with them and with garbage.
  JSONObject forged(shop.Beacon());
  // A copy of the real beacon with a changed merchant id, which must fail verification.
  forged.Set("mid", "m9");
  JSONObject otherDevice(shop.Beacon());
  // The same beacon claiming a different device id.
  otherDevice.Set("dev", "0BADBEEF.00000001");
  int error = 0;
  const int udp = OpenDatagram(InetAddress{0x7F000001u, 0}, &error);
  ASSERT_GE(udp, 0);
  InetAddress target;
  ASSERT_TRUE(ParseInetAddress(Address(customerPort), &target));
  // The 1000 datagrams cycle through four kinds: the two altered beacons, a truncated
  // announcement, and 9000 bytes of filler.
  for (int i = 0; i < 1000; ++i) {
    std::string datagram;
    switch (i % 4) {
      case 0: datagram = EncodeAnnouncement(forged.ToString(), 9); break;
      case 1: datagram = EncodeAnnouncement(otherDevice.ToString(), 9); break;
      case 2: datagram = "PVA1{\"beacon\":" + std::to_string(i); break;
      default: datagram = std::string(9000, 'x'); break;
    }
    SendDatagram(udp, target, datagram.data(), datagram.size());
  }
  CloseSocket(udp);
  // The flood passes; the real shop stays, nothing else ever shows.
  SleepMs(1500);
  customer.Pass();
  const JSONObject table(customer.list.NearbyTable());
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_TRUE(table.Has(shop.Dev()));
  // The real entry must keep merchant m7 from the genuine beacon.
  EXPECT_EQ(table.GetObject(shop.Dev()).GetString("mid"), "m7");
  ASSERT_TRUE(Until(shop, customer, [&] { return customer.Linked(shop.Dev()); }));
}

TEST_F(NearbyLinkTest, AConnectionThatNeverProvesItselfIsClosedAndLinksNothing) {
  StartBoth();
  ASSERT_TRUE(Until(shop, customer, [&] { return shop.Linked(customer.Dev()); }));
  // A stranger connects and replays the customer's hello, but cannot sign the
  // shop's nonce.
  int error = 0;
  InetAddress target;
  ASSERT_TRUE(ParseInetAddress(Address(shopPort), &target));
  const int fd = ConnectStream(target, &error);
  ASSERT_GE(fd, 0);
  JSONObject hello;
  hello.Set("t", "hello");
  hello.Set("beacon", customer.Beacon());
  // The replayed hello is followed by an items frame, which must not be stored because the
  // connection never proves itself.
  hello.Set("nonce", "0123456789abcdef");
  const std::string frames = EncodeFrame(hello.ToString()) + EncodeFrame(R"({"t":"items","items":[{"mess":"x"}]})");
  std::vector<SocketPoll> poll{{fd, true}};
  // Waiting for writable lets the connect complete before the frames are written.
  PollSockets(&poll, 2000);
  ASSERT_EQ(WriteStream(fd, frames.data(), frames.size()), static_cast<long>(frames.size()));
  // The shop closes it: reading ends with the end of the stream.
  bool closed = false;
  char buffer[4096];
  // The 8000 ms deadline exceeds kProveWithinMs, which is 5000 ms, so the close comes from Expire.
  const uint64_t end = TickMs() + 8000;
  while (!closed && TickMs() < end) {
    std::vector<SocketPoll> wait{{fd}};
    PollSockets(&wait, 100);
    // A negative read once the socket is readable is taken as the end of the stream.
    closed = wait[0].readable && ReadStream(fd, buffer, sizeof buffer) < 0;
  }
  CloseSocket(fd);
  EXPECT_TRUE(closed);
  shop.Pass();
  EXPECT_TRUE(shop.Linked(customer.Dev())) << "the real link stays";
  // The stranger's items frame left no record at the shop.
  EXPECT_EQ(shop.world.store->RecordCount(), 0u);
}

TEST_F(NearbyLinkTest, APeerThatStopsReadingIsDroppedBeforeItsBacklogGrowsWithoutBound) {
  // A device that proves itself, then never reads again, while the shop has
  // far more for it than any buffer holds (400 payments with long receipts).
  NearbyDevice stranger("+62-812-7", "Lazy");
  // 400 records with 20000-byte receipts come to about 8 MB, far above kMaxUnsent of 2 MB per
  // connection.
  for (int n = 0; n < 400; ++n) {
    JSONObject p;
    p.Set("id", shop.world.store->NextMessageId());
    p.Set("userid", "+62-813-2");
    p.Set("devid", shop.Dev());
    p.Set("to", "+62-812-7");
    p.Set("todev", stranger.Dev());
    p.Set("receipt", std::string(20000, 'r'));
    // The records are stored directly at the shop, signed with the shop's certificate, before its
    // link starts.
    ASSERT_TRUE(shop.world.store->ProcessMessage(1, "", shop.world.store->SignWithCert(p.ToString()), "", "", "", "", 1));
  }
  // No targets: the shop only listens, and the stranger is reached through its own connection.
  shop.Start("server " + Address(shopPort));
  // The port stays 0 until Apply has opened both sockets; this waits up to about 5 s.
  for (int i = 0; i < 500 && shop.link.Port() == 0; ++i) SleepMs(10);
  ASSERT_EQ(shop.link.Port(), shopPort);
  int error = 0;
  InetAddress target;
  ASSERT_TRUE(ParseInetAddress(Address(shopPort), &target));
  const int fd = ConnectStream(target, &error);
  ASSERT_GE(fd, 0);
  // The shop's hello first: its nonce is what the stranger signs.
  FrameReader reader;
  std::string payload;
  const uint64_t helloBy = TickMs() + 5000;
  // Reads until one whole frame is assembled, which is the shop's hello with its nonce.
  while (!reader.Next(&payload) && TickMs() < helloBy) {
    std::vector<SocketPoll> wait{{fd}};
    PollSockets(&wait, 100);
    char buffer[8192];
    const long n = wait[0].readable ? ReadStream(fd, buffer, sizeof buffer) : 0;
    if (n > 0) reader.Feed(buffer, static_cast<size_t>(n));
  }
  LinkFrame hello;
  ASSERT_TRUE(ParseFrame(payload, &hello));
  JSONObject ours, proof;
  ours.Set("t", "hello");
  ours.Set("beacon", stranger.Beacon());
  ours.Set("nonce", "0123456789abcdef");
  proof.Set("t", "proof");
  // The proof signs the shop's nonce together with the stranger's device id, using the stranger's
  // certificate key.
  proof.Set("proof", stranger.world.store->SignWithCert(ProofText(hello.nonce, stranger.Dev())));
  const std::string frames = EncodeFrame(ours.ToString()) + EncodeFrame(proof.ToString());
  ASSERT_EQ(WriteStream(fd, frames.data(), frames.size()), static_cast<long>(frames.size()));
  // From here on nothing is read: the link comes up, then the shop drops it.
  bool linked = false, dropped = false;
  const uint64_t end = TickMs() + 30000;
  // Passes the shop until the stranger is seen as linked and later as no longer linked, within 30
  // s.
  while (!dropped && TickMs() < end) {
    shop.Pass();
    const bool now = shop.Linked(stranger.Dev());
    linked = linked || now;
    dropped = linked && !now;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CloseSocket(fd);
  EXPECT_TRUE(linked);
  EXPECT_TRUE(dropped) << "the backlog stays bounded: the link is dropped, not grown";
}

}  // namespace
}  // namespace parvel
