/*
 * Tests Comm against fakes of the service and its message store: the address chosen by the dev
 * switch, what a finished request queues and which status events it reports, and that a started
 * worker whose request fails deletes itself. FakeHost hands out a FakeStore that records every
 * Enqueue and UpdateStatus call. CommTest points the API host at a local HTTPS test server and
 * trusts its development CA. Most tests call run() directly on the test thread, so the records can
 * be read as soon as it returns.
 */
#include "channels/comm.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "channels/https_test_server.h"

namespace parvel {
namespace {

struct Queued {
  int32_t kind;
  std::string body, id, origin, prefix;
};

// Each call is recorded under lock, so a Comm running on its own thread can write while the test
// waits; tests that call run() directly read the vectors without the lock.
class FakeStore : public MessageSink {
 public:
  void UpdateStatus(int32_t event) override {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(event);
  }
  void Enqueue(int32_t kind, const std::string& body, const std::string& id,
               const std::string& origin, const std::string& prefix) override {
    std::lock_guard<std::mutex> hold(lock);
    queued.push_back({kind, body, id, origin, prefix});
  }
  std::mutex lock;
  std::vector<int32_t> events;  // GUARDED_BY(lock)
  std::vector<Queued> queued;   // GUARDED_BY(lock)
};

class FakeHost : public ChannelHost {
 public:
  bool IsDev() const override { return dev; }
  // Setting hasStore to false makes run() see no store, the case where it must not queue.
  MessageSink* GetMessageSink() override { return hasStore ? &store : nullptr; }
  const BuildSettings& GetBuildSettings() const override { return settings; }

  bool dev = false;
  bool hasStore = true;
  FakeStore store;
  BuildSettings settings;
};

TEST(ApiAddressTest, DevSwitchSelectsPath) {
  BuildSettings settings;
  settings.apiHost = "api.example:8443";
  EXPECT_EQ(ApiAddress(settings, false), "https://api.example:8443/production/auth");
  EXPECT_EQ(ApiAddress(settings, true), "https://api.example:8443/production/auth-dev");
}

class CommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    host_.settings.apiHost = server_.HostPort();
    host_.settings.caBundle = HttpsTestServer::DevCaBundle();
  }
  HttpsTestServer server_;
  FakeHost host_;
};

TEST_F(CommTest, AnswerIsQueuedAsArrayUnderTheTag) {
  for (bool dev : {false, true}) {
    SCOPED_TRACE(dev);
    host_.dev = dev;
    // Both passes share one host, so the queue is cleared here but the events are not; that is why
    // four events, 1 then 2 per request, are expected at the end.
    host_.store.queued.clear();
    Comm comm(&host_, "{\"mess\":\"hello\"}", "D1-20261215.054800.00000001");
    comm.run();
    ASSERT_EQ(host_.store.queued.size(), 1u);
    const Queued& q = host_.store.queued[0];
    EXPECT_EQ(q.kind, 2);
    EXPECT_EQ(q.id, "D1-20261215.054800.00000001");
    EXPECT_EQ(q.origin, "");
    EXPECT_EQ(q.prefix, "");
    ASSERT_GE(q.body.size(), 2u);
    EXPECT_EQ(q.body.front(), '[');
    EXPECT_EQ(q.body.back(), ']');
    const std::string path = dev ? "\"path\":\"/production/auth-dev\"" : "\"path\":\"/production/auth\"";
    EXPECT_NE(q.body.find(path), std::string::npos) << q.body;
    // The answer holds the request body inside a JSON string, so each of its quotes appears as
    // backslash-quote.
    EXPECT_NE(q.body.find("\"body\":\"{\\\"mess\\\":\\\"hello\\\"}\""), std::string::npos) << q.body;
  }
  EXPECT_EQ(host_.store.events, (std::vector<int32_t>{1, 2, 1, 2}));
}

TEST_F(CommTest, NoTagOrNoStoreQueuesNothing) {
  Comm untagged(&host_, "{}", "");
  untagged.run();
  EXPECT_TRUE(host_.store.queued.empty());
  EXPECT_EQ(host_.store.events, (std::vector<int32_t>{1, 2}));

  host_.hasStore = false;
  Comm storeless(&host_, "{}", "tag");
  // With a tag but no store, run() must skip Enqueue instead of using the null sink.
  EXPECT_NO_THROW(storeless.run());
  EXPECT_TRUE(host_.store.queued.empty());
}

TEST(CommNotFoundTest, NotFoundQueuesAnEmptyArray) {
  HttpsTestServer server("", "127.0.0.1", 404);
  ASSERT_TRUE(server.ok());
  FakeHost host;
  host.settings.apiHost = server.HostPort();
  host.settings.caBundle = HttpsTestServer::DevCaBundle();
  Comm comm(&host, "{}", "t");
  comm.run();
  ASSERT_EQ(host.store.queued.size(), 1u);
  // A 404 gives an empty answer text, and the brackets run() adds make it an empty array.
  EXPECT_EQ(host.store.queued[0].body, "[]");
}

// Started as a real worker: a failed request ends the thread, queues nothing,
// and the Comm still destroys itself.
class WatchedComm : public Comm {
 public:
  WatchedComm(ChannelHost* host, std::mutex* lock, std::condition_variable* done, bool* gone)
      : Comm(host, "{}", "tag"), lock_(lock), done_(done), gone_(gone) {}
  // This destructor runs when Thread's default onFinished deletes the worker; signalling under the
  // lock lets the test wait on the flag instead of sleeping.
  ~WatchedComm() override {
    std::lock_guard<std::mutex> hold(*lock_);
    *gone_ = true;
    done_->notify_all();
  }

 private:
  std::mutex* lock_;
  std::condition_variable* done_;
  bool* gone_;
};

TEST(CommWorkerTest, FailedRequestQueuesNothingAndDestroysItself) {
  FakeHost host;
  // Nothing listens on an unused port, so the fetch fails and run() ends before Enqueue; only
  // event 1 is recorded.
  host.settings.apiHost = "127.0.0.1:" + std::to_string(UnusedPort());
  std::mutex lock;
  std::condition_variable done;
  bool gone = false;
  auto* comm = new WatchedComm(&host, &lock, &done, &gone);
  // With no pause between retries, the failing request ends well inside the 20-second wait.
  comm->fetchSettings.retryPauseMs = 0;
  StartThread(comm);
  std::unique_lock<std::mutex> hold(lock);
  ASSERT_TRUE(done.wait_for(hold, std::chrono::seconds(20), [&] { return gone; }));
  std::lock_guard<std::mutex> storeHold(host.store.lock);
  EXPECT_TRUE(host.store.queued.empty());
  EXPECT_EQ(host.store.events, (std::vector<int32_t>{1}));
}

}  // namespace
}  // namespace parvel
