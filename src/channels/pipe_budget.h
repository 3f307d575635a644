// The memory the pipe server may hold in request bodies across all its connections.
//
// Thread safety: RequestBudget is safe for any number of threads; its lock guards the
// bytes in use and the queue of waiting connections. A BudgetGrant belongs to one thread.
// Ownership: the server owns the budget, which must outlive every grant.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

namespace parvel {

class RequestBudget;

/// Bytes taken from a RequestBudget; given back by Release or when the grant goes away.
class BudgetGrant {
 public:
  BudgetGrant() = default;
  ~BudgetGrant() { Release(); }
  BudgetGrant(const BudgetGrant&) = delete;
  BudgetGrant& operator=(const BudgetGrant&) = delete;
  void Release();
  size_t bytes() const { return bytes_; }

 private:
  friend class RequestBudget;
  RequestBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

/// A total of body bytes shared by all connections. Bodies up to kFreeBytes (the pipe's
/// buffer size) are never counted, so small calls never wait behind large ones; together
/// they stay below 255 times that. Larger bodies wait for room in order of arrival.
class RequestBudget {
 public:
  static constexpr size_t kFreeBytes = 65536;

  explicit RequestBudget(size_t capacity) : capacity_(capacity) {}

  /// Takes `bytes` into *grant (which gives back what it held first): at once when they
  /// are few or fit, else after the connections that came earlier, waiting at most
  /// `waitMs`. False when no room came in time, or `bytes` exceed the whole budget.
  bool Acquire(size_t bytes, int waitMs, BudgetGrant* grant);

  /// Counted bytes in use (for tests).
  size_t InUse();

 private:
  friend class BudgetGrant;
  void Give(size_t bytes);

  const size_t capacity_;
  std::mutex lock_;
  std::condition_variable freed_;
  size_t used_ = 0;             // GUARDED_BY(lock_)
  std::list<uint64_t> queue_;   // GUARDED_BY(lock_): waiting connections, first come first
  uint64_t nextTicket_ = 0;     // GUARDED_BY(lock_)
};

}  // namespace parvel
