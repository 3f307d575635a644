// Test support for the pipe channel over real sockets and threads: shortened timings, a
// recording handler, a push collector and a fixture with a private socket folder, servers,
// clients and raw connections.
//
// Thread safety: RecordingHandler and Pushes are called from connection and reader threads
// (their locks guard them); the fixture itself is used by the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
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
namespace pipe_testing {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

inline int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

inline PipeTimings Fast() {
  PipeTimings t;
  t.createRetryMs = 50;
  t.waitStepMs = 20;
  t.serverBodyReadMs = 300;
  t.writeMs = 500;
  t.clientBodyReadMs = 100;
  t.connectAttempts = 3;
  t.connectRetryMs = 20;
  t.answerIdleMs = 500;  // with room for a busy machine
  t.answerTotalMs = 2000;
  t.answerPollMs = 10;
  t.reconnectPauseMs = 20;
  return t;
}

/// Answers "name|first|second" unless the test gives its own answer; records every call.
class RecordingHandler : public CallHandler {
 public:
  std::string HandleCall(const std::string& name, const std::string& first, const std::string& second) override {
    {
      std::lock_guard<std::mutex> g(lock);
      calls.push_back({name, first, second});
    }
    if (answer) return answer(name, first, second);
    return name + "|" + first + "|" + second;
  }
  size_t CallCount() {
    std::lock_guard<std::mutex> g(lock);
    return calls.size();
  }
  std::function<std::string(const std::string&, const std::string&, const std::string&)> answer;
  std::mutex lock;
  std::vector<PipeRequest> calls;
};

/// Collects push messages from a client's reader thread.
struct Pushes {
  void Add(std::string text) {
    std::lock_guard<std::mutex> g(lock);
    texts.push_back(std::move(text));
    changed.notify_all();
  }
  bool WaitFor(size_t count, int ms = 5000) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return texts.size() >= count; });
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> g(lock);
    return texts;
  }
  PushHandler Handler() {
    return [this](std::string text, void*) { Add(std::move(text)); };
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> texts;
};

/// A private temporary folder holding the socket's own folder.
class PipeTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parvel-pipe-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    options_.path = root_ + "/run/PARVEL_SERVER_ACTION";
    options_.timings = Fast();
  }
  void TearDown() override {
    servers_.clear();
    std::filesystem::remove_all(root_);
  }

  struct Running {
    std::unique_ptr<PipeServer> server;
    std::thread thread;
    ~Running() {
      server->Close();
      thread.join();
    }
  };

  PipeServer* StartServer(CallHandler* handler, bool waitListening = true) {
    auto r = std::make_unique<Running>();
    r->server = std::make_unique<PipeServer>(handler, options_);
    PipeServer* s = r->server.get();
    r->thread = std::thread([s] { s->Run(); });
    servers_.push_back(std::move(r));
    if (waitListening) WaitUntil([s] { return s->Listening(); });
    return s;
  }
  void StopServer(PipeServer* s) {
    for (auto it = servers_.begin(); it != servers_.end(); ++it) {
      if ((*it)->server.get() == s) {
        servers_.erase(it);
        return;
      }
    }
  }

  /// A started client, closed at the end of the scope, so no push reaches a handler that
  /// has gone.
  struct ClientRef {
    Client* c;
    explicit ClientRef(Client* client) : c(client) { StartThread(c); }
    ~ClientRef() { c->Close(); }
    Client* operator->() { return c; }
  };
  std::unique_ptr<ClientRef> NewClient(Pushes* pushes = nullptr) {
    return NewClientWith(pushes ? pushes->Handler() : PushHandler());
  }
  std::unique_ptr<ClientRef> NewClientWith(PushHandler handler) {
    return std::make_unique<ClientRef>(new Client(nullptr, std::move(handler), options_));
  }

  static bool WaitUntil(const std::function<bool()>& cond, int ms = 5000) {
    auto start = Clock::now();
    while (!cond()) {
      if (ElapsedMs(start) > ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  /// A connection that speaks raw bytes, for frames a Client would never send.
  struct Raw {
    int fd = -1;
    explicit Raw(const std::string& path) {
      int err = 0;
      fd = ConnectLocal(path, &err);
    }
    ~Raw() { CloseSocket(fd); }
    void Write(const std::string& bytes) {
      size_t done = 0;
      while (done < bytes.size()) {
        IoResult r = WriteSome(fd, bytes.data() + done, bytes.size() - done, 2000);
        ASSERT_EQ(r.status, IoStatus::kOk);
        done += r.bytes;
      }
    }
    /// Reads exactly n bytes; fewer when the stream ends or nothing comes for `ms`.
    std::string Read(size_t n, int ms = 2000) {
      std::string out(n, '\0');
      size_t done = 0;
      while (done < n) {
        IoResult r = ReadSome(fd, out.data() + done, n - done, ms);
        if (r.status != IoStatus::kOk) break;
        done += r.bytes;
      }
      out.resize(done);
      return out;
    }
    /// True when the server has ended this connection.
    bool Closed(int ms = 3000) {
      char c;
      IoResult r = ReadSome(fd, &c, 1, ms);
      return r.status == IoStatus::kClosed;
    }
  };

  static std::string Le(int32_t length) {
    char b[4];
    EncodeLength(length, b);
    return std::string(b, 4);
  }

  // Declared before servers_: the handlers outlive every connection that calls them.
  RecordingHandler h, h2;
  std::atomic<bool> busyDone{false};
  std::atomic<PipeServer*> current{nullptr};
  std::string root_;
  PipeOptions options_;
  std::vector<std::unique_ptr<Running>> servers_;
};

}  // namespace pipe_testing
}  // namespace parvel
