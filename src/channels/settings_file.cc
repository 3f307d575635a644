/*
 * Reads optional key = value settings files over a BuildSettings record. LoadBuildSettings reads
 * the system folder's file and then the user folder's, each through ApplySettingsText, so a key in
 * the user file overrides the same key from the system file. ApplySettingsText checks each line
 * with Field, ValueFault and IsHostText, and it changes the record only when the whole text
 * passes. A refused file leaves the record as it was and is reported through the caller's
 * callback, as is a CA bundle path that is set but missing once both files are read.
 */
#include "channels/settings_file.h"

#include <set>
#include <utility>
#include <vector>

#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace parvel {
namespace {

constexpr size_t kMaxHostLength = 255;

std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r";
  size_t start = s.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  // start was found, so find_last_not_of finds a non-blank byte too; "  ab \r" gives "ab".
  return s.substr(start, s.find_last_not_of(blanks) - start + 1);
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool IsPort(std::string_view s) {
  // Allowing at most five digits keeps the sum small; "0" and "65536" are refused, and "08080"
  // passes as 8080.
  if (s.empty() || s.size() > 5) return false;
  long port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535;
}

/// Printable for the one-line report: control bytes become "?", long texts are cut.
std::string Shown(std::string_view s) {
  std::string out;
  // The cast keeps bytes of 0x80 and above printable, so UTF-8 text is shown as it is.
  for (char c : s.substr(0, 80)) out.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
  if (s.size() > 80) out += "...";
  return out;
}

/// Where each key lands in the record.
std::string* Field(BuildSettings* s, std::string_view key) {
  if (key == "web_host") return &s->webHost;
  if (key == "dev_web_host") return &s->devWebHost;
  if (key == "api_host") return &s->apiHost;
  if (key == "content_host") return &s->contentHost;
  if (key == "ca_bundle") return &s->caBundle;
  return nullptr;
}

/// Checks one value; answers the reason it is refused, or "".
std::string ValueFault(std::string_view key, std::string_view value) {
  if (key != "ca_bundle") {
    if (IsHostText(value)) return "";
    return std::string(key) + " \"" + Shown(value) + "\" is not a host name[:port]";
  }
  if (value.empty()) return "";  // the system's store
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20) return "ca_bundle holds a control character";
  }
  if (value.front() != '/') return "ca_bundle \"" + Shown(value) + "\" is not an absolute path";
  if (!FileExists(value)) return "ca_bundle \"" + Shown(value) + "\" is not a file";
  return "";
}

}  // namespace

bool IsHostText(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostLength) return false;
  std::string_view name = host, port;
  // A bracketed address must hold at least one hex digit, ':' or '.', and may be followed only by
  // ':' and a port; "[::1]:8080" passes, "[]" fails.
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1)) {
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && IsPort(rest.substr(1));
  }
  // The first colon splits off the port, so "example.com:443" passes while "a:b:c" fails because
  // "b:c" is no port.
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!IsPort(port)) return false;
  }
  if (name.empty() || name.front() == '.' || name.front() == '-') return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

bool ApplySettingsText(std::string_view text, BuildSettings* settings, std::string* error,
                       std::string* applied) {
  if (text.size() > kMaxSettingsFileBytes) {
    *error = "larger than " + std::to_string(kMaxSettingsFileBytes / 1024) + " KiB";
    return false;
  }
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 mark from an editor
  // The work is done on a copy, so a failure on any later line leaves *settings untouched.
  BuildSettings result = *settings;
  // A key given twice is refused even when both values are equal.
  std::set<std::string, std::less<>> seen;
  std::string names;
  int lineNumber = 0;
  while (!text.empty()) {
    // Blank and comment lines are counted too, so the reported number matches the line in the
    // file.
    ++lineNumber;
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    // A last line without '\n' takes the rest of the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    const std::string at = "line " + std::to_string(lineNumber) + ": ";
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      *error = at + "expected key = value, found \"" + Shown(line) + "\"";
      return false;
    }
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    // server_key is checked before Field so that it gets its own message rather than "unknown
    // key".
    if (key == "server_key") {
      *error = at + "server_key is a setting of the build and cannot be changed here";
      return false;
    }
    std::string* field = Field(&result, key);
    if (field == nullptr) {
      *error = at + "unknown key \"" + Shown(key) + "\"";
      return false;
    }
    if (!seen.emplace(key).second) {
      *error = at + std::string(key) + " is given twice";
      return false;
    }
    if (std::string fault = ValueFault(key, value); !fault.empty()) {
      *error = at + fault;
      return false;
    }
    *field = std::string(value);
    // The keys are listed in file order, for example "web_host, api_host".
    names += (names.empty() ? "" : ", ") + std::string(key);
  }
  *settings = std::move(result);
  // applied may be null when the caller wants no list.
  if (applied != nullptr) *applied = names;
  return true;
}

BuildSettings LoadBuildSettings(const BuildSettings& build, const std::string& systemFolder,
                                const std::string& userFolder,
                                const std::function<void(const std::string&)>& report) {
  BuildSettings settings = build;
  for (const std::string& folder : {systemFolder, userFolder}) {
    const std::string path = folder + kSettingsFileName;
    std::string text, error, applied;
    // A missing path is skipped silently; a folder with that name is reported.
    if (!FileExists(path)) {
      // Missing is the normal case; anything else by that name is a fault.
      if (!FolderExists(path)) continue;
      error = "not a file";
    } else if (FileSize(path).value_or(0) > kMaxSettingsFileBytes) {
      error = "larger than " + std::to_string(kMaxSettingsFileBytes / 1024) + " KiB";
    } else if (!ReadFile(path, &text)) {
      error = "cannot be read";
    } else if (ApplySettingsText(text, &settings, &error, &applied)) {
      if (!applied.empty()) report("Settings file " + path + ": set " + applied);
      continue;
    }
    report("Settings file " + path + " ignored: " + error);
  }
  // A package built with a development CA file carries a path of the build machine.
  if (!settings.caBundle.empty() && !FileExists(settings.caBundle)) {
    report("CA bundle " + settings.caBundle + " is missing: HTTPS requests will fail (set ca_bundle in " +
           userFolder + kSettingsFileName + ")");
  }
  return settings;
}

// Starts from a default BuildSettings and sends every report line to DebugOutput.
BuildSettings LoadBuildSettings() {
  return LoadBuildSettings(BuildSettings(), SystemConfigFolder(), UserDataFolder(),
                           [](const std::string& line) { DebugOutput(line); });
}

}  // namespace parvel
