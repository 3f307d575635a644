// The link's per-connection and per-device state, shared by the files of
// NearbyLink (nearby_link.cc: settings, discovery, the loop; link_connection.cc:
// connections, frames and the exchange). Guarded by NearbyLink::lock_.
#pragma once

#include <cstdint>
#include <string>

#include "nearby/link_frames.h"
#include "nearby/nearby_link.h"
#include "nearby/peer_beacon.h"
#include "platform/inet_socket.h"

namespace parvel {

/// Time before a device that dropped or refused a link is tried again.
inline constexpr uint64_t kReconnectMs = 1000;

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

/// A fresh random nonce (32 hexadecimal digits).
std::string NewLinkNonce();

}  // namespace parvel
