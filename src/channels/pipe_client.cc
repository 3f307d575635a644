#include "channels/pipe_client.h"

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/unix_socket.h"

namespace parvel {
namespace {

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

int64_t NowMs() { return static_cast<int64_t>(TickMs()); }

}  // namespace

Client::Client(void* context, PushHandler onPush, PipeOptions options)
    : onPush(std::move(onPush)), context(context), timings_(options.timings) {
  const std::string path = PipePathOf(options);
  const std::string folder = FolderOf(path);
  for (int attempt = 0; attempt < timings_.connectAttempts; ++attempt) {
    // A socket is trusted only inside the user's own private folder.
    if (IsPrivateFolder(folder)) {
      int error = 0;
      pipe = ConnectLocal(path, &error);
      if (pipe >= 0) break;
    }
    SleepMs(static_cast<uint32_t>(timings_.connectRetryMs));
  }
  if (pipe >= 0) writer_ = new FrameWriter(pipe);
}

Client::~Client() {
  delete writer_;
  CloseSocket(pipe);
}

void Client::run() {
  if (pipe < 0) return;
  SocketFrameSource source(pipe);
  const std::function<void()> activity = [this] { lastActivity = NowMs(); };
  for (;;) {
    std::string text;
    ClientRead r = ReadClientFrame(source, stop, timings_, activity, &text);
    if (r == ClientRead::kEnd) break;
    if (r == ClientRead::kSkip) continue;
    if (!text.empty() && text[0] == kPushMark) {
      // A push never satisfies a waiting call.
      if (onPush) onPush(std::move(text), context);
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(answerLock);
      pending = std::move(text);
      pendingSet_.store(true, std::memory_order_release);
    }
    answerReady.notify_all();
  }
}

void Client::onFinished() {
  // Whichever of Abandon and the reader's end comes second destroys the client.
  if (released_.exchange(true)) delete this;
}

void Client::Stop() {
  stop = true;
  // The reader sees the end of the stream at once instead of at its next 200 ms step.
  ShutdownSocket(pipe);
}

void Client::Abandon() {
  Stop();
  if (released_.exchange(true)) delete this;
}

void Client::Close() {
  Stop();
  while (!finished.load()) SleepMs(1);
  Abandon();
}

std::string Client::Call(const std::string& name, const std::string& first, const std::string& second) {
  std::lock_guard<std::mutex> serial(callLock_);
  if (pipe < 0) return std::string();
  {
    // An answer that came too late for the previous call is dropped here.
    std::lock_guard<std::mutex> guard(answerLock);
    pending.reset();
    pendingSet_.store(false, std::memory_order_relaxed);
  }
  // A failed or timed-out write is not an answer: the wait below runs into "@TIMEOUT".
  writer_->Send(BuildRequestFrame(name, first, second), 4, timings_.writeMs, timings_.writeMs);
  if (name == "Log") return std::string();

  // Stay awake briefly: a local answer usually comes within microseconds, and taking it
  // without sleeping saves a wake-up on every call.
  const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(timings_.answerSpinUs);
  while (!pendingSet_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinUntil) {
    std::this_thread::yield();
  }

  std::unique_lock<std::mutex> guard(answerLock);
  const int64_t start = NowMs();
  lastActivity = start;
  for (;;) {
    if (pending) {
      std::string answer = std::move(*pending);
      pending.reset();
      pendingSet_.store(false, std::memory_order_relaxed);
      return answer;
    }
    const int64_t now = NowMs();
    if (now - lastActivity.load() > timings_.answerIdleMs || now - start > timings_.answerTotalMs) {
      return kTimeoutAnswer;
    }
    answerReady.wait_for(guard, std::chrono::milliseconds(timings_.answerPollMs));
  }
}

}  // namespace parvel
