// The record of nearby devices and of this device's beacon.
//
// Thread safety: every operation may be called from any thread. `lock` guards
// every field and every peer entry. Rebuild reads the message store before it
// takes `lock`; `lock` is never held while a message store lock is taken, nor
// while the link runs a peer's step (Tick copies the peers first, because a
// step reads the message store's records).
// Ownership: created by the service's constructor, lives with it. The link
// (SetLink) is owned by the service and outlives every Tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace parvel {

class StoreOwner;

/// One nearby device, as the nearby-device link reports it.
struct PeerEntry {
  int32_t version = 0;
  std::string id;
  std::string userid, name, details, distance;
  std::string mid, mname, mdetails;
  bool mhide = false;
  /// The link to this peer has reached its linked state (hands over records).
  bool linked = false;
};

/// The nearby-device link as the list sees it: the exchange each peer runs.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  /// One link step for a peer, with this device's current beacon (the
  /// message store's worker, no lock of the list or the store held).
  virtual void Step(const PeerEntry& peer, const std::string& beaconText) = 0;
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
  /// One link step per linked peer; nothing without a link.
  void Tick();
  /// The link whose steps Tick runs (null: none).
  void SetLink(PeerLink* link) { link_ = link; }

  int32_t BeaconKind();
  std::string BeaconText();
  /// Adds or updates a peer (the link's entry point); its mhide is kept. The
  /// version moves only when something shown changed; answers whether it did.
  bool PutPeer(const PeerEntry& peer);
  /// Removes a peer; linkedPeer and selectedPeer never point at a removed one.
  /// Answers whether it was shown.
  bool RemovePeer(const std::string& id);
  /// Marks a peer linked (it becomes linkedPeer) or no longer linked.
  bool SetLinked(const std::string& id, bool linked);
  /// Marks a peer current (selectedPeer): the one the link last handed
  /// messages. False when unknown or already current.
  bool SelectPeer(const std::string& id);
  /// Copies of the peer entries.
  std::vector<PeerEntry> Peers();
  /// The id of the active peer (selectedPeer, else linkedPeer), or "".
  std::string ActivePeerId();
  /// Reads and clears `changed`.
  bool TakeChanged();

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
  std::atomic<PeerLink*> link_{nullptr};
};

}  // namespace parvel
