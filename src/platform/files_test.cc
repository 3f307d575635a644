/*
 * Checks the file and folder helpers in a fresh temporary folder per test: byte-exact reads and
 * writes, failure on missing paths, backslash mapping, folder creation, atomic replace with its
 * mode and no leftovers, and listing, renaming and removing. The FoldersTest cases set HOME and
 * the XDG variables to check each folder's fallbacks, and check the program's own path.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "platform/folders.h"

namespace parvel {
namespace {

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place and creates a folder with that unique name.
    char tmpl[] = "/tmp/parvel-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the folder and everything written in it; TearDown runs even after a failed assertion.
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string dir_;
};

TEST_F(FilesTest, RawBytesRoundTripIncludingNulAndHighBytes) {
  // Six bytes with NUL, 0xFF and CRLF, built with an explicit length so the embedded NUL is kept.
  const std::string bytes("a\0b\xff\r\n", 6);
  ASSERT_TRUE(WriteFile(dir_ + "/f.bin", bytes));
  std::string back;
  ASSERT_TRUE(ReadFile(dir_ + "/f.bin", &back));
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(FileSize(dir_ + "/f.bin"), 6u);
}

TEST_F(FilesTest, MissingFileOrFolderReadsAsFailure) {
  std::string out = "stale";
  EXPECT_FALSE(ReadFile(dir_ + "/none", &out));
  EXPECT_EQ(out, "");
  // A folder can be opened, but ReadFile refuses it.
  EXPECT_FALSE(ReadFile(dir_, &out));
  EXPECT_FALSE(FileSize(dir_ + "/none").has_value());
}

TEST_F(FilesTest, BackslashesAreMappedAtTheBoundary) {
  // Backslashes, including a trailing one, are mapped to '/' before any call reaches the disk.
  ASSERT_TRUE(CreateFolders(dir_ + "\\run\\_win32\\"));
  ASSERT_TRUE(WriteFile(dir_ + "\\run\\_win32\\x.txt", "x"));
  EXPECT_TRUE(FileExists(dir_ + "/run/_win32/x.txt"));
  EXPECT_EQ(NativePath("a\\b/c\\"), "a/b/c/");
}

TEST_F(FilesTest, CreateFoldersMakesEveryMissingParentAndRefusesAFile) {
  EXPECT_TRUE(CreateFolders(dir_ + "/a/b/c"));
  EXPECT_TRUE(FolderExists(dir_ + "/a/b/c"));
  EXPECT_TRUE(CreateFolders(dir_ + "/a/b/c/"));  // already there
  ASSERT_TRUE(WriteFile(dir_ + "/file", ""));
  EXPECT_FALSE(CreateFolders(dir_ + "/file"));
  // With a file as the parent, mkdir fails with an error other than EEXIST.
  EXPECT_FALSE(CreateFolders(dir_ + "/file/sub"));
}

TEST_F(FilesTest, ReplaceFileIsPrivateAtomicAndLeavesNoTemporaries) {
  const std::string path = dir_ + "/settings.dat";
  // The old file is 0644; the replacement must come out 0600 because the temporary is set to the
  // default mode and the rename carries that mode over.
  ASSERT_TRUE(WriteFile(path, "old", 0644));
  ASSERT_TRUE(ReplaceFile(path, "new contents"));
  std::string back;
  ASSERT_TRUE(ReadFile(path, &back));
  EXPECT_EQ(back, "new contents");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the target remains, so the temporary was renamed onto it and nothing else was left.
  EXPECT_EQ(ListFolder(dir_), std::vector<std::string>{"settings.dat"});
}

TEST_F(FilesTest, ReplaceFileFailsCleanlyInAMissingFolder) {
  // The temporary cannot be created in a missing folder, and the folder is not created either.
  EXPECT_FALSE(ReplaceFile(dir_ + "/missing/settings.dat", "x"));
  EXPECT_FALSE(FolderExists(dir_ + "/missing"));
}

TEST_F(FilesTest, ListRenameRemove) {
  ASSERT_TRUE(WriteFile(dir_ + "/a", "1"));
  ASSERT_TRUE(RenameFile(dir_ + "/a", dir_ + "/b"));
  EXPECT_EQ(ListFolder(dir_), std::vector<std::string>{"b"});
  EXPECT_TRUE(RemoveFile(dir_ + "/b"));
  EXPECT_TRUE(ListFolder(dir_).empty());
  EXPECT_TRUE(ListFolder(dir_ + "/nope").empty());
}

TEST(FoldersTest, XdgVariablesWithFallbacks) {
  struct Case {
    const char* data;
    const char* config;
    const char* runtime;
    std::string common, user, run;
  };
  const std::string uid = std::to_string(getuid());
  // In the second case an empty XDG_DATA_HOME and a relative XDG_CONFIG_HOME are ignored and fall
  // back under HOME, and an unset XDG_RUNTIME_DIR gives /tmp/parvel-<uid>/.
  const Case cases[] = {
      {"/x/data", "/x/conf/", "/run/u", "/x/data/parvel/", "/x/conf/parvel/", "/run/u/parvel/"},
      {"", "relative", nullptr, "/home/t/.local/share/parvel/", "/home/t/.config/parvel/",
       "/tmp/parvel-" + uid + "/"},
  };
  const char* oldHome = getenv("HOME");
  std::string savedHome = oldHome ? oldHome : "";
  // A fixed HOME makes the fallback paths predictable; the saved value is put back after the loop.
  setenv("HOME", "/home/t", 1);
  for (const Case& c : cases) {
    setenv("XDG_DATA_HOME", c.data, 1);
    setenv("XDG_CONFIG_HOME", c.config, 1);
    if (c.runtime) setenv("XDG_RUNTIME_DIR", c.runtime, 1); else unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(CommonDataFolder(), c.common);
    EXPECT_EQ(UserDataFolder(), c.user);
    EXPECT_EQ(RuntimeFolder(), c.run);
  }
  setenv("HOME", savedHome.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
}

TEST(FoldersTest, OwnProgramPathIsThisTest) {
  // Expects the path of the running test binary to contain "platform_test".
  EXPECT_NE(OwnProgramPath().find("platform_test"), std::string::npos);
}

}  // namespace
}  // namespace parvel
