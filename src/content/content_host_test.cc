// Version checks and downloads against a small local content host (Node's
// standard library), and against a host that is not there.

#include <gtest/gtest.h>

#include "content/content_file.h"
#include "content/content_folder.h"
#include "content/content_store.h"
#include "content/content_test_host.h"
#include "content/content_test_owner.h"
#include "json/json.h"
#include "platform/files.h"

namespace parvel {
namespace {

using testing::ContentHost;
using testing::MakeTempFolder;

// The fixture has a temporary folder served by ContentHost, a fake owner with its own temporary
// common folder, and a store over that owner.
class ContentHostTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so owner_ exists before store_ reads its CommonFolder
  // in the store's constructor.
  ContentHostTest() : hostRoot_(MakeTempFolder("parvel-content-host")), owner_(MakeTempFolder("parvel-content-db")), store_(&owner_) {
    // The no-op starter keeps Dispatch from starting threads, so each test drives a unit by
    // calling run() on its own thread.
    store_.SetStarterForTest([](Content*) {});
    // The database folder is made here, before any folder writes under it.
    CreateFolders(store_.DatabaseFolder());
  }

  // Writes the bytes at hostRoot_ + path after creating the parent folders; no path given below
  // starts with a separator.
  void Publish(const std::string& path, const std::string& bytes) {
    const std::string file = hostRoot_ + path;
    CreateFolders(file.substr(0, file.rfind('/')));
    WriteFile(file, bytes);
  }

  // Looks a file up while holding the folder's own lock.
  ContentFile* File(ContentFolder* folder, const std::string& name) {
    std::lock_guard<std::mutex> guard(folder->lock);
    return folder->FindFile(name);
  }

  std::string hostRoot_;
  testing::FakeContentOwner owner_;
  ContentStore store_;
};

TEST_F(ContentHostTest, CheckThenDownloadAnAnnouncedFile) {
  Publish("shop/12/version.txt", "{\"menu.dat\":\"4\",\"logo.png\":\"2\",\"notes.txt\":\"1\"}");
  // The length 8 is needed because the literal holds a NUL byte; without it, the string would end
  // after four bytes.
  Publish("shop/12/logo.png", std::string("\x89PNG\0raw", 8));
  Publish("shop/12/menu.dat", "{\"m\":4}");
  ContentHost host(hostRoot_);
  ASSERT_GT(host.port(), 0);
  // Points the folders at the local host's port on the loopback address.
  owner_.settings.contentHost = "127.0.0.1:" + std::to_string(host.port());

  ContentFolder* folder = store_.GetFolder("shop-12");
  ASSERT_TRUE(folder->CheckVersions());
  EXPECT_TRUE(folder->ready);
  EXPECT_EQ(folder->offlineMark, owner_.offlineCount);
  ContentFile* logo = File(folder, "logo.png");
  ContentFile* menu = File(folder, "menu.dat");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->state.load(), -1);
  // notes.txt is listed at version 1 but never published, and the test expects a different state
  // for it than for logo.png.
  EXPECT_EQ(File(folder, "notes.txt")->state.load(), -5);

  // run() is called directly here, since the no-op starter never starts a thread for it.
  logo->run();
  EXPECT_EQ(logo->state.load(), 2);
  std::string bytes;
  ASSERT_TRUE(ReadFile(folder->directory + "logo.png", &bytes));
  EXPECT_EQ(bytes, std::string("\x89PNG\0raw", 8)) << "raw bytes, no Base64 step";
  // Only a file marked wanted before its run is expected in owner_.notified, which is checked at
  // the end.
  menu->wanted = true;
  menu->run();
  EXPECT_EQ(folder->Load("menu.dat"), "{\"m\":4}");
  // What the end of the folder's last download does.
  folder->FlushVersions(true);
  std::string list;
  ReadFile(folder->directory + "version.txt", &list);
  JSONObject versions(list.c_str());
  EXPECT_EQ(versions.GetNumber("logo.png"), 2);
  EXPECT_EQ(versions.GetNumber("menu.dat"), 4);
  EXPECT_EQ(versions.GetNumber("notes.txt"), -5);
  // notified is read under owner_.lock because the owner's operations may be called from any
  // thread.
  std::lock_guard<std::mutex> guard(owner_.lock);
  EXPECT_EQ(owner_.notified, std::vector<std::string>{"shop-12/menu.dat"}) << "only wanted files are announced";
}

TEST_F(ContentHostTest, BadListsAndMissingHostsFailTheCheck) {
  // The three lists differ only in how values or names are written: a number instead of a string,
  // a string that is not a number, and a name with parent steps.
  Publish("numbers/version.txt", "{\"a.dat\":3}");
  Publish("words/version.txt", "{\"a.dat\":\"three\"}");
  Publish("escape/version.txt", "{\"../../x.dat\":\"1\",\"ok.dat\":\"1\"}");
  ContentHost host(hostRoot_);
  ASSERT_GT(host.port(), 0);
  owner_.settings.contentHost = "127.0.0.1:" + std::to_string(host.port());
  EXPECT_FALSE(store_.GetFolder("numbers")->CheckVersions());
  EXPECT_FALSE(store_.GetFolder("words")->CheckVersions());
  ContentFolder* escape = store_.GetFolder("escape");
  EXPECT_TRUE(escape->CheckVersions());
  EXPECT_EQ(File(escape, "../../x.dat"), nullptr) << "a name that leaves the folder is never entered";
  EXPECT_NE(File(escape, "ok.dat"), nullptr);

  // Nobody listening: ten attempts, then the check fails and the folder stays not ready.
  owner_.settings.contentHost = "127.0.0.1:9";
  ContentFolder* gone = store_.GetFolder("gone");
  EXPECT_FALSE(gone->CheckVersions());
  EXPECT_FALSE(gone->ready);
}

TEST_F(ContentHostTest, AFailedDownloadKeepsTheStateForTheRetry) {
  // No host answers on this port, so the download fails.
  owner_.settings.contentHost = "127.0.0.1:9";
  ContentFolder* folder = store_.GetFolder("shop");
  ContentFile* file;
  {
    std::lock_guard<std::mutex> guard(folder->lock);
    // CreateFile is called under the folder's lock, just as File does for lookups.
    file = folder->CreateFile(-1, 3, "a.png");
  }
  file->run();
  // After the failed run, the state is the one the file was created with and nothing is written,
  // so a later run can try again.
  EXPECT_EQ(file->state.load(), -1);
  EXPECT_FALSE(FileExists(folder->directory + "a.png"));
}

}  // namespace
}  // namespace parvel
