#include "service/printing.h"

namespace parvel {

// The converter and the spooler hand-over come with the printing work; until
// then nothing is printed and callers see "no printer".
std::string ReceiptPrinterData(const std::string& markup) { return markup; }

bool PrintReceipt(const std::string& markup) {
  (void)markup;
  return false;
}

}  // namespace parvel
