// The service core's call dispatch, texts and file operations, driven through
// HandleCall with real stores and a pipe server that is never started (pushes
// are recorded instead of sent).

#include "service/tallyra_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "build_settings_values.h"
#include "content/content_file.h"
#include "content/content_folder.h"
#include "content/content_store.h"
#include "identity/key_store.h"
#include "json/json.h"
#include "platform/files.h"
#include "store/merchant_list.h"
#include "store/message_store.h"

namespace parvel {
namespace {

// The environment variable overrides the built-in path. It locates the signing key for the update
// tests.
std::string SourceDir() {
  const char* dir = std::getenv("PARVEL_SOURCE_DIR");
  return dir != nullptr ? dir : PARVEL_SOURCE_DIR;
}

// mkdtemp fills in the X's, creates the folder and returns the pattern. The trailing "/" lets
// callers append names directly.
std::string MakeTempFolder() {
  char pattern[] = "/tmp/parvel-service-test-XXXXXX";
  return std::string(mkdtemp(pattern)) + "/";
}

/// Records pushes instead of writing them to a pipe.
class RecordingService : public TallyraService {
 public:
  using TallyraService::TallyraService;
  // Guarded by pushLock because Broadcast can be called from worker threads.
  std::vector<std::string> pushes;
  std::mutex pushLock;

