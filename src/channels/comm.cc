#include "channels/comm.h"

#include <utility>

namespace parvel {

std::string ApiAddress(const BuildSettings& settings, bool dev) {
  return "https://" + settings.apiHost + (dev ? "/production/auth-dev" : "/production/auth");
}

Comm::Comm(ChannelHost* service, std::string body, std::string tag)
    : service(service),
      body(std::move(body)),
      tag(std::move(tag)),
      fetchSettings(FetchSettings::FromBuild(service->GetBuildSettings())) {}

void Comm::run() {
  const std::string url = ApiAddress(service->GetBuildSettings(), service->IsDev());
  MessageSink* store = service->GetMessageSink();
  // A FetchError ends run; the thread procedure reports it and the message
  // store keeps the message for a later attempt.
  const std::string answer = HttpFetch(store, url, body, fetchSettings).Text();
  if (!tag.empty() && store != nullptr) {
    // The brackets make one object, or several comma-separated ones, a JSON array.
    store->Enqueue(2, "[" + answer + "]", tag, "", "");
  }
}

}  // namespace parvel
