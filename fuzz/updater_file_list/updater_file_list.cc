// Feeds arbitrary bytes to the updater's list reader and version reader and
// checks what the updater relies on: every entry names a file inside its
// folder, program files only when allowed, and the limits on lines.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool noupdate : {false, true}) {
    auto entries = parvel::ParseFileList(text, noupdate);
    if (entries.size() > 999) std::abort();
    for (const auto& entry : entries) {
      if (!parvel::IsSafeUpdateName(entry.name)) std::abort();
      if (entry.name.find('\0') != std::string::npos) std::abort();
      if (entry.name.front() == '_' && (noupdate || entry.name.rfind("_win32", 0) != 0)) std::abort();
      if (entry.name.find("..") != std::string::npos) {
        // ".." may appear inside a segment ("a..b") but never as one.
        for (size_t at = entry.name.find(".."); at != std::string::npos;
             at = entry.name.find("..", at + 1)) {
          bool startsSegment = at == 0 || entry.name[at - 1] == '/' || entry.name[at - 1] == '\\';
          bool endsSegment = at + 2 == entry.name.size() || entry.name[at + 2] == '/' ||
                             entry.name[at + 2] == '\\';
          if (startsSegment && endsSegment) std::abort();
        }
      }
    }
  }
  (void)parvel::ParseVersionText(text);
  return 0;
}
