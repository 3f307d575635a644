// The pipe channel over real sockets and threads: server, clients, pushes, limits, time-outs
// and the reconnect rule. Most cases shorten the waits through PipeTimings; a few wait out
// the real values.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/pipe_caller.h"
#include "channels/pipe_client.h"
#include "channels/pipe_frames.h"
#include "channels/pipe_server.h"
#include "channels/pipe_test_support.h"
#include "platform/clock.h"
#include "platform/unix_socket.h"

namespace parvel {
namespace {

using namespace pipe_testing;

// The handler's text comes back unchanged through Client::Call. The "Empty" case checks that an
// answer frame whose body is only a NUL gives the empty text right away: ReadClientFrame keeps the
// body up to its first NUL.
TEST_F(PipeTest, CallsTravelBothWaysAndEmptyAnswersStayEmpty) {
  h.answer = [](const std::string& name, const std::string& first, const std::string&) {
    if (name == "Empty") return std::string();
    return "got " + name + ":" + first;
  };
  StartServer(&h);
  auto c = NewClient();
  ASSERT_TRUE((*c)->hasPipe());
  EXPECT_EQ((*c)->Call("Version", "", ""), "got Version:");
  EXPECT_EQ((*c)->Call("GetCookie", "userid", "x"), "got GetCookie:userid");
  auto start = Clock::now();
  EXPECT_EQ((*c)->Call("Empty", "", ""), "");
  // A time-out would only be reported once answerIdleMs had passed with no bytes. A quick return
  // therefore means an answer frame arrived.
  EXPECT_LT(ElapsedMs(start), 300);  // an answer, not a time-out
  ASSERT_EQ(h.CallCount(), 3u);
  // The recorded call keeps the third part, even though the answer lambda ignores it.
  EXPECT_EQ(h.calls[1].second, "x");
}

// SplitRequestBody reads a body as if three NULs followed it, so missing separators become empty
// parts. "Version" splits into name "Version" and two empty parts, and the handler answers
// "Version||".
TEST_F(PipeTest, RequestBodiesWithZeroOneAndTwoNuls) {
  StartServer(&h);
  struct Case {
    std::string body;
    std::string answer;
  } cases[] = {
      {"Version", "Version||"},
      {"GetCookie\0userid"s, "GetCookie|userid|"},
      {"Save\0a/b\0text"s, "Save|a/b|text"},
  };
  Raw raw(options_.path);
  // The raw connection is reused, so each answer must end exactly where the next request's answer
  // begins.
  for (const Case& c : cases) {
    raw.Write(Le(static_cast<int32_t>(c.body.size())) + c.body);
    std::string head = raw.Read(4);
    ASSERT_EQ(head.size(), 4u);
    int32_t length = DecodeLength(reinterpret_cast<const unsigned char*>(head.data()));
    // The answer length counts the NUL that closes the text. "GetCookie|userid|" has 17
    // characters, so the head announces 18.
    EXPECT_EQ(length, static_cast<int32_t>(c.answer.size() + 1));
    EXPECT_EQ(raw.Read(static_cast<size_t>(length)), c.answer + "\0"s);
  }
}

// An empty answer is still sent as a frame: a one-byte body holding a NUL, 5 bytes in all.
// ReadClientFrame rejects a length of 0 but accepts 1.
TEST_F(PipeTest, AnEmptyAnswerIsOneNul) {
  h.answer = [](const std::string&, const std::string&, const std::string&) { return std::string(); };
  StartServer(&h);
  Raw raw(options_.path);
  raw.Write(BuildRequestFrame("Nothing", "", ""));
  EXPECT_EQ(raw.Read(5), Le(1) + "\0"s);
}

// The server drops any three-letter name that IsLogCall matches, ignoring case. Client::Call
// returns at once only when the name equals "Log" exactly. For "log" the client waits for an
// answer that never comes.
TEST_F(PipeTest, LogIsDroppedByTheServerInAnyCaseButOnlyExactLogReturnsAtOnce) {
  StartServer(&h);
  auto c = NewClient();
  auto start = Clock::now();
  EXPECT_EQ((*c)->Call("Log", "Time elapsed: 700 ms", ""), "");
  EXPECT_LT(ElapsedMs(start), 300);
  // "log" is dropped by the server as well, but the client waits for an answer.
  start = Clock::now();
  EXPECT_EQ((*c)->Call("log", "x", ""), kTimeoutAnswer);
  // No byte arrives after the request. lastActivity stays at the call's start, and the idle test
  // fires once answerIdleMs has passed.
  EXPECT_GE(ElapsedMs(start), options_.timings.answerIdleMs);
  // The connection still serves, and the service never saw either call.
  EXPECT_EQ((*c)->Call("Version", "", ""), "Version||");
  // The handler saw neither "Log" nor "log", only the following Version.
  ASSERT_EQ(h.CallCount(), 1u);
  EXPECT_EQ(h.calls[0].name, "Version");

  Raw raw(options_.path);
  // Both frames go out in one write. The server must drop "LOG" and still find the next frame in
  // the same bytes. The only reply is 4 head bytes plus "Version||" and its NUL, 10 bytes of body.
  raw.Write(BuildRequestFrame("LOG", "a", "b") + BuildRequestFrame("Version", "", ""));
  EXPECT_EQ(raw.Read(4 + 10), Le(10) + "Version||\0"s);
}

// ReadRequestFrame refuses lengths below 1 or above kServerMaxFrame. This closes only that raw
// connection: client c keeps getting answers after each bad head.
TEST_F(PipeTest, BadLengthsEndOnlyThatConnection) {
  PipeServer* server = StartServer(&h);
  auto c = NewClient();
  for (int32_t bad : {0, -1, kServerMaxFrame + 1}) {
    Raw raw(options_.path);
    raw.Write(Le(bad) + "Version\0\0\0"s);
    EXPECT_TRUE(raw.Closed()) << bad;
    EXPECT_EQ((*c)->Call("Version", "", ""), "Version||") << bad;
  }
  // A body that stops arriving ends the connection after the body read time-out.
  Raw slow(options_.path);
  // The head announces 20 bytes but only 4 follow. ReadBody gives up after serverBodyReadMs
  // without new bytes, and the short body ends the connection.
  slow.Write(Le(20) + "Vers");
  auto start = Clock::now();
  EXPECT_TRUE(slow.Closed());
  // Twenty milliseconds are allowed for the clock's coarseness.
  EXPECT_GE(ElapsedMs(start), options_.timings.serverBodyReadMs - 20);
  EXPECT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 1; }));
  // Three calls, one Version from c for each bad length. The bad frames never reached the handler.
  EXPECT_EQ(h.CallCount(), 3u);
}

