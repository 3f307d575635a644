/*
 * Tests the updater's text helpers (list parsing, name safety, version text, digest) directly,
 * then runs Check() against a local HTTPS test server that serves a temporary folder, while
 * FakeHost records every SetStatus call. The fixture points both web hosts at that server and sets
 * retryPauseMs to 0, so failed fetches end at once. Publish writes the files and a "mobile.txt"
 * list of names and digests, Hits asks the server how often a path was fetched, and Local reads
 * what landed under common + "run/". The last tests run the loop itself, through StartThread or
 * run(), using subclasses that override onFinished or Pause to observe when the loop ends and how
 * long it waits.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <tuple>

#include "channels/https_test_server.h"
#include "platform/files.h"

namespace parvel {
namespace {

using Status = std::tuple<int32_t, int32_t, std::string>;

// Stands in for the service; SetStatus may be called from the updater's own thread, so statuses
// are appended under `lock` and `changed` wakes any test thread waiting on them.
class FakeHost : public UpdaterHost {
 public:
  void SetStatus(int32_t first, int32_t second, const std::string& text) override {
    std::lock_guard<std::mutex> hold(lock);
    statuses.emplace_back(first, second, text);
    changed.notify_all();
  }
  std::string GetCommonFolder() const override { return common; }
  bool IsNoUpdate() const override { return noupdate; }
  bool IsDev() const override { return dev; }
  MessageSink* GetMessageSink() override { return nullptr; }
  const BuildSettings& GetBuildSettings() const override { return settings; }

  // Swapping with an empty vector clears the record, so each comparison sees only the statuses
  // since the previous Take.
  std::vector<Status> Take() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<Status> out;
    out.swap(statuses);
    return out;
  }

  std::string common;
  bool noupdate = false;
  bool dev = false;
  BuildSettings settings;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Status> statuses;  // GUARDED_BY(lock)
};

// ---- list, version text and digest -------------------------------------

TEST(ParseFileListTest, LinesFieldsAndProgramFiles) {
  // Expected trace: the header line is ignored, "no comma here" has one field, "img/a.png" keeps
  // only its first two fields, "_win32x" passes because it begins with "_win32" while "_other"
  // does not, the empty name is dropped, and "last.js" counts without a final line break.
  const std::string list =
      "header line,ignored\n"
      "index.html,AAA=\n"
      "no comma here\n"
      "img/a.png,BBB=,extra,fields\n"
      "_win32/parvel.exe,CCC=\n"
      "_win32x,DDD=\n"
      "_other/tool.exe,EEE=\n"
      ",FFF=\n"
      "last.js,GGG=";
  std::vector<UpdateEntry> all = ParseFileList(list, false);
  std::vector<std::string> names;
  for (auto& e : all) names.push_back(e.name + "|" + e.sha1);
  EXPECT_EQ(names, (std::vector<std::string>{"index.html|AAA=", "img/a.png|BBB=",
                                             "_win32/parvel.exe|CCC=", "_win32x|DDD=",
                                             "last.js|GGG="}));
  // With noupdate every "_" name drops, leaving index.html, img/a.png and last.js.
  std::vector<UpdateEntry> noupdate = ParseFileList(list, true);
  ASSERT_EQ(noupdate.size(), 3u);
  EXPECT_EQ(noupdate[2].name, "last.js");
}

TEST(ParseFileListTest, TextEndsAtFirstNul) {
  // The 19 bytes include the NUL after "a.js,X=\n", so "b.js" lies past the end of the list text.
  const std::string list("h\na.js,X=\n\0b.js,Y=\n", 19);
  std::vector<UpdateEntry> entries = ParseFileList(list, false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.js");
}

// The thousandth line holds the rest of the text.
TEST(ParseFileListTest, ThousandLineLimit) {
  // Header plus 1000 lines makes 1001; the 1000-line limit leaves the last kept line as
  // "f999,h999\nf1000,h1000", whose second field is "h999\nf1000" and whose third field is
  // ignored.
  std::string list = "header";
  for (int i = 1; i <= 1000; ++i) list += "\nf" + std::to_string(i) + ",h" + std::to_string(i);
  std::vector<UpdateEntry> entries = ParseFileList(list, false);
  ASSERT_EQ(entries.size(), 999u);
  EXPECT_EQ(entries[998].name, "f999");
  EXPECT_EQ(entries[998].sha1, "h999\nf1000");
}

TEST(ParseFileListTest, NamesThatWouldLeaveTheFolderAreSkipped) {
  // A backslash counts as a separator just like "/", and a drive prefix or a trailing separator is
  // rejected as well.
  const char* unsafe[] = {"/etc/passwd", "\\x", "../up.txt", "a/../../b", "a\\..\\..\\b",
                          "..",          "a/b/c/d.txt", "a\\b\\c\\d", "C:x.txt", "dir/"};
  // Only a segment that is exactly ".." is refused, so "..a" and "b.." pass, and "./a" passes too.
  const char* safe[] = {"a.txt", "a/b.txt", "a/b/c.txt", "..a/b..", "_win32/x/y.dll", "./a"};
  for (const char* name : unsafe) EXPECT_FALSE(IsSafeUpdateName(name)) << name;
  for (const char* name : safe) EXPECT_TRUE(IsSafeUpdateName(name)) << name;
  std::vector<UpdateEntry> entries = ParseFileList("h\n../x,A\na/b/c/d,B\nok,C\n", false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "ok");
}

TEST(ParseVersionTextTest, LeadingNumber) {
  // The cases cover a stop at the first comma or blank, a leading sign, and clamping at INT32_MAX
  // when the number overflows.
  const std::pair<const char*, int32_t> cases[] = {
      {"7,1", 7}, {"abc", 0}, {"", 0}, {"  12", 12}, {"+5,1", 5}, {"-3x", -3},
      {"99999999999", INT32_MAX}, {"1 2", 1},
  };
  for (auto& [text, value] : cases) EXPECT_EQ(ParseVersionText(text), value) << text;
}

TEST(Sha1Base64Test, KnownDigests) {
  EXPECT_EQ(Sha1Base64(""), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
  EXPECT_EQ(Sha1Base64("abc"), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  // Embedded NULs are hashed as bytes: the same three bytes give the same digest, and that digest
  // differs from the digest of "a".
  EXPECT_EQ(Sha1Base64(std::string("a\0b", 3)), Sha1Base64(std::string("a\0b", 3)));
  EXPECT_NE(Sha1Base64(std::string("a\0b", 3)), Sha1Base64("a"));
}

// ---- checks against the local web host ---------------------------------

class UpdaterTest : public ::testing::Test {
 protected:
  // webHost and devWebHost both name the test server, so the dev test can move just one of them
  // away.
  void SetUp() override {
    web_ = MakeTempFolder();
    host_.common = MakeTempFolder();
    ASSERT_FALSE(web_.empty());
    ASSERT_FALSE(host_.common.empty());
    server_ = std::make_unique<HttpsTestServer>(web_);
    ASSERT_TRUE(server_->ok());
    host_.settings.webHost = server_->HostPort();
    host_.settings.devWebHost = server_->HostPort();
    host_.settings.caBundle = HttpsTestServer::DevCaBundle();
    updater_ = std::make_unique<Updater>(&host_);
    updater_->fetchSettings.retryPauseMs = 0;
  }
  void TearDown() override {
    server_.reset();
    RemoveTree(web_);
    RemoveTree(host_.common);
  }

  // Publishes files on the web host and a list naming them with their digests;
  // `listed` may add lines with other digests or names.
  void Publish(const std::vector<std::pair<std::string, std::string>>& files,
               const std::string& extraLines = "") {
    // This first line is the header that ParseFileList skips.
    std::string list = "version list\n";
    for (auto& [name, bytes] : files) {
      std::string path = web_ + name;
      CreateFolders(path.substr(0, path.rfind('/')));
      ASSERT_TRUE(WriteFile(path, bytes));
      list += name + "," + Sha1Base64(bytes) + "\n";
    }
    list += extraLines;
    ASSERT_TRUE(WriteFile(web_ + "mobile.txt", list));
  }

  // Uses its own FetchSettings with the test CA, because the server's hit counter is read apart
  // from any updater.
  int Hits(const std::string& path) {
    FetchSettings s;
    s.caBundle = HttpsTestServer::DevCaBundle();
    return std::stoi(HttpFetch(nullptr, server_->Url("/__hits?p=" + path), "", s).Text());
  }

  std::string Local(const std::string& name) {
    std::string bytes;
    EXPECT_TRUE(ReadFile(host_.common + "run/" + name, &bytes)) << name;
    return bytes;
  }

  std::string web_;
  FakeHost host_;
  std::unique_ptr<HttpsTestServer> server_;
  std::unique_ptr<Updater> updater_;
};

// First field follows version (0 before, 1 after), second field is progress: 1 at the start, then
// one step per file up to 74, then 99 while saving and 100 when done.
TEST_F(UpdaterTest, FirstStartDownloadsEverythingWithProgress) {
  Publish({{"index.html", "<html>"}, {"img/logo.png", std::string("\x89PNG\0x", 6)},
           {"_win32/parvel.exe", "program"}});
  EXPECT_TRUE(updater_->Check());
  EXPECT_EQ(host_.Take(), (std::vector<Status>{{0, 1, "Loading..."},
                                               {0, 25, "Loading..."},
                                               {0, 50, "Loading..."},
                                               {0, 74, "Loading..."},
                                               {0, 99, "Saving..."},
                                               {1, 100, "Initializing..."}}));
  EXPECT_EQ(Local("index.html"), "<html>");
  EXPECT_EQ(Local("img/logo.png"), std::string("\x89PNG\0x", 6));
  EXPECT_EQ(Local("_win32/parvel.exe"), "program");
  // version.dat holds "1,1"; ReadVersion uses only its leading number.
  EXPECT_EQ(Local("version.dat"), "1,1");
  EXPECT_EQ(updater_->version, 1);
  EXPECT_EQ(updater_->NextPauseMs(), 3u * 60 * 60 * 1000);
  // The saved program file must be executable by its owner.
  struct stat st{};
  ASSERT_EQ(stat((host_.common + "run/_win32/parvel.exe").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST_F(UpdaterTest, CurrentFilesAreNotDownloadedAgain) {
  Publish({{"index.html", "<html>"}, {"a/b/c.js", "deep"}});
  ASSERT_TRUE(updater_->Check());
  EXPECT_EQ(Local("a/b/c.js"), "deep");
  host_.Take();
  // A check with nothing to fetch reports only the start and end statuses, keeps version at 1 and
  // does not fetch index.html again.
  EXPECT_TRUE(updater_->Check());
  EXPECT_EQ(host_.Take(), (std::vector<Status>{{1, 1, "Loading..."}, {1, 100, "Initializing..."}}));
  EXPECT_EQ(Hits("/index.html"), 1);
  EXPECT_EQ(updater_->version, 1);

  // A changed file raises the version again.
  Publish({{"index.html", "<html>v2"}, {"a/b/c.js", "deep"}});
  EXPECT_TRUE(updater_->Check());
  EXPECT_EQ(Local("index.html"), "<html>v2");
  EXPECT_EQ(Local("version.dat"), "2,1");
  EXPECT_EQ(Hits("/a/b/c.js"), 1);
}

// Under noupdate a program file is neither fetched nor created, even when it is missing locally.
TEST_F(UpdaterTest, NoUpdateSkipsProgramFilesEvenWhenMissing) {
  host_.noupdate = true;
  Publish({{"index.html", "<html>"}, {"_win32/parvel.exe", "program"}});
  EXPECT_TRUE(updater_->Check());
  EXPECT_FALSE(FileExists(host_.common + "run/_win32/parvel.exe"));
  EXPECT_EQ(Hits("/_win32/parvel.exe"), 0);
  EXPECT_EQ(Local("index.html"), "<html>");
}

// The server cannot deliver missing.js, and the check still succeeds after saving it empty; the
// empty file's digest never matches "AAAA=", so the next check fetches it again and version goes
// up to 2.
TEST_F(UpdaterTest, NotFoundFileIsSavedEmptyAndFetchedAgainNextTime) {
  Publish({{"index.html", "<html>"}}, "missing.js,AAAA=\n");
  ASSERT_TRUE(updater_->Check());
  EXPECT_EQ(Local("missing.js"), "");
  EXPECT_EQ(updater_->version, 1);
  ASSERT_TRUE(updater_->Check());
  EXPECT_EQ(Hits("/missing.js"), 2);
  EXPECT_EQ(updater_->version, 2);
}

// A listed file fails to download: index.html, although it comes first, is not written either, so
// nothing is saved before every download succeeds; version stays 0 and the next pause is the short
// one.
TEST_F(UpdaterTest, FailedDownloadWritesNothingAndKeepsVersion) {
  Publish({{"index.html", "<html>"}}, "broken__500.js,AAAA=\n");
  EXPECT_FALSE(updater_->Check());
  std::vector<Status> statuses = host_.Take();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), (Status{0, 0, "No connection, retrying..."}));
  EXPECT_FALSE(FileExists(host_.common + "run/index.html"));
  EXPECT_FALSE(FileExists(host_.common + "run/version.dat"));
  EXPECT_EQ(updater_->version, 0);
  EXPECT_EQ(updater_->NextPauseMs(), 10000u);
}

// The save fails at "blocked" after "a.js" is already written; earlier files are not rolled back,
// and version.dat is not written.
TEST_F(UpdaterTest, UnwritableFileFailsTheCheckButEarlierFilesStay) {
  Publish({{"a.js", "first"}, {"blocked", "second"}});
  // A non-empty folder where a file should go cannot be replaced.
  ASSERT_TRUE(CreateFolders(host_.common + "run/blocked/inner"));
  EXPECT_FALSE(updater_->Check());
  EXPECT_EQ(std::get<2>(host_.Take().back()), "No connection, retrying...");
  EXPECT_EQ(Local("a.js"), "first");
  EXPECT_EQ(updater_->version, 0);
  EXPECT_FALSE(FileExists(host_.common + "run/version.dat"));
}

// Unsafe lines are skipped without failing the check, which still returns true.
TEST_F(UpdaterTest, UnsafeNamesNeverLeaveTheFolder) {
  Publish({{"index.html", "<html>"}},
          "../escape.txt,AAAA=\n"
          "..\\escape2.txt,AAAA=\n"
          "a/b/c/d.txt,AAAA=\n");
  ASSERT_TRUE(WriteFile(web_ + "../escape.txt", "x"));  // the host would even serve it
  EXPECT_TRUE(updater_->Check());
  EXPECT_FALSE(FileExists(host_.common + "escape.txt"));
  EXPECT_FALSE(FileExists(host_.common + "escape2.txt"));
  EXPECT_FALSE(FolderExists(host_.common + "run/a"));
  EXPECT_EQ(Local("index.html"), "<html>");
  RemoveFile(web_ + "../escape.txt");
}

// The chosen port has no server behind it, so the first fetch fails right after the initial
// "Loading..." status.
TEST_F(UpdaterTest, NoHostReportsNoConnection) {
  host_.settings.webHost = "127.0.0.1:" + std::to_string(UnusedPort());
  EXPECT_FALSE(updater_->Check());
  EXPECT_EQ(host_.Take(), (std::vector<Status>{{0, 1, "Loading..."},
                                               {0, 0, "No connection, retrying..."}}));
}

// version.dat lost while the files are all current: the check counts as a
// complete download so that the start-up wait ends.
TEST_F(UpdaterTest, MissingVersionFileWithCurrentFilesRecovers) {
  Publish({{"index.html", "<html>"}});
  ASSERT_TRUE(updater_->Check());
  ASSERT_TRUE(RemoveFile(host_.common + "run/version.dat"));
  Updater restarted(&host_);
  restarted.ReadVersion();
  EXPECT_EQ(restarted.version, 0);
  host_.Take();
  // Nothing is downloaded (index.html keeps one hit), yet because version was 0 the check still
  // writes version 1.
  EXPECT_TRUE(restarted.Check());
  EXPECT_EQ(host_.Take().back(), (Status{1, 100, "Initializing..."}));
  EXPECT_EQ(Local("version.dat"), "1,1");
  EXPECT_EQ(Hits("/index.html"), 1);
}

TEST_F(UpdaterTest, VersionFileIsRead) {
  const std::pair<const char*, int32_t> cases[] = {{"7,1", 7}, {"letters", 0}, {"", 0}};
  ASSERT_TRUE(CreateFolders(host_.common + "run"));
  for (auto& [text, value] : cases) {
    ASSERT_TRUE(WriteFile(host_.common + "run/version.dat", text));
    updater_->ReadVersion();
    EXPECT_EQ(updater_->version, value) << text;
  }
  RemoveFile(host_.common + "run/version.dat");
  updater_->ReadVersion();
  EXPECT_EQ(updater_->version, 0);
}

// webHost points at an unused port, so the check can only succeed through devWebHost; files go to
// "dev/" and no "run" folder is created.
TEST_F(UpdaterTest, DevSwitchUsesDevFolderAndHost) {
  host_.dev = true;
  host_.settings.webHost = "127.0.0.1:" + std::to_string(UnusedPort());
  EXPECT_EQ(updater_->LocalFolder(), host_.common + "dev/");
  EXPECT_EQ(updater_->HostRoot(), "https://" + server_->HostPort() + "/");
  Publish({{"index.html", "<html>"}});
  EXPECT_TRUE(updater_->Check());
  EXPECT_TRUE(FileExists(host_.common + "dev/index.html"));
  EXPECT_FALSE(FolderExists(host_.common + "run"));
}

// Signals once the thread procedure is done with the object, so the test may delete it.
class WatchedUpdater : public Updater {
 public:
  // The override only signals through the test's mutex, condition variable and flag instead of
  // deleting the worker, so the unique_ptr keeps ownership.
  WatchedUpdater(UpdaterHost* host, std::mutex* lock, std::condition_variable* done, bool* over)
      : Updater(host), lock_(lock), done_(done), over_(over) {}
  void onFinished() override {
    std::lock_guard<std::mutex> hold(*lock_);
    *over_ = true;
    done_->notify_all();
  }

 private:
  std::mutex* lock_;
  std::condition_variable* done_;
  bool* over_;
};

// The worker itself, on its thread, with the real 10-second pause after a failed check.
TEST_F(UpdaterTest, WorkerRetriesTenSecondsAfterAFailure) {
  host_.settings.webHost = "127.0.0.1:" + std::to_string(UnusedPort());
  std::mutex doneLock;
  std::condition_variable done;
  bool over = false;
  auto worker = std::make_unique<WatchedUpdater>(&host_, &doneLock, &done, &over);
  worker->fetchSettings.retryPauseMs = 0;
  StartThread(worker.get());
  // Holding host_.lock lets count read `statuses` inside the wait predicates, which run with the
  // lock held.
  std::unique_lock<std::mutex> hold(host_.lock);
  auto count = [&](const std::string& text) {
    int n = 0;
    for (auto& s : host_.statuses) n += std::get<2>(s) == text;
    return n;
  };
  ASSERT_TRUE(host_.changed.wait_for(hold, std::chrono::seconds(10),
                                     [&] { return count("No connection, retrying...") == 1; }));
  // Timing starts at the first failure; the second "Loading..." marks the next check, expected
  // after the 10-second pause with some slack for scheduling.
  auto failedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(host_.changed.wait_for(hold, std::chrono::seconds(15),
                                     [&] { return count("Loading...") == 2; }));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - failedAt).count();
  EXPECT_GE(waited, 9.9);
  EXPECT_LT(waited, 12.0);
  hold.unlock();
  // stop ends the pause early, then run() returns and onFinished signals `over`.
  worker->stop = true;
  std::unique_lock<std::mutex> end(doneLock);
  ASSERT_TRUE(done.wait_for(end, std::chrono::seconds(20), [&] { return over; }));
  // The service keeps its updater: finished, set after onFinished, is the
  // thread's last touch, so only then may the worker go.
  while (!worker->finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The loop's pauses: 10 s while nothing has completed, 3 hours afterwards.
class CountingUpdater : public Updater {
 public:
  using Updater::Updater;
  // Pause records each requested length and sets stop at the second, so run() returns after two
  // checks and never sleeps.
  std::vector<uint32_t> pauses;

 protected:
  void Pause(uint32_t ms) override {
    pauses.push_back(ms);
    if (pauses.size() == 2) stop = true;
  }
};

TEST_F(UpdaterTest, LoopPausesByVersion) {
  Publish({{"index.html", "<html>"}});
  {
    CountingUpdater loop(&host_);
    loop.run();
    EXPECT_EQ(loop.pauses, (std::vector<uint32_t>{3u * 60 * 60 * 1000, 3u * 60 * 60 * 1000}));
  }
  host_.settings.webHost = "127.0.0.1:" + std::to_string(UnusedPort());
  CountingUpdater offline(&host_);
  offline.fetchSettings.retryPauseMs = 0;
  // offline never completes a check, yet its version is 1 and both pauses are long, so run() read
  // the version.dat left behind by the first loop.
  offline.run();
  // version.dat from the first loop says 1: the long pause even when offline.
  EXPECT_EQ(offline.version, 1);
  EXPECT_EQ(offline.pauses, (std::vector<uint32_t>{3u * 60 * 60 * 1000, 3u * 60 * 60 * 1000}));
}

// Pause is protected; the probe exposes it.
struct PauseProbe : Updater {
  using Updater::Pause;
  using Updater::Updater;
};

// Pause(300) really sleeps at least 0.3 s; with stop already set, a 60-second pause returns in
// under 1 s.
TEST_F(UpdaterTest, PauseEndsEarlyOnStop) {
  PauseProbe probe(&host_);
  auto start = std::chrono::steady_clock::now();
  probe.Pause(300);
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.3);
  probe.stop = true;
  start = std::chrono::steady_clock::now();
  probe.Pause(60000);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}

}  // namespace
}  // namespace parvel
