// pipe_load: parvel-service's pipe under heavy and misbehaving local clients.
//
// Starts its own parvel-service (fresh data folders, private runtime folder, /noupdate) and
// runs, on loopback only and bounded in count and time:
//   1. a burst: N clients connect at once and make a first call (first-call latency);
//   2. load: each of them makes M alternating SetCookie/GetCookie calls, every answer
//      checked (calls/s, per-call latency, time-outs, lost and mismatched answers);
//   3. stuck clients: K connections that never read, then a broadcast ("print"); meanwhile
//      a new client's "Version" and an existing client's call are timed;
//   4. memory: B requests of 64 MiB at once; the service's peak memory is read from /proc;
//   5. C simultaneous non-blocking connects, each asking "Version".
// Figures go to standard output. The exit status is 0 when every answer was right, nothing
// was lost, every stuck client was told to stop, the service answered after each phase,
// its peak memory in phase 4 rose by at most its request budget plus 10 % (--max-peak-mib
// sets another bound, 0 none), and it ended cleanly on SIGTERM. Timings are printed, not
// asserted: they depend on the machine.
//
// Usage: pipe_load [--short] [--service=PATH] [--clients=N] [--calls=M] [--stuck=K]
//                  [--big=B] [--connects=C] [--max-peak-mib=X]
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/pipe_client.h"
#include "channels/pipe_frames.h"
#include "platform/clock.h"
#include "platform/unix_socket.h"

extern char** environ;

namespace parvel {
namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Settings {
  std::string service = PARVEL_SERVICE_BINARY;
  int clients = 200;
  int calls = 1000;
  int stuck = 10;
  int big = 8;
  int connects = 300;
  // The service's budget for request bodies plus 10 %; 0: not checked.
  long maxPeakMib = static_cast<long>(PipeOptions().requestBudgetBytes * 11 / 10 / (1 << 20));
};

int failures = 0;

void Fail(const std::string& what) {
  std::printf("FAILED: %s\n", what.c_str());
  ++failures;
}

// ---------------------------------------------------------------------------------------
// The service process.

class Service {
 public:
  explicit Service(const std::string& binary) {
    char pattern[] = "/tmp/parvel-pipe-load-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root_ = std::string(pattern) + "/";
    for (const char* sub : {"data", "config", "rt"}) std::filesystem::create_directories(root_ + sub);
    ::chmod((root_ + "rt").c_str(), 0700);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "XDG_", 4) != 0) env.emplace_back(*e);
    }
    env.push_back("XDG_DATA_HOME=" + root_ + "data");
    env.push_back("XDG_CONFIG_HOME=" + root_ + "config");
    env.push_back("XDG_RUNTIME_DIR=" + root_ + "rt");
    std::vector<std::string> args = {binary, "/noupdate"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
      std::printf("cannot start %s\n", binary.c_str());
      std::exit(2);
    }
    options_.path = root_ + "rt/parvel/PARVEL_SERVER_ACTION";
  }

  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }

  const PipeOptions& options() const { return options_; }
  const std::string& path() const { return options_.path; }

  /// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
  long StatusKib(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
  }

  /// Resets the peak resident size to the current one.
  bool ResetPeak() const {
    std::ofstream out("/proc/" + std::to_string(pid_) + "/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
  }

  /// SIGTERM; the exit status, or -1 when it did not end within 10 s.
  int Terminate() {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      SleepMs(10);
    }
    return -1;
  }

 private:
  std::string root_;
  PipeOptions options_;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------------------
// Clients.

Client* NewClient(const PipeOptions& options) {
  auto* client = new Client(nullptr, nullptr, options);
  StartThread(client);
  return client;
}

/// Waits up to `ms` until a fresh client gets a non-empty "Version".
bool WaitForService(const PipeOptions& options, int ms) {
  auto start = Clock::now();
  while (MsSince(start) < ms) {
    Client* c = NewClient(options);
    std::string v = c->Call("Version", "", "");
    c->Abandon();
    if (!v.empty() && v != kTimeoutAnswer) return true;
    SleepMs(100);
  }
  return false;
}

