/*
 * Runs the application object's work in each process. It asks the service through CallService,
 * turns service pushes into tasks posted to the UI or render thread, and answers page script calls
 * through Execute. OnContextInitialized in the browser process asks for the start page and creates
 * the browser. OnContextCreated in a web process makes the first client and then sets ready, which
 * the table, sync and page pushes need before HandlePush acts on them. ScriptString quotes text
 * for every script built here.
 */
#include "shell/app.h"

#include <string>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "shell/command_line.h"
#include "shell/handler.h"

namespace parvel {

MyApp* g_app = nullptr;

MyApp::MyApp()
    : sleepMs(SleepMs),
      tickMs(TickMs),
      startProgram(StartProgram),
      ownPath(OwnProgramPath) {}

MyApp::~MyApp() = default;

std::vector<std::string> MyApp::CommandLineSwitches() {
  return {"no-proxy-server", "enable-media-stream", "file-access-from-file-urls",
          "universal-access-from-file-urls"};
}

void MyApp::OnContextInitialized() {
  handler = std::make_shared<MyHandler>(this);
  std::string url = CallService("StartPage", "", "");
  if (runtime) runtime->CreateBrowser(url, handler.get());
}

// Makes up to ten attempts, and only the exact answer "@TIMEOUT" causes a retry, so an empty
// answer is returned at once. Each retry drops the client, waits 200 ms and makes a new one. Ten
// time-outs therefore cost ten pauses (2000 ms) and eleven links, and the next call starts on that
// last client. Without makeLink nothing is asked and the result is empty.
std::string MyApp::CallService(const std::string& name, const std::string& first,
                               const std::string& second) {
  if (!makeLink) return "";
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!client) client = makeLink(this);
    std::string answer = client->Call(name, first, second);
    if (answer != "@TIMEOUT") return answer;
    // A dead connection is replaced, not repaired; the old one ends with its reader.
    client.reset();
    sleepMs(200);
    client = makeLink(this);
  }
  return "";
}

