/*
 * Drives MyHandler with a fake runtime and window around a real MyApp: the close order with a
 * popup, which frame loads show the page, the error page and its escaping, and the title mirror.
 */
#include "shell/handler.h"

#include <gtest/gtest.h>

#include "shell/app.h"
#include "shell/fakes_test.h"

namespace parvel {
namespace {

using testing::FakeBrowser;
using testing::FakeFrame;
using testing::FakeRuntime;
using testing::FakeWindow;

struct HandlerTest : ::testing::Test {
  MyApp app;
  FakeRuntime runtime;
  FakeWindow window;
  MyHandler handler{&app};
  void SetUp() override {
    app.runtime = &runtime;
    app.mainWindow = &window;
  }
};

// With two browsers the first DoClose on the main one leaves closing unset and closing the popup
// keeps the loop; only the second DoClose, with one browser left, sets closing, and that browser's
// OnBeforeClose quits the loop once and clears the app's browser.
TEST_F(HandlerTest, PopupKeepsTheLoopUntilTheLastBrowserCloses) {
  auto main = std::make_shared<FakeBrowser>();
  auto popup = std::make_shared<FakeBrowser>();
  handler.OnAfterCreated(main);
  handler.OnAfterCreated(popup);
  EXPECT_EQ(app.browser, main);  // the first one is the application's browser

  EXPECT_FALSE(handler.DoClose(*main));
  EXPECT_FALSE(handler.closing);  // two browsers: not the last one
  handler.OnBeforeClose(*popup);
  EXPECT_EQ(runtime.quits, 0);
  EXPECT_TRUE(app.browser);

  EXPECT_FALSE(handler.DoClose(*main));
  EXPECT_TRUE(handler.closing);
  handler.OnBeforeClose(*main);
  EXPECT_EQ(runtime.quits, 1);
  EXPECT_EQ(app.browser, nullptr);
}

TEST_F(HandlerTest, OnlyMainFrameLoadsShowThePage) {
  FakeBrowser browser;
  FakeFrame sub;
  sub.main = false;
  handler.OnLoadEnd(browser, sub, 200);
  EXPECT_FALSE(app.pageShown);
  EXPECT_EQ(window.maximised, 0);
  handler.OnLoadEnd(browser, *browser.frame, 200);
  // Both main-frame loads maximise, so the count ends at 2.
  handler.OnLoadEnd(browser, *browser.frame, 200);  // every main load maximises again
  EXPECT_TRUE(app.pageShown);
  EXPECT_EQ(window.maximised, 2);
}

TEST_F(HandlerTest, LoadErrorsShowTheErrorPageExceptAborts) {
  FakeBrowser browser;
  handler.OnLoadError(browser, *browser.frame, kLoadAborted, "aborted", "file:///x");
  EXPECT_TRUE(browser.frame->htmls.empty());
  // Any code other than kLoadAborted gets the error page, with the text and code shown as given.
  handler.OnLoadError(browser, *browser.frame, -105, "Name not resolved", "http://nowhere.invalid/");
  ASSERT_EQ(browser.frame->htmls.size(), 1u);
  EXPECT_EQ(browser.frame->htmls[0],
            "<html><body bgcolor=\"white\"><h2>Failed to load URL http://nowhere.invalid/ with error "
            "Name not resolved (-105).</h2></body></html>");
}

TEST_F(HandlerTest, ErrorPageEscapesTheAddress) {
  std::string html = ErrorPageHtml("http://x/<script>alert(1)</script>", "a & b", 7);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos);
  EXPECT_NE(html.find("a &amp; b (7)."), std::string::npos);
}

TEST_F(HandlerTest, TitleGoesToTheWindow) {
  FakeBrowser browser;
  handler.OnTitleChange(browser, "Parvel - Start");
  EXPECT_EQ(window.title, "Parvel - Start");
  // With no window the title change must simply do nothing; the test passes by not crashing.
  app.mainWindow = nullptr;
  handler.OnTitleChange(browser, "ignored");  // before the window exists
}

}  // namespace
}  // namespace parvel
