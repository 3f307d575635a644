// One named folder of the content database (or the root folder, which keeps
// in-memory texts shared between the message store and the pages).
//
// Thread safety: Save, Load, NeedFile, ReadLocal, WriteLocal and the version
// list operations may be called from any thread. `lock` guards `files`, every
// file's state, version and memory text, and the folder's files on disk.
// Lock order: `lock` before the store's queueLock; the message store's
// GetOfflineCount/TouchFolder may be called with `lock` held.
// Disk: every file is replaced atomically (never rewritten in place); the
// version list is written only after the files it calls current are synced.
// Ownership: the store's table owns the folder; the folder owns its files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "channels/http_fetch.h"
#include "content/content.h"

namespace parvel {

class ContentFile;
class ContentOwner;
class ContentStore;

/// Kinds of file names, by their endings.
bool IsDataFile(std::string_view name);     // ".dat", ".tr"
bool IsTextFile(std::string_view name);     // ".txt"
bool IsEncodedFile(std::string_view name);  // ".jpeg", ".jpg", ".png", ".ttf", ".gz"

/// How a decimal text read (ParseContentNumber).
enum class NumberParse { kOk, kNoDigits, kOutOfRange };

/// Reads a decimal integer as the standard string-to-integer conversion does
/// (leading white space and a sign allowed, trailing characters ignored), and
/// checks that it fits 32 bits. On kOutOfRange *out holds the nearest bound.
NumberParse ParseContentNumber(const std::string& text, int32_t* out);

/// A file name with its version or state, as a version list gives it.
using VersionEntry = std::pair<std::string, int32_t>;

/// Reads the content host's version list of a folder (each member a decimal
/// text) into *entries, in the list's order, leaving out names that would
/// leave the folder. False at the first value that is not a 32-bit decimal
/// text; *entries then holds the members before it.
bool ParseHostVersions(const std::string& text, std::vector<VersionEntry>* entries);

/// Reads a local version list (each member a number: the file's state). Drops
/// states out of 32 bits, -4, and names that would leave the folder.
std::vector<VersionEntry> ParseLocalVersions(const std::string& text);

/// Whether a folder or file name given from outside (a page, a host list) stays
/// inside the content database: not absolute, no ".." segment, no backslash,
/// no NUL. A "/" inside a file name is allowed (it makes a sub-path).
bool IsSafeContentName(std::string_view name);

/// Root files whose every save wakes the message store: the receipt of the
/// sale a till waits for. "advertise.dat" is where the pages keep it;
/// "advertise" is the older name.
inline bool WakesMessageStore(std::string_view rootFileName) {
  return rootFileName == "advertise" || rootFileName == "advertise.dat";
}

/// A content folder: its files' table, its local version list, and the version
/// check that keeps it in step with the content host.
class ContentFolder : public Content {
 public:
  /// Called only by ContentStore::GetFolder. A named folder creates its
  /// directory, reads its local version list and queues its first check at 5.
  ContentFolder(ContentStore* store, const std::string& name);
  ~ContentFolder() override;

  // Page and message-store operations.
  /// Always true.
  bool Save(const std::string& fileName, const std::string& text, int32_t version);
  std::string Load(const std::string& fileName);
  bool NeedFile(const std::string& fileName, bool force);

  // Local primitives.
  /// Whole file; Base64 of the bytes for encoded files. Throws
  /// std::runtime_error("Cannot open file").
  std::string ReadLocal(const std::string& fileName);
  /// Writes (Base64-decoding encoded files); failures are swallowed. The root
  /// folder has no directory: nothing of it reaches the disk.
  void WriteLocal(const std::string& fileName, const std::string& text);
  /// Replaces the local file with the raw bytes atomically, creating the
  /// sub-folders of a name with "/" inside the folder. False when it could not
  /// (root folder, unsafe name, disk error); the old file then stays. The
  /// bytes reach the disk for sure before the next version list is written.
  bool WriteLocalBytes(const std::string& fileName, std::string_view bytes);
  /// WriteLocalBytes in two steps, so the bytes are written without the lock:
  /// a temporary file beside the local one (path, or "" on failure) ...
  std::string StageLocalBytes(const std::string& fileName, std::string_view bytes);
  /// ... put in place (or removed when that fails). REQUIRES(lock)
  bool CommitLocalBytes(const std::string& staged, const std::string& fileName);
  /// Fetches "folder/file" from the content host; empty for a 404 or no "/".
  /// Throws HttpFetch's error when the host cannot be reached.
  AnswerBuffer Download(const std::string& key);
  /// The content host address of a file of this folder.
  std::string ContentAddress(const std::string& fileName) const;
  void LoadLocalVersions();
  /// Writes the local version list now (durably, after the files it records).
  void SaveLocalVersions(bool force);
  /// A download changed a state: the list is written by FlushVersions.
  void NoteVersionsChanged() { versionsDirty_ = true; }
  /// Writes a changed list once the folder's downloads are done (folderIdle),
  /// or when the last write is kVersionsFlushMs old. Until then a crash only
  /// costs fetching the newest files again.
  void FlushVersions(bool folderIdle);
  static constexpr uint64_t kVersionsFlushMs = 1000;

  // The version check.
  bool CheckVersions();
  bool ApplyServerVersion(int32_t v, const std::string& fileName);

  void run() override;
  /// The folder stays; its run requeues it.
  void onFinished() override {}
  bool canStart() override;
  bool isWanted() override { return true; }

  /// Creates a file (s, w) and enters it in `files`. REQUIRES(lock)
  ContentFile* CreateFile(int32_t state, int32_t version, const std::string& fileName);
  /// The file of that name or null. REQUIRES(lock)
  ContentFile* FindFile(const std::string& fileName);

  ContentStore* Store() const { return store_; }
  ContentOwner* Service() const;
  bool IsRoot() const { return name.empty(); }

  /// Lower-cased name given at construction; "" for the root folder.
  const std::string name;
  /// "" for the root folder, else databaseFolder + "/" + name + "/".
  const std::string directory;
  std::mutex lock;
  std::unordered_map<std::string, std::unique_ptr<ContentFile>> files;  // GUARDED_BY(lock)
  bool ready = false;                                                   // GUARDED_BY(lock)
  int32_t offlineMark = 0;                                              // GUARDED_BY(lock)

 private:
  ContentStore* const store_;
  /// The local version list has been read (a named folder's check waits).
  std::atomic<bool> loaded_{false};
  /// Files replaced since the last sync of the disk.
  std::atomic<bool> unsyncedWrites_{false};
  std::atomic<bool> versionsDirty_{false};
  uint64_t lastVersionsWriteMs_ = 0;  // GUARDED_BY(lock)
};

}  // namespace parvel
