// Updater: keeps the local interface folder D in step with the file list the
// web host publishes, checks files by SHA-1, reports progress through the
// service's status text and counts complete downloads in "version.dat".
//
// Thread safety: run() and everything it calls belong to the updater's own
// thread; `version` is read elsewhere only through the service's status text.
// The host's SetStatus must be thread-safe. Ownership: the service creates the
// updater and keeps it for the life of the process (onFinished does nothing).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "channels/comm.h"
#include "channels/http_fetch.h"
#include "workers/thread.h"

namespace parvel {

/// What the updater needs of the service. Implemented by TallyraService.
class UpdaterHost : public ChannelHost {
 public:
  /// Formats and stores the status text ("1.15,%d,%d,%.200s").
  virtual void SetStatus(int32_t first, int32_t second, const std::string& text) = 0;
  /// The machine-wide data folder, ending with a separator.
  virtual std::string GetCommonFolder() const = 0;
  /// The "/noupdate" switch: program files are neither fetched nor offered.
  virtual bool IsNoUpdate() const = 0;

 protected:
  ~UpdaterHost() = default;
};

/// One usable line of the file list.
struct UpdateEntry {
  std::string name;  ///< relative to D, "/" between at most two folder levels
  std::string sha1;  ///< base64 of the SHA-1 digest of the file's bytes
};

/// Splits a file list into its entries: text up to the first NUL, at most 1000
/// lines, the first ignored, at most 1000 fields a line, lines with fewer than
/// two fields ignored; program files ("_" names) only when they begin with
/// "_win32" and noupdate is off; unsafe names (absolute, "..", deeper than two
/// folder levels) skipped.
std::vector<UpdateEntry> ParseFileList(std::string_view list, bool noupdate);

/// A name that stays inside D: relative, no ".." segment, at most two folder levels.
bool IsSafeUpdateName(std::string_view name);

/// Leading decimal number of a version file's text (blanks and a sign allowed); 0 when none.
int32_t ParseVersionText(std::string_view text);

/// Standard base64 (with "=" fill) of the SHA-1 digest of bytes.
std::string Sha1Base64(std::string_view bytes);

/// The worker. run() never returns unless `stop` is set.
class Updater : public Thread {
 public:
  explicit Updater(UpdaterHost* service);

  void run() override;
  /// The service owns the updater.
  void onFinished() override {}

  /// D: commonFolder + "run/" (or "dev/" with the dev switch).
  std::string LocalFolder() const;
  /// "https://" + web host (or development web host) + "/".
  std::string HostRoot() const;

  /// Reads D + "version.dat" into version (0 when missing, empty or unreadable).
  void ReadVersion();
  /// One check: list, compare, download, save, status reports. Never throws:
  /// a failure ends in "No connection, retrying...". Answers true when it completed.
  bool Check();
  /// The pause after a check: 10 s while version is 0, else 3 hours.
  uint32_t NextPauseMs() const;

  UpdaterHost* const service;
  /// Number of the last complete download; 0 until one has completed.
  int32_t version = 0;
  /// Transport limits; taken from the host's build settings, tests may shorten them.
  FetchSettings fetchSettings;

 protected:
  /// Sleeps ms, waking early when `stop` is set. Tests override it.
  virtual void Pause(uint32_t ms);

 private:
  void CheckOrThrow();
  void WriteVersion(int32_t value);
};

}  // namespace parvel
