// One file of a content folder: its state against the content host, its
// version, and (in the root folder) its text in memory.
//
// Thread safety: state, version, memoryText and saveCount are guarded by the
// folder's lock; `wanted` is set under it and read anywhere (atomic). Store
// takes the folder's lock itself; GetContent and SetServerVersion expect it
// held. followUpLevel_ and retryPauseMs_ pass from run to onFinished on the
// file's own thread.
// Ownership: the folder's table owns the file; the store never destroys it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "content/content.h"

namespace parvel {

class ContentFolder;

/// A content file and its unit of work (download from the content host, or
/// upload of a page's save to the service).
class ContentFile : public Content {
 public:
  /// Pause before a failed upload (no signature, no or a bad answer) is sent
  /// again, so a refusing or broken service is not asked in a tight loop.
  static constexpr uint32_t kUploadRetryPauseMs = 30000;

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
  /// Page saves so far; a run that sees it change did not see the page's text.
  uint32_t saveCount = 0;  // GUARDED_BY(folder->lock)

 private:
  void Upload(int32_t startVersion, uint32_t startSaves);
  void Download(int32_t startVersion, uint32_t startSaves);

  /// Level at which a successful run asks to run again (a newer version was
  /// announced while it ran); -1 for none.
  int32_t followUpLevel_ = -1;
  /// Pause before the next try of a failed run.
  uint32_t retryPauseMs_ = 0;
};

}  // namespace parvel
