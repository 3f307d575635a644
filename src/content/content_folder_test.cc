// Content folders and files on a real temporary database: page saves and
// reads, the local version list, queueing by state, encoded files, and the
// root folder's in-memory texts.

#include "content/content_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "content/content_file.h"
#include "content/content_store.h"
#include "content/content_test_host.h"
#include "content/content_test_owner.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace parvel {
namespace {

// Each test gets a fresh temporary database and a store whose starter is a lambda that does
// nothing, so a dispatched item never runs by itself; tests read queue levels with LevelOf or run
// an item with ThreadMain themselves.
class ContentFolderTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so owner_ exists before store_ takes its address.
  ContentFolderTest() : owner_(MakeFolder()), store_(&owner_) {
    store_.SetStarterForTest([](Content*) {});
    // Created up front so tests can write a folder's files with Dir before GetFolder builds the
    // folder.
    CreateFolders(store_.DatabaseFolder());
  }

  // mkdtemp fills in the XXXXXX of the pattern in place; the trailing slash lets paths be appended
  // directly.
  static std::string MakeFolder() {
    char pattern[] = "/tmp/parvel-content-folder-XXXXXX";
    return std::string(mkdtemp(pattern)) + "/";
  }

  // Only matches a folder's real directory for names already in lower case, since ContentFolder
  // lowers its name.
  std::string Dir(const std::string& folder) { return store_.DatabaseFolder() + folder + "/"; }

  // FindFile requires the folder's lock; the pointer stays usable after the guard ends because
  // `files` owns the file and these tests never remove one.
  ContentFile* File(ContentFolder* folder, const std::string& name) {
    std::lock_guard<std::mutex> guard(folder->lock);
    return folder->FindFile(name);
  }

  /// A folder that became ready from a local version list.
  ContentFolder* ReadyFolder(const std::string& name, const std::string& versions = "{}") {
    // The list is written before GetFolder so the constructor's LoadLocalVersions finds it and
    // marks the folder ready; the default "{}" gives a ready folder with no files.
    CreateFolders(Dir(name));
    WriteFile(Dir(name) + "version.txt", versions);
    return store_.GetFolder(name);
  }

  testing::FakeContentOwner owner_;
  ContentStore store_;
};

TEST(ContentNames, Classes) {
  EXPECT_TRUE(IsDataFile("a.dat"));
  EXPECT_TRUE(IsDataFile("a.tr"));
  // EndsWith needs the name to be longer than the ending, so a bare ".dat" has no name part.
  EXPECT_FALSE(IsDataFile(".dat")) << "the ending counts only after a longer name";
  EXPECT_TRUE(IsTextFile("v.txt"));
  EXPECT_TRUE(IsEncodedFile("x.jpeg"));
  EXPECT_TRUE(IsEncodedFile("x.gz"));
  EXPECT_FALSE(IsEncodedFile("x.svg"));
}

TEST(ContentNames, SafeNames) {
  // Only a whole segment equal to ".." is refused, so "..a", "a.." and "..y" pass; "" is one empty
  // segment and passes too.
  for (const char* name : {"a.dat", "b/c.png", "..a", "a..", "x/..y/z", ""}) {
    EXPECT_TRUE(IsSafeContentName(name)) << name;
  }
  // "a/.." is caught because the segment loop runs while start <= size, so it also checks the part
  // after the last slash.
  for (const char* name : {"..", "../a", "a/..", "a/../b", "/etc/passwd", "a\\b"}) {
    EXPECT_FALSE(IsSafeContentName(name)) << name;
  }
  // The length 3 is given explicitly because a plain literal would end at the NUL and the check
  // would never see it.
  EXPECT_FALSE(IsSafeContentName(std::string("a\0b", 3)));
}

