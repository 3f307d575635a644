// A content file's unit of work one step at a time (the store's thread starter
// replaced): where onFinished puts it, the levels of SetServerVersion, what an
// upload's answer does to the state, the pause after a failed upload, and
// files whose names hold a "/".

#include "content/content_file.h"

#include <gtest/gtest.h>

#include "content/content_folder.h"
#include "content/content_store.h"
#include "content/content_test_host.h"
#include "content/content_test_owner.h"
#include "identity/key_store.h"
#include "json/json.h"
#include "platform/files.h"

namespace parvel {
namespace {

using testing::ContentHost;
using testing::MakeTempFolder;

class ContentFileTest : public ::testing::Test {
 protected:
  ContentFileTest() : owner_(MakeTempFolder("parvel-content-file")), store_(&owner_) {
    store_.SetStarterForTest([](Content*) {});
    store_.SetClockForTest([this] { return now_; });
    CreateFolders(store_.DatabaseFolder());
  }

  /// A ready folder whose first check has run: files may start at any level.
  /// Call it while nothing else waits.
  ContentFolder* IdleFolder(const std::string& name) {
    CreateFolders(store_.DatabaseFolder() + name);
    WriteFile(store_.DatabaseFolder() + name + "/version.txt", "{}");
    ContentFolder* folder = store_.GetFolder(name);
    store_.Dispatch();
    store_.Requeue(folder, -1);
    return folder;
  }

  ContentFile* Create(ContentFolder* folder, int32_t state, int32_t version, const std::string& name) {
    std::lock_guard<std::mutex> guard(folder->lock);
    return folder->CreateFile(state, version, name);
  }

  /// Starts the file as the store would (it must be the only startable item).
  void StartFile(ContentFile* file) {
    store_.Queue(file, 1);
    store_.Dispatch();
    ASSERT_EQ(store_.LevelOf(file), 0);
  }

  /// The folder's file of that name, started by the store's own dispatch (it
  /// must be the only startable item) and run once to its end; null when the
  /// store did not start it.
  ContentFile* RunQueuedFile(ContentFolder* folder, const std::string& name) {
    ContentFile* file;
    {
      std::lock_guard<std::mutex> guard(folder->lock);
      file = folder->FindFile(name);
    }
    store_.Dispatch();
    if (store_.LevelOf(file) != 0) return nullptr;  // not started: the caller fails
    file->run();
    file->onFinished();
    return file;
  }

  testing::FakeContentOwner owner_;
  ContentStore store_;
  uint64_t now_ = 1000;
};

// A run that leaves the state as it was (a failure) is requeued by the state.
TEST_F(ContentFileTest, OnFinishedRequeuesByState) {
  struct Case {
    int32_t state;
    int32_t level;
  };
  const Case cases[] = {{-1, 6}, {-4, 6}, {-2, 4}, {-3, 3}, {-5, -1}, {0, -1}, {3, -1}};
  ContentFolder* folder = IdleFolder("shop");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    ContentFile* file = Create(folder, c.state, -1, "x" + std::to_string(c.state) + ".png");
    StartFile(file);
    file->onFinished();
    EXPECT_EQ(store_.LevelOf(file), c.level);
  }
  ContentFolder* root = store_.GetFolder("");
  ContentFile* file = Create(root, -1, -1, "x.png");
  StartFile(file);
  file->onFinished();
  EXPECT_EQ(store_.LevelOf(file), -1) << "root files are always idle";
}

// A newer announced version queues the download at 2 after an urgent run, at
// 6 otherwise; an older copy's announcement only records the version.
TEST_F(ContentFileTest, ServerVersionLevels) {
  struct Case {
    const char* name;
    int32_t state, version;
    bool urgent;
    int32_t announced;
    bool changed;
    int32_t level;
  };
  const Case cases[] = {
      {"newer after urgent run", 4, 4, true, 5, true, 2},
      {"newer after background run", 4, 4, false, 5, true, 6},
      {"not newer than the copy", 4, 3, false, 4, true, -1},
      {"same announcement", 4, 4, true, 4, false, -1},
      {"missing copy, urgent", -1, 2, true, 3, true, 2},
      {"upload pending", -2, -1, true, 7, true, -1},
  };
  ContentFolder* folder = IdleFolder("shop");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContentFile* file = Create(folder, c.state, c.version, "x" + std::to_string(n++) + ".png");
    StartFile(file);
    file->startedUrgent = c.urgent;
    store_.Requeue(file, -1);
    std::lock_guard<std::mutex> guard(folder->lock);
    EXPECT_EQ(file->SetServerVersion(c.announced), c.changed);
    EXPECT_EQ(file->version, c.announced);
    EXPECT_EQ(store_.LevelOf(file), c.level);
  }
}

