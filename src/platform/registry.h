// Stands in for the current user's registry (RegCreateKeyEx, RegSetValueEx,
// RegQueryValueEx under HKEY_CURRENT_USER): each value is one file,
// $XDG_CONFIG_HOME/parvel/registry/<key>/<value>, raw bytes, mode 0600,
// replaced atomically. A missing file is a missing key or value.
//
// Thread safety: every function may be called from any thread; concurrent
// writers of one value leave one of their texts whole.
#pragma once

#include <string>
#include <string_view>

namespace parvel {

/// The file that holds a value; `key` uses "\" between its parts.
std::string RegistryValuePath(std::string_view key, std::string_view value);
/// Reads at most maxBytes; false for a missing value or a longer one.
bool ReadRegistryValue(std::string_view key, std::string_view value, size_t maxBytes, std::string* out);
/// Creates the key when missing and sets the value.
bool WriteRegistryValue(std::string_view key, std::string_view value, std::string_view bytes);

}  // namespace parvel
