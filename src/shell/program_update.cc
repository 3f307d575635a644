#include "shell/program_update.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "shell/command_line.h"

namespace parvel {

bool CopyProgramFile(const std::string& source, const std::string& target) {
  std::string bytes;
  if (!ReadFile(source, &bytes) || bytes.size() <= 4) return false;
  // Written in place like the old program file, so it keeps its mode; a running
  // program file cannot be opened for writing (ETXTBSY), which is the lock.
  return WriteFile(target, bytes, 0755);
}

HandOffOps DefaultHandOffOps() {
  HandOffOps ops;
  ops.sleepMs = SleepMs;
  ops.copy = CopyProgramFile;
  ops.startProgram = StartProgram;
  ops.ownPath = OwnProgramPath;
  return ops;  // messageBox is set by the caller that has a display
}

int RunUpdateHandOff(const std::string& installedPath, bool devMode, const HandOffOps& ops) {
  const std::string self = ops.ownPath();
  bool copied = false;
  for (int i = 0; i < kHandOffTries && !copied; ++i) {
    ops.sleepMs(kHandOffPauseMs);
    copied = ops.copy(self, installedPath);
  }
  if (!copied) {
    if (ops.messageBox) ops.messageBox(kUpdateCaption, "Failed to update version");
    return 1;
  }
  if (ops.startProgram(installedPath, HandOffCommandLine(installedPath, devMode))) return 0;
  if (ops.messageBox) ops.messageBox(kUpdateCaption, "Failed to start updated version");
  return 1;
}

}  // namespace parvel
