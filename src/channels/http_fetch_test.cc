/*
 * Runs HttpFetch against a local Node HTTPS fixture started for each test, with the development CA
 * trusted. The tests cover which statuses end the retry loop and how many requests each costs,
 * counted by the fixture's hit counter. They measure the real pause and low-speed limits by the
 * clock, and check NUL handling in answers and POST bodies, certificate checks, the URL length
 * limit and many threads at once. The recording observer checks which events each case reports.
 */
#include "channels/http_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "channels/https_test_server.h"

namespace parvel {
namespace {

// Events arrive from the fetching threads, eight at once in the concurrency test, so the vector is
// locked for both writing and reading.
class RecordingObserver : public FetchObserver {
 public:
  void UpdateStatus(int32_t event) override {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
  }
  std::vector<int32_t> events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::vector<int32_t> events_;  // GUARDED_BY(lock_)
};

// Trusts the development CA that signs the fixture's certificate. Every other field keeps the
// production defaults, including 10 attempts 200 ms apart.
FetchSettings DevSettings() {
  FetchSettings settings;
  settings.caBundle = HttpsTestServer::DevCaBundle();
  return settings;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class HttpFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << "the Node fixture did not start"; }

  // Asks the fixture how often a path was requested. This query goes to a path of its own, so it
  // does not add to the count it reads.
  int Hits(const std::string& path) {
    return std::stoi(HttpFetch(nullptr, server_.Url("/__hits?p=" + path), "", DevSettings()).Text());
  }

  HttpsTestServer server_;
  RecordingObserver observer_;
};

TEST_F(HttpFetchTest, GetReturnsBodyAndReportsStartAndSuccess) {
  AnswerBuffer answer = HttpFetch(&observer_, server_.Url("/status/200"), "", DevSettings());
  EXPECT_EQ(answer.bytes(), "status 200");
  EXPECT_EQ(answer.data()[answer.size()], '\0');
  EXPECT_EQ(observer_.events(), (std::vector<int32_t>{1, 2}));
}

// Which statuses count as an answer, and how many attempts each one costs.
TEST_F(HttpFetchTest, StatusRules) {
  struct Case {
    int status;
    bool answered;
    std::string body;
  };
  // A 404 costs one request like a 2xx, while 301 is retried ten times, because a redirect is not
  // followed.
  const Case cases[] = {
      {200, true, "status 200"}, {201, true, "status 201"}, {299, true, "status 299"},
      {404, true, ""},           {500, false, ""},          {301, false, ""},
      {403, false, ""},          {410, false, ""},
  };
  // No pause between attempts, so the four cases that fail ten times each still finish quickly.
  FetchSettings fast = DevSettings();
  fast.retryPauseMs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "/status/" + std::to_string(c.status);
    const int before = Hits(path);
    if (c.answered) {
      EXPECT_EQ(HttpFetch(nullptr, server_.Url(path), "", fast).bytes(), c.body);
      EXPECT_EQ(Hits(path) - before, 1);
    } else {
      EXPECT_THROW(HttpFetch(nullptr, server_.Url(path), "", fast), FetchError);
      // Ten requests: the default attempt count, all spent because none of these statuses ends the
      // loop.
      EXPECT_EQ(Hits(path) - before, 10);
    }
  }
}

TEST_F(HttpFetchTest, NotFoundIsAnEmptyAnswerAtOnce) {
  auto start = std::chrono::steady_clock::now();
  AnswerBuffer answer = HttpFetch(&observer_, server_.Url("/status/404"), "", DevSettings());
  EXPECT_TRUE(answer.empty());
  EXPECT_EQ(answer.Text(), "");
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_EQ(observer_.events(), (std::vector<int32_t>{1, 2}));
}

