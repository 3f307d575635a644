// The message store's outside input: message files read from disk, answers
// from the service and texts handed over by nearby devices, and the account
// texts the tables are built from. The first byte picks the road.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "content/content_store.h"
#include "store/message_store.h"
#include "store/store_test_owner.h"

namespace {

struct Harness {
  Harness() {
    char pattern[] = "/tmp/parvel-fuzz-store-XXXXXX";
    owner.common = std::string(mkdtemp(pattern)) + "/";
    owner.user = owner.common + "user/";
    parvel::testing::PrivateConfigHome();
    content = new parvel::ContentStore(&owner);
    content->SetStarterForTest([](parvel::Content*) {});
    owner.contentStore = content;
    store = new parvel::MessageStore(&owner);
    owner.messageStore = store;
  }
  parvel::testing::FakeStoreOwner owner;
  parvel::ContentStore* content;
  parvel::MessageStore* store;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  if (size < 1) return 0;
  const uint8_t road = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    std::lock_guard<std::mutex> guard(h->store->queueLock);
    h->store->messages.clear();
  }
  switch (road % 4) {
    case 0:
      h->store->LoadMessagesText(text);
      break;
    case 1:
      h->store->HandleQueueItem(parvel::QueueItem{2, text, "X-1", "", ""});
      break;
    case 2:
      h->store->HandleQueueItem(parvel::QueueItem{3, text, "", "AAAAAAAA.00000001", road & 4 ? "~" : ""});
      break;
    default: {
      const size_t cut = text.find('\n');
      std::lock_guard<std::mutex> guard(h->store->settingsLock);
      h->store->loginStatus = text.substr(0, cut);
      h->store->accountInfo = cut == std::string::npos ? std::string() : text.substr(cut + 1);
      break;
    }
  }
  h->store->AccountTable();
  h->store->MessagesSince(0);
  h->store->ArchiveMessagesAt(2000000000);
  return 0;
}
