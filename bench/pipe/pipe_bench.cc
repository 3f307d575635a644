// Round trip of Client::Call("Version") through PipeServer, against a bare Unix-socket
// echo that moves frames of the same sizes, with 1 and with 8 concurrent clients.
// Each thread keeps its own connection; the median of its round trips is reported as
// "median_us", and the run ends with the ratio call / echo for each thread count.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/pipe_client.h"
#include "channels/pipe_frames.h"
#include "channels/pipe_server.h"
#include "platform/unix_socket.h"

namespace parvel {
namespace {

const std::string kStatus = "1.15,3,100,Interface is up to date";

class StatusHandler : public CallHandler {
 public:
  std::string HandleCall(const std::string& name, const std::string&, const std::string&) override {
    return name == "Version" ? kStatus : std::string();
  }
};

std::string TempFolder() {
  static std::string folder = [] {
    char tmpl[] = "/tmp/parvel-pipe-bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
  }();
  return folder;
}

/// The system's own server, started once for the whole run.
PipeOptions ServerOptions() {
  static PipeOptions options = [] {
    PipeOptions o;
    o.path = TempFolder() + "/run/PARVEL_SERVER_ACTION";
    static StatusHandler handler;
    static PipeServer server(&handler, o);
    std::thread([] { server.Run(); }).detach();
    while (!server.Listening()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return o;
  }();
  return options;
}

/// A bare echo: per connection one thread that reads a request frame of the size the
/// client sends and writes back a frame of the answer's size. Blocking reads, no framing
/// checks, no dispatch: the floor for one round trip over a Unix socket.
std::string EchoPath() {
  static std::string path = [] {
    std::string p = TempFolder() + "/echo.sock";
    int err = 0;
    int listener = ListenLocal(p, 64, &err);
    if (listener < 0) std::abort();
    std::thread([listener] {
      for (;;) {
        int fd = -1;
        if (AcceptLocal(listener, -1, -1, &fd).status != IoStatus::kOk) return;
        std::thread([fd] {
          const std::string answer = BuildTextFrame(kStatus);
          const size_t requestSize = BuildRequestFrame("Version", "", "").size();
          std::string buf(requestSize, '\0');
          for (;;) {
            size_t got = 0;
            while (got < requestSize) {
              IoResult r = ReadSome(fd, buf.data() + got, requestSize - got, -1);
              if (r.status != IoStatus::kOk) {
                CloseSocket(fd);
                return;
              }
              got += r.bytes;
            }
            WriteSome(fd, answer.data(), answer.size(), -1);
          }
        }).detach();
      }
    }).detach();
    return p;
  }();
  return path;
}

std::mutex resultsLock;
// Per (kind, threads): the medians of each thread in the longest (final) run.
struct Run {
  int64_t iterations = 0;
  std::vector<double> threadMedians;
};
std::map<std::pair<std::string, int>, Run> runs;  // GUARDED_BY(resultsLock)

void Report(benchmark::State& state, const char* kind, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  double median = samples[samples.size() / 2];
  state.counters["median_us"] = benchmark::Counter(median, benchmark::Counter::kAvgThreads);
  std::lock_guard<std::mutex> g(resultsLock);
  Run& run = runs[{kind, state.threads()}];
  if (state.iterations() > run.iterations) run = Run{state.iterations(), {}};
  if (state.iterations() == run.iterations) run.threadMedians.push_back(median);
}

double MeanMedian(const std::string& kind, int threads) {
  auto it = runs.find({kind, threads});
  if (it == runs.end() || it->second.threadMedians.empty()) return 0;
  double sum = 0;
  for (double m : it->second.threadMedians) sum += m;
  return sum / static_cast<double>(it->second.threadMedians.size());
}

double Micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void BM_ClientCallVersion(benchmark::State& state) {
  PipeOptions options = ServerOptions();
  auto* client = new Client(nullptr, nullptr, options);
  StartThread(client);
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string answer = client->Call("Version", "", "");
    samples.push_back(Micros(std::chrono::steady_clock::now() - start));
    if (answer != kStatus) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(answer);
  }
  client->Abandon();
  Report(state, "call", samples);
}

void BM_BareEcho(benchmark::State& state) {
  int err = 0;
  int fd = ConnectLocal(EchoPath(), &err);
  if (fd < 0) {
    state.SkipWithError("no echo server");
    return;
  }
  const std::string request = BuildRequestFrame("Version", "", "");
  const size_t answerSize = BuildTextFrame(kStatus).size();
  std::string buf(answerSize, '\0');
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    WriteSome(fd, request.data(), request.size(), -1);
    size_t got = 0;
    while (got < answerSize) {
      IoResult r = ReadSome(fd, buf.data() + got, answerSize - got, -1);
      if (r.status != IoStatus::kOk) break;
      got += r.bytes;
    }
    samples.push_back(Micros(std::chrono::steady_clock::now() - start));
    benchmark::DoNotOptimize(buf);
  }
  CloseSocket(fd);
  Report(state, "echo", samples);
}

// The server alone: raw frames to PipeServer, read back on the calling thread.
void BM_RawToPipeServer(benchmark::State& state) {
  int err = 0;
  int fd = ConnectLocal(ServerOptions().path, &err);
  if (fd < 0) {
    state.SkipWithError("no server");
    return;
  }
  const std::string request = BuildRequestFrame("Version", "", "");
  const size_t answerSize = BuildTextFrame(kStatus).size();
  std::string buf(answerSize, '\0');
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    WriteSome(fd, request.data(), request.size(), -1);
    size_t got = 0;
    while (got < answerSize) {
      IoResult r = ReadSome(fd, buf.data() + got, answerSize - got, -1);
      if (r.status != IoStatus::kOk) break;
      got += r.bytes;
    }
    samples.push_back(Micros(std::chrono::steady_clock::now() - start));
  }
  CloseSocket(fd);
  Report(state, "server", samples);
}

BENCHMARK(BM_RawToPipeServer)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_BareEcho)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ClientCallVersion)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace parvel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::lock_guard<std::mutex> g(parvel::resultsLock);
  for (int threads : {1, 8}) {
    double call = parvel::MeanMedian("call", threads);
    double echo = parvel::MeanMedian("echo", threads);
    if (call <= 0 || echo <= 0) continue;
    std::printf("median round trip, %d client(s): Call %.1f us, bare echo %.1f us, ratio %.2f (goal <= 1.5)\n",
                threads, call, echo, call / echo);
  }
  std::filesystem::remove_all(parvel::TempFolder());
  return 0;
}