 protected:
  // Replaces the pipe write: each push is recorded in call order.
  void Broadcast(const std::string& text) override {
    std::lock_guard<std::mutex> guard(pushLock);
    pushes.push_back(text);
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  // The default service has no switches and no ui folder, so uiFolder becomes commonFolder +
  // "run/".
  void SetUp() override { Make(false, false, false, ""); }

  // Each call makes a fresh temporary folder and replaces the service, stores and server, so a
  // test can call it again to rebuild the fixture with other switches.
  void Make(bool debug, bool dev, bool noupdate, const std::string& ui) {
    folder_ = MakeTempFolder();
    // The registry values live under XDG_CONFIG_HOME: keep the user's own out.
    setenv("XDG_CONFIG_HOME", (folder_ + "config").c_str(), 1);
    service_ = std::make_unique<RecordingService>(debug, dev, noupdate, 0, folder_ + "common/", ui,
                                                  folder_ + "user/");
    // The stores are built directly and never started as threads. The pipe server is constructed
    // but never run.
    store_ = std::make_unique<MessageStore>(service_.get());
    content_ = std::make_unique<ContentStore>(service_.get());
    // Dispatch is never reached here: the content store's loop is not running.
    content_->SetStarterForTest([](Content*) {});
    // Saves into named folders write under this folder, so it must exist before the first call.
    CreateFolders(content_->DatabaseFolder());
    PipeOptions options;
    options.path = folder_ + "pipe";
    server_ = std::make_unique<PipeServer>(service_.get(), options);
    Attach();
  }

  void Attach() {
    // Stores the three pointers the way run does, which is what makes HandleCall answer at all.
    service_->messageStore = store_.get();
    service_->contentStore = content_.get();
    service_->pipeServer = server_.get();
  }

  std::string Call(const std::string& name, const std::string& first = "", const std::string& second = "") {
    return service_->HandleCall(name, first, second);
  }

  void SetLoginStatus(const std::string& status) {
    std::lock_guard<std::mutex> guard(store_->settingsLock);
    store_->loginStatus = status;
  }

  std::vector<std::string> TakePushes() {
    std::lock_guard<std::mutex> guard(service_->pushLock);
    // The recorded pushes are moved out under pushLock, so each check sees only what was pushed
    // since the previous one.
    return std::move(service_->pushes);
  }

  std::string folder_;
  std::unique_ptr<RecordingService> service_;
  std::unique_ptr<MessageStore> store_;
  std::unique_ptr<ContentStore> content_;
  std::unique_ptr<PipeServer> server_;
};

TEST_F(ServiceTest, UiFolderIsDecidedAtConstruction) {
  struct Case {
    std::string ui;
    bool dev;
    std::string expected;
  } cases[] = {
      {"", false, "/c/run/"},
      {"", true, "/c/dev/"},
      {"C:\\ui", false, "C:\\ui/"},  // the slash is appended, the backslash kept
      {"/x/ui/", true, "/x/ui/"},
  };
  for (const Case& c : cases) {
    // With "/c/": an empty folder picks "run/" or "dev/" by the switch, and a given folder gets
    // "/" only when it lacks one.
    EXPECT_EQ(ServiceUiFolder("/c/", c.ui, c.dev), c.expected) << c.ui;
  }
  RecordingService service(false, true, false, 0, "/c/", "", "/u/");
  // The constructor decides uiFolder through the same function.
  EXPECT_EQ(service.uiFolder, "/c/dev/");
}

TEST_F(ServiceTest, EveryCallIsEmptyWhileAWorkerIsMissing) {
  service_->SetStatus(1, 2, "x");
  ASSERT_EQ(Call("Version"), "1.15,1,2,x");
  // Each pass calls Attach to set all three pointers again, then clears one of them. Both calls
  // then answer empty, even "printrequest", which otherwise always answers "1".
  for (int missing = 0; missing < 3; ++missing) {
    Attach();
    if (missing == 0) service_->messageStore = nullptr;
    if (missing == 1) service_->contentStore = nullptr;
    if (missing == 2) service_->pipeServer = nullptr;
    EXPECT_EQ(Call("Version"), "") << missing;
    EXPECT_EQ(Call("GetCookie", "printrequest"), "") << missing;
  }
}

TEST_F(ServiceTest, NamesAreComparedWithoutLetterCase) {
  service_->SetStatus(3, 50, "Loading...");
  for (const char* name : {"Version", "version", "VERSION", "vErSiOn"}) {
    EXPECT_EQ(Call(name), "1.15,3,50,Loading...") << name;
  }
  // "Versions" and "Versio" fail the full-length compare, and unknown names answer empty.
  EXPECT_EQ(Call("Versions"), "");
  EXPECT_EQ(Call("Versio"), "");
  EXPECT_EQ(Call("nonsense", "a", "b"), "");
  EXPECT_EQ(Call("popuppage"), "file://" + service_->uiFolder + "active.html");
  EXPECT_EQ(Call("WINFOLDER"), service_->uiFolder + "_win32\\");
}

TEST_F(ServiceTest, VersionIsEmptyUntilTheUpdaterReports) {
  EXPECT_EQ(Call("Version"), "");
  service_->SetStatus(0, 99, "Saving...");
  EXPECT_EQ(Call("Version"), "1.15,0,99,Saving...");
}

TEST_F(ServiceTest, StatusKeepsAtMost200CharactersOfTheMessage) {
  const std::string longText(300, 'm');
  // 300 characters are cut to 200 by the format. Negative numbers and empty text are printed as
  // given.
  service_->SetStatus(12, 100, longText);
  EXPECT_EQ(Call("Version"), "1.15,12,100," + std::string(200, 'm'));
  service_->SetStatus(-1, 0, "");
  EXPECT_EQ(Call("Version"), "1.15,-1,0,");
}

TEST_F(ServiceTest, CookiesAreStoredAndMarkTheStoreDirty) {
  // Cleared first so that the check below sees the flag set by SetCookie.
  store_->dirty = false;  // a new identity is saved at the first pass
  EXPECT_EQ(Call("SetCookie", "lang", "de"), "");
  EXPECT_TRUE(store_->dirty);
  EXPECT_EQ(Call("GetCookie", "lang"), "de");
  EXPECT_EQ(Call("GetCookie", "Lang"), "") << "cookie keys are exact";
  // An empty value is stored, and reading it answers empty.
  Call("SetCookie", "lang", "");
  EXPECT_EQ(Call("GetCookie", "lang"), "");
}

TEST_F(ServiceTest, SpecialCookieKeys) {
  // The login status supplies "userid" and "err". The cookies "Userid" and "sync" show that only
  // exact special keys are intercepted: "sync" is answered from the sync state, while "Userid"
  // reaches the cookie.
  SetLoginStatus("{\"userid\":\"u42\",\"err\":\"bad pin\"}");
  Call("SetCookie", "Userid", "from-cookie");
  Call("SetCookie", "sync", "not-this");
  service_->SetSyncState("1Online");
  struct Case {
    const char* key;
    std::string expected;
  } cases[] = {
      {"printrequest", "1"},
      {"userid", "u42"},
      {"error", "bad pin"},
      {"debugmode", ""},
      {"folder", service_->commonFolder + "db/"},
      {"uifolder", service_->uiFolder},
      {"sync", "1Online"},
      {"ble", ""},
      {"Userid", "from-cookie"},  // not the special key: the cookie
  };
  // "debugmode" is empty because the fixture is not in debug mode, and "ble" is empty before any
  // SetBle.
  for (const Case& c : cases) EXPECT_EQ(Call("GetCookie", c.key), c.expected) << c.key;
}

TEST_F(ServiceTest, UserIdAndErrorAreEmptyWithoutALoginStatus) {
  Call("SetCookie", "userid", "cookie-value");
  // "userid" never falls back to the cookie. Text that is not JSON also answers empty.
  EXPECT_EQ(Call("GetCookie", "userid"), "");
  EXPECT_EQ(Call("GetCookie", "error"), "");
  SetLoginStatus("not json");
  EXPECT_EQ(Call("GetCookie", "userid"), "");
}

TEST_F(ServiceTest, DebugModeCookie) {
  // Rebuilds the fixture with the debug switch on.
  Make(true, false, false, "");
  EXPECT_EQ(Call("GetCookie", "debugmode"), "1");
}

TEST_F(ServiceTest, StartPageFollowsTheSignedInUser) {
  // StartPage records the user it chose, so UserId follows it.
  EXPECT_EQ(Call("StartPage"), "file://" + service_->uiFolder + "start.html");
  EXPECT_EQ(service_->UserId(), "");
  SetLoginStatus("{\"userid\":\"u1\"}");
  EXPECT_EQ(Call("startpage"), "file://" + service_->uiFolder + "index.html");
  EXPECT_EQ(service_->UserId(), "u1");
}

TEST_F(ServiceTest, AccountUpdateNavigatesWhenTheUserChanges) {
  // userid_ starts empty and no one is signed in, so nothing changed and the table is only
  // refreshed.
  service_->NotifyTableUpdate("account");
  EXPECT_EQ(TakePushes(), std::vector<std::string>{"~1account"});

  SetLoginStatus("{\"userid\":\"u1\"}");
  service_->NotifyTableUpdate("account");
  // u1 appears: navigate to the index page once, then only refresh while u1 stays.
  EXPECT_EQ(TakePushes(), std::vector<std::string>{"~2file://" + service_->uiFolder + "index.html"});
  service_->NotifyTableUpdate("account");
  EXPECT_EQ(TakePushes(), std::vector<std::string>{"~1account"});

  SetLoginStatus("");
  service_->NotifyTableUpdate("account");
  // The user is gone: navigate back to the start page. Any other table pushes "~1" and its name.
  EXPECT_EQ(TakePushes(), std::vector<std::string>{"~2file://" + service_->uiFolder + "start.html"});

  service_->NotifyTableUpdate("message");
  EXPECT_EQ(TakePushes(), std::vector<std::string>{"~1message"});
}

TEST_F(ServiceTest, NothingIsPushedWithoutAPipeServer) {
  service_->pipeServer = nullptr;
  service_->NotifyTableUpdate("message");
  // The state is still stored and reported as changed; only the push is skipped.
  EXPECT_TRUE(service_->SetSyncState("1Online"));
  EXPECT_TRUE(TakePushes().empty());
}

TEST_F(ServiceTest, SyncStatePushesOnlyChanges) {
  EXPECT_TRUE(service_->SetSyncState("0Connecting"));
  EXPECT_EQ(TakePushes(), std::vector<std::string>{"~1sync"});
  // An identical state answers false and pushes nothing.
  EXPECT_FALSE(service_->SetSyncState("0Connecting"));
  EXPECT_TRUE(TakePushes().empty());
  EXPECT_TRUE(service_->SetSyncState("1Online"));
  EXPECT_EQ(TakePushes(), std::vector<std::string>{"~1sync"});
  // The root folder's "sync.dat" text carries the current sync state.
  EXPECT_EQ(Call("Load", "sync.dat"), "{1:{status:\"1Online\"}}");
}

TEST_F(ServiceTest, SavePathsSplitIntoNumberFolderAndFile) {
  // The "3:" prefix becomes the file's version, and the file is written to the img folder on disk.
  EXPECT_EQ(Call("Save", "3:img/menu.dat", "{\"a\":1}"), "1");
  ContentFolder* img = content_->FindFolder("img");
  ASSERT_NE(img, nullptr);
  {
    std::lock_guard<std::mutex> guard(img->lock);
    ContentFile* file = img->FindFile("menu.dat");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->version, 3);
    // A new file is current at the version it was saved with (the host has
    // no copy to fetch instead).
    EXPECT_EQ(file->state.load(), 3);
  }
  std::string bytes;
  EXPECT_TRUE(ReadFile(content_->DatabaseFolder() + "img/menu.dat", &bytes));
  EXPECT_EQ(bytes, "{\"a\":1}");

