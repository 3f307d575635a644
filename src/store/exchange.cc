// The exchange with the service: queue items, the request worker, the poll,
// the effect of certificates on the log-in state, and the push-token renewal.

#include <memory>

#include "channels/comm.h"
#include "json/json.h"
#include "platform/clock.h"
#include "store/merchant_list.h"
#include "store/message_store.h"
#include "store/store_owner.h"

namespace parvel {

namespace {

constexpr uint32_t kClockWrapMs = 1048576;
constexpr uint32_t kHungRequestMs = 60000;
constexpr uint32_t kPollIntervalMs = 300000;
/// While a till waits for a payment it asks more often: the customer pays
/// through the service, and the sale should settle as the payment arrives.
constexpr uint32_t kSalePollIntervalMs = 5000;
constexpr int32_t kMaxAttempts = 3;

/// A Comm that tells the store when it is gone. The flight is shared, so the
/// store never touches the worker itself; `ended` is set in the destructor,
/// the worker's very last step.
class StoreComm : public Comm {
 public:
  StoreComm(ChannelHost* host, std::string body, std::shared_ptr<RequestFlight> flight)
      : Comm(host, std::move(body), flight->id), flight_(std::move(flight)) {}
  ~StoreComm() override { flight_->End(); }

 private:
  std::shared_ptr<RequestFlight> flight_;
};

bool IsPending(const MessageRecord& r) {
  return r.attempts < kMaxAttempts && (r.srccert.empty() || (r.srccert2.empty() && !r.dstack.empty()));
}

}  // namespace

void RequestFlight::End() {
  std::lock_guard<std::mutex> guard(lock);
  ended = true;
  if (store != nullptr) store->Wake();
}

void MessageStore::HandleQueueItem(const QueueItem& item) {
  if (item.kind == 2 && !item.id.empty()) {
    std::lock_guard<std::mutex> guard(queueLock);
    auto found = messages.find(item.id);
    if (found != messages.end()) found->second.attempts++;
  }
  const int32_t now = static_cast<int32_t>(UnixSeconds());
  const JSONArray list(item.body);
  for (size_t i = 0; i < list.Size(); ++i) {
    const JSONObject element = list.GetObject(i);
    std::string mess = element.GetString("mess");
    std::string dstack = element.GetString("dstack");
    if (!item.prefix.empty()) {
      if (!mess.empty() && mess[0] == '~') mess = item.prefix + mess;
      if (!dstack.empty() && dstack[0] == '~') dstack = item.prefix + dstack;
    }
    if (ProcessMessage(item.kind, item.origin, mess, element.GetString("srccert"), element.GetString("dstcert"),
                       dstack, element.GetString("srccert2"), now)) {
      dirty = true;
    }
  }
}

void MessageStore::ApplyMessage(const MessageRecord& record) {
  std::string own;
  CopyIdentity(&own, nullptr, nullptr);
  std::string time, text;
  if (record.devid == own && !record.srccert2Time.empty()) {
    time = record.srccert2Time;
    text = record.srccert2;
  } else if (record.todev == own && !record.dstcertTime.empty()) {
    time = record.dstcertTime;
    text = record.dstcert;
  } else if (record.devid == own && !record.srccertTime.empty()) {
    time = record.srccertTime;
    text = record.srccert;
  }
  // The sealed account description and the certificate's signature are
  // checked before the lock is taken; both are pure functions of the texts.
  std::string plain;
  if (record.devid == own && !record.srccertTime.empty()) {
    const std::vector<std::string> parts = SplitAtMost(record.srccert, '~', 3);
    if (parts.size() == 3) plain = keyStore.DecryptForDevice(parts[2]);
  }
  const std::string json = text.empty() ? std::string() : keyStore.VerifyCertificate(text);

  bool accountChanged = false, newerSeen = false;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    if (!plain.empty() && (accountInfoTime.empty() || accountInfoTime <= record.srccertTime) &&
        (accountInfoTime != record.srccertTime || accountInfo != plain)) {
      accountInfoTime = record.srccertTime;
      accountInfo = plain;
      accountChanged = true;
    }
    if (!time.empty()) {
      if (latestCertTime.empty() || latestCertTime < time) {
        latestCertTime = time;
        // A newer certificate about another party's step (an acknowledgement
        // confirmed, a message delivered) means the service has news. The
        // srccert answering our own message is that news already: asking again
        // would poll for ever after each poll, and would replace a refusal
        // ("err") before the pages could read it.
        if (text != record.srccert) syncNow = true;
        newerSeen = true;
      }
      if ((loginStatusTime.empty() || loginStatusTime < time) && !json.empty() &&
          (loginStatusTime != time || loginStatus != json)) {
        loginStatusTime = time;
        loginStatus = json;
        accountChanged = true;
        const JSONObject status(json);
        const std::vector<std::string> parts = SplitAtMost(text, '~', 3);
        if ((status.Has("goto") || status.Has("userid")) && parts.size() >= 2) {
          cert = parts[0] + "~" + parts[1];
          const std::string newUser = status.GetString("userid");
          if (newUser.empty() || (newUser != userId && accountInfoTime < time)) {
            accountInfoTime = time;
            accountInfo.clear();
          }
          userId = newUser;
        }
      }
    }
    if (accountChanged) accountVersion++;
  }
  if (newerSeen) {
    if (MerchantList* merchants = owner->GetMerchants()) merchants->Rebuild();
  }
  if (accountChanged) {
    dirty = true;
    owner->NotifyTableUpdate("account");
  }
}