TEST_F(ContentFolderTest, AddressesFollowTheFolderName) {
  owner_.settings.contentHost = "host:8080";
  // "A-b.c-D" lowers to "a-b.c-d" and splits at the first dot: hyphens in the head "a-b" become
  // "/", the tail "c-d" keeps its hyphen, giving host/a/b/c-d/version.txt.
  ContentFolder* folder = store_.GetFolder("A-b.c-D");
  const std::string address = folder->ContentAddress("version.txt");
  // Only the prefix is compared because the "?_=" query carries the current milliseconds of the
  // day.
  EXPECT_EQ(address.rfind("http://host:8080/a/b/c-d/version.txt?_=", 0), 0u) << address;
  EXPECT_EQ(store_.GetFolder("shop-12.menu")->ContentAddress("x").rfind("http://host:8080/shop/12/menu/x?_=", 0),
            0u);
  EXPECT_EQ(store_.GetFolder("plain")->ContentAddress("x").rfind("http://host:8080/plain/x?_=", 0), 0u);
}

TEST_F(ContentFolderTest, LocalVersionListRestoresFilesAndQueuesMissingOnes) {
  // Files restored from the local list get version -1; "c.dat" is dropped by ParseLocalVersions
  // because -4 is never restored.
  ContentFolder* folder = ReadyFolder("shop", "{\"a.dat\":2,\"b.png\":-1,\"c.dat\":-4}");
  ContentFile* a = File(folder, "a.dat");
  ContentFile* b = File(folder, "b.png");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(File(folder, "c.dat"), nullptr) << "state -4 is skipped";
  EXPECT_EQ(a->state.load(), 2);
  EXPECT_EQ(a->version, -1);
  EXPECT_EQ(store_.LevelOf(a), -1);
  EXPECT_EQ(store_.LevelOf(b), 6);
  // The constructor queued the folder at 5 twice: once before the list made any file, once after
  // loaded_ was set.
  EXPECT_EQ(store_.LevelOf(folder), 5);
  // The file waits behind its folder's first check.
  store_.Dispatch();
  // Dispatch moves the folder to level 0, while the file restored at -1 stays queued at 6 behind
  // it.
  EXPECT_EQ(store_.LevelOf(folder), 0);
  EXPECT_EQ(store_.LevelOf(b), 6);
}

TEST_F(ContentFolderTest, LoadOfAnUnknownDataFileInAReadyFolder) {
  // Equal to the folder's offlineMark of 0, so offlineCheck does not requeue the folder and it
  // stays at 5.
  owner_.offlineCount = 0;  // no offline period since the folder became ready
  ContentFolder* folder = ReadyFolder("shop");
  // ReadLocal throws, so readOk is false; with no file and a ready folder, Load creates the file
  // at state 0 and answers "{}".
  EXPECT_EQ(folder->Load("x.dat"), "{}");
  ContentFile* x = File(folder, "x.dat");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->state.load(), 0);
  EXPECT_TRUE(x->isWanted());
  folder->SaveLocalVersions(false);
  std::string list;
  ReadFile(Dir("shop") + "version.txt", &list);
  // SaveLocalVersions records only states above 0, -1 and -5.
  EXPECT_EQ(list, "{}") << "state 0 is not recorded";
  EXPECT_EQ(store_.LevelOf(folder), 5);
}

TEST_F(ContentFolderTest, FirstReadAfterBeingOfflineAsksForAnUrgentCheck) {
  ContentFolder* folder = ReadyFolder("shop");
  ASSERT_EQ(folder->offlineMark, 0);
  WriteFile(Dir("shop") + "menu.dat", "{\"m\":1}");
  EXPECT_EQ(folder->Load("menu.dat"), "{\"m\":1}");
  // Level 1 follows only because the owner's offline count differs from the mark 0, so
  // offlineCheck queues the folder urgently.
  EXPECT_EQ(store_.LevelOf(folder), 1);
  std::lock_guard<std::mutex> guard(owner_.lock);
  EXPECT_EQ(owner_.touched, std::vector<std::string>{"shop"});
}

TEST_F(ContentFolderTest, LoadBeforeTheFolderIsReadyFetchesUrgently) {
  // With no local list the folder is not ready, so unknown data and text files go through
  // createUnready.
  ContentFolder* folder = store_.GetFolder("fresh");
  EXPECT_EQ(folder->Load("menu.dat"), "");
  EXPECT_EQ(folder->Load("notes.txt"), "");
  ContentFile* menu = File(folder, "menu.dat");
  ContentFile* notes = File(folder, "notes.txt");
  // A data file starts at -4 and a text file at -5; both are queued at 2, and the folder is queued
  // at 1.
  EXPECT_EQ(menu->state.load(), -4);
  EXPECT_EQ(notes->state.load(), -5);
  EXPECT_EQ(store_.LevelOf(menu), 2);
  EXPECT_EQ(store_.LevelOf(notes), 2);
  EXPECT_EQ(store_.LevelOf(folder), 1);
  // Names that are neither data nor text return after the disk read, before any file is created.
  EXPECT_EQ(folder->Load("photo.png"), "") << "other files: what is on disk, nothing more";
  EXPECT_EQ(File(folder, "photo.png"), nullptr);
}

