// Stands in for the Windows print spooler (default-printer query, OpenPrinter,
// StartDocPrinter, WritePrinter): raw jobs to the CUPS default destination.
//
// Thread safety: PrintRawOnDefault may run on several threads at once; each
// call has its own connection to the scheduler and shares no state.
#pragma once

#include <string_view>

namespace parvel {

/// How handing a raw job to the default printer ended.
enum class RawPrintResult {
  kSent,       ///< the scheduler accepted the whole job
  kNoDefault,  ///< no default destination (or no scheduler to ask)
  kFailed,     ///< the scheduler refused the job or a step failed
  kTimedOut,   ///< the scheduler did not answer within the budget
};

/// Sends `bytes` unchanged (format "application/vnd.cups-raw") as one job
/// titled `title` to the default destination. Answers within `budgetMs`: a
/// hung or far-away scheduler gives kTimedOut rather than holding the caller
/// (the hand-over then ends on its own thread shortly after, and may still
/// complete). The printer itself is the scheduler's business: a slow or
/// missing printer leaves the job queued there and the answer is kSent.
RawPrintResult PrintRawOnDefault(std::string_view title, std::string_view bytes, int budgetMs);

}  // namespace parvel