// Text goes into a script string literal as it is (UTF-8 stays UTF-8, since
// scripts are evaluated as UTF-8); only what would end the literal or the line
// is escaped, so the text cannot add script of its own.
std::string ScriptString(std::string_view s) {
  std::string out = "'";
  for (unsigned char c : s) {
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // Other control bytes and DEL become two-digit hex escapes, so a tab (0x09) becomes \x09.
        // Bytes from 0x80 up pass unchanged, so UTF-8 sequences survive whole.
        if (c < 0x20 || c == 0x7f) {
          static const char hex[] = "0123456789abcdef";
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "'";
  return out;
}

std::string NavigationScript(std::string_view address) {
  return "window.location.href = " + ScriptString(address) + ";";
}

std::optional<std::string> MyApp::TableCallbackScript(std::string_view table) {
  std::string script =
      "if (window.tly && window.tly.InternalTableUpdateCallback) { "
      "window.tly.InternalTableUpdateCallback(" +
      ScriptString(table) + "); }";
  // The fixed text is 105 bytes and one more byte is counted against the 8192 limit. An escaped
  // name may therefore be at most 8086 bytes: 8000 plain letters fit, 8100 do not.
  if (script.size() + 1 > kScriptLimit) return std::nullopt;
  return script;
}

void MyApp::HandlePush(std::string text) {
  // Requiring at least two bytes keeps rest non-empty, so rest[0] below is always valid.
  if (text.size() < 2 || text[0] != '~') return;
  const std::string_view rest = std::string_view(text).substr(1);
  const bool render = isSubprocess;
  const bool browserProcess = !isSubprocess;
  const bool isReady = ready.load();

  // These branches are not exclusive. In a web process "~1sync" runs as a table callback for the
  // name "sync". In the browser process only the exact text "1sync" refreshes the status, so
  // "1syncx" does nothing.
  if (rest[0] == '1' && render && isReady) {
    if (auto script = TableCallbackScript(rest.substr(1))) {
      if (runtime)
        runtime->PostTask(RuntimeThread::kRender,
                          [this, s = std::move(*script)] { RunTableCallback(s); });
    } else {
      DebugOutput("Table name too long for the callback script; push dropped");
    }
  }
  if (rest == "1sync" && browserProcess && isReady) {
    if (runtime) runtime->PostTask(RuntimeThread::kUi, [this] { RefreshSyncStatus(); });
  }
  if (rest[0] == '2' && render && isReady) {
    if (runtime)
      runtime->PostTask(RuntimeThread::kRender,
                        [this, a = std::string(rest.substr(1))] { LoadPushedPage(a); });
  }
  // Web processes stop here. The "3" commands act only in the browser process and, unlike the
  // branches above, do not wait for ready.
  if (!browserProcess) return;
  if (rest.starts_with("3print:")) {
    // Nothing in this program prints from a push; the service prints itself.
  } else if (rest.starts_with("3saveas:") || rest.starts_with("3share:")) {
    // The save dialog is GTK's: it runs on the UI thread, in the order the
    // pushes came, while this reader goes on reading.
    const bool sheet = rest.starts_with("3saveas:");
    std::string data(rest.substr(sheet ? 8 : 7));
    if (runtime)
      runtime->PostTask(RuntimeThread::kUi, [this, sheet, d = std::move(data)] {
        const auto& save = sheet ? saveAs : share;
        if (save) save(d);
      });
  } else if (rest == "3exit") {
    if (ShellWindow* w = mainWindow.load()) w->PostClose();
  } else if (rest == "3restart") {
    if (ShellWindow* w = mainWindow.load()) w->PostClose();
    // The successor loads the state at once; it must find the newest.
    if (saveState) saveState();
    std::string self = ownPath();
    startProgram(self, RestartCommandLine(self, devMode));
  }
}

void MyApp::RefreshSyncStatus() {
  SyncView v = SyncViewOf(CallService("GetCookie", "sync", ""));
  slots[kStatusSlot].icon = v.icon;
  slots[kStatusSlot].label = v.label;
  if (ShellWindow* w = mainWindow.load()) w->InvalidateSlot(kStatusSlot);
}

void MyApp::OnContextCreated(std::shared_ptr<Browser> b) {
  if (!browser) browser = std::move(b);
  // The client and the two questions come with the first context only. ready is set last, so
  // render pushes are ignored until debugMode is known.
  if (!client && makeLink) {
    client = makeLink(this);
    debugMode = !CallService("GetCookie", "debugmode", "").empty();
    // The runtime files' folder matters to the runtime only; asked for as before.
    CallService("WinFolder", "", "");
    ready = true;
  }
}

void MyApp::OnContextReleased(const Browser& b) {
  if (browser && browser->IsSame(b)) browser.reset();
}

std::optional<std::string> MyApp::Execute(const std::string& name,
                                          const std::vector<ScriptArg>& args) {
  if (!client) return std::nullopt;
  if (name == "Log" && !debugMode) return std::nullopt;
  // Non-string and missing arguments become empty text, and arguments past the second are dropped.
  std::string first = (!args.empty() && args[0].isString) ? args[0].text : "";
  std::string second = (args.size() > 1 && args[1].isString) ? args[1].text : "";
  std::string answer;
  if (name == "GetCookie" && first == "appos") {
    answer = "Windows";
  } else if (name == "GetCookie" && first == "appver") {
    answer = kAppVersion;
  } else {
    uint64_t start = tickMs();
    answer = CallService(name, first, second);
    uint64_t took = tickMs() - start;
    // Only calls over 500 ms are followed by a Log call carrying the time, for example "Time
    // elapsed: 700 ms". This Log call is sent whether or not debugMode is on.
    if (took > 500) CallService("Log", "Time elapsed: " + std::to_string(took) + " ms", "");
  }
  if (answer.empty()) return std::nullopt;
  return answer;
}

void MyApp::RunTableCallback(const std::string& script) {
  if (!browser) return;
  if (auto frame = browser->GetMainFrame()) frame->ExecuteJavaScript(script, frame->GetURL(), 0);
}

void MyApp::LoadPushedPage(const std::string& address) {
  if (!browser) return;
  if (auto frame = browser->GetMainFrame()) frame->LoadURL(address);
}

}  // namespace parvel
