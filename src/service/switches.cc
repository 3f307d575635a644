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

}  // namespace

Switches ParseSwitches(std::string_view commandLine) {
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