  // No number: version 0; no folder: the root folder, in memory only.
  EXPECT_EQ(Call("Save", "a.png", "text"), "1");
  // The root folder keeps its files in memory only, so the text loads but nothing is written to
  // disk.
  EXPECT_EQ(Call("Load", "a.png"), "text");
  EXPECT_FALSE(FileExists(content_->DatabaseFolder() + "a.png"));
  // A number that is not a number counts as 0.
  EXPECT_EQ(Call("Save", "x:img/b.dat", "{}"), "1");
  {
    std::lock_guard<std::mutex> guard(img->lock);
    EXPECT_EQ(img->FindFile("b.dat")->version, 0);
  }
}

TEST_F(ServiceTest, LoadSplitsAtTheFirstSlashOnly) {
  CreateFolders(content_->DatabaseFolder() + "a/b");
  WriteFile(content_->DatabaseFolder() + "a/b/c", "deep");
  // The path splits at the first slash only: folder "a" and file "b/c". The file is read from
  // "a/b/c", but no folder object "a/b" exists.
  EXPECT_EQ(Call("Load", "a/b/c"), "deep");
  EXPECT_NE(content_->FindFolder("a"), nullptr);
  EXPECT_EQ(content_->FindFolder("a/b"), nullptr);
}

TEST_F(ServiceTest, RootFolderTextsAndAnswersOfOtherParts) {
  // Some root texts are answered by other parts of the program: "nearby.dat" gives "{}". Saving
  // "active.dat" pushes "~1active.dat" only when its text changes, and unknown root names load as
  // empty.
  EXPECT_EQ(Call("Load", "nearby.dat"), "{}");
  EXPECT_EQ(Call("Save", "active.dat", "{\"x\":2}"), "1");
  EXPECT_EQ(TakePushes(), std::vector<std::string>{"~1active.dat"});
  EXPECT_EQ(Call("Load", "active.dat"), "{\"x\":2}");
  EXPECT_EQ(Call("Save", "active.dat", "{\"x\":2}"), "1");
  EXPECT_TRUE(TakePushes().empty()) << "an unchanged text is not announced";
  EXPECT_EQ(Call("Load", "unknown.dat"), "");
}

TEST_F(ServiceTest, PathsThatWouldLeaveTheDatabaseNeverTouchTheDisk) {
  const std::string outside = folder_ + "outside.dat";
  const std::string escapes[] = {
      "../outside.dat",            // folder ".."
      "a/../../outside.dat",       // ".." inside the file name
      "a/..",                      // file ".."
      "a//" + outside,             // absolute file name
      "..\\outside.dat",           // backslash
      "a/b\\..\\..\\outside.dat",  // backslash in the file name
      std::string("a/x\0y", 5),    // NUL
  };
  WriteFile(outside, "secret");
  // Each escaping path is tried through Save with and without a number prefix, through Load and
  // through NeedFile, and the outside file must keep its content.
  for (const std::string& path : escapes) {
    EXPECT_EQ(Call("Save", path, "overwritten"), "") << path;
    EXPECT_EQ(Call("Save", "2:" + path, "overwritten"), "") << path;
    EXPECT_EQ(Call("Load", path), "") << path;
    EXPECT_EQ(Call("NeedFile", path, "1"), "") << path;
  }
  std::string bytes;
  ASSERT_TRUE(ReadFile(outside, &bytes));
  EXPECT_EQ(bytes, "secret");
  EXPECT_EQ(content_->FindFolder(".."), nullptr) << "no folder object, no directory";
  // The literals join into ".../db/../x"; that directory must not exist.
  EXPECT_FALSE(FolderExists(service_->commonFolder + "db/.."  "/x"));
  // Names with dots that stay inside are fine.
  EXPECT_EQ(Call("Save", "shop.menu/..a.dat", "{\"k\":1}"), "1");
  EXPECT_EQ(Call("Load", "shop.menu/..a.dat"), "{\"k\":1}");
}

TEST_F(ServiceTest, NeedFileAnswersWhetherTheFileIsOnDisk) {
  // A missing file answers empty. For a named folder the call still creates the folder and
  // registers the file with state -3 and as wanted.
  EXPECT_EQ(Call("NeedFile", "logo.png"), "") << "the root folder has no files on disk";
  EXPECT_EQ(Call("NeedFile", "pics/logo.png"), "");
  ContentFolder* pics = content_->FindFolder("pics");
  ASSERT_NE(pics, nullptr);
  ContentFile* file;
  {
    std::lock_guard<std::mutex> guard(pics->lock);
    file = pics->FindFile("logo.png");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->state.load(), -3);
    EXPECT_TRUE(file->isWanted());
  }
  EXPECT_EQ(content_->LevelOf(file), 3);
  WriteFile(content_->DatabaseFolder() + "pics/logo.png", "png");
  // Once the file is on disk, the answer is "1", forced or not.
  EXPECT_EQ(Call("NeedFile", "pics/logo.png"), "1");
  EXPECT_EQ(Call("NeedFile", "pics/logo.png", "force"), "1");
}

TEST_F(ServiceTest, HideMerchantAnswersCharacterOneOnlyOnChange) {
  // Only an actual change answers the character with code 1. Repeating the same hide, or a second
  // "*", answers empty.
  EXPECT_EQ(Call("HideMerchant", "*", ""), "") << "no peers, nothing changes";
  PeerEntry peer;
  peer.id = "p1";
  peer.details = "near";
  peer.mid = "m7";
  service_->merchants->PutPeer(peer);
  EXPECT_EQ(Call("HideMerchant", "m7", "1"), std::string(1, '\x01'));
  EXPECT_EQ(Call("HideMerchant", "m7", "1"), "");
  EXPECT_EQ(Call("HideMerchant", "*", ""), std::string(1, '\x01'));
  EXPECT_EQ(Call("HideMerchant", "*", ""), "");
}

TEST_F(ServiceTest, TheLinksModeIsTheBleTextAndTurnsOnBleAvailable) {
  SetLoginStatus("{\"userid\":\"u1\",\"name\":\"Ann\"}");
  // Sets the user first, so each later account update is a "~1account" refresh and not a
  // navigation.
  service_->NotifyTableUpdate("account");  // the pages are on the signed-in page
  TakePushes();
  const struct {
    const char* mode;
    bool own, merchants;
  } cases[] = {{"server", true, true}, {"client", true, false}, {"", false, false}};
  for (const auto& c : cases) {
    service_->SetBle(c.mode);
    EXPECT_EQ(Call("GetCookie", "ble"), c.mode);
    // A changed mode pushes "~1account", and "bleAvailable" in the account table follows the own
    // flag of each case.
    EXPECT_EQ(TakePushes(), std::vector<std::string>{"~1account"}) << c.mode;
    EXPECT_EQ(JSONObject(service_->AccountTable()).GetObject("-").Get("bleAvailable").AsBool(), c.own) << c.mode;
  }
  service_->SetBle("");
  EXPECT_TRUE(TakePushes().empty()) << "an unchanged mode tells nobody";
}

TEST_F(ServiceTest, SetCookieMerchantRebuildsTheBeacon) {
  SetLoginStatus("{\"userid\":\"u1\",\"name\":\"Ann\"}");
  service_->merchants->Rebuild();
  EXPECT_EQ(service_->merchants->BeaconKind(), 1);
  // Setting "merchant" rebuilds the beacon at once, and clearing it brings back the earlier kind.
  Call("SetCookie", "merchant", "m7");
  EXPECT_EQ(service_->merchants->BeaconKind(), 3);
  Call("SetCookie", "merchant", "");
  EXPECT_EQ(service_->merchants->BeaconKind(), 1);
}

/// The program-file check with the signature beside the offered file.
class CheckUpdateTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The folder and a running program file with fixed bytes are prepared for every test.
    CreateFolders(service_->uiFolder + "_win32");
    running_ = folder_ + "running.exe";
    WriteFile(running_, "old program bytes");
  }

  // Writes the offered file, removes any old signature, and optionally signs the file with the
  // source tree's private key as a one-line base64 SHA-256 signature.
  void Offer(const std::string& bytes, bool sign) {
    const std::string offered = service_->uiFolder + "_win32/parvel.exe";
    WriteFile(offered, bytes);
    RemoveFile(offered + ".sig");
    if (!sign) return;
    const std::string command = "openssl dgst -sha256 -sign " + SourceDir() +
                                "/devservice/keys/service-private.pem " + offered +
                                " | openssl base64 -A > " + offered + ".sig";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  std::string running_;
};

