// DecryptForDevice (sealed texts from the network) and DecryptSettings (blobs
// from disk) on arbitrary bytes. The own key is the stand-in service's test
// key pair; corpus/ holds valid texts sealed to it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "build_settings_values.h"
#include "identity/key_store.h"
#include "platform/files.h"

namespace {

parvel::KeyStore* MakeStore() {
  auto* store = new parvel::KeyStore(nullptr, PARVEL_DEFAULT_SERVER_KEY, "fuzz device");
  std::string pem;
  if (!parvel::ReadFile(PARVEL_SOURCE_DIR "/devservice/keys/service-private.pem", &pem) ||
      !store->LoadKeyPair(PARVEL_DEFAULT_SERVER_KEY, parvel::KeyStore::StripPem(pem))) {
    std::abort();
  }
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static parvel::KeyStore* store = MakeStore();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string plain = store->DecryptForDevice(text);
  if (plain.size() > parvel::KeyStore::kMaxOpenedText) std::abort();
  store->DecryptSettings(text);
  return 0;
}