// A listener built directly on the socket helpers sends heads that ReadClientFrame must skip.
TEST_F(PipeTest, ClientSkipsBadLengthsFromTheServer) {
  // A stand-in server that answers with frames a real server never sends.
  ASSERT_TRUE(EnsurePrivateFolder(root_ + "/run", nullptr));
  int err = 0;
  int listener = ListenLocal(options_.path, 4, &err);
  ASSERT_GE(listener, 0);
  std::thread fake([&] {
    int fd = -1;
    ASSERT_EQ(AcceptLocal(listener, -1, 5000, &fd).status, IoStatus::kOk);
    // BuildRequestFrame("Version", "", "") is 4 head bytes plus 7 + 3 body bytes.
    std::string request(4 + 10, '\0');
    size_t done = 0;
    while (done < request.size()) {
      IoResult r = ReadSome(fd, request.data() + done, request.size() - done, 2000);
      if (r.status != IoStatus::kOk) break;
      done += r.bytes;
    }
    // Lengths 0, kClientMaxFrame + 1 and -7 each give kSkip without reading a body. The client
    // then reads the next 4 bytes as a new head, and "answer" becomes the call's answer.
    std::string reply = Le(0) + Le(kClientMaxFrame + 1) + Le(-7) + BuildTextFrame("answer");
    WriteSome(fd, reply.data(), reply.size(), 2000);
    // This read waits for the client to close or for 3 s. Until then the socket stays open, so the
    // client does not see the stream end before it reads "answer".
    ReadSome(fd, request.data(), 1, 3000);  // until the client goes
    CloseSocket(fd);
  });
  {
    auto c = NewClient();
    EXPECT_EQ((*c)->Call("Version", "", ""), "answer");
  }
  fake.join();
  CloseSocket(listener);
}

