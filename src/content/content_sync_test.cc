// Work that overlaps a transfer, with the real store on its own threads and a
// local test host that can hold a transfer open: announcements, page saves and
// wake-ups that arrive while a download or upload runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "content/content_file.h"
#include "content/content_folder.h"
#include "content/content_store.h"
#include "content/content_test_host.h"
#include "content/content_test_owner.h"
#include "identity/key_store.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace parvel {
namespace {

using testing::ContentHost;
using testing::MakeTempFolder;

bool WaitUntil(const std::function<bool()>& done, uint32_t timeoutMs = 15000) {
  const uint64_t end = TickMs() + timeoutMs;
  while (!done()) {
    if (TickMs() > end) return false;
    SleepMs(5);
  }
  return true;
}

class ContentSyncTest : public ::testing::Test {
 protected:
  ContentSyncTest()
      : host_(MakeTempFolder("parvel-sync-host")), owner_(MakeTempFolder("parvel-sync-db")), store_(&owner_) {
    owner_.settings.contentHost = host_.Address();
    owner_.apiAddress = "http://" + host_.Address() + "/production/auth";
    CreateFolders(store_.DatabaseFolder());
  }

  void SetUp() override { ASSERT_GT(host_.port(), 0); }

  void TearDown() override {
    if (!started_) return;
    store_.stop = true;
    store_.RefreshNow();
    ASSERT_TRUE(WaitUntil([this] { return store_.finished.load(); }));
    ASSERT_TRUE(store_.WaitForThreads(30000));
  }

  void Start() {
    started_ = true;
    StartThread(&store_);
  }

  /// A folder whose local version list is there (ready at once).
  ContentFolder* ReadyFolder(const std::string& name, const std::string& versions) {
    CreateFolders(store_.DatabaseFolder() + name);
    WriteFile(store_.DatabaseFolder() + name + "/version.txt", versions);
    return store_.GetFolder(name);
  }

  ContentFile* File(ContentFolder* folder, const std::string& name) {
    std::lock_guard<std::mutex> guard(folder->lock);
    return folder->FindFile(name);
  }

  std::string Local(ContentFolder* folder, const std::string& name) {
    std::string bytes;
    ReadFile(folder->directory + name, &bytes);
    return bytes;
  }

  /// The file is idle with that state and local bytes.
  bool Settled(ContentFolder* folder, const std::string& name, int32_t state, const std::string& bytes) {
    ContentFile* file = File(folder, name);
    return file != nullptr && file->state == state && store_.LevelOf(file) == -1 && Local(folder, name) == bytes;
  }

  ContentHost host_;
  testing::FakeContentOwner owner_;
  ContentStore store_;
  bool started_ = false;
};

// A version announced while the previous one downloads is fetched afterwards;
// the download records the version it fetched, not the announced one.
TEST_F(ContentSyncTest, AnnouncementDuringADownload) {
  struct Case {
    const char* name;
    int32_t announced;
    int32_t finalState;
    const char* finalBytes;
  };
  const Case cases[] = {
      {"newer", 2, 2, "two"},
      {"same", 1, 1, "one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folderName = std::string("ann") + c.name;
    host_.Publish(folderName + "/version.txt", "{\"a.png\":\"1\"}");
    host_.Publish(folderName + "/a.png", "one");
    host_.Hold(folderName + "/a.png");
    ContentFolder* folder = ReadyFolder(folderName, "{}");
    if (!started_) Start();
    ASSERT_TRUE(host_.WaitSeen(folderName + "/a.png"));
    host_.Publish(folderName + "/a.png", "two");
    folder->ApplyServerVersion(c.announced, "a.png");
    host_.Release(folderName + "/a.png");
    EXPECT_TRUE(WaitUntil([&] { return Settled(folder, "a.png", c.finalState, c.finalBytes); }))
        << "state " << File(folder, "a.png")->state << " bytes " << Local(folder, "a.png");
  }
}

// A page's save that arrives while its file uploads is sent too; an upload
// acknowledged with nothing saved meanwhile settles at the answered version.
TEST_F(ContentSyncTest, PageSaveDuringAnUpload) {
  struct Case {
    const char* name;
    bool saveAgain;
    int uploads;
    int32_t finalState;
  };
  const Case cases[] = {
      {"saved again", true, 2, 11},
      {"saved once", false, 1, 12},
  };
  Start();
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folderName = c.saveAgain ? "upagain" : "uponce";
    ContentFolder* folder = ReadyFolder(folderName, "{}");
    host_.Hold("upload");
    folder->Save("a.png", KeyStore::Base64Encode("first"), 0);
    ASSERT_TRUE(host_.WaitSeen("upload"));
    RemoveFile(host_.root() + "upload.seen");
    if (c.saveAgain) folder->Save("a.png", KeyStore::Base64Encode("second"), 0);
    host_.Release("upload");
    ContentFile* file = File(folder, "a.png");
    EXPECT_TRUE(WaitUntil([&] { return file->state == c.finalState && store_.LevelOf(file) == -1; }))
        << "state " << file->state;
    sent += c.uploads;
    const std::string log = host_.Uploads();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), sent);
    const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_NE(last.find(KeyStore::Base64Encode(c.saveAgain ? "second" : "first")), std::string::npos) << last;
  }
}

