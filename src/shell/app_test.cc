/*
 * Tests MyApp against a fake runtime, window and service. They cover CallService's retry and
 * reconnect rule, HandlePush's dispatch by process role and ready, script literal escaping and its
 * size limit, the page bridge's argument and answer rules, and browser creation on the start page.
 * Pushes are checked through the tasks the fake runtime collects, which run only when a test calls
 * RunAll. One test uses the real clock, and another pushes from a second thread to show all
 * service work happens on the thread that runs the tasks.
 */
#include "shell/app.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "shell/fakes_test.h"
#include "shell/handler.h"

namespace parvel {
namespace {

using testing::FakeBrowser;
using testing::FakeRuntime;
using testing::FakeService;
using testing::FakeWindow;

// Each test gets a fresh MyApp wired to the fakes. The own path is fixed, and started programs are
// recorded instead of launched.
struct AppFixture : ::testing::Test {
  MyApp app;
  FakeRuntime runtime;
  FakeWindow window;
  FakeService service;
  std::vector<std::pair<std::string, std::string>> started;

  void SetUp() override {
    app.runtime = &runtime;
    app.mainWindow = &window;
    // The timing expectations below rely on the fake service's clock starting at 1000 ms and
    // moving forward with each sleepMs.
    service.Attach(app);
    app.ownPath = [] { return std::string("/opt/parvel/parvel"); };
    app.startProgram = [this](const std::string& p, const std::string& c) {
      started.emplace_back(p, c);
      return true;
    };
  }
};

// --- CallService -----------------------------------------------------------

using CallServiceTest = AppFixture;

TEST_F(CallServiceTest, AnswerComesBackAndTheClientIsKept) {
  service.answers = {"1.15,1,100,Initializing...", ""};
  EXPECT_EQ(app.CallService("Version", "", ""), "1.15,1,100,Initializing...");
  EXPECT_EQ(app.CallService("Version", "", ""), "");  // empty is an answer, not a time-out
  EXPECT_EQ(service.linksMade, 1);
}

// Two time-outs and then an answer give three identical calls, three links and two 200 ms pauses,
// so the clock ends at 1000 + 400.
TEST_F(CallServiceTest, TimeoutsReplaceTheClientAndResendTheSameCall) {
  service.answers = {"@TIMEOUT", "@TIMEOUT", "file:///ui/start.html"};
  EXPECT_EQ(app.CallService("StartPage", "a", "b"), "file:///ui/start.html");
  ASSERT_EQ(service.calls.size(), 3u);
  for (auto& c : service.calls) {
    EXPECT_EQ(c.name, "StartPage");
    EXPECT_EQ(c.first, "a");
    EXPECT_EQ(c.second, "b");
  }
  EXPECT_EQ(service.linksMade, 3);
  EXPECT_EQ(service.now, 1000u + 2 * 200);  // 200 ms before each new client
}

TEST_F(CallServiceTest, TenTimeoutsGiveTheEmptyTextAndAFreshClient) {
  service.fallback = "@TIMEOUT";
  EXPECT_EQ(app.CallService("GetCookie", "sync", ""), "");
  EXPECT_EQ(service.calls.size(), 10u);
  EXPECT_EQ(service.linksMade, 11);  // the first, and one after each time-out
  EXPECT_EQ(service.now, 1000u + 10 * 200);
  service.fallback = "1Online";
  EXPECT_EQ(app.CallService("GetCookie", "sync", ""), "1Online");
  EXPECT_EQ(service.linksMade, 11);  // the next call starts on that fresh client
}

// The real pause between attempts, measured once with the real clock.
TEST(CallServiceTimingTest, TenTimeoutsTakeTenPauses) {
  MyApp app;
  FakeService service;
  service.fallback = "@TIMEOUT";
  app.makeLink = service.Factory();
  uint64_t start = app.tickMs();
  EXPECT_EQ(app.CallService("Version", "", ""), "");
  uint64_t took = app.tickMs() - start;
  // Ten 200 ms pauses take at least 2000 ms. The upper bound leaves room for scheduling but fails
  // if each pause were doubled.
  EXPECT_GE(took, 2000u);
  EXPECT_LT(took, 4000u);
}

// --- HandlePush --------------------------------------------------------------

using HandlePushTest = AppFixture;

// Each row gives a push text, the process role (render sets isSubprocess), ready, and the single
// effect expected. Every row builds its own MyApp so no state carries over between rows.
TEST_F(HandlePushTest, TableByProcessRoleAndReady) {
  enum Effect { kNone, kRenderScript, kUiRefresh, kRenderLoad, kClose, kCloseAndRestart, kSaveAs, kShare };
  const struct {
    const char* text;
    bool render, ready;
    Effect effect;
  } cases[] = {
      {"~1account", true, true, kRenderScript},
      {"~1account", true, false, kNone},
      {"~1account", false, true, kNone},
      {"~1sync", true, true, kRenderScript},
      {"~1sync", false, true, kUiRefresh},
      {"~1sync", false, false, kNone},
      {"~1syncx", false, true, kNone},
      {"~2file:///ui/index.html", true, true, kRenderLoad},
      {"~2file:///ui/index.html", true, false, kNone},
      {"~2file:///ui/index.html", false, true, kNone},
      {"~3print:ABC", false, true, kNone},
      {"~3print:ABC", true, true, kNone},
      {"~3saveas:QUJD", false, false, kSaveAs},
      {"~3share:QUJD", false, false, kShare},
      {"~3saveas:QUJD", true, true, kNone},
      {"~3exit", false, false, kClose},
      {"~3exit", true, true, kNone},
      {"~3exitnow", false, true, kNone},
      {"~3restart", false, false, kCloseAndRestart},
      {"~3restart", true, true, kNone},
      {"~3{\"payment\":1}", false, true, kNone},
      {"~", false, true, kNone},
      {"x1sync", false, true, kNone},
  };
  // For example, "~1sync" posts a render script in a web process but a UI refresh in the browser
  // process. The "3" commands act without ready, but only when render is false.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text << " render=" << c.render << " ready=" << c.ready);
    MyApp a;
    FakeRuntime rt;
    FakeWindow win;
    std::vector<std::string> saved, shared, starts;
    a.runtime = &rt;
    a.mainWindow = &win;
    a.isSubprocess = c.render;
    a.ready = c.ready;
    a.saveAs = [&](const std::string& d) { saved.push_back(d); };
    a.share = [&](const std::string& d) { shared.push_back(d); };
    a.ownPath = [] { return std::string("/opt/p"); };
    a.startProgram = [&](const std::string&, const std::string& cl) {
      starts.push_back(cl);
      return true;
    };
    a.HandlePush(c.text);

    const bool renderTask = !rt.tasks.empty() && rt.tasks[0].first == RuntimeThread::kRender;
    const bool uiTask = !rt.tasks.empty() && rt.tasks[0].first == RuntimeThread::kUi;
    const bool saves = c.effect == kSaveAs || c.effect == kShare;
    EXPECT_EQ(rt.tasks.size(), (c.effect == kRenderScript || c.effect == kUiRefresh ||
                                c.effect == kRenderLoad || saves) ? 1u : 0u);
    EXPECT_EQ(renderTask, c.effect == kRenderScript || c.effect == kRenderLoad);
    EXPECT_EQ(uiTask, c.effect == kUiRefresh || saves);
    // The save dialogs never run on the reader thread: only the posted task opens them.
    EXPECT_TRUE(saved.empty() && shared.empty());
    // Only save rows run their task, to show the dialog then receives the data after the prefix.
    // Exit and restart act inline without any task.
    if (saves) rt.RunAll();
    EXPECT_EQ(win.closes, (c.effect == kClose || c.effect == kCloseAndRestart) ? 1 : 0);
    EXPECT_EQ(starts.size(), c.effect == kCloseAndRestart ? 1u : 0u);
    EXPECT_EQ(saved, c.effect == kSaveAs ? std::vector<std::string>{"QUJD"} : std::vector<std::string>{});
    EXPECT_EQ(shared, c.effect == kShare ? std::vector<std::string>{"QUJD"} : std::vector<std::string>{});
  }
}

// The expected text shows the fake frame recording script, source URL and start line joined by
// '|'.
TEST_F(HandlePushTest, TableUpdateRunsTheCallbackWithTheNameInQuotes) {
  auto browser = std::make_shared<FakeBrowser>();
  app.isSubprocess = true;
  app.ready = true;
  app.browser = browser;
  app.HandlePush("~1account");
  runtime.RunAll();
  ASSERT_EQ(browser->frame->scripts.size(), 1u);
  EXPECT_EQ(browser->frame->scripts[0],
            "if (window.tly && window.tly.InternalTableUpdateCallback) { "
            "window.tly.InternalTableUpdateCallback('account'); }|file:///ui/start.html|0");
  app.HandlePush("~2file:///ui/index.html");
  runtime.RunAll();
  EXPECT_EQ(browser->frame->loads, std::vector<std::string>{"file:///ui/index.html"});
}

TEST_F(HandlePushTest, TableNamesCannotBreakOutOfTheScriptString) {
  // The quote inside the name gains a backslash, so the literal ends only at the quote the code
  // adds and the alert stays text.
  auto script = MyApp::TableCallbackScript("img/a');alert(1);('.png");
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("('img/a\\');alert(1);(\\'.png')"), std::string::npos);
  // With 105 bytes of fixed text and one extra byte, 8000 letters come to 8106 bytes and fit,
  // while 8100 letters come to 8206 and do not.
  EXPECT_TRUE(MyApp::TableCallbackScript(std::string(8000, 'a')));
  EXPECT_FALSE(MyApp::TableCallbackScript(std::string(8100, 'a')));  // over the 8192-byte buffer
}