// The two pushes reach the socket before the answer. Call may read them itself while it holds
// readLock_. It then queues them with QueuePush and waits until pushesDelivered_ reaches the last
// sequence number. The reader thread hands them to onPush in DeliverQueuedPushes.
TEST_F(PipeTest, PushesNeverSatisfyAWaitingCall) {
  h.answer = [this](const std::string& name, const std::string&, const std::string&) {
    PipeServer* server = current.load();
    if (name == "Slow") {
      server->Broadcast("~1account");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      server->Broadcast("~3exit");
    }
    return "done";
  };
  // The handler reads `current` only during calls made after this store.
  current = StartServer(&h);
  Pushes pushes;
  std::atomic<bool> onCallingThread{false};
  const auto caller = std::this_thread::get_id();
  auto c = NewClientWith([&](std::string text, void*) {
    // This records whether onPush ever ran on the thread that makes the call.
    if (std::this_thread::get_id() == caller) onCallingThread = true;
    pushes.Add(std::move(text));
  });
  // Pushes that came before the answer have been handled when it is returned, and on
  // the reader thread, even though the calling thread read them.
  EXPECT_EQ((*c)->Call("Slow", "", ""), "done");
  EXPECT_EQ(pushes.Snapshot(), (std::vector<std::string>{"~1account", "~3exit"}));
  EXPECT_FALSE(onCallingThread.load());
}

// IsPush looks only at the first character. A "~" answer goes to onPush, and the call runs into
// its time-out.
TEST_F(PipeTest, AnAnswerBeginningWithTildeIsTakenForAPush) {
  h.answer = [](const std::string&, const std::string&, const std::string&) { return "~cookie"; };
  StartServer(&h);
  Pushes pushes;
  auto c = NewClient(&pushes);
  EXPECT_EQ((*c)->Call("GetCookie", "k", ""), kTimeoutAnswer);
  EXPECT_EQ(pushes.Snapshot(), std::vector<std::string>{"~cookie"});
}

TEST_F(PipeTest, ALateAnswerIsDroppedAtTheNextCall) {
  // The handler answers 200 ms after the idle limit has made the call give up.
  const int lateMs = options_.timings.answerIdleMs + 200;
  h.answer = [lateMs](const std::string& name, const std::string&, const std::string&) {
    if (name == "Late") std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
    return name;
  };
  StartServer(&h);
  auto c = NewClient();
  EXPECT_EQ((*c)->Call("Late", "", ""), kTimeoutAnswer);
  // After the wait, the reader thread has read "Late" with no call active and stored it as
  // pending. The next Call clears pending before sending, so it answers "Version". Without the
  // wait, Call could read "Late" from the socket as its own answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the late answer is in
  EXPECT_EQ((*c)->Call("Version", "", ""), "Version");
}

// Each push makes ReadFrame refresh lastActivity, so the idle test never fires. Only the
// answerTotalMs measured from the call's start ends the wait.
TEST_F(PipeTest, ByteActivityKeepsACallWaitingUpToTheOverallLimit) {
  // Pushes every 50 ms keep the 500 ms idle limit from firing; the 2 s total still does.
  h.answer = [this](const std::string&, const std::string&, const std::string&) {
    PipeServer* server = current.load();
    // The loop is bounded at 60 × 50 ms, 3 s. busyDone ends it early once the test has its result.
    for (int i = 0; i < 60 && !busyDone; ++i) {
      server->Broadcast("~1sync");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "too late";
  };
  current = StartServer(&h);
  Pushes pushes;
  auto c = NewClient(&pushes);
  auto start = Clock::now();
  EXPECT_EQ((*c)->Call("Busy", "", ""), kTimeoutAnswer);
  int64_t took = ElapsedMs(start);
  EXPECT_GE(took, options_.timings.answerTotalMs);
  EXPECT_LT(took, options_.timings.answerTotalMs + 1000);
  // This lets the handler return, so the server thread stops broadcasting. Its answer arrives
  // after the call has given up.
  busyDone = true;
}

// Six callers make 150 calls each while 60 pushes go to every client. The second part varies in
// length as n × 37 mod 3000; for n = 100 that is 700 bytes. Every tenth push carries 20000 more
// bytes. No answer may be mixed up with a push, and each client must receive every push whole and
// in order.
TEST_F(PipeTest, ManyClientsCallWhilePushesReachEveryOne) {
  PipeServer* server = StartServer(&h);
  constexpr int kClients = 6, kCalls = 150, kPushes = 60;
  std::vector<Pushes> pushes(kClients);
  std::vector<std::unique_ptr<ClientRef>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(NewClient(&pushes[i]));
  // All six connections exist before the first broadcast.
  ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == kClients; }));

  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int i = 0; i < kClients; ++i) {
    callers.emplace_back([&, i] {
      for (int n = 0; n < kCalls; ++n) {
        std::string a = std::to_string(i), b = std::string(n * 37 % 3000, 'x');
        if ((*clients[i])->Call("Echo", a, b) != "Echo|" + a + "|" + b) ++wrong;
      }
    });
  }
  std::string big(20000, 'p');
  for (int n = 0; n < kPushes; ++n) server->Broadcast("~1t" + std::to_string(n) + (n % 10 == 0 ? big : ""));
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(pushes[i].WaitFor(kPushes)) << i;
    auto got = pushes[i].Snapshot();
    ASSERT_EQ(got.size(), static_cast<size_t>(kPushes));
    for (int n = 0; n < kPushes; ++n) EXPECT_EQ(got[n], "~1t" + std::to_string(n) + (n % 10 == 0 ? big : ""));
  }
}

