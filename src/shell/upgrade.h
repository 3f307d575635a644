// The upgrade offer: whether a newer program file waits in the UI folder with
// a valid signature of the service, and the prompt that starts it.
// UI thread only.
#pragma once

#include <string>

namespace parvel {

class MyApp;

/// The new program file in the UI folder: uiFolder + "_win32\parvel.exe".
std::string NewProgramPath(const std::string& uiFolder);

/// True when `program` and `program` + ".sig" can be read and the signature
/// (base64 RSA-SHA256 by the service's key) matches the program's bytes.
bool ProgramSignatureValid(const std::string& program, const std::string& serverKeyBody);

/// MainSetup's last step: asks the service and checks the signature; shows the
/// upgrade button when both agree.
void OfferUpgrade(MyApp& app);

/// The upgrade button: confirm, check the signature again, start the new
/// program file as the installer and end this process.
void RunUpgradePrompt(MyApp& app);

}  // namespace parvel
