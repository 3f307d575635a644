/*
 * Discovers devices on the local network by UDP announcements, opens one TCP connection per linked
 * pair, and mirrors what it learns into the merchant list. run is a single loop that owns the
 * sockets. Each pass first re-reads the setting, announces and expires under lock_, and then polls
 * outside the lock. After the poll it takes lock_ again to read announcements, accept connections,
 * service each connection and reap the dead ones. Peers are keyed by device id and connections by
 * a serial number, and a peer points at its link through linkedSerial. notify_ collects changes to
 * the merchant list, and the loop reports them only after it has released lock_.
 */
#include "nearby/nearby_link.h"

#include <cstdio>
#include <random>
#include <vector>

#include "json/json.h"
#include "nearby/link_state.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "store/merchant_list.h"
#include "store/message_store.h"
#include "store/store_owner.h"

namespace parvel {

namespace {

// Poll timeout: a changed setting, the next announcement and expiry wait at most this long,
// because only wake_ cuts a poll short.
constexpr int kPollMs = 200;
// Caps the datagrams read in one pass so that a busy UDP socket cannot starve the stream
// connections.
constexpr int kDatagramsPerPass = 64;

/// (link id, device id) orders the two sides of a pair; the smaller connects.
bool Before(uint32_t link, const std::string& dev, uint32_t otherLink, const std::string& otherDev) {
  // Link ids decide first; only equal link ids fall back to a string comparison of the device ids,
  // so both sides reach the same answer.
  return link != otherLink ? link < otherLink : dev < otherDev;
}

}  // namespace

// Four 32-bit draws, each printed as exactly eight hex digits, give a 32-character nonce; hex
// holds nine bytes so snprintf has room for its terminator.
std::string NewLinkNonce() {
  std::random_device device;
  std::string nonce;
  char hex[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(device()));
    nonce += hex;
  }
  return nonce;
}

NearbyLink::NearbyLink(StoreOwner* owner, std::function<void(const std::string&)> onMode)
    : owner_(owner), onMode_(std::move(onMode)) {
  // The setting is read again on every pass of run; with no message store it is the empty string.
  configSource = [this]() {
    MessageStore* store = owner_->GetMessageStore();
    return store == nullptr ? std::string() : store->GetValue("nearby");
  };
}

NearbyLink::~NearbyLink() {
  // Closing under lock_ also removes this link's peers from the merchant list.
  std::lock_guard<std::mutex> guard(lock_);
  CloseAll();
}

void NearbyLink::Shutdown() {
  // Setting wake_ makes the pending poll return at once, so run ends within one pass instead of
  // after kPollMs.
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
  // Empty when there is no message store yet.
  if (MessageStore* store = owner_->GetMessageStore()) store->CopyIdentity(&dev, nullptr, nullptr);
  return dev;
}

void NearbyLink::Log(const std::string& reason, const std::string& detail) {
  const uint64_t now = TickMs();
  // A reason never logged before has the value 0, so it always prints the first time; within 1000
  // ms of the last print the same reason is swallowed, detail included.
  uint64_t& last = logged_[reason];
  if (last != 0 && now - last < 1000) return;
  last = now;
  DebugOutput("nearby: " + reason + (detail.empty() ? "" : ": " + detail) + "\n");
}

