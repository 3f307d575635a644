/*
 * Tests the update hand-off in three layers: CopyProgramFile against real files in a temporary
 * folder, including a program file that is running; RunUpdateHandOff with a recorder whose fake
 * operations count sleeps, copies, starts and message boxes; and one run on the real clock that
 * measures when the tries happen. The recorder tests fix the number of tries, the pause between
 * them, the command line of the restart and the text of each failure box.
 */
#include "shell/program_update.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/files.h"

namespace parvel {
namespace {

// Each instance makes its own unique folder under /tmp through mkdtemp and removes it with
// everything inside when it goes out of scope; operator/ joins a file name onto it.
struct TempFolder {
  std::string path;
  TempFolder() {
    char tmpl[] = "/tmp/parvel-update-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& n) const { return path + "/" + n; }
};

// Traced through the size check: "" (0 bytes) and "ABCD" (4 bytes) are refused and leave "previous
// program" in place, while "ABCDE" (5 bytes) is the smallest source that gets copied.
TEST(CopyProgramFileTest, SourcesOfFourBytesOrLessFail) {
  TempFolder t;
  const struct {
    const char* bytes;
    bool copied;
  } cases[] = {{"", false}, {"ABCD", false}, {"ABCDE", true}};
  for (const auto& c : cases) {
    // Both files are written again in each case, so a copy made by one case cannot decide the
    // result of the next.
    ASSERT_TRUE(WriteFile(t / "new", c.bytes));
    ASSERT_TRUE(WriteFile(t / "old", "previous program"));
    EXPECT_EQ(CopyProgramFile(t / "new", t / "old"), c.copied) << c.bytes;
    std::string now;
    ReadFile(t / "old", &now);
    EXPECT_EQ(now, c.copied ? c.bytes : "previous program");
  }
  EXPECT_FALSE(CopyProgramFile(t / "missing", t / "old"));
}

// The old instance still running keeps its program file from being written.
TEST(CopyProgramFileTest, RunningTargetIsLocked) {
  TempFolder t;
  const std::string target = t / "old-instance";
  // A copy of /bin/sleep gives the test an executable of its own, which it can run and then try to
  // overwrite; the child runs it with the argument 5, so it lives well past the checks.
  std::filesystem::copy_file("/bin/sleep", target);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(target.c_str(), target.c_str(), "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The pause gives the child time to exec, so the target is in use as a running program when the
  // copy is tried.
  SleepMs(100);
  ASSERT_TRUE(WriteFile(t / "new", "new program bytes"));
  EXPECT_FALSE(CopyProgramFile(t / "new", target));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // After SIGKILL and waitpid nothing runs the file any more, and the same copy that was refused
  // now goes through.
  EXPECT_TRUE(CopyProgramFile(t / "new", target));  // free once it has ended
}

// Fakes for every HandOffOps member. A copy succeeds only on the call whose count equals
// succeedOnCopy, so the default of 0 makes every copy fail.
struct HandOffRecorder {
  std::vector<uint32_t> sleeps;
  int copies = 0;
  int succeedOnCopy = 0;  // 0 = never
  bool startOk = true;
  std::vector<std::string> starts, boxes;
  HandOffOps Ops() {
    HandOffOps ops;
    ops.sleepMs = [this](uint32_t ms) { sleeps.push_back(ms); };
    ops.copy = [this](const std::string& from, const std::string& to) {
      // These paths tie the fake copy to ownPath below and to the installed path each test passes.
      EXPECT_EQ(from, "/home/u/.local/share/parvel/run/_win32\\parvel.exe");
      EXPECT_EQ(to, "/opt/parvel/parvel");
      return ++copies == succeedOnCopy;
    };
    ops.startProgram = [this](const std::string& p, const std::string& c) {
      starts.push_back(p + "|" + c);
      return startOk;
    };
    ops.messageBox = [this](const std::string& cap, const std::string& text) {
      boxes.push_back(cap + "|" + text);
    };
    ops.ownPath = [] { return std::string("/home/u/.local/share/parvel/run/_win32\\parvel.exe"); };
    return ops;
  }
};

// With no successful copy, the loop runs its full 9 tries, each after a 300 ms pause, then shows
// the update-failure box and starts nothing.
TEST(UpdateHandOffTest, NineTriesThenFailedToUpdate) {
  HandOffRecorder r;
  EXPECT_EQ(RunUpdateHandOff("/opt/parvel/parvel", false, r.Ops()), 1);
  EXPECT_EQ(r.copies, 9);
  EXPECT_EQ(r.sleeps, std::vector<uint32_t>(9, 300));
  EXPECT_EQ(r.boxes, std::vector<std::string>{"Update Parvel|Failed to update version"});
  EXPECT_TRUE(r.starts.empty());
}

// The 4th copy succeeds, so the loop stops there. devMode true puts /dev before /noupdate in the
// quoted command line.
TEST(UpdateHandOffTest, StopsAtTheFirstSuccessAndStartsWithNoUpdate) {
  HandOffRecorder r;
  r.succeedOnCopy = 4;
  EXPECT_EQ(RunUpdateHandOff("/opt/parvel/parvel", true, r.Ops()), 0);
  EXPECT_EQ(r.copies, 4);
  EXPECT_EQ(r.starts,
            std::vector<std::string>{"/opt/parvel/parvel|\"/opt/parvel/parvel\" /dev /noupdate"});
  EXPECT_TRUE(r.boxes.empty());
}

// The copy succeeds on the first try but the start fails, which gives exit code 1 and the
// start-failure box.
TEST(UpdateHandOffTest, StartFailureIsReported) {
  HandOffRecorder r;
  r.succeedOnCopy = 1;
  r.startOk = false;
  EXPECT_EQ(RunUpdateHandOff("/opt/parvel/parvel", false, r.Ops()), 1);
  EXPECT_EQ(r.boxes, std::vector<std::string>{"Update Parvel|Failed to start updated version"});
}

// With the real clock and a target that stays locked, the last try comes about 2.7 s in.
TEST(UpdateHandOffTest, LockedTargetGivesUpAfterAbout2700Ms) {
  // Only copy and messageBox are replaced, so the pauses come from the real SleepMs.
  HandOffOps ops = DefaultHandOffOps();
  std::vector<uint64_t> tries;
  const uint64_t start = TickMs();
  ops.copy = [&](const std::string&, const std::string&) {
    tries.push_back(TickMs() - start);
    return false;
  };
  std::string box;
  ops.messageBox = [&](const std::string&, const std::string& text) { box = text; };
  EXPECT_EQ(RunUpdateHandOff("/nonexistent/parvel", false, ops), 1);
  ASSERT_EQ(tries.size(), 9u);
  // The first try comes after one 300 ms pause and the ninth after nine, 9 × 300 = 2700 ms; the
  // upper bounds leave room for scheduling delays.
  EXPECT_GE(tries.front(), 300u);
  EXPECT_LT(tries.front(), 600u);
  EXPECT_GE(tries.back(), 2700u);
  EXPECT_LT(tries.back(), 3500u);
  EXPECT_EQ(box, "Failed to update version");
}

}  // namespace
}  // namespace parvel
