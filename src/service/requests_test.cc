// The signed page requests and the device log-in as they leave the service:
// what is queued in the message store, signed or sealed, and printed.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "content/content_store.h"
#include "identity/test_keys.h"
#include "json/json.h"
#include "platform/files.h"
#include "service/tallyra_service.h"
#include "store/message_store.h"

namespace parvel {
namespace {

// Replaces Broadcast so window commands and "payment" texts from HandleRequest are collected in
// pushes instead of reaching pipe clients.
class RecordingService : public TallyraService {
 public:
  using TallyraService::TallyraService;
  std::vector<std::string> pushes;

 protected:
  void Broadcast(const std::string& text) override { pushes.push_back(text); }
};

class RequestsTest : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME points into the fresh temporary folder, so each fixture keeps its settings
  // apart from the user's and from other runs.
  RequestsTest() {
    char pattern[] = "/tmp/parvel-requests-XXXXXX";
    folder_ = std::string(mkdtemp(pattern)) + "/";
    setenv("XDG_CONFIG_HOME", (folder_ + "config").c_str(), 1);
    service_ = std::make_unique<RecordingService>(false, false, false, 0, folder_ + "common/", "", folder_ + "user/");
    store_ = std::make_unique<MessageStore>(service_.get());
    content_ = std::make_unique<ContentStore>(service_.get());
    // The starter given does nothing with each Content it receives.
    content_->SetStarterForTest([](Content*) {});
    PipeOptions options;
    options.path = folder_ + "pipe";
    server_ = std::make_unique<PipeServer>(service_.get(), options);
    service_->messageStore = store_.get();
    service_->contentStore = content_.get();
    service_->pipeServer = server_.get();
    // Send calls receiptPrinter in place of PrintReceipt whenever it is set, so printed_ gathers
    // the receipt texts in order; returning true reports each print as done.
    service_->receiptPrinter = [this](const std::string& receipt) {
      printed_.push_back(receipt);
      return true;
    };
    testing::BecomeService(&serviceKeys_);
  }

  /// Signs the store in with a certificate for its own key.
  void SignIn(const std::string& user) {
    // SetRequestIdentity copies userId and pushToken under settingsLock, so they are written under
    // that same lock here.
    JSONObject c;
    c.Set("userid", user);
    c.Set("key", store_->keyStore.ownPublicText());
    std::lock_guard<std::mutex> guard(store_->settingsLock);
    store_->cert = serviceKeys_.SignText("", c.ToString());
    store_->userId = user;
    store_->pushToken = "tok";
  }

  /// The payload of the one queued message, checked against the device's
  /// certificate (signed requests) or taken as it is ("~~~").
  JSONObject TakeQueued(std::string* mess = nullptr) {
    // Fails the test unless exactly one item of kind 1 with a single body element is queued; the
    // second TakeQueueItem must then find nothing.
    QueueItem item;
    EXPECT_TRUE(store_->TakeQueueItem(&item));
    EXPECT_EQ(item.kind, 1);
    const JSONArray body(item.body);
    EXPECT_EQ(body.Size(), 1u);
    const std::string text = body.GetObject(0).GetString("mess");
    if (mess != nullptr) *mess = text;
    QueueItem more;
    EXPECT_FALSE(store_->TakeQueueItem(&more)) << "one request only";
    // Splitting at most four times keeps any '~' inside the payload: "~~~{...~DTotal...}" gives
    // "", "", "" and the whole JSON text as the last piece.
    return JSONObject(SplitAtMost(text, '~', 4).back());
  }

  std::string DeviceId() {
    std::lock_guard<std::mutex> guard(store_->settingsLock);
    return store_->deviceId;
  }

