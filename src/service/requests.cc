// The pages' "Request" commands: window commands and files to save pushed to
// every pipe client, nudges of the stores, and the signed requests to the
// service, which are queued in the message store.

#include "json/json.h"
#include "content/content_store.h"
#include "service/printing.h"
#include "service/tallyra_service.h"
#include "store/message_store.h"

namespace parvel {

namespace {

// The data text from its second character, without its last one when it has
// at least two: the quotes of a quoted text.
std::string Unquoted(const std::string& data) {
  if (data.size() < 2) return std::string();
  return data.substr(1, data.size() - 2);
}

/// The longest part of "to" that becomes a "todev"; a longer recipient is refused.
constexpr size_t kMaxTodevCopy = 1023;

}  // namespace

bool TallyraService::HandleRequest(const std::string& command, const std::string& data) {
  // Window commands and files to save go to every pipe client; the browser
  // process's own client carries them out.
  if (command == "print") return Broadcast("~3print:" + Unquoted(data)), true;
  if (command == "saveas") return Broadcast("~3saveas:" + Unquoted(data)), true;
  if (command == "share") return Broadcast("~3share:" + Unquoted(data)), true;
  if (command == "exit") return Broadcast("~3exit"), true;
  if (command == "restart") return Broadcast("~3restart"), true;
  MessageStore* store = messageStore.load();
  if (command == "logout") {
    if (store == nullptr) return false;
    JSONObject request;
    SetRequestIdentity(store, &request, true);
    request.Set("to", "-");
    request.Set("todev", "-");
    request.Set("request", "logout");
    request.Set("logout", "device");
    store->QueueSignedRequest(request);
    store->ForgetAccount();
    return true;
  }
  if (command == "sync") {
    if (store != nullptr) {
      store->UpdateStatus(5);
      store->Wake();
    }
    if (ContentStore* content = contentStore.load()) content->RefreshNow();
    return true;
  }
  if (command == "online" || command == "offline") {
    if (store != nullptr) store->UpdateStatus(command == "online" ? 3 : 4);
    return true;
  }
  if (command == "keepalive" || command == "notify") return true;
  if (command == "addaccount" || command == "renew") {
    if (store == nullptr) return false;
    JSONObject request(data);
    SetRequestIdentity(store, &request, command == "renew");
    request.Set("to", "-");
    request.Set("todev", "-");
    request.Set("request", command == "renew" ? "renew" : "newmerchant");
    store->QueueSignedRequest(request);
    return true;
  }
  if (command == "send") return Send(data);
  if (command == "payment") {
    // For programs listening on the pipe, such as a shop's till.
    JSONObject payment(data);
    payment.Set("id", "");
    payment.Set("transaction", "sales");
    Broadcast("~3" + payment.ToString());
    return true;
  }
  return false;
}

void TallyraService::SetRequestIdentity(MessageStore* store, JSONObject* request, bool withToken) {
  std::string device, user, token;
  {
    std::lock_guard<std::mutex> guard(store->settingsLock);
    device = store->deviceId;
    user = store->userId;
    token = store->pushToken;
  }
  request->Set("id", store->NextMessageId());
  request->Set("devid", device);
  request->Set("userid", user);
  if (withToken) request->Set("fbtoken", token);
}

bool TallyraService::Send(const std::string& data) {
  MessageStore* store = messageStore.load();
  if (store == nullptr) return false;
  JSONObject request(data);
  const std::string to = request.GetString("to");
  // A recipient of three characters or fewer names nobody; one too long to
  // copy whole would be routed to the wrong devices.
  if (to.size() <= 3) return false;
  if (!request.Has("todev") && to.size() - 3 > kMaxTodevCopy) return false;
  SetRequestIdentity(store, &request, false);
  if (!request.Has("todev")) {
    std::string todev = ".";
    for (size_t i = 3; i < to.size(); ++i) {
      if (to[i] != '-') todev += to[i];
    }
    request.Set("todev", todev);
  }
  request.Set("request", "transaction");
  // The sum travels in a member of the page's own; "amount" would count as a
  // payment under way in the shown balances.
  request.Set("amount", "");
  const std::string receipt = request.Has("print") ? request.GetString("receipt") : std::string();
  store->QueueSignedRequest(request);
  if (!receipt.empty()) (receiptPrinter ? receiptPrinter(receipt) : PrintReceipt(receipt));
  return true;
}

}  // namespace parvel
