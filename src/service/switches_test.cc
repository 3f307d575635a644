// Command-line switches: substring matches, quoted values, and the Linux argv
// turned back into the one text the switches are read from.

#include "service/switches.h"

#include <gtest/gtest.h>

namespace parvel {
namespace {

TEST(Switches, SubstringsWithExactCase) {
  const Switches s = ParseSwitches("prog /noupdate /debug");
  EXPECT_TRUE(s.noUpdate);
  EXPECT_TRUE(s.debugMode);
  EXPECT_FALSE(s.devMode);
  EXPECT_FALSE(ParseSwitches("prog /DEV /NoUpdate").devMode);
  EXPECT_TRUE(ParseSwitches("prog /ui:\"/home/x/devices\"").devMode) << "a /ui: folder holding /dev";
  EXPECT_TRUE(ParseSwitches("x --type=renderer").isSubprocess);
}

TEST(Switches, QuotedValues) {
  struct Case {
    const char* line;
    std::string ui;
    std::string update;
  } cases[] = {
      {"p /ui:\"C:\\pages\" /dev", "C:\\pages", ""},
      {"p /ui:\"/open/to/end", "/open/to/end", ""},
      {"p /ui:\"\" /update:\"\"", "", ""},
      {"p /update:\"/opt/parvel\" /ui:\"/x\"", "/x", "/opt/parvel"},
      {"p /ui:unquoted", "", ""},
  };
  for (const Case& c : cases) {
    const Switches s = ParseSwitches(c.line);
    EXPECT_EQ(s.uiFolder, c.ui) << c.line;
    EXPECT_EQ(s.updatePath, c.update) << c.line;
  }
  EXPECT_EQ(ParseSwitches("p /ui:\"" + std::string(259, 'a') + "\"").uiFolder.size(), 259u);
  EXPECT_EQ(ParseSwitches("p /ui:\"" + std::string(260, 'a') + "\"").uiFolder, "");
}

TEST(Switches, ArgvBecomesOneCommandLine) {
  const char* argv[] = {"/usr/bin/parvel-service", "/dev", "/ui:/tmp/my pages", "/update:\"/a\"", "two words"};
  const std::string line = CommandLineFromArgs(5, argv);
  EXPECT_EQ(line, "/usr/bin/parvel-service /dev /ui:\"/tmp/my pages\" /update:\"/a\" \"two words\"");
  const Switches s = ParseSwitches(line);
  EXPECT_EQ(s.uiFolder, "/tmp/my pages");
  EXPECT_EQ(s.updatePath, "/a");
  EXPECT_TRUE(s.devMode);
}

TEST(Switches, TheProgramsOwnPathIsNoSwitch) {
  const char* argv[] = {"/opt/debug/dev/parvel-service", "/noupdate"};
  const Switches s = ParseSwitches(CommandLineFromArgs(2, argv));
  EXPECT_TRUE(s.noUpdate);
  EXPECT_FALSE(s.devMode);
  EXPECT_FALSE(s.debugMode);
  const char* quoted[] = {"/home/me/dev tools/parvel-service"};
  EXPECT_FALSE(ParseSwitches(CommandLineFromArgs(1, quoted)).devMode);
}

}  // namespace
}  // namespace parvel
