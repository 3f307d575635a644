// This process's way to the service: one connection that answers synchronous
// calls and hands push messages to HandlePush. The pipe implementation wraps
// the channels' Client; tests use fakes.
//
// Thread safety: Call is used by one thread at a time (the UI thread of the
// browser process, the render thread of a web process). Destroying a link
// only lets go of it: a pipe client is released once its reader has ended.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace parvel {

class MyApp;

/// One client connection to the service.
class ServiceLink {
 public:
  virtual ~ServiceLink() = default;
  /// One request and its answer; "@TIMEOUT" when none came in time, the empty
  /// text when there is no connection or the name is "Log".
  virtual std::string Call(const std::string& name, const std::string& first,
                           const std::string& second) = 0;
};

/// Makes a connected link whose push messages go to HandlePush of `app`.
using ServiceLinkFactory = std::function<std::unique_ptr<ServiceLink>(MyApp* app)>;

/// The pipe link: a channels Client with its reader thread started.
std::unique_ptr<ServiceLink> MakePipeLink(MyApp* app);

}  // namespace parvel
