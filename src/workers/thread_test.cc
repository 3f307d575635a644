/*
 * Calls ThreadMain directly on the test thread with KeptWorker, whose body each case supplies, and
 * reads its debugger line from captured standard error; each case runs with and without
 * KeepForOwner to check whether finished comes before or after onFinished. The StartThread tests
 * check that the flags are cleared, that run() uses another thread, that a kept worker may be
 * deleted as soon as finished is seen, and that the default onFinished deletes a worker, also
 * after an exception.
 */
#include "workers/thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace parvel {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

/// A worker whose body is given by the test and that stays for its owner
/// unless `kept` is false (then the test owns it anyway and never starts a thread).
class KeptWorker : public Thread {
 public:
  // With kept false the base order applies (finished, then onFinished); the override never
  // deletes, so either way the test owns the object.
  explicit KeptWorker(std::function<void(KeptWorker*)> body, bool kept = true) : body_(std::move(body)) {
    if (kept) KeepForOwner();
  }
  void run() override { body_(this); }
  void onFinished() override {
    finishedSeenInOnFinished = finished.load();
    done.set_value();
  }
  bool finishedSeenInOnFinished = false;
  std::promise<void> done;

 private:
  std::function<void(KeptWorker*)> body_;
};

// An empty what() makes ThreadMain print "unknown exception" instead.
struct EmptyMessage : std::exception {
  const char* what() const noexcept override { return ""; }
};

struct Case {
  const char* name;
  std::function<void(KeptWorker*)> body;
  std::string expectedOutput;
};

TEST(ThreadMainTest, ContainsStandardExceptionsAndAlwaysFinishes) {
  const std::string longText(3000, 'x');
  // Long case: snprintf fills 1023 characters of the 1024-byte buffer, the 18-character prefix
  // leaves 1005, and the last one becomes the line break, so 1004 x's remain.
  const Case cases[] = {
      {"normal end", [](KeptWorker*) {}, ""},
      {"message", [](KeptWorker*) { throw std::runtime_error("disk gone"); },
       "Thread exception: disk gone\n"},
      {"empty message", [](KeptWorker*) { throw EmptyMessage(); },
       "Thread exception: unknown exception\n"},
      {"message longer than the line", [&](KeptWorker*) { throw std::runtime_error(longText); },
       "Thread exception: " + longText.substr(0, 1024 - 18 - 2) + "\n"},
  };
  for (const Case& c : cases) {
    for (bool kept : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (kept ? ", kept by owner" : ""));
      KeptWorker w(c.body, kept);
      CaptureStderr();
      EXPECT_EQ(ThreadMain(&w), 1);
      EXPECT_EQ(GetCapturedStderr(), c.expectedOutput);
      EXPECT_TRUE(w.finished);
      // A kept worker's finished comes after onFinished, as the owner may delete it then.
      EXPECT_EQ(w.finishedSeenInOnFinished, !kept);
    }
  }
}

// An int is not a std::exception, so it escapes ThreadMain before finished is set.
TEST(ThreadMainTest, ForeignExceptionsAreNotContained) {
  KeptWorker w([](KeptWorker*) { throw 42; });
  EXPECT_THROW(ThreadMain(&w), int);
  EXPECT_FALSE(w.finished);
}

TEST(StartThreadTest, ClearsFlagsAndRunsOnAnotherThread) {
  std::promise<std::tuple<bool, bool, std::thread::id>> seen;
  KeptWorker w([&](KeptWorker* self) {
    seen.set_value({self->stop.load(), self->finished.load(), std::this_thread::get_id()});
  });
  // Flags set before the start show that StartThread clears them before the body runs.
  w.stop = true;
  w.finished = true;
  w.startMs = 0;
  StartThread(&w);
  auto [stop, finished, id] = seen.get_future().get();
  EXPECT_FALSE(stop);
  EXPECT_FALSE(finished);
  EXPECT_NE(id, std::this_thread::get_id());
  ASSERT_EQ(w.done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A kept worker's finished follows onFinished; the test owns `w`, so wait for it.
  while (!w.finished) std::this_thread::yield();
}

TEST(StartThreadTest, OwnerKeptWorkerMayBeDeletedAsSoonAsItIsFinished) {
  for (int round = 0; round < 200; ++round) {
    auto* w = new KeptWorker([](KeptWorker* self) {
      while (!self->stop) std::this_thread::yield();
    });
    StartThread(w);
    // Round 0 checks that finished stays false while the body is still running.
    if (round == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(w->finished);
    }
    w->stop = true;
    while (!w->finished) std::this_thread::yield();
    delete w;  // no wait for onFinished: the sanitizers see any late touch
  }
}

class SelfDestroying : public Thread {
 public:
  SelfDestroying(std::promise<void>* destroyed, bool fail) : destroyed_(destroyed), fail_(fail) {}
  // Fulfilling the promise in the destructor is the only sign that the default onFinished deleted
  // the object.
  ~SelfDestroying() override { destroyed_->set_value(); }
  void run() override {
    if (fail_) throw std::runtime_error("boom");
  }

 private:
  std::promise<void>* destroyed_;
  bool fail_;
};

TEST(StartThreadTest, DefaultOnFinishedDestroysTheWorkerAlsoAfterAnException) {
  for (bool fail : {false, true}) {
    std::promise<void> destroyed;
    StartThread(new SelfDestroying(&destroyed, fail));
    EXPECT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
  }
}

}  // namespace
}  // namespace parvel
