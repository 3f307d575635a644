// The pipe server under misbehaving and heavy clients, over real sockets and threads:
// clients that never read, slow readers, bursts of connections and large requests.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channels/pipe_client.h"
#include "channels/pipe_frames.h"
#include "channels/pipe_outbox.h"
#include "channels/pipe_server.h"
#include "channels/pipe_test_support.h"
#include "platform/unix_socket.h"

namespace parvel {
namespace {

using namespace pipe_testing;

TEST_F(PipeTest, ClientsThatNeverReadHoldUpNeitherNewClientsNorOtherCalls) {
  options_.timings = PipeTimings();  // the real 1000 ms write limit
  const std::string printed = "~3print:" + std::string(300000, 'P');  // more than a socket buffer holds
  h.answer = [&](const std::string& name, const std::string& first, const std::string&) {
    if (name == "Print") current.load()->Broadcast(printed);
    return name + "|" + first + "|";
  };
  PipeServer* server = StartServer(&h);
  current = server;
  Pushes pushes;
  auto existing = NewClient(&pushes);
  auto printer = NewClient();
  std::vector<std::unique_ptr<Raw>> stuck;
  for (int i = 0; i < 10; ++i) stuck.push_back(std::make_unique<Raw>(options_.path));
  ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 12; }));

  auto start = Clock::now();
  std::string printAnswer;
  std::thread printing([&] { printAnswer = (*printer)->Call("Print", "", ""); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the broadcast is under way

  auto t = Clock::now();
  auto fresh = NewClient();
  EXPECT_EQ((*fresh)->Call("Version", "", ""), "Version||");
  EXPECT_LT(ElapsedMs(t), 100) << "a new client waited behind the broadcast";
  t = Clock::now();
  EXPECT_EQ((*existing)->Call("Echo", "a", ""), "Echo|a|");
  EXPECT_LT(ElapsedMs(t), 100) << "an existing client waited behind the broadcast";
  printing.join();
  // The call that broadcast is answered too, before its client would resend it.
  EXPECT_EQ(printAnswer, "Print||");

  // The readers get the push whole; each stuck client is told to stop after the write limit.
  ASSERT_TRUE(pushes.WaitFor(1));
  EXPECT_EQ(pushes.Snapshot()[0], printed);
  EXPECT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 3; }));
  EXPECT_GE(ElapsedMs(start), 1000);
  for (auto& raw : stuck) {
    // What was written before the stop may still be read; then the stream ends.
    while (raw->Read(65536, 2000).size() == 65536) {
    }
    EXPECT_TRUE(raw->Closed(100));
  }
}

TEST_F(PipeTest, ASlowButSteadyReaderIsNotToldToStop) {
  PipeServer* server = StartServer(&h);  // 500 ms per write
  Raw slow(options_.path);
  ASSERT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 1; }));
  // Eight pushes of 100 kB queue at once; the reader takes 32 kB every 50 ms, so each
  // write is taken well within its limit although the whole lot takes over a second.
  std::vector<std::string> frames;
  for (int n = 0; n < 8; ++n) frames.push_back(BuildTextFrame("~1" + std::to_string(n) + std::string(100000, 'q')));
  for (const std::string& f : frames) server->Broadcast(f.substr(4, f.size() - 5));
  std::string got;
  size_t want = 0;
  for (const std::string& f : frames) want += f.size();
  while (got.size() < want) {
    std::string part = slow.Read(std::min<size_t>(32768, want - got.size()), 2000);
    ASSERT_FALSE(part.empty()) << "stopped after " << got.size() << " bytes";
    got += part;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string all;
  for (const std::string& f : frames) all += f;
  EXPECT_TRUE(got == all);
  EXPECT_EQ(server->ConnectionCount(), 1u);
  slow.Write(BuildRequestFrame("Version", "", ""));
  EXPECT_EQ(slow.Read(4 + 10), BuildTextFrame("Version||"));
}