// The real pause: nine failures cost nine pauses of 200 ms.
TEST_F(HttpFetchTest, NineServerErrorsThenSuccessOnTheTenthAttempt) {
  auto start = std::chrono::steady_clock::now();
  AnswerBuffer answer = HttpFetch(&observer_, server_.Url("/flaky/nine/9"), "", DevSettings());
  double elapsed = SecondsSince(start);
  EXPECT_EQ(answer.Text(), "ok");
  // Nine pauses of 200 ms between ten attempts give the 1.8 s lower bound.
  EXPECT_GE(elapsed, 1.8);
  EXPECT_LT(elapsed, 5.0);
  EXPECT_EQ(Hits("/flaky/nine/9"), 10);
  EXPECT_EQ(observer_.events(), (std::vector<int32_t>{1, 2}));
}

TEST_F(HttpFetchTest, TenServerErrorsGiveUp) {
  try {
    HttpFetch(&observer_, server_.Url("/flaky/ten/10"), "", DevSettings());
    FAIL() << "expected FetchError";
  } catch (const FetchError& e) {
    EXPECT_STREQ(e.what(), "Unable to communicate with server");
  }
  // All ten attempts reached the server before HttpFetch gave up.
  EXPECT_EQ(Hits("/flaky/ten/10"), 10);
  // A failed request records its start only.
  EXPECT_EQ(observer_.events(), (std::vector<int32_t>{1}));
}

TEST_F(HttpFetchTest, RefusedConnectionGivesUpAfterTenAttempts) {
  // The port was bound once and then closed, so each attempt is refused quickly and the elapsed
  // time is mostly the nine pauses.
  const int port = UnusedPort();
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(HttpFetch(&observer_, "https://127.0.0.1:" + std::to_string(port) + "/", "",
                         DevSettings()),
               FetchError);
  double elapsed = SecondsSince(start);
  EXPECT_GE(elapsed, 1.8);
  EXPECT_LT(elapsed, 10.0);
  EXPECT_EQ(observer_.events(), (std::vector<int32_t>{1}));
}

// The real low-speed limit: fewer than 10 bytes a second for 20 seconds ends
// the attempt. One attempt only, so the test waits the limit out once.
TEST_F(HttpFetchTest, StalledTransferIsAbortedByTheLowSpeedLimit) {
  FetchSettings once = DevSettings();
  once.attempts = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(HttpFetch(&observer_, server_.Url("/stall"), "", once), FetchError);
  double elapsed = SecondsSince(start);
  // The lower bound is one second under the 20 s that a transfer must stay below 10 bytes a
  // second.
  EXPECT_GE(elapsed, 19.0);
  EXPECT_LT(elapsed, 30.0);
}

TEST_F(HttpFetchTest, AnswerWithNulKeepsAllBytesButTextStopsAtIt) {
  AnswerBuffer answer = HttpFetch(nullptr, server_.Url("/nul"), "", DevSettings());
  EXPECT_EQ(answer.size(), 5u);
  EXPECT_EQ(answer.bytes(), std::string_view("ab\0cd", 5));
  EXPECT_EQ(answer.Text(), "ab");
  // Copying an AnswerBuffer copies the shared pointer, so both copies report the same data()
  // address.
  AnswerBuffer copy = answer;
  EXPECT_EQ(copy.data(), answer.data()) << "copies share the bytes";
}

// The echo is a JSON text; a plain substring check is enough here.
TEST_F(HttpFetchTest, PostSendsBodyUpToFirstNulWithAgentAndDefaultType) {
  struct Case {
    std::string body;
    std::string echoed;
  };
  // The second case starts with NUL. It is still sent as a POST, because the method follows the
  // untruncated body, but its payload is empty.
  const Case cases[] = {
      {std::string("ab\0cd", 5), "\"body\":\"ab\""},
      {std::string("\0xyz", 4), "\"body\":\"\""},
      {"{\"mess\":\"m\"}", "\"body\":\"{\\\"mess\\\":\\\"m\\\"}\""},
  };
  for (const Case& c : cases) {
    std::string echo = HttpFetch(nullptr, server_.Url("/production/auth"), c.body, DevSettings()).Text();
    EXPECT_NE(echo.find("\"method\":\"POST\""), std::string::npos) << echo;
    EXPECT_NE(echo.find(c.echoed), std::string::npos) << echo;
    EXPECT_NE(echo.find("\"ua\":\"libcurl-agent/1.0\""), std::string::npos) << echo;
    // The client sets no content type, so libcurl's default for POST data is expected.
    EXPECT_NE(echo.find("\"ctype\":\"application/x-www-form-urlencoded\""), std::string::npos) << echo;
  }
  std::string get = HttpFetch(nullptr, server_.Url("/production/auth"), "", DevSettings()).Text();
  EXPECT_NE(get.find("\"method\":\"GET\""), std::string::npos) << get;
}