// What the service's answer to an upload does. Only an acknowledgement of this
// file with a usable version settles it; everything else keeps it pending and
// waits before sending again, so a refusing or broken service is not flooded.
TEST_F(ContentFileTest, UploadAnswers) {
  ContentHost host(MakeTempFolder("parvel-content-api"));
  ASSERT_GT(host.port(), 0);
  owner_.apiAddress = "http://" + host.Address() + "/production/auth";
  struct Case {
    const char* name;
    const char* answer;  // nullptr: the host acknowledges; "NAME" stands for the file
    bool signs;
    int32_t state;
  };
  const Case cases[] = {
      {"acknowledged", nullptr, true, 10},
      {"zero is a version", "{\"savefile\":\"NAME\",\"version\":\"0\"}", true, 0},
      {"no signature", nullptr, false, -2},
      {"other file", "{\"savefile\":\"other.png\",\"version\":\"3\"}", true, -2},
      {"no digits", "{\"savefile\":\"NAME\",\"version\":\"x\"}", true, -2},
      {"negative", "{\"savefile\":\"NAME\",\"version\":\"-1\"}", true, -2},
      {"too large", "{\"savefile\":\"NAME\",\"version\":\"99999999999\"}", true, -2},
      {"not JSON", "<html>", true, -2},
  };
  ContentFolder* folder = IdleFolder("shop");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "p" + std::to_string(n++) + ".png";
    RemoveFile(host.root() + "upload.answer");
    if (c.answer != nullptr) {
      std::string answer = c.answer;
      if (const size_t at = answer.find("NAME"); at != std::string::npos) answer.replace(at, 4, name);
      WriteFile(host.root() + "upload.answer", answer);
    }
    owner_.signs = c.signs;
    folder->Save(name, KeyStore::Base64Encode("picture"), 0);
    ContentFile* file = RunQueuedFile(folder, name);
    ASSERT_NE(file, nullptr) << "the store started it";
    EXPECT_EQ(file->state, c.state);
    std::string text;
    ReadFile(folder->directory + "version.txt", &text);
    const JSONObject list(text);
    if (c.state >= 0) {
      EXPECT_EQ(store_.LevelOf(file), -1) << "not sent again";
      // Current at the answered version; 0 is a present file with no version.
      EXPECT_EQ(list.Has(name), c.state > 0) << text;
      EXPECT_EQ(list.GetNumber(name), c.state) << text;
      continue;
    }
    EXPECT_FALSE(list.Has(name)) << text;
    EXPECT_EQ(store_.LevelOf(file), 4);
    EXPECT_FALSE(store_.Dispatch()) << "no new try at once";
    now_ += ContentFile::kUploadRetryPauseMs;
    EXPECT_TRUE(store_.Dispatch()) << "tried again after the pause";
    EXPECT_EQ(store_.LevelOf(file), 0);
    store_.Requeue(file, -1);
  }
  owner_.signs = true;
  const std::string uploads = host.Uploads();
  // The inner text travels escaped inside "save".
  EXPECT_NE(uploads.find("\\\"ver\\\":-1"), std::string::npos) << "a new file goes with version -1";
  EXPECT_NE(uploads.find("\\\"name\\\":\\\"p0.png\\\""), std::string::npos) << uploads;
  EXPECT_NE(uploads.find(KeyStore::Base64Encode("picture")), std::string::npos) << "Base64 of the bytes";
}

// A name with "/" downloads into a sub-folder of its folder, once.
TEST_F(ContentFileTest, NamesWithASlashGetTheirSubFolder) {
  ContentHost host(MakeTempFolder("parvel-content-sub"));
  ASSERT_GT(host.port(), 0);
  owner_.settings.contentHost = host.Address();
  ContentFolder* folder = IdleFolder("shop");
  for (const char* name : {"img/a.png", "a/b/c.dat"}) {
    SCOPED_TRACE(name);
    host.Publish(std::string("shop/") + name, name);
    ASSERT_TRUE(folder->ApplyServerVersion(2, name));
    ContentFile* file = RunQueuedFile(folder, name);
    ASSERT_NE(file, nullptr) << "the store started it";
    EXPECT_EQ(file->state, 2);
    EXPECT_EQ(store_.LevelOf(file), -1) << "not fetched again and again";
    std::string bytes;
    EXPECT_TRUE(ReadFile(folder->directory + name, &bytes));
    EXPECT_EQ(bytes, name);
  }
  folder->Save("img/b.png", KeyStore::Base64Encode("page"), 0);
  EXPECT_TRUE(FileExists(folder->directory + "img/b.png")) << "a page's save goes there too";
}

}  // namespace
}  // namespace parvel