struct Counters {
  std::atomic<long> timeouts{0};    // "@TIMEOUT": the caller would reconnect and resend
  std::atomic<long> lost{0};        // no answer after 10 attempts
  std::atomic<long> mismatched{0};  // an answer that is not the one expected
};

/// One call as the reconnect rule makes it: on "@TIMEOUT" a new client after 200 ms and
/// the same call again, 10 attempts in all. Answers the latency of the last attempt in ms.
double CheckedCall(Client*& client, const PipeOptions& options, const std::string& name,
                   const std::string& first, const std::string& second, const std::string& expected,
                   Counters* counters) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto start = Clock::now();
    std::string answer = client->Call(name, first, second);
    double ms = MsSince(start);
    if (answer != kTimeoutAnswer) {
      if (answer != expected) ++counters->mismatched;
      return ms;
    }
    ++counters->timeouts;
    client->Abandon();
    SleepMs(200);
    client = NewClient(options);
  }
  ++counters->lost;
  return 0;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

void PrintLatencies(const char* what, std::vector<double> ms) {
  if (ms.empty()) return;
  double max = *std::max_element(ms.begin(), ms.end());
  std::printf("%s: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.1f ms (%zu samples)\n", what,
              Percentile(ms, 50), Percentile(ms, 90), Percentile(ms, 99), max, ms.size());
}

/// A starting gate for many threads.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(lock_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

// ---------------------------------------------------------------------------------------
// Raw connections, for clients the pipe's own Client would never be.

/// Writes all of `data` (at most `ms` per wait).
bool WriteAll(int fd, const char* data, size_t size, int ms) {
  size_t done = 0;
  while (done < size) {
    IoResult r = WriteSome(fd, data + done, size - done, ms);
    if (r.status != IoStatus::kOk) return false;
    done += r.bytes;
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size, int ms) {
  size_t done = 0;
  while (done < size) {
    IoResult r = ReadSome(fd, data + done, size - done, ms);
    if (r.status != IoStatus::kOk) return false;
    done += r.bytes;
  }
  return true;
}

/// Reads frames until one that is not a push; false when the stream ends or `ms` pass
/// without bytes.
bool ReadAnswer(int fd, int ms, std::string* answer) {
  for (;;) {
    unsigned char head[4];
    if (!ReadAll(fd, reinterpret_cast<char*>(head), 4, ms)) return false;
    int32_t length = DecodeLength(head);
    if (length < 1 || length > kClientMaxFrame) return false;
    std::string body(static_cast<size_t>(length), '\0');
    if (!ReadAll(fd, body.data(), body.size(), ms)) return false;
    if (body[0] == kPushMark) continue;
    *answer = std::string(UpToNul(body));
    return true;
  }
}

/// Connects, sends one request and waits for its answer; the time it took in ms, or -1.
double TimedRawCall(const std::string& path, const std::string& name, std::string* answer) {
  auto start = Clock::now();
  int err = 0;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    fd = ConnectLocal(path, &err);
    if (fd < 0) SleepMs(10);
  }
  if (fd < 0) return -1;
  std::string frame = BuildRequestFrame(name, "", "");
  bool ok = WriteAll(fd, frame.data(), frame.size(), 60000) && ReadAnswer(fd, 60000, answer);
  CloseSocket(fd);
  return ok ? MsSince(start) : -1;
}

// ---------------------------------------------------------------------------------------
// Phases.

