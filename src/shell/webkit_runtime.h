// The runtime adapter of the browser process on WebKitGTK: one web context
// with the bridge extension, one WebKitWebView per browser (the main one
// below the caption strip, popups in their own windows), WebKit's signals
// turned into MyHandler's callbacks, tasks on the GTK main loop.
//
// Thread safety: UI thread only, except PostTask (any thread).
// Ownership: the runtime owns the web context and settings; each browser
// holds a reference to its view and is owned by MyHandler's list.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/runtime.h"

namespace parvel {

class MainWindow;
class MyApp;
class WebKitBrowser;

/// Maps a WebKit load error to the runtime's error numbers (-3 aborted,
/// -6 file not found, -7 timed out, -102 refused, -105 name not resolved,
/// -200 certificate, -2 anything else).
int LoadErrorCode(const GError* error);

class WebKitRuntime : public Runtime {
 public:
  WebKitRuntime(MyApp* app, MainWindow* window);
  ~WebKitRuntime() override;

  /// Creates the web context: no sandbox, the bridge extension from
  /// `extensionFolder`, the preferences of MyApp::CommandLineSwitches.
  /// Automation (WebDriver) is allowed only when `allowAutomation`.
  void Initialise(const std::string& extensionFolder, bool allowAutomation);
  /// Starts the main browser's view on an empty page while the splash still
  /// shows, so the web process is up when the start page is asked for. That
  /// page never counts as loaded: only the start page ends the splash.
  void Prewarm();
  /// Runs the GTK main loop until QuitMessageLoop.
  void Run();

  void PostTask(RuntimeThread thread, std::function<void()> task) override;
  void CreateBrowser(const std::string& url, MyHandler* client) override;
  void QuitMessageLoop() override;

  WebKitWebContext* context() const { return context_; }

 private:
  friend class WebKitBrowser;
  WebKitWebView* NewView(WebKitWebView* related);
  /// Connects the view's signals to `browser` and the handler.
  void Attach(const std::shared_ptr<WebKitBrowser>& browser);
  static GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction*, gpointer self);
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* s, gpointer self);
  static WebKitWebView* OnAutomationView(WebKitAutomationSession*, gpointer self);

  MyApp* app_;
  MainWindow* window_;
  MyHandler* handler_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  bool automation_ = false;
  bool quitRequested_ = false;
  WebKitWebView* mainView_ = nullptr;  // made early when automation asks first
  bool warming_ = false;     // the warm-up page of the main view is still loading
  std::string pendingUrl_;   // the start page, waiting for the warm-up to end
  gulong warmFailedId_ = 0, warmChangedId_ = 0;
};

}  // namespace parvel
