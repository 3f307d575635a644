// Fakes of the runtime adapter, the main window and the service link, shared by
// the shell's logic tests. Single-threaded, like the UI and render threads.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/runtime.h"
#include "shell/service_link.h"

namespace parvel::testing {

// Posted tasks are stored with the thread they were aimed at instead of running; created keeps the
// address of each browser asked for and quits counts loop quits.
struct FakeRuntime : Runtime {
  std::vector<std::pair<RuntimeThread, std::function<void()>>> tasks;
  std::vector<std::string> created;
  int quits = 0;
  void PostTask(RuntimeThread t, std::function<void()> task) override {
    tasks.emplace_back(t, std::move(task));
  }
  void CreateBrowser(const std::string& url, MyHandler*) override { created.push_back(url); }
  void QuitMessageLoop() override { ++quits; }
  // The queue is moved out before running, so a task posted by a running task waits for the next
  // RunAll instead of joining this one; the thread tag is not used.
  void RunAll() {
    auto pending = std::move(tasks);
    tasks.clear();
    for (auto& [t, task] : pending) task();
  }
};

// Each window request only bumps a counter or records its argument, so tests check how often
// closing, maximising and redrawing were asked for.
struct FakeWindow : ShellWindow {
  int closes = 0, maximised = 0, invalidatedAll = 0;
  std::vector<int> invalidatedSlots;
  std::string title;
  void PostClose() override { ++closes; }
  void ShowMaximised() override { ++maximised; }
  void SetTitle(const std::string& t) override { title = t; }
  void InvalidateSlot(int s) override { invalidatedSlots.push_back(s); }
  void InvalidateAll() override { ++invalidatedAll; }
};

struct FakeFrame : Frame {
  bool main = true;
  std::string url = "file:///ui/start.html";
  std::vector<std::string> scripts, loads, htmls;
  bool IsMain() const override { return main; }
  std::string GetURL() const override { return url; }
  // Each script is stored as "code|url|line" so one comparison checks all three arguments.
  void ExecuteJavaScript(const std::string& code, const std::string& u, int line) override {
    scripts.push_back(code + "|" + u + "|" + std::to_string(line));
  }
  void LoadURL(const std::string& u) override { loads.push_back(u); }
  void LoadHtml(const std::string& html, const std::string&) override { htmls.push_back(html); }
};

struct FakeBrowser : Browser {
  // Every GetMainFrame call returns this same frame, so what a handler does to the main frame
  // shows in its vectors.
  std::shared_ptr<FakeFrame> frame = std::make_shared<FakeFrame>();
  int closeRequests = 0;
  std::shared_ptr<Frame> GetMainFrame() override { return frame; }
  void CloseBrowser(bool) override { ++closeRequests; }
};

/// A scripted service: answers from a queue (then `fallback`), records calls.
struct FakeService {
  struct CallRecord {
    std::string name, first, second;
  };
  std::vector<CallRecord> calls;
  std::deque<std::string> answers;
  std::string fallback;
  int linksMade = 0;
  /// Added to the fake clock by each call.
  uint64_t callMs = 0;
  uint64_t now = 1000;

  // Each link made counts in linksMade and keeps a raw pointer back to this service, so the
  // FakeService must outlive every link and every app attached to it.
  ServiceLinkFactory Factory() {
    return [this](MyApp*) -> std::unique_ptr<ServiceLink> {
      ++linksMade;
      return std::make_unique<Link>(this);
    };
  }
  // The app's clock and sleep are replaced by the fake clock: a sleep only adds to now, so waits
  // in the code under test take no real time.
  void Attach(MyApp& app) {
    app.makeLink = Factory();
    app.tickMs = [this] { return now; };
    app.sleepMs = [this](uint32_t ms) { now += ms; };
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.name);
    return out;
  }

 private:
  struct Link : ServiceLink {
    explicit Link(FakeService* s) : s(s) {}
    FakeService* s;
    // "Log" calls are recorded and answered empty without using up a queued answer; other calls
    // take the next answer in order, or fallback once the queue is empty. Each call moves the
    // clock on by callMs.
    std::string Call(const std::string& n, const std::string& a, const std::string& b) override {
      s->calls.push_back({n, a, b});
      s->now += s->callMs;
      if (n == "Log") return "";
      if (s->answers.empty()) return s->fallback;
      std::string r = s->answers.front();
      s->answers.pop_front();
      return r;
    }
  };
};

}  // namespace parvel::testing
