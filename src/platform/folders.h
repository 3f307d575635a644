// Stands in for SHGetFolderPath (CSIDL_COMMON_APPDATA, CSIDL_APPDATA) and the own module path.
#pragma once

#include <string>

namespace parvel {

/// The machine-wide data folder: $XDG_DATA_HOME/parvel/ (default ~/.local/share/parvel/).
/// Always ends with "/". Not created here.
std::string CommonDataFolder();

/// The user's data folder: $XDG_CONFIG_HOME/parvel/ (default ~/.config/parvel/).
/// Always ends with "/". Not created here.
std::string UserDataFolder();

/// The machine's configuration folder for the program: /etc/parvel/. Always
/// ends with "/".
std::string SystemConfigFolder();

/// The folder for the pipe socket: $XDG_RUNTIME_DIR/parvel/ (fallback /tmp/parvel-<uid>/).
/// Always ends with "/". Not created here.
std::string RuntimeFolder();

/// The running program's own path (/proc/self/exe), or "" when unreadable.
std::string OwnProgramPath();

}  // namespace parvel
