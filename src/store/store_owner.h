// What the message store and the merchant list need from their owner, the
// service core. The service implements it; store never depends on service.
//
// Thread safety: every operation may be called from any thread; none of them
// may be called while holding a message store lock that the callee could take
// (NotifyTableUpdate and SetSyncState write to the pipe).
#pragma once

#include <string>

#include "channels/comm.h"
#include "content/content_owner.h"

namespace parvel {

class ContentStore;
class MerchantList;
class MessageStore;

/// The service core as the message store and the merchant list see it.
class StoreOwner : public ContentOwner {
 public:
  /// userFolder of the service; ends with a separator.
  virtual std::string UserFolder() const = 0;
  /// Stores the connection status text; true (and a "sync" push) when it changed.
  virtual bool SetSyncState(const std::string& text) = 0;
  virtual MessageStore* GetMessageStore() = 0;
  /// Null until the service has created it.
  virtual ContentStore* GetContentStore() = 0;
  virtual MerchantList* GetMerchants() = 0;
  /// The service as the channels see it (for Comm workers).
  virtual ChannelHost* GetChannelHost() = 0;
};

}  // namespace parvel
