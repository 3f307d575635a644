// parvel-service from the outside: started with fresh data folders and a
// private runtime folder, driven over its socket with the pipe client, and
// ended with SIGTERM/SIGINT.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "build_settings_values.h"

#include "channels/pipe_client.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "content/content_test_host.h"
#include "json/json.h"
#include "platform/private_cups.h"
#include "service/printing.h"
#include "service/service_process_test.h"

extern char** environ;

namespace parvel {
namespace {

using testing::ClientHandle;
using testing::ServiceProcess;

bool PathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

std::string MakeRoot() {
  char pattern[] = "/tmp/parvel-blackbox-XXXXXX";
  return std::string(mkdtemp(pattern)) + "/";
}

TEST(ServiceBlackBox, AnswersTheBasicCallsOverItsSocket) {
  ServiceProcess service(MakeRoot());
  service.Start({"/noupdate"});
  ClientHandle client(service.Options());
  ASSERT_TRUE(client->hasPipe());

  // The status text exists once the updater has reported its first step.
  std::string version;
  for (int i = 0; i < 100 && version.empty(); ++i) {
    version = client->Call("Version", "", "");
    if (version.empty()) SleepMs(50);
  }
  EXPECT_EQ(version.rfind("1.15,0,", 0), 0u) << version;
  EXPECT_EQ(client->Call("VERSION", "", "").rfind("1.15,", 0), 0u);

  EXPECT_EQ(client->Call("GetCookie", "lang", ""), "");
  EXPECT_EQ(client->Call("SetCookie", "lang", "fr"), "");
  EXPECT_EQ(client->Call("GetCookie", "lang", ""), "fr");
  EXPECT_EQ(client->Call("GetCookie", "printrequest", ""), "1");
  EXPECT_EQ(client->Call("GetCookie", "folder", ""), service.DataFolder() + "db/");
  EXPECT_EQ(client->Call("StartPage", "", ""), "file://" + service.DataFolder() + "run/start.html");
  EXPECT_EQ(client->Call("WinFolder", "", ""), service.DataFolder() + "run/_win32\\");

  EXPECT_EQ(client->Call("Save", "shop/menu.dat", "{\"a\":1}"), "1");
  EXPECT_EQ(client->Call("Load", "shop/menu.dat", ""), "{\"a\":1}");
  EXPECT_EQ(client->Call("Save", "../escape.dat", "x"), "");
  EXPECT_FALSE(FileExists(service.DataFolder() + "escape.dat"));

  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

TEST(ServiceBlackBox, CookiesSurviveARestart) {
  const std::string root = MakeRoot();
  {
    ServiceProcess service(root);
    service.Start({"/noupdate"});
    ClientHandle client(service.Options());
    ASSERT_TRUE(client->hasPipe());
    EXPECT_EQ(client->Call("SetCookie", "shop", "m7"), "");
    EXPECT_EQ(service.Stop(SIGTERM), 0);
  }
  std::string settings;
  ASSERT_TRUE(ReadFile(root + "data/parvel/data/settings.dat", &settings));
  EXPECT_EQ(settings.substr(0, 4), "TLY1");
  EXPECT_EQ(settings.find("m7"), std::string::npos) << "stored encrypted";
  ServiceProcess again(root);
  again.Start({"/noupdate"});
  ClientHandle client(again.Options());
  ASSERT_TRUE(client->hasPipe());
  EXPECT_EQ(client->Call("GetCookie", "shop", ""), "m7");
  EXPECT_EQ(again.Stop(SIGTERM), 0);
}

TEST(ServiceBlackBox, SwitchesReachTheService) {
  const std::string root = MakeRoot();
  ServiceProcess service(root);
  service.Start({"/noupdate", "/debug", "/dev", "/ui:" + root + "pages"});
  ClientHandle client(service.Options());
  ASSERT_TRUE(client->hasPipe());
  EXPECT_EQ(client->Call("GetCookie", "debugmode", ""), "1");
  EXPECT_EQ(client->Call("GetCookie", "uifolder", ""), root + "pages/");
  EXPECT_EQ(client->Call("StartPage", "", ""), "file://" + root + "pages/start.html");
  EXPECT_EQ(service.Stop(SIGINT), 0);
}

TEST(ServiceBlackBox, SocketIsPrivateAndGoneAfterACleanEnd) {
  ServiceProcess service(MakeRoot());
  service.Start({"/noupdate"});
  for (int i = 0; i < 300 && !PathExists(service.SocketPath()); ++i) SleepMs(10);
  ASSERT_TRUE(PathExists(service.SocketPath()));
  struct stat info {};
  ASSERT_EQ(stat(service.SocketFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(service.Stop(SIGTERM), 0);
  EXPECT_FALSE(PathExists(service.SocketPath()));
}

TEST(ServiceBlackBox, ASecondServiceWaitsForTheFirst) {
  const std::string root = MakeRoot();
  ServiceProcess first(root);
  first.Start({"/noupdate"});
  {
    ClientHandle client(first.Options());
    ASSERT_TRUE(client->hasPipe());
      client->Call("SetCookie", "who", "first");
    }
  ServiceProcess second(root);
  second.Start({"/noupdate"});
  SleepMs(500);
  EXPECT_TRUE(second.Running()) << "it waits instead of failing";
  {
    ClientHandle client(first.Options());
      EXPECT_EQ(client->Call("GetCookie", "who", ""), "first") << "the first keeps the pipe";
    }
  EXPECT_EQ(first.Stop(SIGTERM), 0);
  // The second takes over within its 2 s retry.
  ClientHandle client(second.Options());
  ASSERT_TRUE(client->hasPipe());
  std::string answer = "@TIMEOUT";
  for (int i = 0; i < 40 && answer != "1"; ++i) {
    answer = client->Call("GetCookie", "printrequest", "");
    if (answer != "1") SleepMs(100);
  }
  EXPECT_EQ(answer, "1");
  EXPECT_EQ(client->Call("GetCookie", "who", ""), "") << "a new service, not the first";
  EXPECT_EQ(second.Stop(SIGTERM), 0);
}

/// The message file's records as (id, whole element text), in file order.
std::vector<std::pair<std::string, std::string>> RecordsOnDisk(const std::string& path) {
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> out;
  if (!ReadFile(path, &bytes) || bytes.size() < 4 || bytes.compare(0, 4, "TLY2") != 0) return out;
  const JSONArray list = JSONObject(bytes.substr(4)).GetArray("mess");
  for (size_t i = 0; i < list.Size(); ++i) {
    const JSONObject entry = list.GetObject(i);
    const std::string mess = entry.GetString("mess");
    out.emplace_back(JSONObject(mess.substr(mess.find('{'))).GetString("id"), entry.ToString());
  }
  return out;
}

TEST(ServiceBlackBox, TheStateIsSavedWheneverItEnds) {
  const std::string root = MakeRoot();
  const std::string messages = root + "data/parvel/data/messages.dat";
  std::vector<std::pair<std::string, std::string>> first;
  {
    ServiceProcess service(root);
    service.Start({"/noupdate"});
    ClientHandle client(service.Options());
    ASSERT_TRUE(client->hasPipe());
    client->Call("Post", "{\"login\":\"+62-812-1\"}", "");
    client->Call("SetCookie", "till", "t1");
    ASSERT_EQ(client->Call("GetCookie", "till", ""), "t1");
    // At once: the periodic save has not come round yet.
    EXPECT_EQ(service.Stop(SIGTERM), 0);
    first = RecordsOnDisk(messages);
    ASSERT_EQ(first.size(), 1u);
  }
  ServiceProcess again(root);
  again.Start({"/noupdate"});
  ClientHandle client(again.Options());
  ASSERT_TRUE(client->hasPipe());
  EXPECT_EQ(client->Call("GetCookie", "till", ""), "t1");
  client->Call("Post", "{\"login\":\"+62-812-1\"}", "");
  EXPECT_EQ(again.Stop(SIGINT), 0);
  const auto second = RecordsOnDisk(messages);
  ASSERT_EQ(second.size(), 2u);
  // The record's own text is read back and written back byte for byte (its
  // certificates may have grown meanwhile if a service answered).
  EXPECT_EQ(second[0].first, first[0].first);
  EXPECT_EQ(JSONObject(second[0].second).GetString("mess"), JSONObject(first[0].second).GetString("mess"));
  const std::string device = first[0].first.substr(0, first[0].first.find('-'));
  EXPECT_EQ(second[1].first.substr(0, second[1].first.find('-')), device) << "the same identity";
}

TEST(ServiceBlackBox, ASendWithPrintPrintsTheReceiptOnTheDefaultPrinter) {
  PrivateCups cups;  // the scheduler this test and the service it starts talk to
  ASSERT_TRUE(cups.ok()) << cups.error();
  ServiceProcess service(MakeRoot());
  service.Start({"/noupdate"});
  ClientHandle client(service.Options());
  ASSERT_TRUE(client->hasPipe());
  const std::string markup = "~DTotal|~A12.50|~{hidden~A|Thank you";
  const std::string send = "{\"to\":\"+62-812-555\",\"receipt\":\"" + markup + "\",\"print\":\"1\"}";
  EXPECT_EQ(client->Call("Request", "send", send), "1");
  const std::optional<std::string> job = cups.NextJob(10000);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(*job, ReceiptPrinterData(markup)) << "exactly the printer's bytes";

  // Without "print" nothing is printed; without a default printer "send" still succeeds.
  EXPECT_EQ(client->Call("Request", "send", "{\"to\":\"+62-812-555\",\"receipt\":\"x\"}"), "1");
  EXPECT_TRUE(cups.NoJobWithin(1500));
  ASSERT_TRUE(cups.SetDefault(false));
  EXPECT_EQ(client->Call("Request", "send", send), "1");
  EXPECT_TRUE(cups.NoJobWithin(1500));
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

/// The stand-in service with its content host on the port the build's
/// settings name (the service's content host is a setting of the build).
class DefaultContentHost {
 public:
  DefaultContentHost()
      : node_({testing::SourcePath("devservice/server.js"), "--web-port", "0", "--content-port", Port(),
               "--state", testing::MakeTempFolder("parvel-standin") + "state.json", "--reset", "--quiet"}) {
    // Two address lines once both hosts listen; nothing when the port is taken.
    char line[256];
    int lines = 0;
    while (node_.out() != nullptr && lines < 2 && std::fgets(line, sizeof line, node_.out()) != nullptr) ++lines;
    ok_ = lines == 2;
  }
  bool ok() const { return ok_; }

 private:
  static std::string Port() {
    const std::string host = PARVEL_DEFAULT_CONTENT_HOST;
    return host.substr(host.rfind(':') + 1);
  }
  testing::NodeProcess node_;
  bool ok_ = false;
};

/// What a pipe client was pushed.
struct Pushes {
  static void Handle(std::string text, void* context) {
    auto* self = static_cast<Pushes*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->texts.push_back(std::move(text));
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  std::mutex lock;
  std::vector<std::string> texts;
};

TEST(ServiceBlackBox, ContentFilesComeFromTheContentHost) {
  DefaultContentHost host;
  if (!host.ok()) GTEST_SKIP() << "the content host's port " PARVEL_DEFAULT_CONTENT_HOST " is taken";
  ServiceProcess service(MakeRoot());
  service.Start({"/noupdate"});
  Pushes pushes;
  PipeOptions options = service.Options();
  Client* raw = new Client(&pushes, Pushes::Handle, options);
  ClientHandle client(raw);
  ASSERT_TRUE(client->hasPipe());
  const std::string db = service.DataFolder() + "db/";

  // A picture the page needs is fetched into the database folder, and a data
  // file has no text until its download (the folder is not ready yet: "", or
  // "{}" once it is), then its text, and the pages are told. Both asked at
  // once, before the folder's first check can have fetched anything.
  std::string answer = "@TIMEOUT";
  for (int i = 0; i < 100 && answer == "@TIMEOUT"; ++i) {
    answer = client->Call("NeedFile", "shop-12.menu/logo.png", "");
    if (answer == "@TIMEOUT") SleepMs(50);
  }
  EXPECT_EQ(answer, "") << "not there yet";
  const std::string first = client->Call("Load", "shop-12.menu/menu.dat", "");
  EXPECT_TRUE(first.empty() || first == "{}") << first;

  const std::string demo = testing::SourcePath("devservice/content/shop/12/menu/");
  std::string picture, original;
  for (int i = 0; i < 300 && !ReadFile(db + "shop-12.menu/logo.png", &picture); ++i) SleepMs(50);
  ASSERT_TRUE(ReadFile(demo + "logo.png", &original));
  EXPECT_EQ(picture, original);
  EXPECT_EQ(client->Call("NeedFile", "shop-12.menu/logo.png", ""), "1") << "present now";

  std::string menu;
  ASSERT_TRUE(ReadFile(demo + "menu.dat", &menu));
  std::string loaded;
  for (int i = 0; i < 300 && loaded != menu; ++i) {
    SleepMs(50);
    loaded = client->Call("Load", "shop-12.menu/menu.dat", "");
  }
  EXPECT_EQ(loaded, menu);
  for (int i = 0; i < 100 && !pushes.Has("~1shop-12.menu/menu.dat"); ++i) SleepMs(50);
  EXPECT_TRUE(pushes.Has("~1shop-12.menu/menu.dat"));
  EXPECT_EQ(client->Call("Load", "shop-12.menu/notes.dat", ""), "{}") << "a data file the host does not have";

  // The root folder keeps what pages save there in memory only.
  EXPECT_EQ(client->Call("Save", "advertise", "code-7"), "1");
  EXPECT_EQ(client->Call("Save", "/x.png", "UE5HIQ=="), "1");
  EXPECT_EQ(client->Call("Load", "advertise", ""), "code-7");
  EXPECT_FALSE(FileExists(db + "advertise"));
  EXPECT_FALSE(FileExists(db + "x.png"));
  EXPECT_EQ(service.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace parvel