// Pushed addresses reach the page as proper script strings: a UI folder with
// characters outside ASCII must survive the page switch unchanged.
TEST(ScriptStringTest, TextBecomesAStringLiteral) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"file:///home/Jos\xc3\xa9/.local/share/parvel/run/index.html",
       "'file:///home/Jos\xc3\xa9/.local/share/parvel/run/index.html'"},
      {"\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80", "'\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80'"},
      {"a'b\\c\"d", "'a\\'b\\\\c\"d'"},
      {"line\nbreak\r\t", "'line\\nbreak\\r\\x09'"},
      {"</script>", "'</script>'"},
      {"", "''"},
  };
  // Single quotes and backslashes gain a backslash while the double quote stays. \n and \r keep
  // short escapes, the tab becomes \x09, non-ASCII bytes pass unchanged and the empty text gives
  // two quotes.
  for (const auto& c : cases) EXPECT_EQ(ScriptString(c.in), c.out) << c.in;
  EXPECT_EQ(NavigationScript("file:///home/Jos\xc3\xa9/start.html"),
            "window.location.href = 'file:///home/Jos\xc3\xa9/start.html';");
}

TEST_F(HandlePushTest, PushesWithoutABrowserDoNothing) {
  app.isSubprocess = true;
  app.ready = true;
  app.HandlePush("~1account");
  app.HandlePush("~2file:///x");
  runtime.RunAll();  // no browser recorded: nothing to run, nothing crashes
}

