/*
 * Browser-process callbacks that keep the list of live browsers and tie it to MyApp: the first
 * browser created becomes the app's browser, DoClose marks when the last one is closing, and
 * OnBeforeClose clears the app's browser and quits the runtime's loop once the list is empty.
 * Main-frame load ends mark the page shown and maximise the window; failed loads other than aborts
 * get an escaped error page.
 */
#include "shell/handler.h"

#include <algorithm>

#include "shell/app.h"

namespace parvel {

namespace {

// Escapes the four characters that could open a tag or entity or end a quoted attribute, so an
// address holding "<script>" shows as text.
std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string ErrorPageHtml(const std::string& url, const std::string& errorText, int errorCode) {
  return "<html><body bgcolor=\"white\"><h2>Failed to load URL " + HtmlEscape(url) +
         " with error " + HtmlEscape(errorText) + " (" + std::to_string(errorCode) +
         ").</h2></body></html>";
}

void MyHandler::OnTitleChange(Browser&, const std::string& title) {
  if (ShellWindow* w = app_ ? app_->mainWindow.load() : nullptr) w->SetTitle(title);
}

void MyHandler::OnAfterCreated(std::shared_ptr<Browser> browser) {
  if (app_ && !app_->browser) app_->browser = browser;
  browsers.push_back(std::move(browser));
}

bool MyHandler::DoClose(Browser&) {
  // Only a single browser left makes this close the last one.
  if (browsers.size() == 1) closing = true;
  return false;
}

void MyHandler::OnBeforeClose(Browser& browser) {
  // The callback gives a reference, so the stored shared pointer is found by IsSame.
  auto it = std::find_if(browsers.begin(), browsers.end(),
                         [&](const std::shared_ptr<Browser>& b) { return b->IsSame(browser); });
  if (it != browsers.end()) browsers.erase(it);
  if (browsers.empty()) {
    if (app_) {
      app_->browser.reset();
      if (app_->runtime) app_->runtime->QuitMessageLoop();
    }
  }
}

void MyHandler::OnLoadEnd(Browser&, Frame& frame, int) {
  if (!frame.IsMain() || !app_) return;
  app_->pageShown = true;
  if (ShellWindow* w = app_->mainWindow.load()) w->ShowMaximised();
}

void MyHandler::OnLoadError(Browser&, Frame& frame, int errorCode, const std::string& errorText,
                            const std::string& failedUrl) {
  if (errorCode == kLoadAborted) return;
  frame.LoadHtml(ErrorPageHtml(failedUrl, errorText, errorCode), failedUrl);
}

}  // namespace parvel
