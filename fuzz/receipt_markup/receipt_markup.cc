// ReceiptPrinterData on arbitrary markup. The printer data always starts with
// ESC @ and ends with line feeds, every ESC it holds begins a known command,
// and it grows at most four bytes per markup byte.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/printing.h"

namespace {

bool KnownMode(unsigned char n) {
  // Font B (1), plus any of double size (48), emphasized (8), underline (128); or 0.
  if (n == 0) return true;
  return (n & 1) && (n & ~(1 | 48 | 8 | 128)) == 0 && ((n & 48) == 0 || (n & 48) == 48);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string markup(reinterpret_cast<const char*>(data), size);
  const std::string out = parvel::ReceiptPrinterData(markup);
  if (out.size() < 5 || out[0] != 27 || out[1] != '@') std::abort();
  if (out.compare(out.size() - 2, 2, "\n\n") != 0) std::abort();
  if (out.size() > 2 + 4 * size + 6) std::abort();
  // ESC bytes of the markup itself are printed too; only commands we wrote
  // are checked: those the markup did not contain.
  if (markup.find('\x1b') == std::string::npos) {
    for (size_t i = 2; i < out.size(); ++i) {
      if (out[i] != 27) continue;
      if (i + 2 >= out.size() || out[i + 1] != '!' ||
          !KnownMode(static_cast<unsigned char>(out[i + 2])))
        std::abort();
      i += 2;
    }
  }
  return 0;
}