// isSubprocess stays false, so "~1sync" takes the browser-process path: the posted task makes one
// GetCookie "sync" call and redraws only the status slot.
TEST_F(HandlePushTest, SyncRefreshesTheStatusSlot) {
  app.ready = true;
  service.answers = {"2Offline 5 min."};
  app.HandlePush("~1sync");
  runtime.RunAll();
  EXPECT_EQ(app.slots[kStatusSlot].icon, kCellCloudCross);
  EXPECT_EQ(app.slots[kStatusSlot].label, "Offline 5 min.");
  EXPECT_EQ(window.invalidatedSlots, std::vector<int>{kStatusSlot});
  ASSERT_EQ(service.calls.size(), 1u);
  EXPECT_EQ(service.calls[0].name, "GetCookie");
  EXPECT_EQ(service.calls[0].first, "sync");
}

// Closing, saving and starting happen inline, so started is filled as soon as HandlePush returns.
TEST_F(HandlePushTest, RestartInDevelopmentModeStartsQuotedPathAndDev) {
  app.devMode = true;
  app.HandlePush("~3restart");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, "/opt/parvel/parvel");
  EXPECT_EQ(started[0].second, "\"/opt/parvel/parvel\" /dev");
}

// The reader thread only posts: the service is asked, and the slot changed,
// on the thread that runs the tasks.
TEST(HandlePushThreadTest, ReaderThreadPushesRunOnTheUiThread) {
  // The reader thread pushes tasks under the lock. RunAll swaps them out and runs them outside the
  // lock, so a running task could post again without blocking.
  struct LockedRuntime : Runtime {
    std::mutex lock;
    std::vector<std::function<void()>> tasks;  // GUARDED_BY(lock)
    void PostTask(RuntimeThread, std::function<void()> t) override {
      std::lock_guard<std::mutex> g(lock);
      tasks.push_back(std::move(t));
    }
    void CreateBrowser(const std::string&, MyHandler*) override {}
    void QuitMessageLoop() override {}
    size_t RunAll() {
      std::vector<std::function<void()>> run;
      {
        std::lock_guard<std::mutex> g(lock);
        run.swap(tasks);
      }
      for (auto& t : run) t();
      return run.size();
    }
  } runtime;
  MyApp app;
  FakeWindow window;
  FakeService service;
  service.fallback = "1Online";
  service.Attach(app);
  app.runtime = &runtime;
  app.mainWindow = &window;
  app.ready = true;
  const std::thread::id ui = std::this_thread::get_id();
  std::vector<std::thread::id> callers;
  // Each Link records the thread every service call runs on. callers is written only by tasks run
  // on this thread, so it needs no lock.
  app.makeLink = [&](MyApp*) -> std::unique_ptr<ServiceLink> {
    struct Link : ServiceLink {
      std::vector<std::thread::id>* callers;
      std::string Call(const std::string&, const std::string&, const std::string&) override {
        callers->push_back(std::this_thread::get_id());
        return "1Online";
      }
    };
    auto l = std::make_unique<Link>();
    l->callers = &callers;
    return l;
  };
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) app.HandlePush("~1sync");
  });
  size_t ran = 0;
  while (ran < 200) ran += runtime.RunAll();
  reader.join();
  EXPECT_EQ(callers.size(), 200u);
  for (auto id : callers) EXPECT_EQ(id, ui);
  EXPECT_EQ(app.slots[kStatusSlot].label, "Online");
}

