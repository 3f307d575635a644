/*
 * Queues answer and push frames for one client socket and writes them without blocking. A single
 * pump thread finishes the writes the socket could not take at once. Answer blocks its caller
 * until its own frame is fully written or writeMs runs out; Push never waits, and hands the Outbox
 * to the pump while bytes remain. All Outbox state sits behind its lock. The pump calls PumpTurn
 * to write when the socket is writable and to end the connection once a push's deadline passes.
 * Ending drops the queue, shuts the socket, sets the optional stop flag and wakes waiting callers;
 * the destructor closes the descriptor.
 */
#include "channels/pipe_outbox.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/clock.h"

namespace parvel {

// A negative writeMs is clamped to 0, so waits and deadlines are never negative.
Outbox::Outbox(int fd, OutboxPump* pump, int writeMs, std::atomic<bool>* stopFlag)
    : fd_(fd), pump_(pump), writeMs_(std::max(writeMs, 0)), stopFlag_(stopFlag) {}

Outbox::~Outbox() { CloseSocket(fd_); }

// Writes with a zero timeout from the front item until the socket would block. Each write resumes
// at item.done, in queue order, so frames never interleave. The caller holds lock_.
void Outbox::WriteLocked(uint64_t now) {
  bool completed = false;
  while (!ended_ && !items_.empty()) {
    Item& item = items_.front();
    const std::string& frame = *item.frame;
    IoResult r = WriteSome(fd_, frame.data() + item.done, frame.size() - item.done, 0);
    if (r.status == IoStatus::kTimeout) break;  // the socket is full for now
    if (r.status != IoStatus::kOk) {
      EndLocked();  // the client has gone
      return;
    }
    // True when this write carried a push past its 4-byte length. Example: done 2, 10 bytes
    // written.
    const bool headDone = item.push && item.done < 4 && item.done + r.bytes >= 4;
    item.done += r.bytes;
    // behind_ counts the queued bytes not yet written, across all items. Push limits it.
    behind_ -= r.bytes;
    const bool whole = item.done == frame.size();
    if (whole) {
      (item.push ? pushes_ : answers_)--;
      // Items finish in queue order, so every seq up to completed_ is fully written. Answer
      // compares its own seq against it.
      completed_ = item.seq;
      items_.pop_front();
      completed = true;
    }
    // Each of a push's two writes, and whatever is ahead of it, gets its own writeMs.
    if (whole || headDone) deadline_ = pushes_ > 0 ? now + static_cast<uint64_t>(writeMs_) : 0;
  }
  // With nothing queued there is nothing to time. Answers alone never set a deadline, so only
  // pushes can make the pump end the connection.
  if (items_.empty()) deadline_ = 0;
  // Wakes Answer callers waiting on answers_ or completed_.
  if (completed) progress_.notify_all();
}

// Runs once; ended_ stays true, so later calls return kClosed or false.
void Outbox::EndLocked() {
  if (ended_) return;
  ended_ = true;
  items_.clear();
  pushes_ = answers_ = 0;
  behind_ = 0;
  deadline_ = 0;
  // Lets the connection's reader end too. Close clears the flag first, so an owner's own close
  // does not raise it.
  if (stopFlag_ != nullptr) *stopFlag_ = true;
  ShutdownSocket(fd_);
  progress_.notify_all();
}

// Registers only once. shared_from_this keeps the Outbox alive while the pump holds it, so an
// Outbox must be owned by a shared_ptr.
void Outbox::WatchLocked() {
  if (watched_) return;
  watched_ = true;
  pump_->Watch(shared_from_this());
}

IoStatus Outbox::Answer(std::string frame) {
  std::unique_lock<std::mutex> guard(lock_);
  const auto wait = std::chrono::milliseconds(writeMs_);
  // Only one answer is queued at a time. A second waits up to writeMs for the first, or returns
  // kTimeout without queueing.
  if (answers_ > 0) {
    progress_.wait_for(guard, wait, [this] { return ended_ || answers_ == 0; });
    if (!ended_ && answers_ > 0) return IoStatus::kTimeout;
  }
  if (ended_) return IoStatus::kClosed;
  const uint64_t seq = ++queued_;
  behind_ += frame.size();
  items_.push_back({std::make_shared<const std::string>(std::move(frame)), 0, false, seq});
  ++answers_;
  WriteLocked(TickMs());
  // Unfinished: the pump takes over, and the caller waits up to another writeMs, so an Answer can
  // block for up to twice writeMs.
  if (completed_ < seq && !ended_) {
    WatchLocked();
    progress_.wait_for(guard, wait, [&] { return ended_ || completed_ >= seq; });
  }
  if (completed_ >= seq) return IoStatus::kOk;
  // On kTimeout the frame stays queued, and the pump keeps writing it.
  return ended_ ? IoStatus::kClosed : IoStatus::kTimeout;
}

bool Outbox::Push(std::shared_ptr<const std::string> frame) {
  std::lock_guard<std::mutex> guard(lock_);
  if (ended_) return false;
  // An empty queue always takes the frame, so a single frame larger than kMaxBehindBytes still
  // goes out.
  if (!items_.empty() && behind_ + frame->size() > kMaxBehindBytes) {
    EndLocked();  // told to stop: it would never catch up
    return false;
  }
  const uint64_t now = TickMs();
  behind_ += frame->size();
  items_.push_back({std::move(frame), 0, true, ++queued_});
  ++pushes_;
  // A running deadline is kept, so new pushes do not give a slow client more time.
  const bool newDeadline = deadline_ == 0;
  if (newDeadline) deadline_ = now + static_cast<uint64_t>(writeMs_);
  WriteLocked(now);
  if (ended_) return false;
  if (!items_.empty()) {
    const bool wasWatched = watched_;
    WatchLocked();
    // A pump already holding this Outbox may be waiting without a deadline.
    if (wasWatched && newDeadline) pump_->Wake();
  }
  return true;
}

void Outbox::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  stopFlag_ = nullptr;
  EndLocked();
}

