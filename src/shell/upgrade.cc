/*
 * Finds and starts a newer program file. OfferUpgrade asks the service whether an update is due,
 * builds the new file's path from the "uifolder" cookie and checks its signature against the
 * build's server key; only then does it relabel the upgrade slot and repaint it. RunUpgradePrompt
 * asks the user, checks the signature again, marks the file executable and starts it with the
 * upgrade command line. On success it ends this process.
 */
#include "shell/upgrade.h"

#include <unistd.h>

#include "channels/build_settings.h"
#include "identity/key_store.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/process.h"
#include "shell/app.h"
#include "shell/command_line.h"
#include "shell/main_window.h"

namespace parvel {

// The folder is joined as given, with no separator added, so it must already end in one; the
// backslash is kept as an ordinary character of the name.
std::string NewProgramPath(const std::string& uiFolder) { return uiFolder + "_win32\\parvel.exe"; }

bool ProgramSignatureValid(const std::string& program, const std::string& serverKeyBody) {
  std::string bytes, sig;
  if (!ReadFile(program, &bytes) || !ReadFile(program + ".sig", &sig)) return false;
  // Trailing newlines, carriage returns and spaces are stripped from the signature text before it
  // is checked.
  while (!sig.empty() && (sig.back() == '\n' || sig.back() == '\r' || sig.back() == ' '))
    sig.pop_back();
  // The key store is given only the server key body; its other arguments are null or empty.
  KeyStore keys(nullptr, serverKeyBody, "");
  return keys.VerifyServerSignatureSha256(bytes, sig);
}

void OfferUpgrade(MyApp& app) {
  const std::string self = app.ownPath();
  if (app.CallService("CheckUpdate", self, "") != "1") return;
  // Downloaded code is offered only with the service's signature.
  const std::string program = NewProgramPath(app.CallService("GetCookie", "uifolder", ""));
  if (!ProgramSignatureValid(program, BuildSettings().serverKey)) return;
  DebugOutput("Upgrade offered: " + program);
  app.slots[kUpgradeSlot].icon = kCellUpgrade;
  app.slots[kUpgradeSlot].label = "Upgrade Now";
  if (ShellWindow* w = app.mainWindow.load()) w->InvalidateSlot(kUpgradeSlot);
}

void RunUpgradePrompt(MyApp& app) {
  if (!ShowMessageBox("Update Parvel",
                      "The app will restart after upgrading.\n"
                      "Are you sure you want to upgrade the app now?",
                      true))
    return;
  const std::string self = app.ownPath();
  const std::string program = NewProgramPath(app.CallService("GetCookie", "uifolder", ""));
  // Checked again right before it runs: the file may have changed since the offer.
  bool started = ProgramSignatureValid(program, BuildSettings().serverKey) &&
                 MakeExecutable(program) &&
                 app.startProgram(program, UpgradeCommandLine(program, app.devMode, self));
  // The && chain stops at the first failing step, so a bad signature never reaches MakeExecutable
  // or the start. On success the process ends here and the new program carries on.
  if (started) ExitProcess(0);
  ShowMessageBox("Update Parvel", "Sorry, unable to start upgrade.", false);
}

}  // namespace parvel
