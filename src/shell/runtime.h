// The runtime adapter: the few browser-runtime operations the shell uses
// (browsers, frames, scripts, addresses, tasks on the UI or render thread,
// quitting the loop), so the application object and the browser client stay
// free of WebKit and can be tested with fakes. The WebKitGTK implementations
// live in webkit_runtime.* (browser process) and bridge_extension.cc (web
// process). Unless a method says otherwise it is called on the thread that
// runs the runtime's main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace parvel {

/// One frame of a browser: the main frame or a sub-frame.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual bool IsMain() const = 0;
  virtual std::string GetURL() const = 0;
  /// Runs a script in the frame; `url` and `line` name its source.
  virtual void ExecuteJavaScript(const std::string& code, const std::string& url, int line) = 0;
  virtual void LoadURL(const std::string& url) = 0;
  /// Shows a page made of `html` (UTF-8) in place of the frame's content.
  virtual void LoadHtml(const std::string& html, const std::string& baseUrl) = 0;
};

/// One browser (one web view with its page).
class Browser {
 public:
  virtual ~Browser() = default;
  virtual std::shared_ptr<Frame> GetMainFrame() = 0;
  /// The identity comparison of the runtime: two handles of the same browser.
  virtual bool IsSame(const Browser& other) const { return this == &other; }
  /// Asks the browser to close; `force` skips the page's unload prompts.
  virtual void CloseBrowser(bool force) = 0;
};

enum class RuntimeThread { kUi, kRender };

class MyHandler;

/// The runtime operations of one process.
class Runtime {
 public:
  virtual ~Runtime() = default;
  /// Runs `task` on the given thread's loop soon. Callable from any thread.
  virtual void PostTask(RuntimeThread thread, std::function<void()> task) = 0;
  /// Creates a browser on `url` as a child of the main window, with `client`.
  virtual void CreateBrowser(const std::string& url, MyHandler* client) = 0;
  /// Ends the runtime's message loop.
  virtual void QuitMessageLoop() = 0;
};

/// The main window as the application object and the browser client see it.
/// Every method is called on the UI thread except PostClose (any thread).
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  /// Queues the close message: the same path as the close button.
  virtual void PostClose() = 0;
  virtual void ShowMaximised() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void InvalidateSlot(int slot) = 0;
  virtual void InvalidateAll() = 0;
};

}  // namespace parvel
