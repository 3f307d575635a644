// The program's command line: one narrow text in which switches are found as
// substrings, and the command lines the program builds for new instances of
// itself. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parvel {

/// What the switches of one command line ask for.
struct CommandLine {
  bool noUpdate = false;      // "/noupdate"
  bool devMode = false;       // "/dev"
  bool debugMode = false;     // "/debug"
  bool isSubprocess = false;  // "--type="
  std::string update;         // "/update:\"...\"": installed program path; empty = absent
  std::string uiFolder;       // "/ui:\"...\"": page-file folder; empty = absent
};

/// Longest quoted value taken from a switch; longer values are cut here.
constexpr size_t kMaxSwitchValue = 259;

/// The value after `prefix` (which ends with the opening quote) up to the next
/// double quote or the end of the text, at most kMaxSwitchValue characters.
/// Empty when the prefix is missing.
std::string QuotedSwitchValue(std::string_view commandLine, std::string_view prefix);

/// The command line without the program's path: the first word, or the
/// quoted text when it begins with a double quote.
std::string_view ArgumentsOf(std::string_view commandLine);

/// Reads every switch, each as an exact-case substring anywhere in the
/// arguments (the program's path is left out).
CommandLine ParseCommandLine(std::string_view commandLine);

/// Turns Linux arguments back into the one command-line text the program reads.
/// The shell has already removed the quotes, so a value switch such as
/// /ui:/tmp/x gets its quotes back (/ui:"/tmp/x"); other arguments holding a
/// blank are quoted whole; the program path comes first, quoted.
std::string CommandLineFromArgs(const std::vector<std::string>& args);

/// "\"%s\" %s /update:\"%s\"": the upgrade button starting the new program file.
std::string UpgradeCommandLine(std::string_view newProgram, bool devMode,
                               std::string_view installedProgram);
/// "\"%s\" %s /noupdate": the hand-off starting the installed program.
std::string HandOffCommandLine(std::string_view installedProgram, bool devMode);
/// "\"%s\" %s": the restart push starting this program again.
std::string RestartCommandLine(std::string_view ownProgram, bool devMode);

}  // namespace parvel