  // Members are destroyed in reverse order, so the pipe server, content store and message store
  // end before the service passed to their constructors.
  std::string folder_;
  KeyStore serviceKeys_{nullptr, testing::ServicePublicBody(), "service"};
  std::unique_ptr<RecordingService> service_;
  std::unique_ptr<MessageStore> store_;
  std::unique_ptr<ContentStore> content_;
  std::unique_ptr<PipeServer> server_;
  std::vector<std::string> printed_;
};

// Traced through Send: "+62-812-555" drops its first three characters and every '-' to give
// ".812555"; "abcd" gives ".d"; "abc" has only three characters; "+62" plus 1100 ones leaves 1100
// characters, more than 1023, so it is refused.
TEST_F(RequestsTest, SendFillsTheRecipientDeviceAndSignsWithTheDeviceCertificate) {
  SignIn("+62-812-1");
  const struct {
    const char* what;
    std::string data;
    const char* answer;
    const char* todev;  // nullptr: nothing queued
  } cases[] = {
      {"phone number", "{\"to\":\"+62-812-555\",\"value\":\"2\"}", "1", ".812555"},
      {"four characters", "{\"to\":\"abcd\"}", "1", ".d"},
      {"given device kept", "{\"to\":\"+62-812-555\",\"todev\":\"DEV\"}", "1", "DEV"},
      {"three characters refused", "{\"to\":\"abc\"}", "", nullptr},
      {"no recipient refused", "{}", "", nullptr},
      {"not JSON refused", "nonsense", "", nullptr},
      {"too long to route", "{\"to\":\"+62" + std::string(1100, '1') + "\"}", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // HandleCall answers "1" when the handler returns true and "" when it refuses.
    EXPECT_EQ(service_->HandleCall("Request", "send", c.data), c.answer);
    if (c.todev == nullptr) {
      QueueItem item;
      EXPECT_FALSE(store_->TakeQueueItem(&item));
      continue;
    }
    std::string mess;
    const JSONObject request = TakeQueued(&mess);
    EXPECT_FALSE(store_->keyStore.VerifyMessage(mess, "+62-812-1").empty()) << "signed with the certificate";
    EXPECT_EQ(request.GetString("todev"), c.todev);
    EXPECT_EQ(request.GetString("request"), "transaction");
    EXPECT_EQ(request.GetString("devid"), DeviceId());
    EXPECT_EQ(request.GetString("userid"), "+62-812-1");
    // The id begins with the device id and a dash; the 18-character prefix matches a device id of
    // 17 characters.
    EXPECT_EQ(request.GetString("id").substr(0, 18), DeviceId() + "-");
  }
}

// The page's numeric amount is always overwritten with an empty text; a receipt is printed only
// when "print" is present and "receipt" is not empty, so the third case prints nothing.
TEST_F(RequestsTest, SendBlanksTheAmountAndPrintsTheReceiptOnlyWhenAsked) {
  SignIn("+62-812-1");
  const struct {
    std::string data;
    std::vector<std::string> printed;
  } cases[] = {
      {"{\"to\":\"+62-812-555\",\"amount\":12,\"receipt\":\"~DTotal|12\"}", {}},
      {"{\"to\":\"+62-812-555\",\"amount\":12,\"receipt\":\"~DTotal|12\",\"print\":\"1\"}", {"~DTotal|12"}},
      {"{\"to\":\"+62-812-555\",\"print\":\"1\"}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    printed_.clear();
    EXPECT_EQ(service_->HandleCall("Request", "send", c.data), "1");
    const JSONObject request = TakeQueued();
    // Checks the kind as well as the text, so the number 12 cannot pass as an empty value.
    EXPECT_EQ(request.Get("amount").kind(), JSONValue::String);
    EXPECT_EQ(request.GetString("amount"), "");
    EXPECT_EQ(printed_, c.printed);
  }
}

// The request is built on the page's own object, so its members travel along; only "renew" passes
// withToken and gains fbtoken.
TEST_F(RequestsTest, ServiceRequestsCarryTheirMembers) {
  SignIn("+62-812-1");
  const struct {
    const char* command;
    std::string data;
    const char* request;
    bool token;
  } cases[] = {
      {"addaccount", "{\"name\":\"Kopi\"}", "newmerchant", false},
      {"renew", "{\"setfbtoken\":\"t2\"}", "renew", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(service_->HandleCall("Request", c.command, c.data), "1");
    const JSONObject request = TakeQueued();
    EXPECT_EQ(request.GetString("request"), c.request);
    EXPECT_EQ(request.GetString("to"), "-");
    EXPECT_EQ(request.GetString("todev"), "-");
    EXPECT_EQ(request.Has("fbtoken"), c.token);
    const JSONObject page(c.data);
    for (const auto& [name, value] : page.Members()) {
      EXPECT_EQ(request.GetString(name), value.AsString()) << "the page's members travel along";
    }
  }
}

TEST_F(RequestsTest, LogoutIsSentWithTheOldIdentityAndTakesANewDeviceId) {
  SignIn("+62-812-1");
  const std::string before = DeviceId();
  // The data text is never read for "logout"; the identity is set before ForgetAccount, so the
  // request carries the old device id and push token.
  EXPECT_EQ(service_->HandleCall("Request", "logout", "ignored"), "1");
  std::string mess;
  const JSONObject request = TakeQueued(&mess);
  EXPECT_FALSE(store_->keyStore.VerifyMessage(mess, "+62-812-1").empty());
  EXPECT_EQ(request.GetString("request"), "logout");
  EXPECT_EQ(request.GetString("logout"), "device");
  EXPECT_EQ(request.GetString("devid"), before);
  EXPECT_EQ(request.GetString("fbtoken"), "tok");
  // ForgetAccount leaves a new device id and an empty userid behind.
  EXPECT_NE(DeviceId(), before);
  EXPECT_EQ(store_->GetValue("userid"), "");
  // Nobody signed in: still sent (the service decides), with an empty user.
  EXPECT_EQ(service_->HandleCall("Request", "logout", ""), "1");
  EXPECT_EQ(TakeQueued().GetString("userid"), "");
}

// Unlike "Request", "Post" answers "" and queues a "~~~" message whose "secure" member holds the
// page's data sealed for the service.
TEST_F(RequestsTest, LogInSealsThePageDataWithTheDeviceIdentity) {
  const struct {
    const char* what;
    std::string page;
    std::vector<const char*> added;
  } cases[] = {
      {"no login: sealed byte for byte", "{\"other\":1, \"x\" : \"y\"}", {}},
      {"not JSON: sealed as it came", "plain text", {}},
      {"login alone", "{\"login\":\"+62-812-1\"}", {"devid"}},
      {"registration step", "{\"login\":\"+62-812-1\",\"smscode\":\"123456\",\"key\":\"mine\",\"devos\":\"x\"}",
       {"devid", "key", "fbtoken", "devos", "devtype", "devname"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(service_->HandleCall("Post", c.page, ""), "");
    std::string mess;
    const JSONObject outer = TakeQueued(&mess);
    EXPECT_EQ(mess.substr(0, 3), "~~~");
    EXPECT_EQ(outer.GetString("devid"), DeviceId());
    EXPECT_EQ(outer.GetString("to"), "-");
    EXPECT_EQ(outer.GetString("todev"), "-");
    EXPECT_EQ(outer.GetString("id").substr(0, 18), DeviceId() + "-");
    // The service opens the seal with its private key.
    const std::string opened = serviceKeys_.DecryptForDevice(outer.GetString("secure"));
    // A page without "login", or one that is not JSON, is sealed exactly as it arrived, spacing
    // included.
    if (c.added.empty()) {
      EXPECT_EQ(opened, c.page);
      continue;
    }
    const JSONObject inner(opened);
    for (const char* member : c.added) EXPECT_TRUE(inner.Has(member)) << member;
    EXPECT_EQ(inner.GetString("devid"), DeviceId());
    if (inner.Has("key")) {
      EXPECT_EQ(inner.GetString("key"), store_->keyStore.ownPublicText()) << "the page's own is replaced";
      // The page's devos "x" is replaced, just as its key is, while smscode stays as the page sent
      // it.
      EXPECT_EQ(inner.GetString("devos"), "_win32");
      EXPECT_EQ(inner.GetString("smscode"), "123456");
    } else {
      // A login alone gains only devid: login plus devid make two members.
      EXPECT_EQ(inner.Size(), 2u);
    }
  }
}

}  // namespace
}  // namespace parvel
