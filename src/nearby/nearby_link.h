// The nearby-device link: finds devices on the local network, links with them
// and hands them the messages they take part in, so that a customer can pay
// the till next to it, and the till settle the sale, while the service is out
// of reach; both deliver to the service once it is back.
//
// Why this design. Discovery is a small UDP announcement (the beacon and the
// link's TCP port, at most 8 KB) sent once a second to a configured list of
// unicast addresses: it needs no daemon, no multicast and no broadcast, works
// between two programs on one machine (the loopback addresses the tests use)
// and as well between the till and the counter's PC on a shop's network. A
// DNS-SD browser could later fill the same list; nothing else would change.
// Each linked pair holds one TCP connection, opened by the side whose
// (link id, device id) is smaller (a "client" always opens), carrying
// length-prefixed frames (link_frames.h). A link is trusted only after both
// beacons verified (peer_beacon.h) and each side signed the other's fresh
// nonce with its device key; only then are peer entries linked and records
// exchanged. Everything received goes to the message store as kind 3 queue
// items, whose ProcessMessage verifies every signature again.
//
// Bounds: at most 64 peers and 64 connections; 200 announcements a second;
// frames of at most 256 KB, 20 item frames a second per connection, 2 MB of
// unsent frames per connection (a peer that stops reading is dropped); a link
// that is not proven within 5 s is closed. Whatever is dropped is logged, at
// most once a second per reason.
//
// Thread safety: run is the link's own thread; Step comes from the message
// store's worker. `lock_` guards the sockets, connections and peer states.
// Lock order: lock_, then the merchant list's or the message store's locks;
// no lock of the link is held while the service notifies the pages.
// Ownership: created and owned by the service; it lives until the process ends
// (tests stop it with Shutdown and destroy it once run has returned).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "nearby/link_frames.h"
#include "nearby/nearby_config.h"
#include "nearby/peer_beacon.h"
#include "platform/unix_socket.h"
#include "store/merchant_list.h"
#include "workers/thread.h"

namespace parvel {

class StoreOwner;

/// Discovery, transport and exchange with nearby devices.
class NearbyLink : public Thread, public PeerLink {
 public:
  static constexpr size_t kMaxPeers = 64;
  static constexpr size_t kMaxConnections = 64;
  static constexpr int kAnnouncementsPerSecond = 200;
  static constexpr int kItemFramesPerSecond = 20;
  static constexpr size_t kMaxUnsent = 2 * 1024 * 1024;
  static constexpr uint64_t kProveWithinMs = 5000;
  static constexpr uint64_t kAnnounceEveryMs = 1000;
  static constexpr uint64_t kForgetAfterMs = 15000;

  /// onMode is told "server", "client" or "" whenever the link starts or stops.
  NearbyLink(StoreOwner* owner, std::function<void(const std::string&)> onMode);
  ~NearbyLink() override;

  void run() override;
  /// The service owns the link.
  void onFinished() override {}
  void Step(const PeerEntry& peer, const std::string& beaconText) override;

  /// Where the setting comes from; default: the cookie "nearby".
  std::function<std::string()> configSource;
  /// Ends run soon (tests).
  void Shutdown();
  /// "server", "client" or "".
  std::string Mode();
  /// The TCP port actually listened on (0 while off).
  uint16_t Port();

 private:
  struct Connection;
  struct Peer;

  void Apply(const NearbyConfig& config);  // REQUIRES(lock_)
  void CloseAll();                         // REQUIRES(lock_)
  void Announce(uint64_t now);             // REQUIRES(lock_)
  void AnswerNewcomer(const InetAddress& from);  // REQUIRES(lock_)
  void Expire(uint64_t now);               // REQUIRES(lock_)
  void ReadAnnouncements(uint64_t now);    // REQUIRES(lock_)
  void AcceptConnections(uint64_t now);    // REQUIRES(lock_)
  void Service(Connection& c, bool readable, bool writable, uint64_t now);  // REQUIRES(lock_)
  void HandleFrame(Connection& c, const std::string& payload, uint64_t now);  // REQUIRES(lock_)
  void Connect(Peer& peer, uint64_t now);  // REQUIRES(lock_)
  void SendFrame(Connection& c, const std::string& payload);  // REQUIRES(lock_)
  void Drop(Connection& c, const char* why);  // REQUIRES(lock_)
  void Reap(uint64_t now);                 // REQUIRES(lock_)
  void Log(const std::string& reason, const std::string& detail);  // REQUIRES(lock_)
  std::string HelloFrame(const std::string& nonce);
  std::string OwnDevice();

  StoreOwner* const owner_;
  const std::function<void(const std::string&)> onMode_;
  WakeEvent wake_;
  std::atomic<bool> shutdown_{false};
  /// Set whenever the pages' nearby table or the list changed; the loop tells
  /// the pages after it released lock_.
  std::atomic<bool> notify_{false};

  std::mutex lock_;
  NearbyConfig config_;                                     // GUARDED_BY(lock_)
  std::string configText_;                                  // GUARDED_BY(lock_)
  std::string mode_;                                        // GUARDED_BY(lock_)
  int udp_ = -1;                                            // GUARDED_BY(lock_)
  int listen_ = -1;                                         // GUARDED_BY(lock_)
  uint16_t port_ = 0;                                       // GUARDED_BY(lock_)
  uint64_t nextAnnounceMs_ = 0;                             // GUARDED_BY(lock_)
  uint64_t budgetWindowMs_ = 0;                             // GUARDED_BY(lock_)
  int budgetUsed_ = 0;                                      // GUARDED_BY(lock_)
  uint64_t nextSerial_ = 1;                                 // GUARDED_BY(lock_)
  std::map<uint64_t, std::unique_ptr<Connection>> conns_;   // GUARDED_BY(lock_)
  std::map<std::string, std::unique_ptr<Peer>> peers_;      // GUARDED_BY(lock_)
  std::map<std::string, uint64_t> logged_;                  // GUARDED_BY(lock_)
};

}  // namespace parvel
