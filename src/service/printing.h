// Receipts printed on the default printer (a receipt printer that takes
// ESC/POS commands), reached as a raw job.
//
// Thread safety: both functions may run on any thread at once; they share no
// state. PrintReceipt blocks while the job is handed over, at most about
// kPrintBudgetMs.
#pragma once

#include <cstddef>
#include <string>

namespace parvel {

/// The most printer data one receipt may make; a longer receipt is refused
/// whole rather than printed cut off.
inline constexpr size_t kMaxPrinterData = 16384;

/// The longest PrintReceipt waits for the spooler. It runs on a pipe
/// connection's thread while the caller waits for its answer, which it gives
/// up after a second of silence.
inline constexpr int kPrintBudgetMs = 700;

/// The spooler's document name of every receipt.
inline constexpr const char* kPrintDocumentName = "My Document";

/// The printer data for receipt markup: ESC @, the converted text with the
/// mode commands, and the closing line feeds. Not limited in size.
std::string ReceiptPrinterData(const std::string& markup);

/// Prints the receipt markup on the default printer; false when there is no
/// default printer, the printer data would pass kMaxPrinterData, or the job
/// could not be handed over in time.
bool PrintReceipt(const std::string& markup);

}  // namespace parvel
