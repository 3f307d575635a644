#include "service/printing.h"

#include "platform/debug_output.h"
#include "platform/printer.h"

namespace parvel {

namespace {

constexpr char kEsc = 27;
constexpr int kPlain = 1;  // the mode after a line end and at the start

// The n of ESC "!" n for a requested mode: font B, then double size,
// emphasized and underline from the mode's bits.
char ModeByte(int mode) {
  int n = 1;
  if (mode & 4) n += 48;
  if (mode & 8) n += 8;
  if (mode & 16) n += 128;
  return static_cast<char>(n);
}

}  // namespace

std::string ReceiptPrinterData(const std::string& markup) {
  std::string out{kEsc, '@'};
  int sent = 0;  // the mode last sent; 0: none yet
  int requested = kPlain;
  bool hidden = false;
  for (size_t i = 0; i < markup.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(markup[i]);
    if (c == '|') {
      out.push_back('\n');
      requested = kPlain;
      continue;
    }
    if (c == '~') {
      if (i + 1 == markup.size()) break;  // a trailing "~" means nothing
      const unsigned char x = static_cast<unsigned char>(markup[++i]);
      hidden = false;  // every "~" sequence ends a hidden stretch
      if (x == '|') {
        out.push_back('|');
      } else if (x == '{') {
        hidden = true;
      } else {
        requested = (x & 28) + 1;
      }
      continue;
    }
    if (hidden) continue;
    if (requested != sent) {
      out += {kEsc, '!', ModeByte(requested)};
      sent = requested;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('\n');
  if (requested != kPlain) out += {kEsc, '!', '\0'};
  out += "\n\n";
  return out;
}

bool PrintReceipt(const std::string& markup) {
  const std::string data = ReceiptPrinterData(markup);
  if (data.size() > kMaxPrinterData) {
    DebugOutput("Receipt not printed: " + std::to_string(data.size()) + " bytes of printer data");
    return false;
  }
  switch (PrintRawOnDefault(kPrintDocumentName, data, kPrintBudgetMs)) {
    case RawPrintResult::kSent: return true;
    case RawPrintResult::kNoDefault: return false;
    case RawPrintResult::kTimedOut:
      DebugOutput("Receipt not printed: the print spooler did not answer in time");
      return false;
    case RawPrintResult::kFailed: return false;
  }
  return false;
}

}  // namespace parvel