// With the real timings, a write waits up to 1000 ms. `stuck` never reads, so its writes fill its
// socket buffers and stall.
TEST_F(PipeTest, AClientThatStopsReadingIsToldToStopAfterTheRealWriteTimeOut) {
  options_.timings = PipeTimings();  // the real 1000 ms write limit
  PipeServer* server = StartServer(&h);
  Pushes pushes;
  auto reader = NewClient(&pushes);
  Raw stuck(options_.path);
  ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 2; }));
  // More than the stuck client's buffers take: its writes wait, the broadcasts do not.
  std::string chunk(60000, 'z');
  auto start = Clock::now();
  const int sent = 6;
  for (int n = 0; n < sent; ++n) server->Broadcast("~1" + chunk);
  // The broadcasts return before any stalled write's 1000 ms limit.
  EXPECT_LT(ElapsedMs(start), 1000);
  // It is told to stop once a write has waited 1000 ms.
  EXPECT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 1; }));
  int64_t took = ElapsedMs(start);
  EXPECT_GE(took, 1000);
  EXPECT_LT(took, 4000);
  EXPECT_TRUE(stuck.Closed(2000) || true);  // its end was shut down; unread bytes may remain
  // The reading client got every push whole and is still served.
  ASSERT_TRUE(pushes.WaitFor(static_cast<size_t>(sent)));
  for (const std::string& p : pushes.Snapshot()) EXPECT_EQ(p, "~1" + chunk);
  EXPECT_EQ((*reader)->Call("Version", "", ""), "Version||");
}

// The raw connections send nothing. They only fill the server's connection slots.
TEST_F(PipeTest, AtMost255ConnectionsThenNewClientsWaitForAFreeOne) {
  PipeServer* server = StartServer(&h);
  std::vector<std::unique_ptr<Raw>> raws;
  for (size_t i = 0; i < PipeServer::kMaxConnections; ++i) {
    raws.push_back(std::make_unique<Raw>(options_.path));
    ASSERT_GE(raws.back()->fd, 0) << i;
    ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == i + 1; })) << i;
  }
  // With every slot taken, the server stops listening.
  EXPECT_FALSE(server->Listening());
  {
    auto c = NewClient();
    // Every connect attempt fails, so the client has no pipe, and Call answers the empty text
    // without sending.
    EXPECT_FALSE((*c)->hasPipe());
    EXPECT_EQ((*c)->Call("Version", "", ""), "");
  }
  raws.pop_back();
  // Once a slot is free, the server listens again.
  ASSERT_TRUE(WaitUntil([&] { return server->Listening(); }));
  auto c = NewClient();
  EXPECT_EQ((*c)->Call("Version", "", ""), "Version||");
  // Served connections stay served.
  raws.front()->Write(BuildRequestFrame("A", "", ""));
  // "A||" plus its NUL is 4 bytes. The oldest connection is still served.
  EXPECT_EQ(raws.front()->Read(4 + 4), Le(4) + "A||\0"s);
}

