/*
 * Reads the shell's switches from a command line and builds the command lines that start other
 * instances. ParseCommandLine drops the program path with ArgumentsOf, searches the rest for each
 * flag as a substring and takes the /update and /ui values with QuotedSwitchValue; the builders
 * write those same quoted forms back.
 */
#include "shell/command_line.h"

#include <algorithm>

namespace parvel {

std::string QuotedSwitchValue(std::string_view commandLine, std::string_view prefix) {
  size_t at = commandLine.find(prefix);
  if (at == std::string_view::npos) return "";
  std::string_view rest = commandLine.substr(at + prefix.size());
  // The prefix ends with the opening quote, so the value runs to the next quote or the end; only
  // the first occurrence counts, and a missing prefix gives an empty string.
  rest = rest.substr(0, rest.find('"'));
  if (rest.size() > kMaxSwitchValue) rest = rest.substr(0, kMaxSwitchValue);
  return std::string(rest);
}

std::string_view ArgumentsOf(std::string_view commandLine) {
  size_t end;
  if (!commandLine.empty() && commandLine[0] == '"') {
    end = commandLine.find('"', 1);
    // An unclosed quote makes the whole text the program path, leaving no arguments; an unquoted
    // path ends at the first blank, which stays at the front of the result.
    end = end == std::string_view::npos ? commandLine.size() : end + 1;
  } else {
    end = std::min(commandLine.find_first_of(" \t"), commandLine.size());
  }
  return commandLine.substr(end);
}

CommandLine ParseCommandLine(std::string_view fullCommandLine) {
  // The program's own path is no switch: a folder named ".../debug/..." or
  // "/dev..." must not change the mode by itself.
  const std::string_view commandLine = ArgumentsOf(fullCommandLine);
  auto has = [&](std::string_view s) { return commandLine.find(s) != std::string_view::npos; };
  CommandLine c;
  c.noUpdate = has("/noupdate");
  c.devMode = has("/dev");
  c.debugMode = has("/debug");
  c.isSubprocess = has("--type=");
  c.update = QuotedSwitchValue(commandLine, "/update:\"");
  c.uiFolder = QuotedSwitchValue(commandLine, "/ui:\"");
  return c;
}

std::string CommandLineFromArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i > 0) out.push_back(' ');
    size_t colon = a.find(':');
    bool valueSwitch = i > 0 && a.size() > 1 && a[0] == '/' && colon != std::string::npos &&
                       a.find_first_of(" /", 1) > colon;
    if (i == 0) {
      out += "\"" + a + "\"";
    } else if (valueSwitch && (colon + 1 == a.size() || a[colon + 1] != '"')) {
      out += a.substr(0, colon + 1) + "\"" + a.substr(colon + 1) + "\"";
    } else if (a.find_first_of(" \t") != std::string::npos && a.find('"') == std::string::npos) {
      out += "\"" + a + "\"";
    } else {
      out += a;
    }
  }
  return out;
}

namespace {
const char* Mode(bool devMode) { return devMode ? "/dev" : ""; }
}  // namespace

std::string UpgradeCommandLine(std::string_view newProgram, bool devMode,
                               std::string_view installedProgram) {
  // With devMode false the empty mode leaves two spaces before /update, which the substring search
  // in ParseCommandLine does not mind.
  return "\"" + std::string(newProgram) + "\" " + Mode(devMode) + " /update:\"" +
         std::string(installedProgram) + "\"";
}

std::string HandOffCommandLine(std::string_view installedProgram, bool devMode) {
  return "\"" + std::string(installedProgram) + "\" " + Mode(devMode) + " /noupdate";
}

std::string RestartCommandLine(std::string_view ownProgram, bool devMode) {
  return "\"" + std::string(ownProgram) + "\" " + Mode(devMode);
}

}  // namespace parvel
