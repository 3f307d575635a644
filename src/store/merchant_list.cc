#include "store/merchant_list.h"

#include <random>

#include "json/json.h"
#include "store/message_store.h"
#include "store/store_owner.h"

namespace parvel {

namespace {

uint32_t NewLinkId() {
  std::random_device device;
  std::minstd_rand random(device());
  uint32_t id = 0;
  for (int i = 0; i < 4; ++i) id = (id << 8) | (random() & 0xFFu);
  return id == 0 ? 1 : id;
}

}  // namespace

MerchantList::MerchantList(StoreOwner* owner, int32_t option)
    : service(owner), merchantOption(option), linkId(NewLinkId()) {}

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
        std::lock_guard<std::mutex> guard(store->settingsLock);
        device = store->deviceId;
        latest = store->latestCertTime;
        certificate = store->cert;
      }
      const std::string merchant = store->GetValue("merchant");
      JSONObject beacon;
      beacon.Set("ver", "1");
      beacon.Set("srv", static_cast<double>(linkId));
      beacon.Set("cal", static_cast<int>(merchantOption));
      beacon.Set("id", id);
      beacon.Set("name", name);
      beacon.Set("mess", "Consumer Message");
      beacon.Set("dev", device);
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
  std::lock_guard<std::mutex> guard(lock);
  beaconKind = kind;
  beaconText = text;
  changed = true;
}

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
    peer.version = changeCounter++;
    any = true;
  }
  if (any) changed = true;
  return any;
}

void MerchantList::Tick() {
  // Each peer's link step belongs to the nearby-device link; without one there
  // are no peers and nothing to do.
}

int32_t MerchantList::BeaconKind() {
  std::lock_guard<std::mutex> guard(lock);
  return beaconKind;
}

std::string MerchantList::BeaconText() {
  std::lock_guard<std::mutex> guard(lock);
  return beaconText;
}

void MerchantList::PutPeer(const PeerEntry& peer) {
  std::lock_guard<std::mutex> guard(lock);
  PeerEntry& entry = peers[peer.id];
  entry = peer;
  entry.version = changeCounter++;
  changed = true;
}

}  // namespace parvel
