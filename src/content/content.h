// The base of every unit of content work (a folder's version check, a file's
// download or upload).
//
// Thread safety: `level`, `retryAtMs` and `runningChildren` belong to the
// content store and are read and written only under its queueLock;
// `startedUrgent` is written there too but read by the item's own callers, so
// it is atomic. `poll` and `canStart` are called under that lock and must not
// take a folder's lock.
// Ownership: items are never destroyed by the store; folders live in the
// store's table, files in their folder's table. Items are kept by their owner
// (see Thread): `finished` is the last thing an item's thread touches.
#pragma once

#include <atomic>
#include <cstdint>

#include "workers/thread.h"

namespace parvel {

/// A unit of content work scheduled by `ContentStore` at one of seven levels.
class Content : public Thread {
 public:
  Content() { KeepForOwner(); }

  /// Called under queueLock for every running item.
  virtual void poll() {}
  /// Called under queueLock for a waiting item: may it start now?
  virtual bool canStart() = 0;
  /// Whether a page has asked for the item.
  virtual bool isWanted() = 0;

  /// -1 idle, 0 running, 1 to 7 waiting at that level. GUARDED_BY(queueLock)
  int32_t level = -1;
  /// Started from level 1, 2 or 3 the last time. Written under queueLock.
  std::atomic<bool> startedUrgent{false};
  /// The store's clock (ms) before which a waiting item may not start: the
  /// pause after a failed start or upload. GUARDED_BY(queueLock)
  uint64_t retryAtMs = 0;
  /// The folder a file belongs to; null for folders. Set once at construction.
  Content* parent = nullptr;
  /// How many items with this one as parent are running. GUARDED_BY(queueLock)
  /// Lets a folder's canStart answer without its own lock.
  int32_t runningChildren = 0;
};

}  // namespace parvel
