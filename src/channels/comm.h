// Comm: a short-lived worker that posts one request to the service's API and
// hands the answer to the message store's queue. Also the two small interfaces
// through which the channels reach the service and its message store without
// depending on them.
//
// Thread safety: a Comm runs on its own thread and touches only its own fields
// and the host's thread-safe operations. Ownership: a started Comm destroys
// itself when its request has ended (Thread's default onFinished); the host and
// its message store must outlive it (they live for the whole process).
#pragma once

#include <cstdint>
#include <string>

#include "channels/build_settings.h"
#include "channels/http_fetch.h"
#include "workers/thread.h"

namespace parvel {

/// The message store as the channels see it: request events and the answer queue.
class MessageSink : public FetchObserver {
 public:
  virtual void Enqueue(int32_t kind, const std::string& body, const std::string& id,
                       const std::string& origin, const std::string& prefix) = 0;

 protected:
  ~MessageSink() = default;
};

/// The service as the channels and the updater see it. Implemented by TallyraService.
class ChannelHost {
 public:
  /// The "/dev" switch: development hosts and paths.
  virtual bool IsDev() const = 0;
  /// The message store, or null while the service has none.
  virtual MessageSink* GetMessageSink() = 0;
  /// Hosts and CA bundle of this build.
  virtual const BuildSettings& GetBuildSettings() const = 0;

 protected:
  ~ChannelHost() = default;
};

/// The API endpoint for the dev switch: "https://" + API host + "/production/auth"
/// or "/production/auth-dev".
std::string ApiAddress(const BuildSettings& settings, bool dev);

/// One API request on its own thread; the answer goes to the message store.
class Comm : public Thread {
 public:
  /// tag: the message store's key for the answer; empty when no answer is wanted.
  Comm(ChannelHost* service, std::string body, std::string tag);

  void run() override;

  ChannelHost* const service;
  const std::string body;
  const std::string tag;
  /// Transport limits; taken from the host's build settings, tests may shorten them.
  FetchSettings fetchSettings;
};

}  // namespace parvel