TEST_F(ContentFolderTest, PageSavesFollowTheVersion) {
  ContentFolder* folder = ReadyFolder("shop", "{\"menu.dat\":2}");
  ContentFile* menu = File(folder, "menu.dat");
  {
    // The local list gives version -1; setting 2 under the lock, which guards versions, makes the
    // file look already checked against the host.
    std::lock_guard<std::mutex> guard(folder->lock);
    menu->version = 2;
  }
  folder->Save("menu.dat", "{\"v\":3}", 3);
  EXPECT_EQ(menu->state.load(), 3);
  EXPECT_EQ(menu->version, 3);
  EXPECT_EQ(store_.LevelOf(menu), -1);
  std::string list;
  ReadFile(Dir("shop") + "version.txt", &list);
  EXPECT_EQ(list, "{\"menu.dat\":3}");

  // Version 5 skips 4, so the file becomes -1 even though the page's text is on disk.
  folder->Save("menu.dat", "{\"v\":5}", 5);
  EXPECT_EQ(menu->state.load(), -1) << "a skipped version marks the file for fetching";
  std::string bytes;
  ReadFile(Dir("shop") + "menu.dat", &bytes);
  EXPECT_EQ(bytes, "{\"v\":5}") << "the page's text is written in every case";
  // Load queues a wanted file at 2 when its state is -1, -4 or -5.
  folder->Load("menu.dat");
  EXPECT_EQ(store_.LevelOf(menu), 2);
}

// A data file a page creates is current at the version it saved, not marked
// for a fetch that would replace it with the host's empty answer.
TEST_F(ContentFolderTest, ANewDataFileIsCurrentAtItsSavedVersion) {
  ContentFolder* folder = ReadyFolder("shop");
  // Save writes the bytes before CreateFile(1, 1), and a positive state makes it write the version
  // list at once.
  folder->Save("new.dat", "{\"n\":1}", 1);
  ContentFile* file = File(folder, "new.dat");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->state.load(), 1);
  EXPECT_EQ(file->version, 1);
  EXPECT_EQ(folder->Load("new.dat"), "{\"n\":1}");
  EXPECT_EQ(store_.LevelOf(file), -1) << "nothing to fetch";
  std::string list;
  ReadFile(Dir("shop") + "version.txt", &list);
  EXPECT_EQ(list, "{\"new.dat\":1}");
}

// A named folder creates a file only for non-empty text; Save still returns true.
TEST_F(ContentFolderTest, EmptySaveOfAnUnknownFileCreatesNothing) {
  ContentFolder* folder = ReadyFolder("shop");
  EXPECT_TRUE(folder->Save("a.dat", "", 1));
  EXPECT_EQ(File(folder, "a.dat"), nullptr);
  EXPECT_FALSE(FileExists(Dir("shop") + "a.dat"));
}

TEST_F(ContentFolderTest, NewPageImagesAreWrittenBeforeTheirUploadIsQueued) {
  ContentFolder* folder = ReadyFolder("shop");
  // "PNG!" in base64.
  folder->Save("a.png", "UE5HIQ==", 0);
  ContentFile* png = File(folder, "a.png");
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(png->state.load(), -2);
  EXPECT_EQ(store_.LevelOf(png), 4);
  std::string bytes;
  ReadFile(Dir("shop") + "a.png", &bytes);
  EXPECT_EQ(bytes, "PNG!") << "encoded files are stored as raw bytes";
  // ReadLocal encodes the raw bytes again, giving back the text the page saved.
  EXPECT_EQ(folder->ReadLocal("a.png"), "UE5HIQ==");
}