TEST_F(CheckUpdateTest, OffersOnlyADifferentSignedProgram) {
  Offer("new program bytes", true);
  EXPECT_EQ(Call("CheckUpdate", running_), "1");
  // A missing running file, identical bytes and a 4-byte offer are all refused.
  EXPECT_EQ(Call("CheckUpdate", folder_ + "missing.exe"), "");
  Offer("old program bytes", true);
  EXPECT_EQ(Call("CheckUpdate", running_), "") << "same content";
  Offer("tiny", true);
  EXPECT_EQ(Call("CheckUpdate", running_), "") << "4 bytes or less";
}

TEST_F(CheckUpdateTest, RefusesAMissingOrWrongSignature) {
  Offer("new program bytes", false);
  // Four refusals follow: no signature file, bytes changed after signing, a signature text that
  // fails verification, and a signature made with a fresh RSA key that is not the service's.
  EXPECT_EQ(Call("CheckUpdate", running_), "") << "no signature file";

  Offer("new program bytes", true);
  const std::string offered = service_->uiFolder + "_win32/parvel.exe";
  WriteFile(offered, "new program byteZ");  // signature no longer matches
  EXPECT_EQ(Call("CheckUpdate", running_), "");

  Offer("new program bytes", true);
  WriteFile(offered + ".sig", "bm90IGEgc2lnbmF0dXJl");
  EXPECT_EQ(Call("CheckUpdate", running_), "");

  // Signed with a key that is not the service's.
  const std::string otherKey = folder_ + "other.pem";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + otherKey +
                         " 2>/dev/null").c_str()),
            0);
  ASSERT_EQ(std::system(("openssl dgst -sha256 -sign " + otherKey + " " + offered +
                         " | openssl base64 -A > " + offered + ".sig").c_str()),
            0);
  EXPECT_EQ(Call("CheckUpdate", running_), "");
}

