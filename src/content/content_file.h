// One file of a content folder: its state against the content host, its
// version, and (in the root folder) its text in memory.
//
// Thread safety: state, version and memoryText are guarded by the folder's
// lock; `wanted` is set under it and read anywhere (atomic). Store takes the
// folder's lock itself; GetContent and SetServerVersion expect it held.
// Ownership: the folder's table owns the file; the store never destroys it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "content/content.h"

namespace parvel {

class ContentFolder;

/// A content file and its unit of work (download from the content host).
class ContentFile : public Content {
 public:
  /// Sets the fields and queues the file by its state (-2 at 4; -1, -4 at 6;
  /// else at 6 when a newer version is known).
  ContentFile(ContentFolder* folder, int32_t state, int32_t version, const std::string& name,
              const std::string& memoryText);

  /// Root folder: memoryText; otherwise the local copy ("" when unreadable).
  /// REQUIRES(folder->lock)
  std::string GetContent();
  /// A page's (or the message store's) save of a changed text.
  void Store(const std::string& text, int32_t version);
  /// A version announced by the content host; true when it changed.
  /// REQUIRES(folder->lock)
  bool SetServerVersion(int32_t v);

  void run() override;
  /// Requeues by state; the object stays in its folder.
  void onFinished() override;
  bool canStart() override;
  bool isWanted() override { return wanted.load(); }

  ContentFolder* const folder;
  /// Written under the folder's lock; atomic because canStart reads it under
  /// the store's queueLock alone.
  std::atomic<int32_t> state;  // GUARDED_BY(folder->lock) for writes
  int32_t version; // GUARDED_BY(folder->lock)
  const std::string name;
  std::string memoryText;  // GUARDED_BY(folder->lock)
  std::atomic<bool> wanted{false};
};

}  // namespace parvel
