#include "shell/command_line.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace parvel {
namespace {

struct ParseCase {
  const char* line;
  bool noUpdate, dev, debug, sub;
  const char* update;
  const char* ui;
};

TEST(CommandLineTest, SwitchesAreExactCaseSubstrings) {
  const ParseCase cases[] = {
      {"\"/opt/parvel\"", false, false, false, false, "", ""},
      {"\"/opt/parvel\" /noupdate /dev /debug", true, true, true, false, "", ""},
      {"\"/opt/parvel\" /DEV /Debug", false, false, false, false, "", ""},
      {"parvel --type=renderer", false, false, false, true, "", ""},
      {"parvel x--type=y", false, false, false, true, "", ""},
      // A folder holding "/dev" also turns development mode on.
      {"parvel /ui:\"/home/a/dev/ui\"", false, true, false, false, "", "/home/a/dev/ui"},
      {"parvel /update:\"/opt/p\" /ui:\"/u\"", false, false, false, false, "/opt/p", "/u"},
      // Empty values count as absent; /debug inside /ui is still seen.
      {"parvel /update:\"\" /ui:\"x/debugger\"", false, false, true, false, "", "x/debugger"},
      // No closing quote: the value runs to the end.
      {"parvel /ui:\"/tmp/ui", false, false, false, false, "", "/tmp/ui"},
      // Without the opening quote the switch is not there.
      {"parvel /ui:/tmp/ui", false, false, false, false, "", ""},
      // "/noupdate" contains no "/dev"; "/devx" does.
      {"parvel /devx", false, true, false, false, "", ""},
      // The program's own path is not searched: installed under such folders
      // it starts in the normal mode.
      {"\"/opt/debug/dev/parvel\"", false, false, false, false, "", ""},
      {"\"/dev/shm/my --type=x/parvel\" /noupdate", true, false, false, false, "", ""},
      {"/home/u/debug/parvel /dev", false, true, false, false, "", ""},
      {"\"/devices/parvel", false, false, false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CommandLine p = ParseCommandLine(c.line);
    EXPECT_EQ(p.noUpdate, c.noUpdate);
    EXPECT_EQ(p.devMode, c.dev);
    EXPECT_EQ(p.debugMode, c.debug);
    EXPECT_EQ(p.isSubprocess, c.sub);
    EXPECT_EQ(p.update, c.update);
    EXPECT_EQ(p.uiFolder, c.ui);
  }
}

TEST(CommandLineTest, QuotedValuesStopAt259Characters) {
  std::string longFolder(300, 'a');
  CommandLine p = ParseCommandLine("p /ui:\"" + longFolder + "\"");
  EXPECT_EQ(p.uiFolder, std::string(259, 'a'));
  CommandLine q = ParseCommandLine("p /ui:\"" + std::string(259, 'b') + "\"");
  EXPECT_EQ(q.uiFolder.size(), 259u);
}

TEST(CommandLineTest, ArgumentsGetTheirQuotesBack) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"/opt/parvel"}, "\"/opt/parvel\""},
      {{"/opt/parvel", "/dev", "/noupdate"}, "\"/opt/parvel\" /dev /noupdate"},
      {{"/opt/parvel", "/ui:/tmp/my ui"}, "\"/opt/parvel\" /ui:\"/tmp/my ui\""},
      {{"/opt/parvel", "/update:/opt/parvel"}, "\"/opt/parvel\" /update:\"/opt/parvel\""},
      {{"/opt/parvel", "/ui:\"/tmp/u\""}, "\"/opt/parvel\" /ui:\"/tmp/u\""},
      {{"/opt/parvel", "two words"}, "\"/opt/parvel\" \"two words\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandLineFromArgs(c.args), c.line);
  }
}

// What the program builds for a new instance must come back, after the
// Windows-style split and the rebuild, as the same switches.
TEST(CommandLineTest, BuiltCommandLinesSurviveTheSplitAndRebuild) {
  const std::string exe = "/home/u/.local/share/parvel/run/_win32\\parvel.exe";
  const std::string installed = "/opt/parvel dir/parvel";
  std::string up = UpgradeCommandLine(exe, true, installed);
  EXPECT_EQ(up, "\"" + exe + "\" /dev /update:\"" + installed + "\"");
  auto args = SplitCommandLine(up);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[2], "/update:" + installed);
  CommandLine p = ParseCommandLine(CommandLineFromArgs(args));
  EXPECT_EQ(p.update, installed);
  EXPECT_TRUE(p.devMode);

  EXPECT_EQ(HandOffCommandLine(installed, false), "\"" + installed + "\"  /noupdate");
  EXPECT_EQ(SplitCommandLine(HandOffCommandLine(installed, false)),
            (std::vector<std::string>{installed, "/noupdate"}));
  EXPECT_EQ(RestartCommandLine("/opt/parvel", true), "\"/opt/parvel\" /dev");
}

TEST(CommandLineTest, WindowsSplitRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"/ui:\"x y\"z", {"/ui:x yz"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\b", {"a\\b"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

}  // namespace
}  // namespace parvel