void BurstAndLoad(const Settings& s, const PipeOptions& options) {
  std::printf("\n== %d clients connect at once, then %d checked calls each ==\n", s.clients, s.calls);
  Counters counters;
  std::vector<double> firstCall(static_cast<size_t>(s.clients)), firstTotal(static_cast<size_t>(s.clients));
  std::vector<std::vector<double>> perCall(static_cast<size_t>(s.clients));
  Gate connectGate, callGate;
  std::atomic<int> readyForCalls{0};
  std::vector<std::thread> threads;
  Clock::time_point burstStart;
  for (int i = 0; i < s.clients; ++i) {
    threads.emplace_back([&, i] {
      const size_t me = static_cast<size_t>(i);
      connectGate.Wait();
      Client* client = NewClient(options);
      const std::string key = "load" + std::to_string(i);
      // The first call, timed as the client's own 1000 ms limit sees it; a fresh service
      // has no such cookie yet.
      firstCall[me] = CheckedCall(client, options, "GetCookie", key, "", "", &counters);
      firstTotal[me] = MsSince(burstStart);
      ++readyForCalls;
      callGate.Wait();
      std::string value;
      perCall[me].reserve(static_cast<size_t>(s.calls));
      for (int n = 0; n < s.calls; ++n) {
        if (n % 2 == 0) {
          value = std::to_string(i) + "." + std::to_string(n);
          perCall[me].push_back(CheckedCall(client, options, "SetCookie", key, value, "", &counters));
        } else {
          perCall[me].push_back(CheckedCall(client, options, "GetCookie", key, "", value, &counters));
        }
      }
      client->Abandon();
    });
  }
  burstStart = Clock::now();
  connectGate.Open();
  while (readyForCalls.load() < s.clients) SleepMs(5);
  const long firstTimeouts = counters.timeouts.load();
  auto loadStart = Clock::now();
  callGate.Open();
  for (auto& t : threads) t.join();
  const double loadMs = MsSince(loadStart);

  long over = std::count_if(firstCall.begin(), firstCall.end(), [](double ms) { return ms > 1000; });
  PrintLatencies("first call (Call alone)", firstCall);
  PrintLatencies("first call (from the burst's start, connect included)", firstTotal);
  std::printf("first calls over 1000 ms: %ld; first calls that timed out and were resent: %ld\n", over,
              firstTimeouts);
  std::vector<double> all;
  for (auto& v : perCall) all.insert(all.end(), v.begin(), v.end());
  const double calls = static_cast<double>(all.size());
  std::printf("calls: %.0f in %.2f s = %.0f calls/s\n", calls, loadMs / 1000, calls / (loadMs / 1000));
  PrintLatencies("per call", all);
  std::printf("timed out and resent: %ld, lost: %ld, mismatched: %ld\n", counters.timeouts.load() - firstTimeouts,
              counters.lost.load(), counters.mismatched.load());
  if (counters.lost != 0) Fail("lost answers");
  if (counters.mismatched != 0) Fail("mismatched answers");
}

void StuckClients(const Settings& s, const Service& service) {
  std::printf("\n== %d connected clients that never read, then a broadcast ==\n", s.stuck);
  const std::string& path = service.path();
  int err = 0;
  // An existing client, connected before the broadcast.
  int existing = ConnectLocal(path, &err);
  std::vector<int> stuck;
  for (int i = 0; i < s.stuck; ++i) {
    int fd = ConnectLocal(path, &err);
    if (fd >= 0) stuck.push_back(fd);
  }
  SleepMs(300);  // all accepted
  // A push larger than a connection's socket buffers, so writes to the stuck ones wait.
  const std::string printed = std::string(256 * 1024, 'P');
  std::string printAnswer;
  double printMs = -1;
  std::thread printer([&] {
    auto start = Clock::now();
    Client* c = NewClient(service.options());
    printAnswer = c->Call("Request", "print", "\"" + printed + "\"");
    printMs = MsSince(start);
    c->Abandon();
  });
  SleepMs(100);  // the broadcast is under way
  std::string newAnswer, oldAnswer;
  double oldMs = -1;
  std::thread old([&] {
    // Reads on at once, so the push to it does not make it a stuck client too.
    auto oldStart = Clock::now();
    std::string frame = BuildRequestFrame("Version", "", "");
    if (existing >= 0 && WriteAll(existing, frame.data(), frame.size(), 60000) &&
        ReadAnswer(existing, 60000, &oldAnswer)) {
      oldMs = MsSince(oldStart);
    }
  });
  double newMs = TimedRawCall(path, "Version", &newAnswer);
  old.join();
  printer.join();
  std::printf("new client's Version during the broadcast: %.1f ms\n", newMs);
  std::printf("existing client's Version during the broadcast: %.1f ms\n", oldMs);
  std::printf("the print call itself: %.1f ms, answer \"%s\"\n", printMs, printAnswer.c_str());
  if (newMs < 0 || newAnswer.rfind("1.15,", 0) != 0) Fail("a new client got no answer during the broadcast");
  if (oldMs < 0 || oldAnswer.rfind("1.15,", 0) != 0) Fail("an existing client got no answer during the broadcast");
  if (printAnswer != "1" && printAnswer != kTimeoutAnswer) Fail("the print request was refused");
  // Every stuck client is told to stop once a write to it has waited 1000 ms: after what
  // was written to it, its stream ends. Reading any earlier would unstick it.
  SleepMs(1500);
  int ended = 0;
  std::vector<char> sink(1 << 16);
  for (const int& fd : stuck) {
    size_t got = 0;
    for (;;) {
      IoResult r = ReadSome(fd, sink.data(), sink.size(), 10000);
      if (r.status == IoStatus::kOk) {
        got += r.bytes;
        continue;
      }
      if (r.status == IoStatus::kClosed || r.status == IoStatus::kError) {
        ++ended;
      } else {
        std::printf("stuck client %zu still open after %zu bytes\n", static_cast<size_t>(&fd - stuck.data()), got);
      }
      break;
    }
    CloseSocket(fd);
  }
  CloseSocket(existing);
  std::printf("stuck clients told to stop: %d of %zu\n", ended, stuck.size());
  if (ended != static_cast<int>(stuck.size())) Fail("a stuck client was never told to stop");
}

