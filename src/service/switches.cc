#include "service/switches.h"

namespace parvel {

namespace {

std::string QuotedValue(std::string_view commandLine, std::string_view key) {
  const size_t at = commandLine.find(key);
  if (at == std::string_view::npos) return std::string();
  const size_t start = at + key.size();
  size_t end = commandLine.find('"', start);
  if (end == std::string_view::npos) end = commandLine.size();
  // Longer than a path can be on the designed system: treated as absent
  // rather than cut, so a cut path never names another folder.
  if (end - start > kMaxSwitchValue) return std::string();
  return std::string(commandLine.substr(start, end - start));
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The command line after the program's path (its first word, or the quoted
// text when it starts with a quote): a program installed under a folder
// named ".../debug/..." must not change its mode by itself.
std::string_view AfterProgramPath(std::string_view line) {
  size_t end = !line.empty() && line[0] == '"' ? line.find('"', 1) : line.find(' ');
  if (end != std::string_view::npos && line[0] == '"') ++end;
  return end == std::string_view::npos ? std::string_view() : line.substr(end);
}

}  // namespace

Switches ParseSwitches(std::string_view fullCommandLine) {
  const std::string_view commandLine = AfterProgramPath(fullCommandLine);
  Switches s;
  s.noUpdate = commandLine.find("/noupdate") != std::string_view::npos;
  s.devMode = commandLine.find("/dev") != std::string_view::npos;
  s.debugMode = commandLine.find("/debug") != std::string_view::npos;
  s.isSubprocess = commandLine.find("--type=") != std::string_view::npos;
  s.updatePath = QuotedValue(commandLine, "/update:\"");
  s.uiFolder = QuotedValue(commandLine, "/ui:\"");
  return s;
}

std::string CommandLineFromArgs(int argc, const char* const* argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i] == nullptr ? std::string_view() : std::string_view(argv[i]);
    if (i > 0) line += ' ';
    std::string_view key;
    if (StartsWith(arg, "/ui:")) key = "/ui:";
    if (StartsWith(arg, "/update:")) key = "/update:";
    if (!key.empty() && arg.substr(key.size(), 1) != "\"") {
      line.append(key).append("\"").append(arg.substr(key.size())).append("\"");
    } else if (key.empty() && arg.find(' ') != std::string_view::npos && arg.find('"') == std::string_view::npos) {
      line.append("\"").append(arg).append("\"");
    } else {
      line.append(arg);
    }
  }
  return line;
}

}  // namespace parvel
