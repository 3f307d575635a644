// Base64Decode and StripPem on arbitrary text. Whatever decodes must encode
// back to a text that decodes to the same bytes, and never grow.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/key_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::optional<std::string> bytes = parvel::KeyStore::Base64Decode(text)) {
    if (bytes->size() > size * 3 / 4) std::abort();
    const std::string again = parvel::KeyStore::Base64Encode(*bytes);
    if (parvel::KeyStore::Base64Decode(again) != bytes) std::abort();
  }
  const std::string body = parvel::KeyStore::StripPem(text);
  if (body.size() > size) std::abort();
  for (char c : body) {
    if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 128) std::abort();
  }
  return 0;
}