bool Outbox::Ended() {
  std::lock_guard<std::mutex> guard(lock_);
  return ended_;
}

Outbox::Turn Outbox::PumpTurn(bool writable, uint64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!ended_ && writable) WriteLocked(now);
  // A push still unsent at its deadline means the client reads too slowly.
  if (!ended_ && deadline_ != 0 && now >= deadline_) EndLocked();  // told to stop
  if (ended_ || items_.empty()) {
    watched_ = false;
    // The pump's lock is taken inside this Outbox's lock, as in Watch. Loop calls PumpTurn without
    // its own lock, so the lock order stays one-way.
    pump_->Unwatch(this);
    return {false, 0};
  }
  return {true, deadline_};
}

OutboxPump::OutboxPump() : thread_([this] { Loop(); }) {}

OutboxPump::~OutboxPump() { Stop(); }

// Safe to call twice. The thread is joined before the list is cleared, so no Outbox is released
// during a turn.
void OutboxPump::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.Set();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> guard(lock_);
  watched_.clear();
}

void OutboxPump::Watch(std::shared_ptr<Outbox> outbox) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    watched_.push_back(std::move(outbox));
  }
  wake_.Set();
}

void OutboxPump::Unwatch(const Outbox* outbox) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::find_if(watched_.begin(), watched_.end(), [&](const auto& o) { return o.get() == outbox; });
  if (it != watched_.end()) watched_.erase(it);
}

void OutboxPump::Loop() {
  std::vector<std::shared_ptr<Outbox>> outboxes, live;
  std::vector<int> fds;
  std::vector<char> ready;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) break;
      // A copy, so PumpTurn (which may call Unwatch) runs without the pump's lock.
      outboxes = watched_;
    }
    // First look: drop the finished ones, find the nearest deadline.
    uint64_t now = TickMs();
    uint64_t nearest = std::numeric_limits<uint64_t>::max();
    live.clear();
    fds.clear();
    for (auto& outbox : outboxes) {
      Outbox::Turn turn = outbox->PumpTurn(false, now);
      if (!turn.keep) continue;
      live.push_back(outbox);
      fds.push_back(outbox->fd());
      if (turn.deadline != 0) nearest = std::min(nearest, turn.deadline);
    }
    outboxes.clear();
    int timeoutMs = -1;
    if (nearest != std::numeric_limits<uint64_t>::max()) {
      // -1 waits for writability or a wake only. Example: nearest = now + 250 gives 250. Waits are
      // capped at 60000 ms.
      timeoutMs = nearest <= now ? 0 : static_cast<int>(std::min<uint64_t>(nearest - now, 60000));
    }
    IoResult w = WaitWritableAny(fds, wake_.fd(), timeoutMs, &ready);
    wake_.Reset();
    // A wake restarts the round, to pick up new outboxes or a new deadline.
    if (w.status == IoStatus::kWoken) continue;
    now = TickMs();
    // ready[i] matches live[i] because fds was built in the same order. Outboxes that are not
    // writable still get a turn, to check their deadline.
    for (size_t i = 0; i < live.size(); ++i) live[i]->PumpTurn(w.status == IoStatus::kOk && ready[i] != 0, now);
    live.clear();
  }
}

}  // namespace parvel
