#include "nearby/nearby_link.h"

#include <cstdio>
#include <random>
#include <vector>

#include "json/json.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "store/merchant_list.h"
#include "store/message_store.h"
#include "store/store_owner.h"

namespace parvel {

namespace {

constexpr int kPollMs = 200;
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kDatagramsPerPass = 64;
constexpr uint64_t kReconnectMs = 1000;
constexpr int kStepFrames = 4;
/// The items of one frame, with room for the frame's own members.
constexpr size_t kMaxItemBytes = kMaxFrame - 1024;

std::string NewNonce() {
  std::random_device device;
  std::string nonce;
  char hex[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(device()));
    nonce += hex;
  }
  return nonce;
}

/// (link id, device id) orders the two sides of a pair; the smaller connects.
bool Before(uint32_t link, const std::string& dev, uint32_t otherLink, const std::string& otherDev) {
  return link != otherLink ? link < otherLink : dev < otherDev;
}

}  // namespace

/// One TCP connection to a nearby device.
struct NearbyLink::Connection {
  uint64_t serial = 0;
  int fd = -1;
  bool outbound = false;
  bool connecting = false;
  bool dead = false;
  uint64_t openedMs = 0;
  FrameReader reader;
  std::string out;
  size_t outOffset = 0;
  std::string nonce;        // ours, which the peer signs
  bool heard = false;       // the peer's hello verified
  bool proven = false;      // the peer signed our nonce
  PeerFacts facts;
  std::string expectDev;    // outbound: the device we meant to reach
  uint64_t frameWindowMs = 0;
  int framesInWindow = 0;
  // The exchange (Step): what this connection has been handed so far.
  std::string beaconSent;
  std::string shortCert;
  int32_t sentVersion = 0;
};

/// A device known from its announcements or its link.
struct NearbyLink::Peer {
  PeerFacts facts;
  std::string beacon;       // the verified beacon text, to skip checking it again
  InetAddress address;      // its link port; host 0 when it never announced
  uint64_t lastSeenMs = 0;
  uint64_t nextConnectMs = 0;
  uint64_t linkedSerial = 0;
};

NearbyLink::NearbyLink(StoreOwner* owner, std::function<void(const std::string&)> onMode)
    : owner_(owner), onMode_(std::move(onMode)) {
  configSource = [this]() {
    MessageStore* store = owner_->GetMessageStore();
    return store == nullptr ? std::string() : store->GetValue("nearby");
  };
}

NearbyLink::~NearbyLink() {
  std::lock_guard<std::mutex> guard(lock_);
  CloseAll();
}

void NearbyLink::Shutdown() {
  shutdown_ = true;
  wake_.Set();
}

std::string NearbyLink::Mode() {
  std::lock_guard<std::mutex> guard(lock_);
  return mode_;
}

uint16_t NearbyLink::Port() {
  std::lock_guard<std::mutex> guard(lock_);
  return port_;
}

std::string NearbyLink::OwnDevice() {
  std::string dev;
  if (MessageStore* store = owner_->GetMessageStore()) store->CopyIdentity(&dev, nullptr, nullptr);
  return dev;
}

void NearbyLink::Log(const std::string& reason, const std::string& detail) {
  const uint64_t now = TickMs();
  uint64_t& last = logged_[reason];
  if (last != 0 && now - last < 1000) return;
  last = now;
  DebugOutput("nearby: " + reason + (detail.empty() ? "" : ": " + detail) + "\n");
}