void NearbyLink::run() {
  // Runs until Shutdown or until stop is set; each pass takes lock_ twice, with the poll in
  // between holding no lock.
  while (!shutdown_ && !stop) {
    const std::string text = configSource ? configSource() : std::string();
    std::string modeNow;
    bool modeChanged = false;
    std::vector<SocketPoll> polls;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The setting is parsed only when its text changed, and applied only when the parsed result
      // differs, so an equal setting keeps the live connections.
      if (text != configText_) {
        configText_ = text;
        NearbyConfig config;
        std::string why;
        // A refused setting is logged, and whatever config the parser left is still compared and
        // applied.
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
      // The order is fixed: index 0 is UDP, 1 is listen and 2 is wake_, and connections start at
      // index 3, which the code after the poll relies on.
      polls.push_back({udp_});
      polls.push_back({listen_});
      polls.push_back({wake_.fd()});
      for (const auto& [serial, c] : conns_) {
        // Write interest is asked for while a connect is still pending (its completion shows as
        // writable) or while queued bytes remain past outOffset.
        polls.push_back({c->fd, c->connecting || c->out.size() > c->outOffset});
      }
    }
    // The mode callback and the table notice run with no lock of the link held.
    if (modeChanged && onMode_) onMode_(modeNow);
    if (notify_.exchange(false)) owner_->NotifyTableUpdate("nearby.dat");

    PollSockets(&polls, kPollMs);
    // wake_ is reset only after it fired, so a Set that arrives during the poll is not lost.
    if (polls[2].readable) wake_.Reset();

    {
    std::lock_guard<std::mutex> guard(lock_);
    const uint64_t now = TickMs();
    // The fd check makes sure the socket that was polled is still the current one before it is
    // read.
    if (polls[0].readable && polls[0].fd == udp_) ReadAnnouncements(now);
    if (polls[1].readable && polls[1].fd == listen_) AcceptConnections(now);
    // Poll entries are matched to connections by fd. Connections accepted in this pass were not
    // polled and are reached only by the write pass below.
    for (size_t i = 3; i < polls.size(); ++i) {
      for (auto& [serial, c] : conns_) {
        if (c->fd == polls[i].fd && !c->dead) Service(*c, polls[i].readable, polls[i].writable, now);
      }
    }
    // Frames queued by Step since the poll began go out now.
    for (auto& [serial, c] : conns_) {
      // This also flushes the hello queued for connections accepted just now.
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
  // Every change of setting tears everything down first, peers included, and mode_ stays empty
  // unless both sockets open.
  CloseAll();
  config_ = config;
  mode_.clear();
  if (!config.enabled) return;
  int error = 0;
  InetAddress bound;
  // The listen socket is opened first; bound reports the port actually obtained.
  listen_ = ListenStream(config.listen, 16, &bound, &error);
  if (listen_ < 0) {
    Log("cannot listen", FormatInetAddress(config.listen) + " errno " + std::to_string(error));
    return;
  }
  udp_ = OpenDatagram(config.listen, &error);
  if (udp_ < 0) {
    Log("cannot open the announcement socket", FormatInetAddress(config.listen) + " errno " + std::to_string(error));
    // If the UDP socket fails, the listen socket is closed too, so the link is either fully on or
    // fully off.
    CloseSocket(listen_);
    listen_ = -1;
    return;
  }
  port_ = bound.port;
  mode_ = config.announce ? "server" : "client";
  // Zero makes the next Announce send at once.
  nextAnnounceMs_ = 0;
}

void NearbyLink::CloseAll() {
  MerchantList* merchants = owner_->GetMerchants();
  for (auto& [dev, peer] : peers_) {
    // Only peers the merchant list really removed count as a change.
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
  // The next time is advanced before the beacon checks, so a device that is not signed in also
  // retries only once per kAnnounceEveryMs.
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
    // Skips our own address when the target list contains it.
    if (target == config_.listen) continue;
    SendDatagram(udp_, target, datagram.data(), datagram.size());
  }
}

void NearbyLink::AnswerNewcomer(const InetAddress& from) {
  if (udp_ < 0 || !config_.announce) return;
  bool listed = false;
  // The reply goes only to an address already in the target list, whatever the datagram claimed as
  // its sender.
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
    // Peers holding a link never expire; others go after kForgetAfterMs without an announcement,
    // for example 15000 ms after the last one.
    if (peer.linkedSerial == 0 && now - peer.lastSeenMs >= kForgetAfterMs) {
      if (merchants != nullptr && merchants->RemovePeer(it->first)) notify_ = true;
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [serial, c] : conns_) {
    // Drop only marks the connection, and Reap removes it later in the pass.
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
    // A negative result means nothing more is waiting, which ends the pass early.
    const long n = ReceiveDatagram(udp_, buffer.data(), buffer.size(), &from);
    if (n < 0) return;
    // One budget is shared by all senders. The window restarts once 1000 ms have passed since it
    // opened, and datagrams beyond kAnnouncementsPerSecond are counted and dropped before they are
    // parsed.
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
    // The match is on identical beacon text among all peers, and a match reuses that peer's facts
    // without calling ReadBeacon.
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
    // Our own announcements can come back through a target list that includes ourselves.
    if (facts.dev == own) continue;
    auto found = peers_.find(facts.dev);
    if (found == peers_.end()) {
      // The cap applies only to new devices; known ones keep updating.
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
    // The host comes from the datagram's sender and the port from the announcement, because the
    // TCP port can differ from the UDP source port.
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
      // PutPeer reports whether the entry changed; only a change raises notify_.
      if (merchants->PutPeer(entry)) notify_ = true;
    }
    Connect(peer, now);
  }
}

void NearbyLink::Connect(Peer& peer, uint64_t now) {
  // A zero host means the peer was never heard by announcement and so has no address to dial.
  if (peer.linkedSerial != 0 || now < peer.nextConnectMs || peer.address.host == 0) return;
  for (const auto& [serial, c] : conns_) {
    // Any live connection for this device counts, in either direction, whether it is still
    // expected or already proven.
    if (!c->dead && (c->expectDev == peer.facts.dev || c->facts.dev == peer.facts.dev)) return;
  }
  MerchantList* merchants = owner_->GetMerchants();
  if (merchants == nullptr || merchants->BeaconText().empty()) return;
  // A side that announces connects only when it orders first; a client (announce off) always
  // connects.
  if (config_.announce && !Before(merchants->linkId, OwnDevice(), peer.facts.linkId, peer.facts.dev)) return;
  if (conns_.size() >= kMaxConnections) {
    Log("too many connections", peer.facts.dev);
    return;
  }
  // The backoff is set before the attempt, so a failed connect also waits kReconnectMs.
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
  c->nonce = NewLinkNonce();
  c->expectDev = peer.facts.dev;
  // The hello is queued before the connect completes and goes out once the socket turns writable.
  SendFrame(*c, HelloFrame(c->nonce));
  conns_.emplace(c->serial, std::move(c));
}

void NearbyLink::AcceptConnections(uint64_t now) {
  // At most 16 accepts per pass; a negative fd means the backlog is empty.
  for (int i = 0; i < 16; ++i) {
    InetAddress from;
    const int fd = AcceptStream(listen_, &from);
    if (fd < 0) return;
    MerchantList* merchants = owner_->GetMerchants();
    // When full, or when we have no beacon to present, the socket is closed straight away without
    // a hello.
    if (conns_.size() >= kMaxConnections || merchants == nullptr || merchants->BeaconText().empty()) {
      Log("connection refused", FormatInetAddress(from));
      CloseSocket(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->serial = nextSerial_++;
    c->fd = fd;
    // Accepted connections have no expectDev; the device is learned only from the peer's hello.
    c->openedMs = now;
    c->nonce = NewLinkNonce();
    SendFrame(*c, HelloFrame(c->nonce));
    conns_.emplace(c->serial, std::move(c));
  }
}

}  // namespace parvel
