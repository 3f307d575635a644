// The record of nearby devices and of this device's beacon.
//
// Thread safety: every operation may be called from any thread. `lock` guards
// every field and every peer entry. Rebuild reads the message store before it
// takes `lock`; `lock` is never held while a message store lock is taken.
// Ownership: created by the service's constructor, lives with it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace parvel {

class StoreOwner;

/// One nearby device, as the nearby-device link reports it.
struct PeerEntry {
  int32_t version = 0;
  std::string id;
  std::string userid, name, details, distance;
  std::string mid, mname, mdetails;
  bool mhide = false;
};

/// This device's beacon and the nearby devices shown to the pages.
class MerchantList {
 public:
  MerchantList(StoreOwner* service, int32_t merchantOption);

  /// Rebuilds the beacon from the log-in status and the "merchant" cookie.
  void Rebuild();
  /// The nearby table: one member per peer with details; "{}" for none.
  std::string NearbyTable();
  /// Hides ("*" = all) merchants when flag is not empty, shows them otherwise.
  /// Answers whether any peer changed.
  bool HideMerchant(const std::string& merchant, const std::string& flag);
  /// One link step per peer; nothing without a link.
  void Tick();

  int32_t BeaconKind();
  std::string BeaconText();
  /// Adds or replaces a peer (the link's entry point; tests).
  void PutPeer(const PeerEntry& peer);

  StoreOwner* const service;
  const int32_t merchantOption;
  const uint32_t linkId;

 private:
  std::mutex lock;
  int32_t beaconKind = 0;                              // GUARDED_BY(lock)
  std::string beaconText;                              // GUARDED_BY(lock)
  std::unordered_map<std::string, PeerEntry> peers;    // GUARDED_BY(lock)
  const PeerEntry* linkedPeer = nullptr;               // GUARDED_BY(lock)
  const PeerEntry* selectedPeer = nullptr;             // GUARDED_BY(lock)
  bool changed = false;                                // GUARDED_BY(lock)
  int32_t changeCounter = 1;                           // GUARDED_BY(lock)
};

}  // namespace parvel