void NearbyLink::run() {
  while (!shutdown_ && !stop) {
    const std::string text = configSource ? configSource() : std::string();
    std::string modeNow;
    bool modeChanged = false;
    std::vector<SocketPoll> polls;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (text != configText_) {
        configText_ = text;
        NearbyConfig config;
        std::string why;
        if (!ParseNearbyConfig(text, &config, &why)) Log("setting refused", why);
        if (!(config == config_)) {
          Apply(config);
          modeChanged = true;
          modeNow = mode_;
        }
      }
      const uint64_t now = TickMs();
      Announce(now);
      Expire(now);
      polls.push_back({udp_});
      polls.push_back({listen_});
      polls.push_back({wake_.fd()});
      for (const auto& [serial, c] : conns_) {
        polls.push_back({c->fd, c->connecting || c->out.size() > c->outOffset});
      }
    }
    if (modeChanged && onMode_) onMode_(modeNow);
    if (notify_.exchange(false)) owner_->NotifyTableUpdate("nearby.dat");

    PollSockets(&polls, kPollMs);
    if (polls[2].readable) wake_.Reset();

    {
    std::lock_guard<std::mutex> guard(lock_);
    const uint64_t now = TickMs();
    if (polls[0].readable && polls[0].fd == udp_) ReadAnnouncements(now);
    if (polls[1].readable && polls[1].fd == listen_) AcceptConnections(now);
    for (size_t i = 3; i < polls.size(); ++i) {
      for (auto& [serial, c] : conns_) {
        if (c->fd == polls[i].fd && !c->dead) Service(*c, polls[i].readable, polls[i].writable, now);
      }
    }
    // Frames queued by Step since the poll began go out now.
    for (auto& [serial, c] : conns_) {
      if (!c->dead && !c->connecting && c->out.size() > c->outOffset) Service(*c, false, true, now);
    }
    Reap(now);
    }
    if (notify_.exchange(false)) owner_->NotifyTableUpdate("nearby.dat");
  }
  std::lock_guard<std::mutex> guard(lock_);
  CloseAll();
}

void NearbyLink::Apply(const NearbyConfig& config) {
  CloseAll();
  config_ = config;
  mode_.clear();
  if (!config.enabled) return;
  int error = 0;
  InetAddress bound;
  listen_ = ListenStream(config.listen, 16, &bound, &error);
  if (listen_ < 0) {
    Log("cannot listen", FormatInetAddress(config.listen) + " errno " + std::to_string(error));
    return;
  }
  udp_ = OpenDatagram(config.listen, &error);
  if (udp_ < 0) {
    Log("cannot open the announcement socket", FormatInetAddress(config.listen) + " errno " + std::to_string(error));
    CloseSocket(listen_);
    listen_ = -1;
    return;
  }
  port_ = bound.port;
  mode_ = config.announce ? "server" : "client";
  nextAnnounceMs_ = 0;
}

void NearbyLink::CloseAll() {
  MerchantList* merchants = owner_->GetMerchants();
  for (auto& [dev, peer] : peers_) {
    if (merchants != nullptr && merchants->RemovePeer(dev)) notify_ = true;
  }
  peers_.clear();
  for (auto& [serial, c] : conns_) CloseSocket(c->fd);
  conns_.clear();
  CloseSocket(udp_);
  CloseSocket(listen_);
  udp_ = listen_ = -1;
  port_ = 0;
}

std::string NearbyLink::HelloFrame(const std::string& nonce) {
  MerchantList* merchants = owner_->GetMerchants();
  JSONObject hello;
  hello.Set("t", "hello");
  hello.Set("beacon", merchants == nullptr ? std::string() : merchants->BeaconText());
  hello.Set("nonce", nonce);
  return hello.ToString();
}

void NearbyLink::Announce(uint64_t now) {
  if (udp_ < 0 || !config_.announce || now < nextAnnounceMs_) return;
  nextAnnounceMs_ = now + kAnnounceEveryMs;
  MerchantList* merchants = owner_->GetMerchants();
  const std::string beacon = merchants == nullptr ? std::string() : merchants->BeaconText();
  // Nobody signed in: nothing to show anyone.
  if (beacon.empty()) return;
  if (beacon.size() > kMaxBeacon) {
    Log("own beacon too long", std::to_string(beacon.size()));
    return;
  }
  const std::string datagram = EncodeAnnouncement(beacon, port_);
  for (const InetAddress& target : config_.targets) {
    if (target == config_.listen) continue;
    SendDatagram(udp_, target, datagram.data(), datagram.size());
  }
}

void NearbyLink::AnswerNewcomer(const InetAddress& from) {
  if (udp_ < 0 || !config_.announce) return;
  bool listed = false;
  for (const InetAddress& target : config_.targets) listed = listed || target == from;
  MerchantList* merchants = owner_->GetMerchants();
  const std::string beacon = merchants == nullptr ? std::string() : merchants->BeaconText();
  if (!listed || beacon.empty() || beacon.size() > kMaxBeacon) return;
  const std::string datagram = EncodeAnnouncement(beacon, port_);
  SendDatagram(udp_, from, datagram.data(), datagram.size());
}

void NearbyLink::Expire(uint64_t now) {
  MerchantList* merchants = owner_->GetMerchants();
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& peer = *it->second;
    if (peer.linkedSerial == 0 && now - peer.lastSeenMs >= kForgetAfterMs) {
      if (merchants != nullptr && merchants->RemovePeer(it->first)) notify_ = true;
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [serial, c] : conns_) {
    if (!c->proven && !c->dead && now - c->openedMs >= kProveWithinMs) Drop(*c, "link not proven in time");
  }
}

