// Test support: the stand-in service's development key pair and small helpers
// shared by the identity tests. Not part of the library.
#pragma once

#include <cstdlib>
#include <string>

#include "build_settings_values.h"
#include "identity/key_store.h"
#include "platform/files.h"

namespace parvel::testing {

inline std::string SourceDir() {
  const char* dir = std::getenv("PARVEL_SOURCE_DIR");
  return dir != nullptr ? dir : PARVEL_SOURCE_DIR;
}

inline std::string ServicePrivatePemPath() { return SourceDir() + "/devservice/keys/service-private.pem"; }
inline std::string ServicePublicPemPath() { return SourceDir() + "/devservice/keys/service-public.pem"; }

inline std::string ReadText(const std::string& path) {
  std::string text;
  ReadFile(path, &text);
  return text;
}

inline std::string ServicePublicBody() { return KeyStore::StripPem(ReadText(ServicePublicPemPath())); }
inline std::string ServicePrivateBody() { return KeyStore::StripPem(ReadText(ServicePrivatePemPath())); }

/// A key store that plays the service: its own key is the service key pair, so
/// SignText("", x) makes a signed text the device accepts and DecryptForDevice
/// opens what the device sealed for the service.
inline void BecomeService(KeyStore* store) { store->LoadKeyPair(ServicePublicBody(), ServicePrivateBody()); }

}  // namespace parvel::testing
