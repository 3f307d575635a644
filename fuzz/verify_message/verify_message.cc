// VerifyMessage and VerifyCertificate on arbitrary text, against the stand-in
// service's fixed test key. corpus/ holds valid texts signed with that key so
// mutations reach the certificate and merchant rules.
#include <cstdint>
#include <string>

#include "build_settings_values.h"
#include "identity/key_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static parvel::KeyStore* store = new parvel::KeyStore(nullptr, PARVEL_DEFAULT_SERVER_KEY, "fuzz device");
  const std::string text(reinterpret_cast<const char*>(data), size);
  store->VerifyMessage(text, "alice");
  store->VerifyMessage(text, "shop");
  store->VerifyCertificate(text);
  return 0;
}
