// Feeds arbitrary bytes to the readers of the content version lists (the
// content host's and the local one) and of decimal texts (versions, upload
// answers, "message:<n>"), and checks what the folders rely on: every entry
// names a file inside its folder, a local state is never -4, and a number read
// as in range really is the text's value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "content/content_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<parvel::VersionEntry> entries;
  parvel::ParseHostVersions(text, &entries);
  for (const auto& [name, version] : entries) {
    if (!parvel::IsSafeContentName(name)) std::abort();
  }
  for (const auto& [name, state] : parvel::ParseLocalVersions(text)) {
    if (!parvel::IsSafeContentName(name) || state == -4) std::abort();
  }
  int32_t value = 0;
  const parvel::NumberParse result = parvel::ParseContentNumber(text, &value);
  if (result == parvel::NumberParse::kOk && std::strtoll(text.c_str(), nullptr, 10) != value) std::abort();
  if (result == parvel::NumberParse::kNoDigits && value != 0) std::abort();
  return 0;
}
