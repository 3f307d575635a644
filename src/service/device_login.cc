// The "Post" call: the log-in pages' data, with this device's identity and
// key, sealed for the service and sent as the one unsigned message ("~~~").

#include "identity/device_identity.h"
#include "json/json.h"
#include "service/tallyra_service.h"
#include "store/message_store.h"

namespace parvel {

void TallyraService::DeviceLogin(const std::string& text) {
  MessageStore* store = messageStore.load();
  if (store == nullptr) return;
  std::string device, token;
  {
    std::lock_guard<std::mutex> guard(store->settingsLock);
    device = store->deviceId;
    token = store->pushToken;
  }
  std::string sealedText = text;
  JSONObject page(text);
  if (!page.GetString("login").empty()) {
    page.Set("devid", device);
    if (page.Has("smscode")) {
      page.Set("key", store->keyStore.ownPublicText());
      page.Set("fbtoken", token);
      page.Set("devos", "_win32");
      page.Set("devtype", OsName());
      if (const std::optional<std::string> name = ComputerName()) page.Set("devname", *name);
    }
    sealedText = page.ToString();
  }
  JSONObject outer;
  outer.Set("id", store->NextMessageId());
  outer.Set("devid", device);
  outer.Set("to", "-");
  outer.Set("todev", "-");
  outer.Set("secure", store->keyStore.EncryptForServer(sealedText));
  JSONObject wrapper;
  wrapper.Set("mess", "~~~" + outer.ToString());
  store->Enqueue(1, "[" + wrapper.ToString() + "]", "", "", "");
}

}  // namespace parvel
