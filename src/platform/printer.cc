#include "platform/printer.h"

#include <cups/cups.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/debug_output.h"

namespace parvel {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// CUPS calls this each time a wait on the connection has lasted the timeout
// step; 0 gives up the wait. The step is short so the deadline is kept closely.
int KeepWaiting(http_t*, void* deadline) {
  return RemainingMs(*static_cast<Clock::time_point*>(deadline)) > 0 ? 1 : 0;
}

constexpr double kWaitStepSeconds = 0.05;

bool Succeeded(ipp_status_t status) {
  return status >= IPP_STATUS_OK && status <= IPP_STATUS_OK_EVENTS_COMPLETE;
}

// One hand-over on the calling thread. The library's waits overshoot the
// deadline by up to a second, so PrintRawOnDefault runs this on a thread of
// its own and waits for it no longer than the budget.
RawPrintResult HandOver(const std::string& title, const std::string& bytes, int budgetMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(budgetMs);
  int cancel = 0;
  // Our own connection (not the library's per-thread default) so every wait
  // on it, connecting included, is bounded by the deadline.
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              budgetMs, &cancel);
  if (http == nullptr) {
    // No scheduler to ask: nothing to print on, unless it was merely too slow to reach.
    return RemainingMs(deadline) == 0 ? RawPrintResult::kTimedOut : RawPrintResult::kNoDefault;
  }
  httpSetTimeout(http, kWaitStepSeconds, KeepWaiting, &deadline);
  auto timedOut = [&] { return RemainingMs(deadline) == 0; };

  const char* found = cupsGetDefault2(http);
  if (found == nullptr || *found == '\0') {
    const bool late = timedOut();
    httpClose(http);
    return late ? RawPrintResult::kTimedOut : RawPrintResult::kNoDefault;
  }
  // A default chosen in the user's options may name an instance ("queue/inst");
  // jobs go to the queue.
  std::string dest(found);
  dest = dest.substr(0, dest.find('/'));
  const std::string& name = title;

  RawPrintResult result = RawPrintResult::kFailed;
  const int job = cupsCreateJob(http, dest.c_str(), name.c_str(), 0, nullptr);
  if (job > 0) {
    if (cupsStartDocument(http, dest.c_str(), job, name.c_str(), CUPS_FORMAT_RAW, 1) ==
            HTTP_STATUS_CONTINUE &&
        cupsWriteRequestData(http, bytes.data(), bytes.size()) == HTTP_STATUS_CONTINUE &&
        Succeeded(cupsFinishDocument(http, dest.c_str()))) {
      result = RawPrintResult::kSent;
    } else if (!timedOut()) {
      // A job left half made would hold the queue; it is taken back.
      cupsCancelJob2(http, dest.c_str(), job, 0);
    }
  }
  if (result != RawPrintResult::kSent) {
    DebugOutput(std::string("Print job not accepted: ") + cupsLastErrorString());
    if (timedOut()) result = RawPrintResult::kTimedOut;
  }
  httpClose(http);
  return result;
}

/// What the hand-over thread and the caller share; whoever ends last frees it.
struct HandOverState {
  std::mutex lock;  // guards done and result
  std::condition_variable finished;
  bool done = false;
  RawPrintResult result = RawPrintResult::kTimedOut;
};

}  // namespace

RawPrintResult PrintRawOnDefault(std::string_view title, std::string_view bytes, int budgetMs) {
  auto state = std::make_shared<HandOverState>();
  // The thread owns copies: it may outlive this call by the library's overshoot.
  std::thread([state, t = std::string(title), b = std::string(bytes), budgetMs] {
    const RawPrintResult r = HandOver(t, b, budgetMs);
    std::lock_guard<std::mutex> guard(state->lock);
    state->done = true;
    state->result = r;
    state->finished.notify_all();
  }).detach();
  std::unique_lock<std::mutex> guard(state->lock);
  if (!state->finished.wait_for(guard, std::chrono::milliseconds(budgetMs),
                                [&] { return state->done; })) {
    return RawPrintResult::kTimedOut;
  }
  return state->result;
}

}  // namespace parvel