void BigRequests(const Settings& s, const Service& service) {
  std::printf("\n== %d requests of 64 MiB at once ==\n", s.big);
  // One shared frame: "Version", NUL, a 64 MiB first argument, NUL, NUL.
  const int32_t length = kServerMaxFrame;
  std::string frame(4 + static_cast<size_t>(length), 'b');
  EncodeLength(length, frame.data());
  std::memcpy(frame.data() + 4, "Version", 8);
  frame[frame.size() - 2] = '\0';
  frame[frame.size() - 1] = '\0';

  SleepMs(300);
  const long before = service.StatusKib("VmRSS");
  const bool reset = service.ResetPeak();
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < s.big; ++i) {
    threads.emplace_back([&] {
      int err = 0;
      int fd = ConnectLocal(service.path(), &err);
      std::string answer;
      if (fd >= 0 && WriteAll(fd, frame.data(), frame.size(), 10000) && ReadAnswer(fd, 15000, &answer) &&
          answer.rfind("1.15,", 0) == 0) {
        ++answered;
      } else {
        ++refused;
      }
      CloseSocket(fd);
    });
  }
  for (auto& t : threads) t.join();
  const double ms = MsSince(start);
  const long peak = service.StatusKib("VmHWM");
  std::printf("answered %d, refused %d, in %.0f ms\n", answered.load(), refused.load(), ms);
  if (reset) {
    std::printf("service memory: %.1f MiB before, peak %.1f MiB, rise %.1f MiB\n", before / 1024.0, peak / 1024.0,
                (peak - before) / 1024.0);
  } else {
    std::printf("service memory: peak since start %.1f MiB (could not reset the peak)\n", peak / 1024.0);
  }
  const double budgetMib = static_cast<double>(PipeOptions().requestBudgetBytes) / (1 << 20);
  std::printf("request budget %.0f MiB, goal: a rise of at most %.1f MiB (budget plus 10 %%)\n", budgetMib,
              budgetMib * 1.1);
  if (s.maxPeakMib > 0) std::printf("allowed rise in this run: %ld MiB\n", s.maxPeakMib);
  if (s.maxPeakMib > 0 && reset && (peak - before) / 1024 > s.maxPeakMib) {
    Fail("peak memory rose by more than " + std::to_string(s.maxPeakMib) + " MiB");
  }
  if (!WaitForService(service.options(), 10000)) Fail("no answer after the large requests");
}