void NearbyLink::ReadAnnouncements(uint64_t now) {
  MessageStore* store = owner_->GetMessageStore();
  if (store == nullptr) return;
  const std::string own = OwnDevice();
  std::vector<char> buffer(kMaxAnnouncement + 1);
  for (int i = 0; i < kDatagramsPerPass; ++i) {
    InetAddress from;
    const long n = ReceiveDatagram(udp_, buffer.data(), buffer.size(), &from);
    if (n < 0) return;
    if (now - budgetWindowMs_ >= 1000) {
      budgetWindowMs_ = now;
      budgetUsed_ = 0;
    }
    if (++budgetUsed_ > kAnnouncementsPerSecond) {
      Log("announcement flood", "dropped from " + FormatInetAddress(from));
      continue;
    }
    Announcement announcement;
    if (!ParseAnnouncement(buffer.data(), static_cast<size_t>(n), &announcement)) {
      Log("malformed announcement", FormatInetAddress(from) + ", " + std::to_string(n) + " bytes");
      continue;
    }
    // A beacon seen before from the same device is not checked again.
    Peer* known = nullptr;
    for (auto& [dev, peer] : peers_) {
      if (peer->beacon == announcement.beacon) known = peer.get();
    }
    PeerFacts facts;
    if (known != nullptr) {
      facts = known->facts;
    } else {
      std::string why;
      if (!ReadBeacon(store->keyStore, announcement.beacon, &facts, &why)) {
        Log("beacon refused", why + " (" + FormatInetAddress(from) + ")");
        continue;
      }
    }
    if (facts.dev == own) continue;
    auto found = peers_.find(facts.dev);
    if (found == peers_.end()) {
      if (peers_.size() >= kMaxPeers) {
        Log("too many nearby devices", facts.dev);
        continue;
      }
      found = peers_.emplace(facts.dev, std::make_unique<Peer>()).first;
      // A device heard for the first time hears from us at once rather than
      // with our next round, but only at an address we announce to anyway:
      // a forged sender address never makes the link send elsewhere.
      AnswerNewcomer(from);
    }
    Peer& peer = *found->second;
    peer.facts = facts;
    peer.beacon = announcement.beacon;
    peer.address = InetAddress{from.host, announcement.port};
    peer.lastSeenMs = now;
    if (MerchantList* merchants = owner_->GetMerchants()) {
      PeerEntry entry;
      entry.id = facts.dev;
      entry.userid = facts.userid;
      entry.name = facts.name;
      entry.details = facts.details;
      entry.distance = "same network";
      entry.mid = facts.mid;
      entry.mname = facts.mname;
      entry.mdetails = facts.mdetails;
      if (merchants->PutPeer(entry)) notify_ = true;
    }
    Connect(peer, now);
  }
}

void NearbyLink::Connect(Peer& peer, uint64_t now) {
  if (peer.linkedSerial != 0 || now < peer.nextConnectMs || peer.address.host == 0) return;
  for (const auto& [serial, c] : conns_) {
    if (!c->dead && (c->expectDev == peer.facts.dev || c->facts.dev == peer.facts.dev)) return;
  }
  MerchantList* merchants = owner_->GetMerchants();
  if (merchants == nullptr || merchants->BeaconText().empty()) return;
  if (config_.announce && !Before(merchants->linkId, OwnDevice(), peer.facts.linkId, peer.facts.dev)) return;
  if (conns_.size() >= kMaxConnections) {
    Log("too many connections", peer.facts.dev);
    return;
  }
  peer.nextConnectMs = now + kReconnectMs;
  int error = 0;
  const int fd = ConnectStream(peer.address, &error);
  if (fd < 0) {
    Log("cannot connect", FormatInetAddress(peer.address) + " errno " + std::to_string(error));
    return;
  }
  auto c = std::make_unique<Connection>();
  c->serial = nextSerial_++;
  c->fd = fd;
  c->outbound = true;
  c->connecting = true;
  c->openedMs = now;
  c->nonce = NewNonce();
  c->expectDev = peer.facts.dev;
  SendFrame(*c, HelloFrame(c->nonce));
  conns_.emplace(c->serial, std::move(c));
}

