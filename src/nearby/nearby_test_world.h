// Test support: devices made of a message store, a merchant list and real
// keys, with beacons the service's development key certifies.
#pragma once

#include <memory>
#include <string>

#include "json/json.h"
#include "store/merchant_list.h"
#include "store/store_test_world.h"

namespace parvel::testing {

/// A signed-in device: its store, its merchant list and its beacon.
class NearbyDevice {
 public:
  /// merchant: the merchant id this device serves ("" for a consumer); the
  /// certificate covers it as "merchant1".
  NearbyDevice(const std::string& user, const std::string& name, const std::string& merchant = "")
      : world(""), list(&world.owner, 0) {
    world.owner.merchants = &list;
    JSONObject extra;
    extra.Set("devid", world.DeviceId());
    extra.Set("name", name);
    if (!merchant.empty()) extra.Set("merchant1", merchant + "|Toko " + merchant + "|EUR|10.00");
    world.SignIn(user, extra);
    if (!merchant.empty()) {
      std::lock_guard<std::mutex> guard(world.store->cookieLock);
      world.store->cookies["merchant"] = merchant;
    }
    list.Rebuild();
  }
  ~NearbyDevice() { world.owner.merchants = nullptr; }

  std::string Dev() { return world.DeviceId(); }
  std::string Beacon() { return list.BeaconText(); }
  /// Runs whatever is queued, as the store's worker would.
  void Drain() {
    QueueItem item;
    while (world.store->TakeQueueItem(&item)) world.store->HandleQueueItem(item);
  }

  StoreWorld world;
  MerchantList list;
};

}  // namespace parvel::testing