TEST_F(ContentFolderTest, BadBase64KeepsTheOldImage) {
  ContentFolder* folder = ReadyFolder("shop");
  WriteFile(Dir("shop") + "logo.png", "old");
  // WriteLocal returns when Base64Decode fails, before any temporary file is staged.
  folder->WriteLocal("logo.png", "not base64 !!!");
  std::string bytes;
  ReadFile(Dir("shop") + "logo.png", &bytes);
  EXPECT_EQ(bytes, "old");
}

TEST_F(ContentFolderTest, NeedFileQueuesOnlyWhatIsMissingOrForced) {
  ContentFolder* folder = ReadyFolder("shop");
  WriteFile(Dir("shop") + "logo.png", "png");
  // The file exists and force is false, so NeedFile returns true before taking the lock or
  // creating a file.
  EXPECT_TRUE(folder->NeedFile("logo.png", false));
  EXPECT_EQ(File(folder, "logo.png"), nullptr) << "present and not forced: nothing queued";
  // Forced, a file that is neither data nor text is created at -3 and queued at 3.
  EXPECT_TRUE(folder->NeedFile("logo.png", true));
  EXPECT_EQ(store_.LevelOf(File(folder, "logo.png")), 3);

  EXPECT_FALSE(folder->NeedFile("menu.dat", false));
  ContentFile* menu = File(folder, "menu.dat");
  EXPECT_EQ(menu->state.load(), -4);
  EXPECT_EQ(store_.LevelOf(menu), 2);
  // NeedFile moves a folder still at level 5 up to 1 when a data or text file is needed.
  EXPECT_EQ(store_.LevelOf(folder), 1) << "a folder still waiting for its first check is hurried";
}

TEST_F(ContentFolderTest, ServerVersionsCreateAndQueueFiles) {
  ContentFolder* folder = ReadyFolder("shop");
  // Unknown names are created at -1 with the host's version, or at -5 for text files.
  EXPECT_TRUE(folder->ApplyServerVersion(3, "a.dat"));
  EXPECT_TRUE(folder->ApplyServerVersion(1, "b.txt"));
  EXPECT_TRUE(folder->ApplyServerVersion(2, "c.png"));
  EXPECT_EQ(File(folder, "a.dat")->state.load(), -1);
  EXPECT_EQ(store_.LevelOf(File(folder, "a.dat")), 6);
  EXPECT_EQ(File(folder, "b.txt")->state.load(), -5);
  EXPECT_EQ(store_.LevelOf(File(folder, "b.txt")), -1) << "text files wait for a page";
  EXPECT_EQ(store_.LevelOf(File(folder, "c.png")), 6);
  // For a known file the result is SetServerVersion's answer, false here for the version already
  // given.
  EXPECT_FALSE(folder->ApplyServerVersion(2, "c.png")) << "the same announcement twice";
}

TEST_F(ContentFolderTest, RootFolderKeepsTextsInMemoryAndAnswersOtherParts) {
  ContentFolder* root = store_.GetFolder("");
  // The constructor sets ready at once for the empty name and queues no check.
  EXPECT_TRUE(root->ready);
  EXPECT_EQ(store_.LevelOf(root), -1) << "the root folder has no check";
  root->Save("active.dat", "{\"a\":1}", 0);
  EXPECT_EQ(root->Load("active.dat"), "{\"a\":1}");
  // The first save changes the text and goes through Store; the second is unchanged and reaches
  // Service()->Wake() directly.
  root->Save("advertise", "x", 0);
  root->Save("advertise", "x", 0);
  EXPECT_EQ(owner_.wakes, 2) << "advertise wakes the store even when unchanged";
  root->Save("advertise.dat", "R-1", 0);
  root->Save("advertise.dat", "R-1", 0);
  EXPECT_EQ(owner_.wakes, 4) << "so does advertise.dat, where the pages keep the receipt";
  owner_.sync = "1Online";
  EXPECT_EQ(root->Load("sync.dat"), "{1:{status:\"1Online\"}}");
  EXPECT_EQ(root->Load("nearby.dat"), "{\"nearby\":1}");
  EXPECT_EQ(root->Load("account.dat"), "{\"account\":1}");
  EXPECT_EQ(root->Load("message:12"), "since:12");
  // "abc" has no digits, so ParseContentNumber leaves 0.
  EXPECT_EQ(root->Load("message:abc"), "since:0");
  // NeedFile returns false at once for the root folder.
  EXPECT_FALSE(root->NeedFile("active.dat", true));
  std::lock_guard<std::mutex> guard(owner_.lock);
  EXPECT_EQ(owner_.notified, (std::vector<std::string>{"active.dat", "advertise", "advertise.dat"}));
  // Save, Load and NeedFile call TouchFolder only for a non-empty folder name.
  EXPECT_TRUE(owner_.touched.empty()) << "the root folder is never recorded as used";
}