// A download must not overwrite a page's save made while it ran. A save at the
// next version is current; any other version is fetched again.
TEST_F(ContentSyncTest, PageSaveDuringADownload) {
  struct Case {
    const char* name;
    int32_t savedVersion;
    int32_t finalState;
    const char* finalBytes;
  };
  const Case cases[] = {
      {"next", 4, 4, "{\"page\":4}"},
      {"skipped", 9, 3, "{\"host\":3}"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folderName = std::string("dl") + std::to_string(c.savedVersion);
    host_.Publish(folderName + "/version.txt", "{\"menu.dat\":\"3\"}");
    host_.Publish(folderName + "/menu.dat", "{\"host\":3}");
    host_.Hold(folderName + "/menu.dat");
    ContentFolder* folder = ReadyFolder(folderName, "{\"menu.dat\":-1}");
    ASSERT_TRUE(host_.WaitSeen(folderName + "/menu.dat"));
    folder->Save("menu.dat", std::string("{\"page\":") + std::to_string(c.savedVersion) + "}", c.savedVersion);
    host_.Release(folderName + "/menu.dat");
    EXPECT_TRUE(WaitUntil([&] { return Settled(folder, "menu.dat", c.finalState, c.finalBytes); }))
        << "state " << File(folder, "menu.dat")->state << " bytes " << Local(folder, "menu.dat");
  }
}

// A wake-up that comes between the loop's look at its flag and its wait is not
// lost: the queued item starts at once, not after the 5 s wait.
TEST_F(ContentSyncTest, WakeUpJustBeforeTheWait) {
  struct Item : Content {
    void run() override { ran = true; }
    void onFinished() override { store->Requeue(this, -1); }
    bool canStart() override { return true; }
    bool isWanted() override { return false; }
    ContentStore* store = nullptr;
    std::atomic<bool> ran{false};
  } item;
  item.store = &store_;
  std::atomic<bool> armed{true};
  std::atomic<bool> queued{false};
  std::thread other;
  store_.SetBeforeWaitForTest([&] {
    if (!armed.exchange(false)) return;
    other = std::thread([&] {
      store_.Queue(&item, 2);
      queued = true;
    });
    // Give the other thread time to queue within the gap, unless it has to
    // wait for the loop to be waiting.
    WaitUntil([&] { return queued.load(); }, 200);
  });
  const uint64_t begin = TickMs();
  Start();
  EXPECT_TRUE(WaitUntil([&] { return item.ran.load(); }, 10000));
  EXPECT_LT(TickMs() - begin, 3000u) << "the wake-up was lost until the wait timed out";
  other.join();
  // The item lives on this stack: its thread must be over first.
  EXPECT_TRUE(WaitUntil([&] { return store_.LevelOf(&item) == -1; }));
  EXPECT_TRUE(store_.WaitForThreads(10000));
}

// Downloads and version checks are reported to the online status like every
// request (a start, then an answer).
TEST_F(ContentSyncTest, DownloadsFeedTheOnlineStatus) {
  host_.Publish("obs/version.txt", "{\"a.png\":\"1\"}");
  host_.Publish("obs/a.png", "one");
  ContentFolder* folder = store_.GetFolder("obs");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return File(folder, "a.png") != nullptr && Settled(folder, "a.png", 1, "one"); }));
  EXPECT_EQ(owner_.observer.starts.load(), 2) << "version list and file";
  EXPECT_EQ(owner_.observer.answers.load(), 2);
}

}  // namespace
}  // namespace parvel
