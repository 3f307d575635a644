/*
 * Parses the "nearby" setting word by word: a mode, then a listen address, then up to
 * kMaxNearbyTargets peer addresses. Every address must be unicast. The result is built aside and
 * stored only on success, so a failure leaves the default, disabled setting.
 */
#include "nearby/nearby_config.h"

#include <sstream>

namespace parvel {

bool ParseNearbyConfig(const std::string& text, NearbyConfig* out, std::string* why) {
  *out = NearbyConfig();
  std::istringstream words(text);
  std::string mode;
  // Empty text and "off" both succeed and yield the default, disabled setting.
  if (!(words >> mode) || mode == "off") return true;
  if (mode != "server" && mode != "client") {
    *why = "unknown mode " + mode;
    return false;
  }
  NearbyConfig config;
  config.enabled = true;
  config.announce = mode == "server";
  std::string word;
  if (!(words >> word) || !ParseInetAddress(word, &config.listen) || !IsUnicastAddress(config.listen)) {
    *why = "no listen address";
    return false;
  }
  while (words >> word) {
    InetAddress target;
    if (!ParseInetAddress(word, &target) || !IsUnicastAddress(target)) {
      *why = "not a unicast address: " + word;
      return false;
    }
    // With 32 targets already taken, a 33rd is refused rather than dropped.
    if (config.targets.size() == kMaxNearbyTargets) {
      *why = "too many peers";
      return false;
    }
    config.targets.push_back(target);
  }
  *out = config;
  return true;
}

}  // namespace parvel
