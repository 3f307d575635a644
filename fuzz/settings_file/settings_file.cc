// Reads arbitrary bytes as a settings file: either the whole file is refused
// with a one-line reason and the record is untouched, or every host that
// landed in the record is a valid host text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "channels/settings_file.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const parvel::BuildSettings before;
  parvel::BuildSettings settings;
  std::string error, applied;
  if (!parvel::ApplySettingsText(text, &settings, &error, &applied)) {
    Check(!error.empty() && error.find('\n') == std::string::npos);
    Check(settings.apiHost == before.apiHost && settings.webHost == before.webHost &&
          settings.devWebHost == before.devWebHost && settings.contentHost == before.contentHost &&
          settings.caBundle == before.caBundle);
    return 0;
  }
  for (const std::string* host : {&settings.webHost, &settings.devWebHost, &settings.apiHost, &settings.contentHost}) {
    Check(parvel::IsHostText(*host));
  }
  Check(settings.serverKey == before.serverKey);
  Check(settings.caBundle.empty() || settings.caBundle.front() == '/');
  return 0;
}
