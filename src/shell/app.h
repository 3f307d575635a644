// MyApp, the application object: one per process, reachable through g_app.
// It holds the state record of the process, its way to the service
// (CallService) and the push handler, and plays the runtime roles: app and
// browser-process handler in the browser process, render-process handler and
// script-function handler (the page bridge) in web processes.
//
// Thread safety: fields are written on the UI thread (browser process) or the
// render thread (web process) only. HandlePush runs on a client's reader
// thread and reads nothing but isSubprocess, devMode (set before any client
// exists), ready (atomic) and mainWindow; it touches the browser, the window
// and the save dialogs only through posted tasks. CallService must not be entered by two threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/caption.h"
#include "shell/runtime.h"
#include "shell/service_link.h"

namespace parvel {

class MyHandler;

/// The program's own version, answered to pages for "appver".
inline constexpr const char* kAppVersion = "1.15";

/// The twelve script functions, in the order they are set on the object.
inline constexpr const char* kBridgeFunctions[12] = {
    "SetCookie", "GetCookie", "Save", "Load", "GetNextRecord", "Post",
    "HideMerchant", "StartApp", "Request", "Response", "Log", "NeedFile"};

/// The two global names of the one script object.
inline constexpr const char* kBridgeNames[2] = {"TallyraInt", "ParvelInt"};

/// The script buffer's size, the text included.
inline constexpr size_t kScriptLimit = 8192;

/// One argument of a script call as the bridge sees it.
struct ScriptArg {
  bool isString = false;
  std::string text;  // UTF-8, when isString
};

/// The application object.
class MyApp {
 public:
  MyApp();
  ~MyApp();
  MyApp(const MyApp&) = delete;
  MyApp& operator=(const MyApp&) = delete;

  // --- State record ---
  bool isSubprocess = false;
  std::atomic<bool> debugMode{false};
  bool devMode = false;
  bool noUpdate = false;
  std::string uiFolderOverride;
  std::atomic<ShellWindow*> mainWindow{nullptr};  // browser process; owned by the start-up code
  std::unique_ptr<ServiceLink> client;     // this process's pipe client
  std::string statusText;
  std::atomic<bool> ready{false};
  std::shared_ptr<MyHandler> handler;
  std::shared_ptr<Browser> browser;
  bool pageShown = false;
  CaptionSlots slots = InitialSlots();
  int hoverSlot = -1;
  int pressedSlot = -1;
  bool trackingMouse = false;

  // --- Seams (defaults are the real operations) ---
  Runtime* runtime = nullptr;
  ServiceLinkFactory makeLink;
  std::function<void(uint32_t)> sleepMs;
  std::function<uint64_t()> tickMs;
  /// Starts a program: application path and the Windows-style command line.
  std::function<bool(const std::string&, const std::string&)> startProgram;
  std::function<std::string()> ownPath;
  /// The spreadsheet and PDF save dialogs, called on the UI thread with the
  /// base64 data; empty = nothing happens. Set before any client exists.
  std::function<void(const std::string&)> saveAs, share;
  /// Writes the service's state now; called before the program ends or
  /// starts its successor, so nothing of the last seconds is lost.
  std::function<void()> saveState;

  // --- Browser application ---
  /// Runtime preferences every process gets.
  static std::vector<std::string> CommandLineSwitches();
  /// Browser process, UI thread, runtime initialised: creates the handler and the browser.
  void OnContextInitialized();
  /// The service's answer, with the reconnect rule; empty when none could be had.
  std::string CallService(const std::string& name, const std::string& first,
                          const std::string& second);
  /// A push message ("~" ...) from a client's reader thread.
  void HandlePush(std::string text);
  /// The table callback script for a table name, or nullopt when it does not fit.
  static std::optional<std::string> TableCallbackScript(std::string_view table);

  // --- Main window logic (UI thread) ---
  /// Reads the synchronisation state and updates the status slot.
  void RefreshSyncStatus();

  // --- Page bridge (render thread) ---
  /// A new script context; creates the client on the first one. The caller then
  /// sets up the script object (kBridgeNames, kBridgeFunctions).
  void OnContextCreated(std::shared_ptr<Browser> browser);
  void OnContextReleased(const Browser& browser);
  /// One script call; nullopt is undefined for the script.
  std::optional<std::string> Execute(const std::string& name, const std::vector<ScriptArg>& args);
  void RunTableCallback(const std::string& script);
  void LoadPushedPage(const std::string& address);
};

/// `s` as a single-quoted script string literal. UTF-8 text stays as it is;
/// quotes, backslashes and control characters are escaped.
std::string ScriptString(std::string_view s);

/// The script that makes a page go to `address` (UTF-8).
std::string NavigationScript(std::string_view address);

/// The process-wide pointer to the application object.
extern MyApp* g_app;

}  // namespace parvel
