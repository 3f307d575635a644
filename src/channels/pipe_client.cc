#include "channels/pipe_client.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"

namespace parvel {
namespace {

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

int64_t NowMs() { return static_cast<int64_t>(TickMs()); }

bool IsPush(const std::string& text) { return !text.empty() && text[0] == kPushMark; }

// How long the reader leaves the socket to callers after it saw one active.
constexpr int kParkMs = 2;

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
  if (pipe >= 0) {
    writer_ = std::make_unique<FrameWriter>(pipe);
    source_ = std::make_unique<SocketFrameSource>(pipe);
  }
}

Client::~Client() {
  writer_.reset();
  source_.reset();
  CloseSocket(pipe);
}

ClientRead Client::ReadFrame(std::string* text) {
  const std::function<void()> activity = [this] { lastActivity = NowMs(); };
  return ReadClientFrame(*source_, stop, timings_, activity, text);
}

void Client::SetPending(std::string text) {
  {
    std::lock_guard<std::mutex> guard(answerLock);
    pending = std::move(text);
  }
  answerReady.notify_all();
}

uint64_t Client::QueuePush(std::string text) {
  uint64_t seq;
  {
    std::lock_guard<std::mutex> guard(pushLock_);
    queuedPushes_.push_back(std::move(text));
    seq = ++pushesQueued_;
  }
  wake_.Set();
  return seq;
}

void Client::DeliverQueuedPushes() {
  for (;;) {
    std::string text;
    {
      std::lock_guard<std::mutex> guard(pushLock_);
      if (queuedPushes_.empty()) return;
      text = std::move(queuedPushes_.front());
      queuedPushes_.pop_front();
    }
    if (onPush) onPush(std::move(text), context);
    {
      std::lock_guard<std::mutex> guard(pushLock_);
      ++pushesDelivered_;
    }
    pushesDone_.notify_all();
  }
}

void Client::TokenReleased() {
  {
    std::lock_guard<std::mutex> guard(answerLock);
    ++tokenReleases_;
  }
  answerReady.notify_all();
}

void Client::run() {
  if (pipe < 0) return;
  for (;;) {
    if (stop) break;
    DeliverQueuedPushes();
    if (callActive_) {
      // A caller is reading its answer itself. Calls come in bursts, so the socket is
      // watched again only once none has been active for a moment; a push in that gap
      // waits at most kParkMs.
      if (wake_.Wait(kParkMs)) wake_.Reset();
      continue;
    }
    std::unique_lock<std::mutex> token(readLock_, std::try_to_lock);
    if (!token.owns_lock()) continue;  // a caller is reading: it has set callActive_
    bool queued;
    {
      std::lock_guard<std::mutex> guard(pushLock_);
      queued = !queuedPushes_.empty();
    }
    if (queued) {
      // Pushes a caller read go first.
      token.unlock();
      TokenReleased();
      continue;
    }
    if (!source_->Buffered()) {
      // Wait for bytes without holding the token, so a caller can take over.
      token.unlock();
      TokenReleased();
      IoResult w = WaitReadable(pipe, wake_.fd(), timings_.waitStepMs);
      if (w.status == IoStatus::kTimeout) continue;
      if (w.status == IoStatus::kWoken) {
        wake_.Reset();
        continue;
      }
      if (w.status != IoStatus::kOk) break;
      if (callActive_ || !token.try_lock()) continue;
      // A caller may have taken the bytes meanwhile.
      if (!source_->Buffered() && WaitReadable(pipe, -1, 0).status == IoStatus::kTimeout) {
        token.unlock();
        TokenReleased();
        continue;
      }
    }
    std::string text;
    ClientRead r = ReadFrame(&text);
    token.unlock();
    TokenReleased();
    if (r == ClientRead::kEnd) break;
    if (r == ClientRead::kSkip) continue;
    // A push never satisfies a waiting call.
    if (IsPush(text)) {
      if (onPush) onPush(std::move(text), context);
    } else {
      SetPending(std::move(text));
    }
  }
  ended_ = true;
  answerReady.notify_all();
  DeliverQueuedPushes();
}

void Client::onFinished() {
  // Whichever of Abandon and the reader's end comes second destroys the client.
  if (released_.exchange(true)) delete this;
}

void Client::Stop() {
  stop = true;
  // The reader sees the end of the stream at once instead of at its next 200 ms step.
  ShutdownSocket(pipe);
  wake_.Set();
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

void Client::EndCall() { callActive_ = false; }

std::string Client::Call(const std::string& name, const std::string& first, const std::string& second) {
  std::lock_guard<std::mutex> serial(callLock_);
  if (pipe < 0) return std::string();
  {
    // An answer that came too late for the previous call is dropped here.
    std::lock_guard<std::mutex> guard(answerLock);
    pending.reset();
  }
  callActive_ = true;
  // A failed or timed-out write is not an answer: the wait below runs into "@TIMEOUT".
  writer_->Send(BuildRequestFrame(name, first, second), 4, timings_.writeMs, timings_.writeMs);
  if (name == "Log") {
    EndCall();
    return std::string();
  }

  const int64_t start = NowMs();
  lastActivity = start;
  auto timedOut = [&] {
    const int64_t now = NowMs();
    return now - lastActivity.load() > timings_.answerIdleMs || now - start > timings_.answerTotalMs;
  };
  std::string answer;
  uint64_t lastQueued = 0;  // the last push this call read and queued
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(answerLock);
      if (pending) {
        answer = std::move(*pending);
        pending.reset();
        break;
      }
    }
    const int64_t now = NowMs();
    const int64_t idleLeft = timings_.answerIdleMs - (now - lastActivity.load());
    const int64_t totalLeft = timings_.answerTotalMs - (now - start);
    if (idleLeft < 0 || totalLeft < 0) {
      answer = kTimeoutAnswer;
      break;
    }
    const int step = static_cast<int>(std::min<int64_t>({timings_.answerPollMs, idleLeft + 1, totalLeft + 1}));

    // Read the answer on this thread when the bytes are free to take; otherwise the reader
    // is in the middle of a frame and hands the answer over, or lets go of the bytes.
    uint64_t releases;
    {
      std::lock_guard<std::mutex> guard(answerLock);
      releases = tokenReleases_;
    }
    std::unique_lock<std::mutex> token(readLock_, std::try_to_lock);
    if (token.owns_lock() && !ended_) {
      if (!source_->Buffered()) {
        IoResult w = WaitReadable(pipe, -1, step);
        if (w.status == IoStatus::kTimeout) continue;
        if (w.status != IoStatus::kOk) {
          ended_ = true;
          continue;
        }
      }
      std::string text;
      ClientRead r = ReadFrame(&text);
      // Queued while the bytes are still ours, so the reader cannot hand a later push
      // to onPush before this one.
      const bool push = r == ClientRead::kFrame && IsPush(text);
      if (push) lastQueued = QueuePush(std::move(text));
      token.unlock();
      if (r == ClientRead::kEnd) {
        ended_ = true;
        continue;
      }
      if (r == ClientRead::kSkip || push) continue;
      answer = std::move(text);
      break;
    }
    if (token.owns_lock()) token.unlock();
    std::unique_lock<std::mutex> guard(answerLock);
    answerReady.wait_for(guard, std::chrono::milliseconds(step),
                         [&] { return pending.has_value() || (!ended_ && tokenReleases_ != releases); });
  }
  if (lastQueued != 0 && answer != kTimeoutAnswer) {
    // Pushes that came before the answer are handled before it is returned, as when the
    // reader reads every frame; a handler that takes too long times the call out.
    std::unique_lock<std::mutex> guard(pushLock_);
    while (pushesDelivered_ < lastQueued) {
      if (timedOut()) {
        answer = kTimeoutAnswer;
        break;
      }
      pushesDone_.wait_for(guard, std::chrono::milliseconds(timings_.answerPollMs));
    }
  }
  EndCall();
  return answer;
}

}  // namespace parvel