TEST_F(CheckUpdateTest, NoUpdateSwitchNeverOffers) {
  Make(false, false, true, "");
  CreateFolders(service_->uiFolder + "_win32");
  WriteFile(running_, "old program bytes");
  Offer("new program bytes", true);
  // The noupdate switch returns before any file is read.
  EXPECT_EQ(Call("CheckUpdate", running_), "");
}

}  // namespace
}  // namespace parvel

namespace parvel {
namespace {

// Request commands keep their exact case. Window commands answer "1" and push "~3" with the quoted
// data's quotes removed; a lone quote or no data gives "print:". "keepalive" and "notify" answer
// "1" without a push, and unknown commands answer empty.
TEST_F(ServiceTest, WindowAndFileCommandsAreBroadcast) {
  struct Case {
    const char* command;
    std::string data;
    const char* answer;
    std::vector<std::string> pushes;
  } cases[] = {
      {"print", "\"abc\"", "1", {"~3print:abc"}},
      {"print", "\"", "1", {"~3print:"}},
      {"print", "", "1", {"~3print:"}},
      {"Print", "\"abc\"", "", {}},  // commands keep their letter case
      {"saveas", "\"report.pdf:UEsDBA==\"", "1", {"~3saveas:report.pdf:UEsDBA=="}},
      {"share", "\"a.xlsx:AAAA\"", "1", {"~3share:a.xlsx:AAAA"}},
      {"exit", "anything", "1", {"~3exit"}},
      {"restart", "", "1", {"~3restart"}},
      {"keepalive", "", "1", {}},
      {"notify", "{\"a\":1}", "1", {}},
      {"nonsense", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.data);
    EXPECT_EQ(Call("Request", c.command, c.data), c.answer);
    EXPECT_EQ(TakePushes(), c.pushes);
  }
}

TEST_F(ServiceTest, PaymentKeepsThePagesMembersAndOverridesIdAndTransaction) {
  for (const char* data : {"{\"id\":\"x\",\"amount\":12.5,\"transaction\":\"y\"}", ""}) {
    SCOPED_TRACE(data);
    // The payment is pushed as "~3" followed by JSON: "id" is forced empty and "transaction"
    // becomes "sales", while other members such as "amount" are kept. With no data, only those two
    // members are sent.
    EXPECT_EQ(Call("Request", "payment", data), "1");
    std::vector<std::string> pushes = TakePushes();
    ASSERT_EQ(pushes.size(), 1u);
    ASSERT_EQ(pushes[0].rfind("~3{", 0), 0u);
    JSONObject sent(pushes[0].substr(2));
    EXPECT_EQ(sent.GetString("id"), "");
    EXPECT_EQ(sent.GetString("transaction"), "sales");
    EXPECT_EQ(sent.Size(), *data ? 3u : 2u);
  }
}

}  // namespace
}  // namespace parvel