void ManyConnects(const Settings& s, const Service& service) {
  std::printf("\n== %d simultaneous connects, each asking Version ==\n", s.connects);
  SleepMs(300);
  std::vector<int> fds;
  int busy = 0, refusedOther = 0;
  const std::string frame = BuildRequestFrame("Version", "", "");
  auto start = Clock::now();
  for (int i = 0; i < s.connects; ++i) {
    int err = 0;
    int fd = ConnectLocal(service.path(), &err);
    if (fd >= 0) {
      fds.push_back(fd);
    } else if (err == EAGAIN) {
      ++busy;
    } else {
      ++refusedOther;
    }
  }
  for (int fd : fds) {
    // Small frames always fit the socket buffer.
    if (!WriteAll(fd, frame.data(), frame.size(), 1000)) continue;
  }
  // Collect the answers as they come.
  std::vector<double> answerMs;
  int reset = 0;
  std::vector<pollfd> waiting;
  for (int fd : fds) waiting.push_back({fd, POLLIN, 0});
  std::vector<std::string> got(fds.size());
  std::vector<bool> done(fds.size(), false);
  size_t open = fds.size();
  while (open > 0 && MsSince(start) < 15000) {
    int rc = ::poll(waiting.data(), waiting.size(), 200);
    if (rc <= 0) continue;
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (done[i] || waiting[i].revents == 0) continue;
      char buf[256];
      IoResult r = ReadSome(waiting[i].fd, buf, sizeof buf, 0);
      if (r.status == IoStatus::kOk) got[i].append(buf, r.bytes);
      bool whole = got[i].size() >= 4 &&
                   got[i].size() >= 4 + static_cast<size_t>(DecodeLength(reinterpret_cast<const unsigned char*>(got[i].data())));
      if (whole) answerMs.push_back(MsSince(start));
      if (!whole && r.status == IoStatus::kOk) continue;
      if (!whole) ++reset;
      done[i] = true;
      waiting[i].fd = -1;
      --open;
    }
  }
  for (int fd : fds) CloseSocket(fd);
  std::printf("connected %zu, queue full (EAGAIN) %d, refused otherwise %d\n", fds.size(), busy, refusedOther);
  std::printf("answered %zu, ended without an answer %d, still waiting %zu\n", answerMs.size(), reset, open);
  PrintLatencies("answer, from the first connect", answerMs);
  if (answerMs.empty()) Fail("no connection of the burst was answered");
  if (open != 0) Fail("connections left hanging");
  if (!WaitForService(service.options(), 10000)) Fail("no answer after the connect burst");
}

int ParseInt(const char* arg, const char* name, int* out) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return 0;
  *out = std::atoi(arg + n + 1);
  return 1;
}

}  // namespace
}  // namespace parvel

int main(int argc, char** argv) {
  using namespace parvel;
  ::signal(SIGPIPE, SIG_IGN);
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    int maxPeak = 0;
    if (std::strcmp(a, "--short") == 0) {
      s.calls = 40;
    } else if (std::strncmp(a, "--service=", 10) == 0) {
      s.service = a + 10;
    } else if (ParseInt(a, "--max-peak-mib", &maxPeak)) {
      s.maxPeakMib = maxPeak;
    } else if (!ParseInt(a, "--clients", &s.clients) && !ParseInt(a, "--calls", &s.calls) &&
               !ParseInt(a, "--stuck", &s.stuck) && !ParseInt(a, "--big", &s.big) &&
               !ParseInt(a, "--connects", &s.connects)) {
      std::printf("unknown argument %s\n", a);
      return 2;
    }
  }
  auto start = Clock::now();
  Service service(s.service);
  if (!WaitForService(service.options(), 20000)) {
    std::printf("FAILED: the service did not answer\n");
    return 1;
  }
  if (s.clients > 0) BurstAndLoad(s, service.options());
  if (s.stuck > 0) StuckClients(s, service);
  if (s.big > 0) BigRequests(s, service);
  if (s.connects > 0) ManyConnects(s, service);
  int status = service.Terminate();
  std::printf("\nservice exit status after SIGTERM: %d; whole run %.1f s\n", status, MsSince(start) / 1000);
  if (status != 0) Fail("the service did not end cleanly");
  std::printf(failures == 0 ? "PASSED\n" : "FAILED (%d)\n", failures);
  return failures == 0 ? 0 : 1;
}
