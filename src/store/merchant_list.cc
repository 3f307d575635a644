/*
 * Holds this device's beacon text and the table of nearby peers, with every field behind the
 * single `lock`. Rebuild reads the log-in status, device identity and the "merchant" value from
 * the message store, builds the beacon JSON, and only then takes `lock` to publish it. Tick copies
 * the beacon and the linked peers under `lock` and runs the link's Step on the copies with no lock
 * held. The link's calls (PutPeer, RemovePeer, SetLinked, SelectPeer) edit entries and stamp them
 * with versions from `changeCounter`. NearbyTable and HideMerchant serve the pages, and every
 * change sets `changed`, which TakeChanged reads and clears.
 */
#include "store/merchant_list.h"

#include <random>

#include "json/json.h"
#include "store/message_store.h"
#include "store/store_owner.h"

namespace parvel {

namespace {

// Builds 32 bits from four draws of a minstd_rand seeded once from random_device, shifting each
// draw's low byte in from the right, so draws ending in 0x12, 0x34, 0x56, 0x78 give 0x12345678. A
// zero result becomes 1, so the id is never zero, which the test checks.
uint32_t NewLinkId() {
  std::random_device device;
  std::minstd_rand random(device());
  uint32_t id = 0;
  for (int i = 0; i < 4; ++i) id = (id << 8) | (random() & 0xFFu);
  return id == 0 ? 1 : id;
}

}  // namespace

// linkId is drawn once here and stays fixed for the list's life; each beacon carries it as "srv".
MerchantList::MerchantList(StoreOwner* owner, int32_t option)
    : service(owner), merchantOption(option), linkId(NewLinkId()) {}

// Kind stays 0 with empty text when there is no store, or when the log-in status lacks "userid" or
// "name". A consumer beacon gives kind 1, and a non-empty "merchant" value adds the merchant
// fields and gives kind 3.
void MerchantList::Rebuild() {
  int32_t kind = 0;
  std::string text;
  MessageStore* store = service->GetMessageStore();
  if (store != nullptr) {
    const std::string status = store->GetLoginStatus();
    const JSONObject login(status.c_str());
    const std::string id = login.GetString("userid");
    const std::string name = login.GetString("name");
    if (!id.empty() && !name.empty()) {
      std::string device, latest, certificate;
      {
        // The three identity settings are copied here and settingsLock is released again before
        // any other store call.
        std::lock_guard<std::mutex> guard(store->settingsLock);
        device = store->deviceId;
        latest = store->latestCertTime;
        certificate = store->cert;
      }
      const std::string merchant = store->GetValue("merchant");
      JSONObject beacon;
      beacon.Set("ver", "1");
      // A uint32_t converts to double exactly, so readers get back the same linkId, as the test
      // compares.
      beacon.Set("srv", static_cast<double>(linkId));
      beacon.Set("cal", static_cast<int>(merchantOption));
      beacon.Set("id", id);
      beacon.Set("name", name);
      beacon.Set("mess", "Consumer Message");
      beacon.Set("dev", device);
      // "last" is written only when a certificate time is known; otherwise the beacon has no such
      // member.
      if (!latest.empty()) beacon.Set("last", latest);
      beacon.Set("cert", certificate);
      kind = 1;
      if (!merchant.empty()) {
        beacon.Set("mid", merchant);
        beacon.Set("mname", "ANY SHOP");
        beacon.Set("mmess", "Merchant Message");
        kind = 3;
      }
      text = beacon.ToString();
    }
  }
  // Everything that touches the store is finished before `lock` is taken. `changed` is set even
  // when the new text equals the old one.
  std::lock_guard<std::mutex> guard(lock);
  beaconKind = kind;
  beaconText = text;
  changed = true;
}

// The active entry is the selected peer, else the linked one. Because "active" compares addresses,
// at most one member is true. Peers without details are left out, and with no such peers the
// result is "{}".
std::string MerchantList::NearbyTable() {
  std::lock_guard<std::mutex> guard(lock);
  const PeerEntry* active = selectedPeer != nullptr ? selectedPeer : linkedPeer;
  JSONObject table;
  for (const auto& [id, peer] : peers) {
    if (peer.details.empty()) continue;
    JSONObject entry;
    entry.Set("versionnr", static_cast<int>(peer.version));
    entry.Set("id", peer.id);
    entry.Set("userid", peer.userid);
    entry.Set("icon", "images/user.png");
    entry.Set("name", peer.name);
    entry.Set("details", peer.details);
    entry.Set("distance", peer.distance);
    entry.Set("active", &peer == active);
    // Merchant members appear only for peers with a non-empty mid; a consumer entry has no "mid"
    // at all.
    if (!peer.mid.empty()) {
      entry.Set("mid", peer.mid);
      entry.Set("micon", "images/merchant.png");
      entry.Set("mname", peer.mname);
      entry.Set("mdetails", peer.mdetails);
      entry.Set("mhide", peer.mhide);
    }
    table.Set(id, entry);
  }
  return table.ToString();
}

// With "*" every peer with details matches, merchant or not. A peer already in the wanted state is
// skipped, so repeating the same call answers false. An empty flag means show.
bool MerchantList::HideMerchant(const std::string& merchant, const std::string& flag) {
  const bool all = merchant == "*";
  const bool hide = !flag.empty();
  bool any = false;
  std::lock_guard<std::mutex> guard(lock);
  for (auto& [id, peer] : peers) {
    if (peer.details.empty()) continue;
    if (!all && peer.mid != merchant) continue;
    if (peer.mhide == hide) continue;
    peer.mhide = hide;
    // The new version lets the pages see that this entry changed.
    peer.version = changeCounter++;
    any = true;
  }
  if (any) changed = true;
  return any;
}

void MerchantList::Tick() {
  // The link is read atomically, so SetLink may change it from another thread between ticks.
  PeerLink* link = link_.load();
  if (link == nullptr) return;
  // A step reads the message store's records, and the list's lock is never
  // held while a store lock is taken: the steps run over copies.
  std::vector<PeerEntry> snapshot;
  std::string beacon;
  {
    std::lock_guard<std::mutex> guard(lock);
    beacon = beaconText;
    for (const auto& [id, peer] : peers) {
      if (peer.linked) snapshot.push_back(peer);
    }
  }
  // The steps follow the map's iteration order, which unordered_map leaves unspecified.
  for (const PeerEntry& peer : snapshot) link->Step(peer, beacon);
}

int32_t MerchantList::BeaconKind() {
  std::lock_guard<std::mutex> guard(lock);
  return beaconKind;
}

std::string MerchantList::BeaconText() {
  std::lock_guard<std::mutex> guard(lock);
  return beaconText;
}

// A new id is always stored with a fresh version and answers true, even with empty details. For a
// known id, only the fields the table shows decide whether the version moves; the incoming version
// is ignored.
bool MerchantList::PutPeer(const PeerEntry& peer) {
  std::lock_guard<std::mutex> guard(lock);
  auto found = peers.find(peer.id);
  if (found == peers.end()) {
    PeerEntry& entry = peers[peer.id];
    entry = peer;
    entry.version = changeCounter++;
    changed = true;
    return true;
  }
  PeerEntry& entry = found->second;
  const bool shown = entry.userid != peer.userid || entry.name != peer.name || entry.details != peer.details ||
                     entry.distance != peer.distance || entry.mid != peer.mid || entry.mname != peer.mname ||
                     entry.mdetails != peer.mdetails;
  const bool hide = entry.mhide;
  const bool linked = entry.linked;
  const int32_t version = entry.version;
  entry = peer;
  // Hiding is the pages' choice and linking the link's state; a new beacon
  // changes neither.
  entry.mhide = hide;
  entry.linked = linked;
  // Example: the same id comes back with the same name, details and merchant fields. `shown` is
  // false, so the old version stays, nothing is flagged, and the call answers false.
  entry.version = shown ? changeCounter++ : version;
  if (shown) changed = true;
  return shown;
}

// Both pointers are cleared before the erase, so neither is left pointing at freed map storage.
bool MerchantList::RemovePeer(const std::string& id) {
  std::lock_guard<std::mutex> guard(lock);
  auto found = peers.find(id);
  if (found == peers.end()) return false;
  if (linkedPeer == &found->second) linkedPeer = nullptr;
  if (selectedPeer == &found->second) selectedPeer = nullptr;
  // Another linked peer stays the one the pages see as active.
  if (linkedPeer == nullptr) {
    // When several peers are linked, the last one met in iteration order wins; the peer being
    // removed is excluded because it is still in the map at this point.
    for (const auto& [other, entry] : peers) {
      if (entry.linked && &entry != &found->second) linkedPeer = &entry;
    }
  }
  // This is read before the erase, which destroys the entry.
  const bool shown = !found->second.details.empty();
  peers.erase(found);
  changed = true;
  return shown;
}

// Answers false for an unknown id, or when the flag already has the wanted value.
bool MerchantList::SetLinked(const std::string& id, bool linked) {
  std::lock_guard<std::mutex> guard(lock);
  auto found = peers.find(id);
  if (found == peers.end()) return false;
  PeerEntry& entry = found->second;
  if (entry.linked == linked) return false;
  entry.linked = linked;
  if (linked) {
    // A newly linked peer always becomes linkedPeer, even if another peer is linked already.
    linkedPeer = &entry;
  } else if (linkedPeer == &entry || selectedPeer == &entry) {
    if (selectedPeer == &entry) selectedPeer = nullptr;
    linkedPeer = nullptr;
    // The entry being unlinked already has linked == false, so it cannot be chosen again here.
    for (const auto& [other, peer] : peers) {
      if (peer.linked) linkedPeer = &peer;
    }
  }
  // "active" in the nearby table may have moved.
  entry.version = changeCounter++;
  changed = true;
  return true;
}

bool MerchantList::SelectPeer(const std::string& id) {
  std::lock_guard<std::mutex> guard(lock);
  auto found = peers.find(id);
  // A repeated select of the current peer answers false and moves no version.
  if (found == peers.end() || selectedPeer == &found->second) return false;
  // "active" moves from one entry to the other: both show a new version.
  if (PeerEntry* old = const_cast<PeerEntry*>(selectedPeer != nullptr ? selectedPeer : linkedPeer)) {
    old->version = changeCounter++;
  }
  selectedPeer = &found->second;
  found->second.version = changeCounter++;
  changed = true;
  return true;
}

// These are independent copies in unspecified order; changing them does not touch the list.
std::vector<PeerEntry> MerchantList::Peers() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<PeerEntry> copy;
  copy.reserve(peers.size());
  for (const auto& [id, peer] : peers) copy.push_back(peer);
  return copy;
}

std::string MerchantList::ActivePeerId() {
  std::lock_guard<std::mutex> guard(lock);
  const PeerEntry* active = selectedPeer != nullptr ? selectedPeer : linkedPeer;
  return active == nullptr ? std::string() : active->id;
}

// Lets a poller see each batch of changes once: a second call answers false unless something
// changed between the two calls.
bool MerchantList::TakeChanged() {
  std::lock_guard<std::mutex> guard(lock);
  const bool was = changed;
  changed = false;
  return was;
}

}  // namespace parvel