// The root folder keeps its texts in memory: a save of any name reaches no
// disk (not the working folder, not the database) and queues no upload.
TEST_F(ContentFolderTest, RootSavesNeverReachTheDisk) {
  char cwdBuffer[4096];
  ASSERT_NE(getcwd(cwdBuffer, sizeof cwdBuffer), nullptr);
  const std::string work = MakeFolder();
  // Moving to an empty working folder shows any write made through the root folder's empty
  // directory path.
  ASSERT_EQ(chdir(work.c_str()), 0);
  ContentFolder* root = store_.GetFolder("");
  struct Case {
    const char* name;
    std::string text;
  };
  // The cases cover encoded, text and plain files and a name with a sub-path, all of which the
  // root folder keeps only in memory.
  const Case cases[] = {
      {"a.png", "UE5HIQ=="}, {"advertise", "code-1"}, {"advertise.dat", "{\"r\":1}"},
      {"notes.txt", "hello"}, {"font.ttf", "AAAA"},  {"sub/x.png", "UE5HIQ=="},
  };
  for (const Case& c : cases) {
    root->Save(c.name, c.text, 0);
    // The same text again, so this save takes the unchanged path.
    root->Save(c.name, c.text + "", 0);  // unchanged
    EXPECT_EQ(root->Load(c.name), c.text) << c.name;
  }
  EXPECT_EQ(chdir(cwdBuffer), 0);
  EXPECT_TRUE(ListFolder(work).empty()) << "written into the working folder";
  EXPECT_TRUE(ListFolder(store_.DatabaseFolder()).empty()) << "written into the database";
  // Levels 0 to 7 are all empty: no upload or fetch was queued for a root file.
  for (int32_t level = 0; level <= 7; ++level) EXPECT_EQ(store_.QueueLength(level), 0u) << level;
  EXPECT_EQ(owner_.wakes, 4) << "both saves of advertise and of advertise.dat wake the message store";
}

// Numbers from a damaged or tampered disk or page are range-checked: a list
// entry out of 32 bits is dropped, a huge message number reads as the bound.
TEST_F(ContentFolderTest, OutOfRangeNumbers) {
  ContentFolder* folder =
      ReadyFolder("shop", "{\"big.dat\":1e300,\"low.dat\":-1e300,\"edge.dat\":4294967296,\"ok.dat\":2.7}");
  EXPECT_EQ(File(folder, "big.dat"), nullptr);
  EXPECT_EQ(File(folder, "low.dat"), nullptr);
  EXPECT_EQ(File(folder, "edge.dat"), nullptr);
  ASSERT_NE(File(folder, "ok.dat"), nullptr);
  EXPECT_EQ(File(folder, "ok.dat")->state.load(), 2);

  ContentFolder* root = store_.GetFolder("");
  struct Case {
    const char* name;
    const char* answer;
  };
  // ParseContentNumber clamps out-of-range numbers to the nearest 32-bit bound, and Load passes
  // that bound to MessagesSince.
  const Case cases[] = {
      {"message:12", "since:12"},
      {"message:abc", "since:0"},
      {"message:99999999999999999999", "since:2147483647"},
      {"message:-99999999999999999999", "since:-2147483648"},
      {"message:2147483647", "since:2147483647"},
  };
  for (const Case& c : cases) EXPECT_EQ(root->Load(c.name), c.answer) << c.name;
}

