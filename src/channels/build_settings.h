// Settings of the build: the hosts the client talks to, the service's public
// key and the CA bundle for HTTPS. One record, handed by the service to the
// parts that need it; tests construct their own.
#pragma once

#include <string>

#include "build_settings_values.h"

namespace parvel {

/// Hosts are "name[:port]" with no scheme and no path.
struct BuildSettings {
  std::string webHost = PARVEL_DEFAULT_WEB_HOST;
  std::string devWebHost = PARVEL_DEFAULT_DEV_WEB_HOST;
  std::string apiHost = PARVEL_DEFAULT_API_HOST;
  std::string contentHost = PARVEL_DEFAULT_CONTENT_HOST;
  /// Base64 body (no PEM armour) of the service's RSA public key.
  std::string serverKey = PARVEL_DEFAULT_SERVER_KEY;
  /// PEM file of trusted CAs for HTTPS; empty means the system store.
  std::string caBundle = PARVEL_DEFAULT_CA_BUNDLE;
};

}  // namespace parvel
