// The SMBIOS structure walk on arbitrary firmware-table bytes, with and
// without the 8-byte header. A serial is always a piece of the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/device_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view table(reinterpret_cast<const char*>(data), size);
  if (std::optional<std::string> serial = parvel::SmbiosSystemSerial(table)) {
    if (serial->find('\0') != std::string::npos || table.find(*serial) == std::string_view::npos) std::abort();
  }
  parvel::SmbiosSystemSerialFromRawTable(table);
  return 0;
}