TEST_F(HttpFetchTest, CertificateFromAnotherAuthorityIsRefused) {
  FetchSettings other = DevSettings();
  other.caBundle = HttpsTestServer::SourceDir() + "/src/channels/testdata/other-ca.pem";
  other.retryPauseMs = 0;
  // A connection verified under the right bundle is open in the shared cache;
  // it must not be lent to a request that trusts another authority.
  ASSERT_EQ(HttpFetch(nullptr, server_.Url("/status/200"), "", DevSettings()).Text(), "status 200");
  EXPECT_THROW(HttpFetch(&observer_, server_.Url("/status/200"), "", other), FetchError);
  // One hit only: the request under the other bundle never reached the server, so the verified
  // connection in the shared cache was not lent to it.
  EXPECT_EQ(Hits("/status/200"), 1);
}

// The development certificate names 127.0.0.1 and localhost only.
TEST(HttpFetchHostTest, CertificateForAnotherHostNameIsRefused) {
  // The second argument is the listen address; no root folder is served.
  HttpsTestServer elsewhere("", "127.0.0.2");
  ASSERT_TRUE(elsewhere.ok());
  FetchSettings settings = DevSettings();
  settings.retryPauseMs = 0;
  EXPECT_THROW(HttpFetch(nullptr, elsewhere.Url("/status/200"), "", settings), FetchError);
}

TEST_F(HttpFetchTest, LocalhostNameIsAccepted) {
  HttpsTestServer& s = server_;
  EXPECT_EQ(HttpFetch(nullptr, "https://localhost:" + std::to_string(s.Port()) + "/status/200", "",
                      DevSettings())
                .Text(),
            "status 200");
}

TEST_F(HttpFetchTest, OverlongAddressIsRejectedBeforeAnyRequest) {
  std::string url = server_.Url("/status/200?");
  // The URL plus kMaxUrlLength - url.size() + 1 filler characters is 2048 long, one over the
  // limit; the URL below is exactly 2047.
  std::string longUrl = url + std::string(kMaxUrlLength - url.size() + 1, 'x');
  EXPECT_THROW(HttpFetch(&observer_, longUrl, "", DevSettings()), std::invalid_argument);
  // Nothing was reported, so the length check comes before event 1.
  EXPECT_TRUE(observer_.events().empty());
  std::string fits = url + std::string(kMaxUrlLength - url.size(), 'x');
  EXPECT_EQ(HttpFetch(nullptr, fits, "", DevSettings()).Text(), "status 200");
}

// Many threads at once: the one-time initialisation and the shared connection
// cache must hold up (TSan watches this one).
TEST_F(HttpFetchTest, ConcurrentFetchesFromManyThreads) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // (t + i) % 3 cycles through 200, 201 and 202, all 2xx. substr(8) drops "/status/" to
        // leave the number that the body should end with.
        std::string path = "/status/" + std::to_string(200 + (t + i) % 3);
        if (HttpFetch(&observer_, server_.Url(path), "", DevSettings()).Text() == "status " + path.substr(8))
          ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
  // 8 threads × 5 fetches = 40 successes, and each reports a start and an answer, so there are 80
  // events.
  EXPECT_EQ(observer_.events().size(), 80u);
}

}  // namespace
}  // namespace parvel
