// parvel, the client program, in its three roles: the browser process, the
// runtime's sub-process (no work with WebKitGTK: its web processes are
// WebKit's own) and the update installer.
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "channels/settings_file.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "service/tallyra_service.h"
#include "shell/app.h"
#include "shell/command_line.h"
#include "shell/handler.h"
#include "shell/main_window.h"
#include "shell/program_update.h"
#include "shell/save_dialog.h"
#include "shell/upgrade.h"
#include "shell/webkit_runtime.h"
#include "workers/thread.h"

namespace parvel {
namespace {

TallyraService* g_service = nullptr;

/// Ends the process after writing the service's state ("exit", the last window).
[[noreturn]] void ExitSaved(int code) {
  if (g_service != nullptr) g_service->SaveNow();
  ExitProcess(code);
}

// The bridge library lives alone in its folder (WebKit loads every library it
// finds there): beside the program in the build tree, in the private library
// folder once installed (<prefix>/bin/parvel, <prefix>/lib/parvel/parvel-bridge).
std::string ExtensionFolder() {
  std::string self = OwnProgramPath();
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  if (FolderExists(folder + "parvel-bridge")) return folder + "parvel-bridge";
  return folder + "../lib/parvel/parvel-bridge";
}

// Waits up to 300 ms for the next event and handles it.
void PumpOnce() {
  bool fired = false;
  guint id = g_timeout_add(300, +[](gpointer p) -> gboolean {
    *static_cast<bool*>(p) = true;
    return G_SOURCE_REMOVE;
  }, &fired);
  g_main_context_iteration(nullptr, TRUE);
  if (!fired) g_source_remove(id);
}

bool MainSetup(MyApp& app, MainWindow& window, WebKitRuntime& runtime) {
  const std::string common = CommonDataFolder();
  const std::string user = UserDataFolder();
  // The service thread runs for the life of the process.
  auto* service = new TallyraService(app.debugMode, app.devMode, app.noUpdate, 0, common,
                                     app.uiFolderOverride, user, LoadBuildSettings());
  StartThread(service);
  g_service = service;
  app.saveState = [service] { service->SaveNow(); };

  app.makeLink = MakePipeLink;
  app.client = MakePipeLink(&app);
  app.statusText = app.CallService("Version", "", "");

  app.mainWindow = &window;
  window.Show();
  runtime.Prewarm();
  const uint64_t shown = TickMs();
  while (!window.destroyed()) {
    PumpOnce();
    if (TickMs() - shown <= 250) continue;
    std::string v = app.CallService("Version", "", "");
    if (v != app.statusText) {
      app.statusText = v;
      window.InvalidateAll();
    }
    if (FirstDownloadDone(app.statusText)) break;
  }
  if (window.destroyed()) return true;  // closed during the splash: nothing more to show

  // The runtime is a system library here; its folder stays the working folder.
  SetCurrentFolder(app.CallService("WinFolder", "", ""));
  app.ready = true;
  app.RefreshSyncStatus();
  OfferUpgrade(app);
  return true;
}

int WinMain(const std::vector<std::string>& args) {
  const CommandLine cl = ParseCommandLine(CommandLineFromArgs(args));
  auto* app = new MyApp();
  g_app = app;
  app->noUpdate = cl.noUpdate;
  app->devMode = cl.devMode;
  app->debugMode = cl.debugMode;

  if (!cl.update.empty()) {
    HandOffOps ops = DefaultHandOffOps();
    ops.messageBox = [](const std::string& caption, const std::string& text) {
      ShowMessageBox(caption, text, false);
    };
    ExitProcess(RunUpdateHandOff(cl.update, cl.devMode, ops));
  }
  app->uiFolderOverride = cl.uiFolder;
  app->isSubprocess = cl.isSubprocess;
  // WebKit starts its own web processes; a "--type=" start has nothing to do.
  if (app->isSubprocess) return 0;

  if (!gtk_init_check(nullptr, nullptr)) {
    DebugOutput("Cannot open the display");
    return 1;
  }
  auto* window = new MainWindow(app);
  // Set before any client exists: the reader threads post through it.
  WebKitRuntime runtime(app, window);
  app->runtime = &runtime;
  // WebKit is a system library: it is set up at once and its web process
  // starts while the splash waits for the page files.
  const char* automation = std::getenv("PARVEL_ALLOW_AUTOMATION");
  const bool automated = automation && std::string(automation) == "1";
  runtime.Initialise(ExtensionFolder(), automated);
  // Tests that drive the program answer the save dialogs through a file.
  const char* answers = automated ? std::getenv("PARVEL_TEST_SAVE_ANSWERS") : nullptr;
  auto* saveDialogs = new SaveDialogs(window, answers ? answers : "");
  app->saveAs = [saveDialogs](const std::string& data) {
    saveDialogs->Request(ExportKind::kSpreadsheet, data);
  };
  app->share = [saveDialogs](const std::string& data) {
    saveDialogs->Request(ExportKind::kPdf, data);
  };
  if (!MainSetup(*app, *window, runtime)) return 1;
  if (window->destroyed()) ExitSaved(0);

  app->OnContextInitialized();
  runtime.Run();
  // Workers are never stopped; they end with the process.
  ExitSaved(0);
}

}  // namespace
}  // namespace parvel

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return parvel::WinMain(args);
}