TEST_F(PipeTest, ABurstOfConnectionsIsQueuedAndEveryOneAnswered) {
  PipeServer* server = StartServer(&h);
  // Connected as fast as one thread can, faster than connections are accepted: none may be
  // turned away as busy.
  std::vector<std::unique_ptr<Raw>> raws;
  for (int i = 0; i < 200; ++i) {
    raws.push_back(std::make_unique<Raw>(options_.path));
    ASSERT_GE(raws.back()->fd, 0) << "connection " << i << " refused";
  }
  const std::string request = BuildRequestFrame("Version", "", "");
  for (auto& raw : raws) raw->Write(request);
  for (auto& raw : raws) EXPECT_EQ(raw->Read(4 + 10, 5000), BuildTextFrame("Version||"));
  EXPECT_EQ(server->ConnectionCount(), 200u);
}

TEST_F(PipeTest, LargeRequestsWaitForRoomInTheBudgetAndSmallOnesDoNot) {
  options_.requestBudgetBytes = 1 << 20;
  PipeServer* server = StartServer(&h);  // a stalled body or a wait for room ends after 300 ms
  auto c = NewClient();
  const std::string bigFrame = BuildRequestFrame("Echo", "big", std::string(900000, 'x'));

  // The first large request holds most of the budget while its body trickles in.
  Raw first(options_.path);
  first.Write(bigFrame.substr(0, 1000));
  ASSERT_TRUE(WaitUntil([&] { return server->budget()->InUse() > 0; }));
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    size_t sent = 1000;
    while (trickling) {
      first.Write(bigFrame.substr(sent, 1));
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    first.Write(bigFrame.substr(sent));
  });

  // A second one finds no room in time: its connection ends, nobody else's does.
  Raw second(options_.path);
  std::thread pushing([&] {
    size_t done = 0;
    while (done < bigFrame.size()) {
      IoResult r = WriteSome(second.fd, bigFrame.data() + done, bigFrame.size() - done, 2000);
      if (r.status != IoStatus::kOk) break;
      done += r.bytes;
    }
  });
  auto t = Clock::now();
  EXPECT_EQ((*c)->Call("Version", "", ""), "Version||");
  EXPECT_LT(ElapsedMs(t), 250);
  EXPECT_TRUE(second.Closed(3000));
  pushing.join();

  trickling = false;
  trickle.join();
  std::string answer = first.Read(4 + bigFrame.size() - 4, 5000);
  EXPECT_EQ(answer.size(), bigFrame.size());
  EXPECT_EQ(answer.substr(4, 8), "Echo|big");
  EXPECT_TRUE(WaitUntil([&] { return server->budget()->InUse() == 0; }));
  // With room again, the next large request goes through.
  Raw third(options_.path);
  third.Write(bigFrame);
  EXPECT_EQ(third.Read(bigFrame.size(), 5000).size(), bigFrame.size());
}

TEST(Outbox, AClientThatFallsTooFarBehindIsToldToStopAtOnce) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  OutboxPump pump;
  std::atomic<bool> stop{false};
  // A write limit far beyond the test: only the bytes behind can stop this client.
  auto outbox = std::make_shared<Outbox>(fds[0], &pump, 60000, &stop);
  const auto frame = std::make_shared<const std::string>(BuildTextFrame("~1" + std::string(8 << 20, 'x')));
  auto start = Clock::now();
  int queued = 0;
  while (queued < 10 && outbox->Push(frame)) ++queued;
  // Four frames of 8 MiB are 32 MiB; the socket took a little of the first.
  EXPECT_GE(queued, 3);
  EXPECT_LE(queued, 4);
  EXPECT_TRUE(stop.load());
  EXPECT_TRUE(outbox->Ended());
  EXPECT_LT(ElapsedMs(start), 1000);
  // The client reads what was written before the stop, then the end of the stream.
  std::string sink(1 << 16, '\0');
  IoResult r;
  do {
    r = ReadSome(fds[1], sink.data(), sink.size(), 2000);
  } while (r.status == IoStatus::kOk);
  EXPECT_EQ(r.status, IoStatus::kClosed);
  outbox->Close();
  CloseSocket(fds[1]);
}

}  // namespace
}  // namespace parvel
