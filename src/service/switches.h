// The program's start-up switches, read from the command line's arguments as
// one text (substring matches with exact letter case, as the client reads
// them); the program's own path is left out.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace parvel {

/// What the command line asks for.
struct Switches {
  bool noUpdate = false;
  bool devMode = false;
  bool debugMode = false;
  bool isSubprocess = false;
  /// "/update:\"" value; empty means absent.
  std::string updatePath;
  /// "/ui:\"" value; empty means absent.
  std::string uiFolder;
};

/// Longest value a quoted switch may carry; a longer one counts as absent.
inline constexpr size_t kMaxSwitchValue = 259;

Switches ParseSwitches(std::string_view commandLine);

/// The one command-line text of a Linux argv, in the form the switches expect:
/// the arguments joined by blanks, with the value of "/ui:" and "/update:"
/// given back its quotes when the starting shell removed them, and any other
/// argument holding a blank quoted.
std::string CommandLineFromArgs(int argc, const char* const* argv);

}  // namespace parvel