// --- Page bridge ---------------------------------------------------------------

struct BridgeTest : AppFixture {
  void SetUp() override {
    AppFixture::SetUp();
    app.isSubprocess = true;
  }
  // Queues the answers to the first context's two questions (debugmode, then WinFolder). It then
  // clears the call log so tests count only their own calls.
  void Create(const char* debugAnswer = "") {
    service.answers = {debugAnswer, "/ui/_win32\\"};
    app.OnContextCreated(std::make_shared<FakeBrowser>());
    service.calls.clear();
  }
  static ScriptArg Str(std::string s) { return {true, std::move(s)}; }
  static ScriptArg Num() { return {false, ""}; }
};

// Execute before any context returns undefined without a call. Then the answer "1" to debugmode
// turns debug mode on.
TEST_F(BridgeTest, FirstContextMakesTheClientAndAsksOnce) {
  EXPECT_FALSE(app.ready);
  EXPECT_FALSE(app.Execute("Load", {Str("a")}));  // before any context: no client, no call
  EXPECT_TRUE(service.calls.empty());
  service.answers = {"1", "/ui/_win32\\"};
  app.OnContextCreated(std::make_shared<FakeBrowser>());
  EXPECT_TRUE(app.ready);
  EXPECT_TRUE(app.debugMode);
  EXPECT_EQ(service.Names(), (std::vector<std::string>{"GetCookie", "WinFolder"}));
  EXPECT_EQ(service.calls[0].first, "debugmode");
  // A second page load: no new client, no second question.
  app.OnContextCreated(std::make_shared<FakeBrowser>());
  EXPECT_EQ(service.calls.size(), 2u);
  EXPECT_EQ(service.linksMade, 1);
}

// Only the first browser is recorded. Releasing the second leaves it, and releasing the first
// clears it.
TEST_F(BridgeTest, RecordedBrowserFollowsTheContexts) {
  auto first = std::make_shared<FakeBrowser>();
  auto second = std::make_shared<FakeBrowser>();
  app.OnContextCreated(first);
  app.OnContextCreated(second);
  EXPECT_EQ(app.browser, first);
  app.OnContextReleased(*second);
  EXPECT_EQ(app.browser, first);
  app.OnContextReleased(*first);
  EXPECT_EQ(app.browser, nullptr);
  EXPECT_TRUE(app.ready);  // the client and ready stay
}