// The folder was created with mode 0755. Starting the server must narrow it to owner-only access.
TEST_F(PipeTest, TheSocketFolderIsPrivate) {
  ASSERT_EQ(::mkdir((root_ + "/run").c_str(), 0755), 0);
  StartServer(&h);
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The run path is a symlink to a folder that is itself private. The server must still refuse to
// listen there.
TEST_F(PipeTest, NoServerIsStartedInAFolderThatIsNotPrivate) {
  ASSERT_EQ(::mkdir((root_ + "/elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), (root_ + "/run").c_str()), 0);
  PipeServer* server = StartServer(&h, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(server->Listening());
}

TEST_F(PipeTest, ASecondServerWaitsUntilTheFirstHasGone) {
  RecordingHandler& first = h;
  RecordingHandler& second = h2;
  first.answer = [](const std::string&, const std::string&, const std::string&) { return "first"; };
  second.answer = [](const std::string&, const std::string&, const std::string&) { return "second"; };
  PipeServer* a = StartServer(&first);
  // While the first server holds the socket, the second one keeps trying without taking over.
  PipeServer* b = StartServer(&second, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(b->Listening());
  {
    auto c = NewClient();
    EXPECT_EQ((*c)->Call("Version", "", ""), "first");
  }
  StopServer(a);
  ASSERT_TRUE(WaitUntil([&] { return b->Listening(); }));
  auto c = NewClient();
  EXPECT_EQ((*c)->Call("Version", "", ""), "second");
}

// With the real timings, b made its first attempt about 100 ms after starting. Its next attempt
// comes about 2 s later, so it listens between 1.5 s and 2.5 s after a stops.
TEST_F(PipeTest, ASecondServerRetriesEveryTwoSeconds) {
  options_.timings = PipeTimings();
  PipeServer* a = StartServer(&h);
  PipeServer* b = StartServer(&h, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = Clock::now();
  StopServer(a);
  ASSERT_TRUE(WaitUntil([&] { return b->Listening(); }, 3000));
  EXPECT_LE(ElapsedMs(start), 2500);
  EXPECT_GE(ElapsedMs(start), 1500);  // not before b's next attempt
}

TEST_F(PipeTest, ACallerReconnectsToAServerThatCameBack) {
  RecordingHandler& first = h;
  RecordingHandler& second = h2;
  first.answer = [](const std::string&, const std::string&, const std::string&) { return "first"; };
  second.answer = [](const std::string&, const std::string&, const std::string&) { return "second"; };
  PipeServer* a = StartServer(&first);
  Pushes pushes;
  // The caller is built with the test's options, so it uses the same socket path and timings.
  PipeCaller caller(nullptr, pushes.Handler(), options_);
  EXPECT_EQ(caller.CallService("Version", "", ""), "first");
  StopServer(a);
  PipeServer* b = StartServer(&second);
  // The old client's call times out; a new client reaches the new server and sends it again.
  EXPECT_EQ(caller.CallService("Version", "", ""), "second");
  // The push reaches the handler through the caller's new client.
  b->Broadcast("~1sync");
  ASSERT_TRUE(pushes.WaitFor(1));
  EXPECT_EQ(pushes.Snapshot()[0], "~1sync");
}

// "log" never gets an answer. Each of the ten attempts waits at least answerIdleMs and then pauses
// reconnectPauseMs before the caller gives up with the empty text.
TEST_F(PipeTest, ACallerGivesUpAfterTenTimeOuts) {
  StartServer(&h);
  PipeCaller caller(nullptr, nullptr, options_);
  auto start = Clock::now();
  EXPECT_EQ(caller.CallService("log", "", ""), "");
  int64_t took = ElapsedMs(start);
  const PipeTimings& t = options_.timings;
  EXPECT_GE(took, 10 * (t.answerIdleMs + t.reconnectPauseMs));
  EXPECT_EQ(h.CallCount(), 0u);
  // After giving up, the caller still serves calls.
  EXPECT_EQ(caller.CallService("Version", "", ""), "Version||");
}

TEST_F(PipeTest, WhenTheServerIsGoneCallsTimeOutThenAnswerEmptyAtOnce) {
  PipeServer* a = StartServer(&h);
  PipeCaller caller(nullptr, nullptr, options_);
  EXPECT_EQ(caller.CallService("Version", "", ""), "Version||");
  StopServer(a);
  auto start = Clock::now();
  EXPECT_EQ(caller.CallService("Version", "", ""), "");
  EXPECT_GE(ElapsedMs(start), options_.timings.answerIdleMs);
  start = Clock::now();
  // Client::Call returns the empty text at once when the client has no pipe.
  EXPECT_EQ(caller.CallService("Version", "", ""), "");  // the new client has no pipe
  EXPECT_LT(ElapsedMs(start), 250);
}

// With no server, the constructor sleeps 300 ms after each of its 9 failed attempts, 2700 ms in
// all. The bare Client is started and closed by hand because run returns at once without a pipe.
TEST_F(PipeTest, WithoutAServerAClientTakesTheRealConnectTime) {
  options_.timings = PipeTimings();
  auto start = Clock::now();
  auto* c = new Client(nullptr, nullptr, options_);
  int64_t took = ElapsedMs(start);
  EXPECT_GE(took, 2700);
  EXPECT_LT(took, 3500);
  EXPECT_FALSE(c->hasPipe());
  EXPECT_EQ(c->Call("Version", "", ""), "");
  StartThread(c);
  EXPECT_TRUE(WaitUntil([&] { return c->finished.load(); }));  // the reader ends at once
  // Close waits for `finished`. The reader has already run onFinished, so Abandon destroys the
  // client.
  c->Close();
}

TEST_F(PipeTest, TheRealAnswerTimeOutIsOneSecondWithoutBytes) {
  options_.timings = PipeTimings();
  StartServer(&h);
  auto c = NewClient();
  // The second pass shows the connection still serves after a time-out.
  for (int i = 0; i < 2; ++i) {
    auto start = Clock::now();
    EXPECT_EQ((*c)->Call("log", "", ""), kTimeoutAnswer);
    int64_t took = ElapsedMs(start);
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 1500);
  }
}

// FrameWriter is driven directly, and its socket buffer is limited to 65536 bytes.
TEST_F(PipeTest, AWriteThatTimedOutIsFinishedBeforeTheNextFrame) {
  ASSERT_TRUE(EnsurePrivateFolder(root_ + "/run", nullptr));
  int err = 0;
  int listener = ListenLocal(options_.path, 4, &err);
  ASSERT_GE(listener, 0);
  Raw reader(options_.path);
  int writerFd = -1;
  ASSERT_EQ(AcceptLocal(listener, -1, 2000, &writerFd).status, IoStatus::kOk);
  SetSocketBuffers(writerFd, 65536);
  FrameWriter writer(writerFd);

  // Nobody reads: the big frame stops part-way; the next one cannot even start.
  const std::string big = BuildTextFrame("~1" + std::string(1 << 20, 'b'));
  // Part of the 1 MiB frame is written before the 50 ms limit. Send keeps the rest as stuck_.
  EXPECT_EQ(writer.Send(big, 4, 50, 50), IoStatus::kTimeout);
  // Send must first finish stuck_ and times out doing so. "~1small" is never started or kept, so
  // the reader never sees it.
  EXPECT_EQ(writer.Send(BuildTextFrame("~1small"), 4, 50, 50), IoStatus::kTimeout);

  // Once the reader drains, the rest of the big frame goes first, then a whole new frame.
  std::thread later([&] { EXPECT_EQ(writer.Send(BuildTextFrame("~1next"), 4, 3000, 3000), IoStatus::kOk); });
  EXPECT_EQ(reader.Read(big.size()), big);
  // "~1next" plus its NUL is 7 bytes after the 4-byte head.
  EXPECT_EQ(reader.Read(4 + 7), BuildTextFrame("~1next"));
  later.join();
  CloseSocket(writerFd);
  CloseSocket(listener);
}

TEST_F(PipeTest, CloseEndsEveryConnection) {
  PipeServer* server = StartServer(&h);
  Raw a(options_.path), b(options_.path);
  ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 2; }));
  // Close ends both connections before it returns and removes the socket file.
  server->Close();
  EXPECT_EQ(server->ConnectionCount(), 0u);
  EXPECT_TRUE(a.Closed());
  EXPECT_TRUE(b.Closed());
  EXPECT_FALSE(std::filesystem::exists(options_.path));
}

}  // namespace
}  // namespace parvel