// Every content file is replaced atomically: a reader holding the old file
// (a hard link stands in for a crash half-way) still sees the old bytes whole.
TEST_F(ContentFolderTest, FilesAreReplacedNotRewritten) {
  ContentFolder* folder = ReadyFolder("shop", "{\"menu.dat\":2}");
  struct Case {
    const char* file;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"version.txt", [&] { folder->Save("menu.dat", "{\"v\":3}", 3); }},
      {"menu.dat", [&] { folder->Save("menu.dat", "{\"v\":4}", 4); }},
      {"a.png", [&] { folder->WriteLocal("a.png", "UE5HIQ=="); }},
  };
  // The old files must exist before the loop, because each case links the current file first.
  WriteFile(Dir("shop") + "menu.dat", "{\"v\":2}");
  WriteFile(Dir("shop") + "a.png", "old png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Dir("shop") + c.file;
    std::string before;
    ASSERT_TRUE(ReadFile(path, &before));
    const std::string held = path + ".held";
    // The hard link keeps the old inode; a rename replaces only the directory entry, while a
    // rewrite in place would change what the link sees as well.
    ASSERT_EQ(link(path.c_str(), held.c_str()), 0);
    c.write();
    std::string after, old;
    ReadFile(path, &after);
    ReadFile(held, &old);
    EXPECT_NE(after, before);
    EXPECT_EQ(old, before) << "the old file was cut and rewritten in place";
    RemoveFile(held);
  }
}

// While a folder reads a long local list, the store's loop is dispatching: no
// file of the list may start before the folder's first check.
TEST_F(ContentFolderTest, NoFileStartsAheadOfTheFirstCheck) {
  std::mutex startedLock;
  std::vector<Content*> started;
  // The starter records started items instead of running them, so the first entry shows which item
  // the store started first.
  store_.SetStarterForTest([&](Content* item) {
    std::lock_guard<std::mutex> guard(startedLock);
    started.push_back(item);
  });
  std::string list = "{";
  // 3000 entries make the constructor's list reading long enough for the loop to dispatch while it
  // runs.
  for (int i = 0; i < 3000; ++i) list += (i ? ",\"f" : "\"f") + std::to_string(i) + ".png\":-1";
  list += "}";
  CreateFolders(Dir("long"));
  WriteFile(Dir("long") + "version.txt", list);
  // The loop runs before GetFolder, so the folder is queued while the store is already
  // dispatching.
  std::thread loop([this] { store_.run(); });
  ContentFolder* folder = store_.GetFolder("long");
  // Waits up to about a second (200 times 5 ms) for the first start.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> guard(startedLock);
      if (!started.empty()) break;
    }
    SleepMs(5);
  }
  // RefreshNow wakes the loop so it sees stop and returns, letting join finish.
  store_.stop = true;
  store_.RefreshNow();
  loop.join();
  std::lock_guard<std::mutex> guard(startedLock);
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.front(), folder) << "a file started before the folder's check";
}

// A folder check ends with a Requeue whatever happens in it, so it never keeps
// a running slot (which would block levels 4 to 7 for good).
TEST_F(ContentFolderTest, EveryCheckEndsWithARequeue) {
  // The folders here have no local list and so are not ready; a check that reads the host's list
  // reaches the GetOfflineCount call outside CheckVersions' own try.
  testing::ContentHost host(testing::MakeTempFolder("parvel-content-check"));
  ASSERT_GT(host.port(), 0);
  owner_.settings.contentHost = host.Address();
  struct Case {
    const char* name;
    bool offlineCountFails;  // throws outside the check's own handler
    int32_t level;
  };
  // When GetOfflineCount throws, run catches it and finishes at 7; a check that succeeds finishes
  // at -1.
  const Case cases[] = {{"throws", true, 7}, {"fine", false, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner_.offlineCountFails = c.offlineCountFails;
    ContentFolder* folder = store_.GetFolder(c.name);
    store_.Dispatch();
    ASSERT_EQ(store_.LevelOf(folder), 0);
    // ThreadMain runs the folder on this thread, so its Finish call has happened by the next line.
    ThreadMain(folder);
    EXPECT_EQ(store_.LevelOf(folder), c.level);
    // Level 0 stays empty in both cases: the check always gives up its slot.
    EXPECT_EQ(store_.QueueLength(0), 0u);
  }
}

}  // namespace
}  // namespace parvel
