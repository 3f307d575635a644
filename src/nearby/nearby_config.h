// The nearby-device link's setting: the page cookie "nearby", a text of
// blank-separated words:
//   ""  or "off"                       no link (the default: nothing is sent)
//   "server <listen> <peer>..."        announces this device to every <peer>
//   "client <listen> <peer>..."        only looks: answers and links, never announces
// <listen> is the IPv4 address and port this device receives announcements
// (UDP) and link connections (TCP) on; each <peer> an address and port another
// device listens on. Only unicast addresses are taken: the link never
// broadcasts or multicasts.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "platform/inet_socket.h"

namespace parvel {

/// At most this many announcement targets.
inline constexpr size_t kMaxNearbyTargets = 32;

/// A parsed "nearby" setting.
struct NearbyConfig {
  bool enabled = false;
  bool announce = false;  ///< "server"
  InetAddress listen;
  std::vector<InetAddress> targets;
  bool operator==(const NearbyConfig& other) const {
    return enabled == other.enabled && announce == other.announce && listen == other.listen &&
           targets == other.targets;
  }
};

/// False (with the reason) for a text that is neither off nor a valid setting.
bool ParseNearbyConfig(const std::string& text, NearbyConfig* out, std::string* why);

}  // namespace parvel
