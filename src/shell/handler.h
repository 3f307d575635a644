// MyHandler, the browser client of the browser process: it records browsers,
// mirrors the title, turns the first load into the page, keeps the two-step
// close of the main window and shows the load-error page.
//
// Thread safety: every callback comes on the UI thread; no locks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/runtime.h"

namespace parvel {

class MyApp;

/// Runtime error code of a load aborted by a new navigation.
inline constexpr int kLoadAborted = -3;

/// The error page for a failed load; address and error text are HTML-escaped.
std::string ErrorPageHtml(const std::string& url, const std::string& errorText, int errorCode);

/// The display, life-span and load roles for every browser of the process.
class MyHandler {
 public:
  explicit MyHandler(MyApp* app) : app_(app) {}

  /// Every browser created with this client, in order of creation.
  std::vector<std::shared_ptr<Browser>> browsers;
  /// The last browser agreed to close; the main window may now be destroyed.
  bool closing = false;

  void OnTitleChange(Browser& browser, const std::string& title);
  void OnAfterCreated(std::shared_ptr<Browser> browser);
  /// Returns false: the runtime goes on closing.
  bool DoClose(Browser& browser);
  void OnBeforeClose(Browser& browser);
  void OnLoadEnd(Browser& browser, Frame& frame, int httpStatus);
  void OnLoadError(Browser& browser, Frame& frame, int errorCode, const std::string& errorText,
                   const std::string& failedUrl);

 private:
  MyApp* app_;
};

}  // namespace parvel
