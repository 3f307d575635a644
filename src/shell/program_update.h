// The update hand-off: the new program file, started with /update:"<installed>",
// copies itself over the installed program and starts it again. Runs on the
// main thread of the installer process; nothing else runs in that role.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace parvel {

/// One try: copies all bytes of `source` over `target`. Fails for a source of
/// 4 bytes or less, and when the target cannot be opened or fully written
/// (a running program file refuses writing, as the old instance holds it).
bool CopyProgramFile(const std::string& source, const std::string& target);

/// What the hand-off needs from the system; tests replace the parts.
struct HandOffOps {
  std::function<void(uint32_t)> sleepMs;
  std::function<bool(const std::string&, const std::string&)> copy;
  std::function<bool(const std::string&, const std::string&)> startProgram;
  std::function<void(const std::string& caption, const std::string& text)> messageBox;
  std::function<std::string()> ownPath;
};
HandOffOps DefaultHandOffOps();

inline constexpr int kHandOffTries = 9;
inline constexpr uint32_t kHandOffPauseMs = 300;
inline constexpr const char* kUpdateCaption = "Update Parvel";

/// 9 tries 300 ms apart, then the installed program is started with /noupdate.
/// Returns the process exit code.
int RunUpdateHandOff(const std::string& installedPath, bool devMode, const HandOffOps& ops);

}  // namespace parvel
