// Receipts printed on the default printer (a receipt printer that takes
// ESC/POS commands), reached as a raw job.
//
// Thread safety: both functions may run on any thread at once; they share no
// state. PrintReceipt blocks while the job is handed over.
#pragma once

#include <string>

namespace parvel {

/// The printer data for receipt markup: ESC @, the converted text with the
/// mode commands, and the closing line feeds.
std::string ReceiptPrinterData(const std::string& markup);

/// Prints the receipt markup on the default printer; false when there is no
/// default printer or the job could not be handed over.
bool PrintReceipt(const std::string& markup);

}  // namespace parvel
