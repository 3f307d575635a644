/*
 * Counts request-body bytes against a shared capacity. Acquire hands out grants in ticket order
 * under the lock. Give, reached through BudgetGrant::Release, returns bytes and wakes the waiters
 * so they check again.
 */
#include "channels/pipe_budget.h"

#include <algorithm>
#include <chrono>

namespace parvel {

void BudgetGrant::Release() {
  if (budget_ != nullptr && bytes_ > 0) budget_->Give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

bool RequestBudget::Acquire(size_t bytes, int waitMs, BudgetGrant* grant) {
  grant->Release();
  // Small bodies return at once and leave the grant empty.
  if (bytes <= kFreeBytes) return true;
  if (bytes > capacity_) return false;
  std::unique_lock<std::mutex> guard(lock_);
  const uint64_t ticket = nextTicket_++;
  queue_.push_back(ticket);
  // Only the head of the queue may take room, so a 200000-byte body that would fit still waits
  // behind an earlier 500000-byte one. A negative waitMs checks only once.
  const bool granted = freed_.wait_for(guard, std::chrono::milliseconds(std::max(waitMs, 0)), [&] {
    return queue_.front() == ticket && capacity_ - used_ >= bytes;
  });
  queue_.remove(ticket);
  // The next in line may fit now, or may have been waiting behind this one.
  freed_.notify_all();
  if (!granted) return false;
  used_ += bytes;
  grant->budget_ = this;
  grant->bytes_ = bytes;
  return true;
}

size_t RequestBudget::InUse() {
  std::lock_guard<std::mutex> guard(lock_);
  return used_;
}

void RequestBudget::Give(size_t bytes) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    used_ -= std::min(used_, bytes);
  }
  freed_.notify_all();
}

}  // namespace parvel