void MessageStore::RequestStep(uint32_t now) {
  std::string body;
  std::shared_ptr<RequestFlight> started;
  std::string own;
  CopyIdentity(&own, nullptr, nullptr);
  {
    std::lock_guard<std::mutex> guard(queueLock);
    if (flight && !flight->ended && (now - flight->startMs) % kClockWrapMs < kHungRequestMs) return;
    for (const auto& [id, r] : messages) {
      if (!IsPending(r)) continue;
      JSONObject request;
      request.Set("mess", r.mess);
      // The acknowledgement goes to the service from the device that made it:
      // the service answers an acknowledgement with what waits for the
      // acknowledging device. A sender that holds it already (handed over by
      // a nearby till) sends its message alone.
      if (!r.dstack.empty() && r.todev == own) request.Set("dstack", r.dstack);
      body = request.ToString();
      started = std::make_shared<RequestFlight>();
      started->startMs = now;
      started->id = id;
      started->store = this;
      // A hung worker keeps its own flight; this one replaces it here.
      flight = started;
      break;
    }
  }
  if (started) {
    if (startRequest) {
      startRequest(body, started);
    } else {
      auto* worker = new StoreComm(owner->GetChannelHost(), body, started);
      worker->startMs = now;
      try {
        StartThread(worker);
      } catch (const std::exception&) {
        // No thread now: the record stays pending and the pass after the
        // next wait tries again (no wake-up, or this would spin).
        {
          std::lock_guard<std::mutex> guard(started->lock);
          started->store = nullptr;
        }
        delete worker;
      }
    }
    return;
  }

  // Nothing pending: ask the service for news now and then. The service only
  // speaks when spoken to, so without this a signed-in device that sends
  // nothing would never hear of payments to it or of a changed balance. The
  // poll is an ordinary signed request ("sync"): its answer brings a fresh
  // certificate (the current balances) and whatever waits for this device,
  // and it is queued, sent and retried like any other message.
  std::string device, user, certificate;
  bool due = false;
  const uint32_t interval = SaleWaiting() ? kSalePollIntervalMs : kPollIntervalMs;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    if (!latestCertTime.empty() && !cert.empty() &&
        (syncNow || (now - pollMs + 100) % kClockWrapMs >= interval + 100)) {
      syncNow = false;
      pollMs = now;
      due = true;
      device = deviceId;
      user = userId;
    }
  }
  if (!due) return;
  QueueSignedRequest(ServiceRequest(device, user, "sync"));
}

std::string MessageStore::SignWithCert(const std::string& text) {
  std::string certificate;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    certificate = cert;
  }
  return keyStore.SignText(certificate, text);
}

JSONObject MessageStore::ServiceRequest(const std::string& device, const std::string& user,
                                        const std::string& request) {
  JSONObject object;
  object.Set("id", NextMessageId());
  object.Set("devid", device);
  object.Set("userid", user);
  object.Set("to", "-");
  object.Set("todev", "-");
  object.Set("request", request);
  return object;
}

void MessageStore::QueueSignedRequest(const JSONObject& request) {
  JSONObject wrapper;
  wrapper.Set("mess", SignWithCert(request.ToString()));
  Enqueue(1, "[" + wrapper.ToString() + "]", "", "", "");
}

void MessageStore::SetPushToken(const std::string& token) {
  // Checked and changed in one step, so two equal calls at once queue one
  // "renew"; pushLock keeps the request's order with the token's.
  std::lock_guard<std::mutex> serial(pushLock);
  std::string oldToken, user, device;
  {
    std::lock_guard<std::mutex> guard(settingsLock);
    if (token == pushToken) return;
    oldToken = pushToken;
    user = userId;
    device = deviceId;
    pushToken = token;
  }
  if (!user.empty()) {
    JSONObject request = ServiceRequest(device, user, "renew");
    request.Set("prevfbtoken", oldToken);
    request.Set("setfbtoken", token.empty() ? std::string("-") : token);
    QueueSignedRequest(request);
  }
  dirty = true;
}

}  // namespace parvel
