// What the content items need from the layers above them (the service core and
// the message store). The service implements it; the content library only sees
// this interface, so content never depends on store or service.
//
// Thread safety: every operation may be called from any thread, also while the
// caller holds a content folder's lock (GetOfflineCount, TouchFolder). An
// implementation must therefore never call back into a folder from here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "channels/build_settings.h"
#include "channels/http_fetch.h"

namespace parvel {

/// The owner of the content store, as the folders and files see it.
class ContentOwner {
 public:
  virtual ~ContentOwner() = default;

  /// commonFolder of the service; ends with a separator.
  virtual std::string CommonFolder() const = 0;
  /// Hosts (the content host above all) and the CA bundle.
  virtual const BuildSettings& Settings() const = 0;
  /// Tells the pages that a table (or root file, or "folder/file") changed.
  virtual void NotifyTableUpdate(const std::string& table) = 0;
  /// The service's answer to "GetCookie" (the root file "sync.dat" reads "sync").
  virtual std::string GetCookie(const std::string& key) = 0;

  // The message store's side.
  virtual void TouchFolder(const std::string& name) = 0;
  virtual int32_t GetOfflineCount() = 0;
  /// Snapshot of the recently used folders (name, seconds since 1970).
  virtual std::vector<std::pair<std::string, int32_t>> CopyFolders() = 0;
  virtual std::string AccountTable() = 0;
  virtual std::string MessagesSince(int32_t number) = 0;
  /// Wakes the message store's loop (the root files "advertise" and "advertise.dat").
  virtual void Wake() = 0;

  // Uploads of page files.
  /// The signed-in user of the message store.
  virtual std::string StoreUserId() = 0;
  /// The message store's SignText with the device certificate; "" on failure.
  virtual std::string SignText(const std::string& text) = 0;
  /// The API endpoint for the dev switch.
  virtual std::string ApiAddress() const = 0;
  /// Told about request starts and successes (the message store); may be null.
  virtual FetchObserver* GetFetchObserver() = 0;

  // The merchant list's side.
  virtual std::string NearbyTable() = 0;
};

}  // namespace parvel
