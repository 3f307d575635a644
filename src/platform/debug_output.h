// Stands in for OutputDebugString: the debugger output is one line on standard error.
#pragma once

#include <string_view>

namespace parvel {

/// Writes text to the debugger output (standard error) with one write, so lines
/// from several threads do not interleave. A missing final line break is added.
/// Thread-safe.
void DebugOutput(std::string_view text);

}  // namespace parvel
