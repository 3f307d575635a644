// The run-time override of the build settings: a small text file, "parvel.conf",
// in the system's configuration folder (/etc/parvel/) and in the user's
// ($XDG_CONFIG_HOME/parvel/), so a packaged program can be pointed at its hosts
// and CA bundle without rebuilding. The service's public key is not among the
// keys: it signs program updates and stays a setting of the build.
//
// Format: one "key = value" per line; blank lines and lines starting with "#"
// or ";" are skipped. Keys: web_host, dev_web_host, api_host, content_host
// ("name[:port]", no scheme, no path) and ca_bundle (an absolute path of a PEM
// file, or empty for the system's store).
//
// Thread safety: plain functions on values; LoadBuildSettings reads files and
// calls `report` on the calling thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "channels/build_settings.h"

namespace parvel {

/// The file's name inside each configuration folder.
inline constexpr const char kSettingsFileName[] = "parvel.conf";
/// Larger files are refused: a settings file is a handful of lines.
inline constexpr size_t kMaxSettingsFileBytes = 16 * 1024;

/// Applies the text of one settings file to `settings`. All or nothing: on the
/// first fault it answers false, leaves `settings` as it was and puts a
/// one-line reason ("line 3: unknown key \"api-host\"") in *error. On success
/// *applied lists the keys that were set, separated by ", ".
bool ApplySettingsText(std::string_view text, BuildSettings* settings, std::string* error,
                       std::string* applied = nullptr);

/// True for "name[:port]": a host name or IPv4 address of letters, digits, "."
/// "-" and "_", or an IPv6 address in brackets, and an optional port 1 to 65535.
bool IsHostText(std::string_view host);

/// `build` (the build's settings), then the system's file, then the user's
/// file, each applied when present. A file that cannot be read or holds a fault is
/// skipped as a whole and reported in one line; so is each file that changed
/// something, and a CA bundle of the build that does not exist. Folders end
/// with "/".
BuildSettings LoadBuildSettings(const BuildSettings& build, const std::string& systemFolder,
                                const std::string& userFolder,
                                const std::function<void(const std::string&)>& report);

/// LoadBuildSettings for the running program: /etc/parvel/ and the user's
/// configuration folder, reported on the debugger output.
BuildSettings LoadBuildSettings();

}  // namespace parvel
