// Stands in for the "first instance" demand of CreateNamedPipe (FILE_FLAG_FIRST_PIPE_INSTANCE):
// an exclusive flock on a lock file, held for as long as the object holds it.
//
// Thread safety: one FileLock belongs to one owner; it is not shared between threads.
#pragma once

#include <string>

namespace parvel {

/// An exclusive, non-blocking advisory lock on one file. The lock ends with the object,
/// with Unlock, or with the process, so a crashed holder never blocks a successor.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  /// Creates the file (mode 0600, symlinks refused) when missing and takes the lock
  /// without waiting. False when another holder has it or the file cannot be opened.
  bool TryLock(const std::string& path);
  void Unlock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace parvel