void NearbyLink::AcceptConnections(uint64_t now) {
  for (int i = 0; i < 16; ++i) {
    InetAddress from;
    const int fd = AcceptStream(listen_, &from);
    if (fd < 0) return;
    MerchantList* merchants = owner_->GetMerchants();
    if (conns_.size() >= kMaxConnections || merchants == nullptr || merchants->BeaconText().empty()) {
      Log("connection refused", FormatInetAddress(from));
      CloseSocket(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->serial = nextSerial_++;
    c->fd = fd;
    c->openedMs = now;
    c->nonce = NewNonce();
    SendFrame(*c, HelloFrame(c->nonce));
    conns_.emplace(c->serial, std::move(c));
  }
}

void NearbyLink::SendFrame(Connection& c, const std::string& payload) {
  if (c.dead) return;
  if (c.out.size() - c.outOffset + payload.size() + 4 > kMaxUnsent) {
    Drop(c, "peer stops reading");
    return;
  }
  if (c.outOffset > 0 && c.outOffset == c.out.size()) {
    c.out.clear();
    c.outOffset = 0;
  }
  c.out += EncodeFrame(payload);
}

void NearbyLink::Service(Connection& c, bool readable, bool writable, uint64_t now) {
  if (c.connecting) {
    if (!writable && !readable) return;
    if (ConnectResult(c.fd) != 0) {
      Drop(c, "connection failed");
      return;
    }
    c.connecting = false;
  }
  if (writable) {
    while (c.out.size() > c.outOffset) {
      const long n = WriteStream(c.fd, c.out.data() + c.outOffset, c.out.size() - c.outOffset);
      if (n < 0) {
        Drop(c, "connection lost");
        return;
      }
      if (n == 0) break;
      c.outOffset += static_cast<size_t>(n);
    }
  }
  if (!readable) return;
  std::vector<char> buffer(kReadChunk);
  const long n = ReadStream(c.fd, buffer.data(), buffer.size());
  if (n < 0) {
    Drop(c, "connection closed");
    return;
  }
  if (!c.reader.Feed(buffer.data(), static_cast<size_t>(n))) {
    Drop(c, "oversized frame");
    return;
  }
  std::string payload;
  while (!c.dead && c.reader.Next(&payload)) HandleFrame(c, payload, now);
}

void NearbyLink::HandleFrame(Connection& c, const std::string& payload, uint64_t now) {
  LinkFrame frame;
  if (!ParseFrame(payload, &frame)) {
    Drop(c, "malformed frame");
    return;
  }
  MessageStore* store = owner_->GetMessageStore();
  MerchantList* merchants = owner_->GetMerchants();
  if (store == nullptr || merchants == nullptr) return;
  if (!c.heard) {
    if (frame.type != LinkFrame::kHello) {
      Drop(c, "frame before hello");
      return;
    }
    std::string why;
    PeerFacts facts;
    if (!ReadBeacon(store->keyStore, frame.beacon, &facts, &why)) {
      Drop(c, ("beacon refused: " + why).c_str());
      return;
    }
    if (facts.dev == OwnDevice() || (!c.expectDev.empty() && facts.dev != c.expectDev)) {
      Drop(c, "unexpected device");
      return;
    }
    c.heard = true;
    c.facts = facts;
    c.shortCert.clear();
    JSONObject proof;
    proof.Set("t", "proof");
    proof.Set("proof", store->SignWithCert(ProofText(frame.nonce, OwnDevice())));
    SendFrame(c, proof.ToString());
    return;
  }
  if (!c.proven) {
    if (frame.type != LinkFrame::kProof || !CheckProof(store->keyStore, c.facts, c.nonce, frame.proof)) {
      Drop(c, "link proof refused");
      return;
    }
    c.proven = true;
    auto found = peers_.find(c.facts.dev);
    if (found == peers_.end()) {
      if (peers_.size() >= kMaxPeers) {
        Drop(c, "too many nearby devices");
        return;
      }
      found = peers_.emplace(c.facts.dev, std::make_unique<Peer>()).first;
      found->second->beacon.clear();
    }
    Peer& peer = *found->second;
    peer.facts = c.facts;
    peer.lastSeenMs = now;
    // A newer link replaces an older one to the same device.
    if (peer.linkedSerial != 0 && peer.linkedSerial != c.serial) {
      auto old = conns_.find(peer.linkedSerial);
      if (old != conns_.end()) Drop(*old->second, "replaced by a newer link");
    }
    peer.linkedSerial = c.serial;
    PeerEntry entry;
    entry.id = c.facts.dev;
    entry.userid = c.facts.userid;
    entry.name = c.facts.name;
    entry.details = c.facts.details;
    entry.distance = "same network";
    entry.mid = c.facts.mid;
    entry.mname = c.facts.mname;
    entry.mdetails = c.facts.mdetails;
    merchants->PutPeer(entry);
    merchants->SetLinked(entry.id, true);
    notify_ = true;
    // The store's next pass runs this peer's first step.
    store->Wake();
    return;
  }
  auto found = peers_.find(c.facts.dev);
  if (found != peers_.end()) found->second->lastSeenMs = now;
  if (frame.type == LinkFrame::kBeacon) {
    PeerFacts facts;
    std::string why;
    if (!ReadBeacon(store->keyStore, frame.beacon, &facts, &why) || facts.dev != c.facts.dev) {
      Drop(c, "beacon update refused");
      return;
    }
    c.facts = facts;
    return;
  }
  if (frame.type != LinkFrame::kItems) {
    Drop(c, "unexpected frame");
    return;
  }
  if (now - c.frameWindowMs >= 1000) {
    c.frameWindowMs = now;
    c.framesInWindow = 0;
  }
  if (++c.framesInWindow > kItemFramesPerSecond) {
    Log("item flood", c.facts.dev);
    return;
  }
  // Texts that begin with "~" come without the sender's certificate; the one
  // of its verified beacon goes back in front.
  store->Enqueue(3, frame.items, "", c.facts.dev, c.facts.cert);
}

void NearbyLink::Drop(Connection& c, const char* why) {
  if (c.dead) return;
  c.dead = true;
  Log(why, c.facts.dev.empty() ? c.expectDev : c.facts.dev);
}

void NearbyLink::Reap(uint64_t now) {
  MerchantList* merchants = owner_->GetMerchants();
  for (auto it = conns_.begin(); it != conns_.end();) {
    Connection& c = *it->second;
    if (!c.dead) {
      ++it;
      continue;
    }
    CloseSocket(c.fd);
    auto found = peers_.find(c.facts.dev);
    if (found != peers_.end() && found->second->linkedSerial == c.serial) {
      found->second->linkedSerial = 0;
      found->second->nextConnectMs = now + kReconnectMs;
      found->second->lastSeenMs = now;
      if (merchants != nullptr) merchants->SetLinked(c.facts.dev, false);
      notify_ = true;
    }
    it = conns_.erase(it);
  }
}

void NearbyLink::Step(const PeerEntry& entry, const std::string& beaconText) {
  MessageStore* store = owner_->GetMessageStore();
  if (store == nullptr || beaconText.empty()) return;
  uint64_t serial = 0;
  std::string shortCert;
  int32_t sentVersion = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto peer = peers_.find(entry.id);
    if (peer == peers_.end() || peer->second->linkedSerial == 0) return;
    auto found = conns_.find(peer->second->linkedSerial);
    if (found == conns_.end() || found->second->dead) return;
    Connection& c = *found->second;
    if (c.beaconSent != beaconText) {
      // The hello's beacon may be older than the certificate we now sign
      // with; the peer needs the current one to complete short texts.
      JSONObject frame;
      frame.Set("t", "beacon");
      frame.Set("beacon", beaconText);
      SendFrame(c, frame.ToString());
      c.beaconSent = beaconText;
      c.shortCert = JSONObject(beaconText).GetString("cert");
    }
    serial = c.serial;
    shortCert = c.shortCert;
    sentVersion = c.sentVersion;
  }
  bool queued = false;
  for (int i = 0; i < kStepFrames; ++i) {
    const int32_t before = sentVersion;
    const std::string items = store->RecordsForPeer(entry.id, shortCert, &sentVersion, kMaxFrameItems, kMaxItemBytes);
    if (items.empty()) {
      if (sentVersion == before) break;
      // A record too large for any frame was passed over; the rest follows.
      std::lock_guard<std::mutex> guard(lock_);
      Log("record too large for the link", entry.id);
      continue;
    }
    std::lock_guard<std::mutex> guard(lock_);
    auto found = conns_.find(serial);
    if (found == conns_.end() || found->second->dead) return;
    JSONObject frame;
    frame.Set("t", "items");
    frame.Set("items", JSONArray(items));
    SendFrame(*found->second, frame.ToString());
    found->second->sentVersion = sentVersion;
    queued = true;
  }
  if (queued) wake_.Set();
}

}  // namespace parvel
