// NearbyLink's connections: frames out and in, the hello and proof that
// make a link, and the exchange each linked peer runs on the store's Tick.

#include <vector>

#include "json/json.h"
#include "nearby/link_state.h"
#include "nearby/nearby_link.h"
#include "platform/unix_socket.h"
#include "store/merchant_list.h"
#include "store/message_store.h"
#include "store/store_owner.h"

namespace parvel {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kStepFrames = 4;
/// The items of one frame, with room for the frame's own members.
constexpr size_t kMaxItemBytes = kMaxFrame - 1024;

}  // namespace

// Queues one frame for Service to write. Unsent bytes plus the new payload and its 4-byte header
// may not pass kMaxUnsent; a peer that stops reading is dropped rather than letting the buffer
// grow without bound.
void NearbyLink::SendFrame(Connection& c, const std::string& payload) {
  if (c.dead) return;
  if (c.out.size() - c.outOffset + payload.size() + 4 > kMaxUnsent) {
    Drop(c, "peer stops reading");
    return;
  }
  // Once every queued byte has been written, the buffer is emptied so it does not keep growing
  // with bytes already sent.
  if (c.outOffset > 0 && c.outOffset == c.out.size()) {
    c.out.clear();
    c.outOffset = 0;
  }
  c.out += EncodeFrame(payload);
}

// Moves bytes for one connection after a poll. It finishes a pending connect, writes as much
// queued output as the socket takes, then reads one chunk and hands each complete frame to
// HandleFrame.
void NearbyLink::Service(Connection& c, bool readable, bool writable, uint64_t now) {
  // A non-blocking connect reports completion as readiness; ConnectResult says whether it
  // succeeded.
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
      // Zero bytes written stops the loop; the rest waits in out for the next writable pass.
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
  // Feed fails once a header announces more than kMaxFrame bytes, and the reader stays failed.
  if (!c.reader.Feed(buffer.data(), static_cast<size_t>(n))) {
    Drop(c, "oversized frame");
    return;
  }
  std::string payload;
  while (!c.dead && c.reader.Next(&payload)) HandleFrame(c, payload, now);
}

// Runs the link handshake in order: hello, then proof, then beacon and items frames. A frame out
// of that order drops the connection. Without the store or the merchant list, frames are ignored
// without dropping.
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
    // The hello's beacon must verify against the key store before anything in it is trusted.
    if (!ReadBeacon(store->keyStore, frame.beacon, &facts, &why)) {
      Drop(c, ("beacon refused: " + why).c_str());
      return;
    }
    // Refuses a link to this device itself, and an outbound link that reached a device other than
    // the one dialled.
    if (facts.dev == OwnDevice() || (!c.expectDev.empty() && facts.dev != c.expectDev)) {
      Drop(c, "unexpected device");
      return;
    }
    c.heard = true;
    c.facts = facts;
    c.shortCert.clear();
    JSONObject proof;
    proof.Set("t", "proof");
    // We sign the peer's nonce together with our device id; the peer checks it the way CheckProof
    // checks ours.
    proof.Set("proof", store->SignWithCert(ProofText(frame.nonce, OwnDevice())));
    SendFrame(c, proof.ToString());
    return;
  }
  if (!c.proven) {
    // The peer must have signed c.nonce, the nonce this side sent, with the identity of the beacon
    // it presented.
    if (frame.type != LinkFrame::kProof || !CheckProof(store->keyStore, c.facts, c.nonce, frame.proof)) {
      Drop(c, "link proof refused");
      return;
    }
    c.proven = true;
    auto found = peers_.find(c.facts.dev);
    if (found == peers_.end()) {
      // New devices are refused past kMaxPeers; an already known device may always relink.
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
  // Items frames are counted in windows of 1000 ms. With a limit of 5, the sixth frame inside one
  // window is logged and discarded while the connection stays open.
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

// Only marks the connection dead and logs; Reap later closes the socket and erases it. Before the
// hello the peer's id is empty, so the dialled device names it in the log.
void NearbyLink::Drop(Connection& c, const char* why) {
  if (c.dead) return;
  c.dead = true;
  Log(why, c.facts.dev.empty() ? c.expectDev : c.facts.dev);
}

// Closes and removes dead connections. A peer is unlinked only when its linkedSerial still names
// the dead connection, so reaping a replaced older link leaves the newer one linked.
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
      // The peer is not dialled again before kReconnectMs has passed.
      found->second->nextConnectMs = now + kReconnectMs;
      found->second->lastSeenMs = now;
      if (merchants != nullptr) merchants->SetLinked(c.facts.dev, false);
      notify_ = true;
    }
    it = conns_.erase(it);
  }
}

// Sends one linked peer at most kStepFrames items frames, for example 4 × 32 = 128 records. The
// lock is released while the store gathers records, so the connection is found again by serial
// each time; it may have been reaped in between.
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
      // The certificate of the beacon just sent is the one RecordsForPeer may leave out of the
      // texts, the short ones.
      c.shortCert = JSONObject(beaconText).GetString("cert");
    }
    serial = c.serial;
    shortCert = c.shortCert;
    sentVersion = c.sentVersion;
  }
  bool queued = false;
  for (int i = 0; i < kStepFrames; ++i) {
    const int32_t before = sentVersion;
    // sentVersion is a cursor the store advances past each record it hands out; it is saved on the
    // connection after every sent frame so the next Step resumes there.
    const std::string items = store->RecordsForPeer(entry.id, shortCert, &sentVersion, kMaxFrameItems, kMaxItemBytes);
    if (items.empty()) {
      // No items and an unmoved cursor means nothing is left to send.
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
  if (queued) {
    // The device this one is dealing with becomes the pages' active peer.
    MerchantList* merchants = owner_->GetMerchants();
    if (merchants != nullptr && merchants->SelectPeer(entry.id)) notify_ = true;
    wake_.Set();
  }
}

}  // namespace parvel