// Numeric and missing arguments give empty text, a third argument is dropped, and the function
// name reaches the service as it is.
TEST_F(BridgeTest, ArgumentRules) {
  Create();
  const struct {
    const char* name;
    std::vector<ScriptArg> args;
    const char* first;
    const char* second;
  } cases[] = {
      {"Save", {Num(), Str("content")}, "", "content"},
      {"Save", {Str("3:img/a.png"), Num()}, "3:img/a.png", ""},
      {"Load", {}, "", ""},
      {"Request", {Str("send"), Str("{}"), Str("ignored")}, "send", "{}"},
      {"GetCookie", {Str("APPOS")}, "APPOS", ""},  // other letter case goes to the service
  };
  for (const auto& c : cases) {
    service.calls.clear();
    app.Execute(c.name, c.args);
    ASSERT_EQ(service.calls.size(), 1u) << c.name;
    EXPECT_EQ(service.calls[0].name, c.name);
    EXPECT_EQ(service.calls[0].first, c.first);
    EXPECT_EQ(service.calls[0].second, c.second);
  }
}

// Only the two queued answers are consumed by service calls, because appos and appver are answered
// locally.
TEST_F(BridgeTest, AnswersAndUndefined) {
  Create();
  service.answers = {"1", ""};
  EXPECT_EQ(app.Execute("Request", {Str("sync")}), "1");
  EXPECT_EQ(app.Execute("Load", {Str("account.dat")}), std::nullopt);  // empty is undefined
  EXPECT_EQ(app.Execute("GetCookie", {Str("appos")}), "Windows");
  EXPECT_EQ(app.Execute("GetCookie", {Str("appver")}), "1.15");
  EXPECT_EQ(service.calls.size(), 2u);  // appos and appver stay local
}

// With an empty debugmode answer, Log returns undefined without any call. A second app whose
// debugmode answer is "1" sends the log text as the first argument, and the script still gets
// undefined.
TEST_F(BridgeTest, LogIsSentOnlyInDebugMode) {
  Create("");
  EXPECT_EQ(app.Execute("Log", {Str("hello")}), std::nullopt);
  EXPECT_TRUE(service.calls.empty());

  MyApp debugApp;
  FakeService debugService;
  debugService.Attach(debugApp);
  debugApp.isSubprocess = true;
  debugService.answers = {"1", ""};
  debugApp.OnContextCreated(std::make_shared<FakeBrowser>());
  debugService.calls.clear();
  EXPECT_EQ(debugApp.Execute("Log", {Str("hello")}), std::nullopt);
  ASSERT_EQ(debugService.calls.size(), 1u);
  EXPECT_EQ(debugService.calls[0].first, "hello");
}

TEST_F(BridgeTest, SlowCallsAreFollowedByTheElapsedTimeLog) {
  Create();
  // callMs makes each fake call take that long on the fake clock. With 700 ms, Execute measures
  // 700 and adds the Log call.
  service.callMs = 700;
  service.answers = {"text"};
  EXPECT_EQ(app.Execute("Load", {Str("a/b")}), "text");
  ASSERT_EQ(service.calls.size(), 2u);
  EXPECT_EQ(service.calls[1].name, "Log");
  EXPECT_EQ(service.calls[1].first, "Time elapsed: 700 ms");

  service.calls.clear();
  service.callMs = 500;  // exactly 500 is not over the limit
  app.Execute("Load", {Str("a/b")});
  EXPECT_EQ(service.calls.size(), 1u);
}

TEST(BridgeNamesTest, TwelveFunctionsInOrder) {
  const std::vector<std::string> names(std::begin(kBridgeFunctions), std::end(kBridgeFunctions));
  EXPECT_EQ(names, (std::vector<std::string>{"SetCookie", "GetCookie", "Save", "Load",
                                             "GetNextRecord", "Post", "HideMerchant", "StartApp",
                                             "Request", "Response", "Log", "NeedFile"}));
}

// --- Browser application ------------------------------------------------------

TEST_F(AppFixture, ContextInitializedCreatesTheBrowserOnTheStartPage) {
  // The start page answered by the service is the URL the browser is created with.
  service.answers = {"file:///ui/start.html"};
  app.OnContextInitialized();
  ASSERT_NE(app.handler, nullptr);
  EXPECT_EQ(runtime.created, std::vector<std::string>{"file:///ui/start.html"});
}

}  // namespace
}  // namespace parvel
