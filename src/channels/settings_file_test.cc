/*
 * Tests the settings-file parser and the loader that layers the build's settings, the system's
 * file and the user's file. ApplySettingsText is checked on accepted text, on an empty file, and
 * on a table of refused texts, each of which must leave the settings untouched and give a one-line
 * reason. LoadSettingsTest makes a fresh temporary root for each test, with etc/ and config/
 * folders. It writes parvel.conf into them and collects every line LoadBuildSettings passes to its
 * report callback, so a test can compare both the merged settings and the exact reports.
 */
#include "channels/settings_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files.h"

namespace parvel {
namespace {

// A PEM file that exists wherever the tests run: the stand-in's certificate.
const std::string kCaFile = std::string(PARVEL_SOURCE_DIR) + "/devservice/tls/cert.pem";

TEST(SettingsTextTest, AppliesEveryKeyAndSkipsCommentsAndBlanks) {
  BuildSettings s;
  std::string error, applied;
  // The text mixes CRLF and LF endings, a blank line, an indented ";" comment, "=" with no spaces
  // or with a tab, trailing spaces and no final line break; all of it must parse.
  const std::string text =
      "\xEF\xBB\xBF# hosts of the shop's service\r\n"
      "web_host = web.example.com\r\n"
      "\n"
      "  ; indented comment\n"
      "dev_web_host=dev.example.com:8443\n"
      "api_host =\t[2001:db8::1]:443  \n"
      "content_host = cdn_1.example.com\n"
      "ca_bundle = " + kCaFile;  // no final line break
  ASSERT_TRUE(ApplySettingsText(text, &s, &error, &applied)) << error;
  EXPECT_EQ(s.webHost, "web.example.com");
  EXPECT_EQ(s.devWebHost, "dev.example.com:8443");
  EXPECT_EQ(s.apiHost, "[2001:db8::1]:443");
  EXPECT_EQ(s.contentHost, "cdn_1.example.com");
  EXPECT_EQ(s.caBundle, kCaFile);
  // The file format has no key for serverKey, so it keeps the value of a freshly built
  // BuildSettings.
  EXPECT_EQ(s.serverKey, BuildSettings().serverKey);
  EXPECT_EQ(applied, "web_host, dev_web_host, api_host, content_host, ca_bundle");
}

TEST(SettingsTextTest, EmptyCaBundleMeansTheSystemStore) {
  BuildSettings s;
  std::string error;
  ASSERT_TRUE(ApplySettingsText("ca_bundle =\n", &s, &error)) << error;
  EXPECT_EQ(s.caBundle, "");
}

TEST(SettingsTextTest, AnEmptyFileChangesNothing) {
  BuildSettings s;
  // applied starts non-empty, so the check below proves that a success with no keys clears it.
  std::string error, applied = "x";
  ASSERT_TRUE(ApplySettingsText("# nothing here\n\n", &s, &error, &applied));
  EXPECT_EQ(applied, "");
  EXPECT_EQ(s.apiHost, BuildSettings().apiHost);
}

struct Refused {
  std::string text;
  std::string reason;  // the one-line report must contain this
};

TEST(SettingsTextTest, AFaultRefusesTheWholeFileWithOneLine) {
  const std::vector<Refused> cases = {
      {"api_host = a.example\nweb_host\n", "line 2: expected key = value"},
      {"api-host = a.example\n", "line 1: unknown key \"api-host\""},
      {"server_key = MIGfMA0\n", "line 1: server_key is a setting of the build"},
      {"api_host = a.example\napi_host = b.example\n", "line 2: api_host is given twice"},
      {"api_host = https://a.example\n", "api_host \"https://a.example\" is not a host"},
      {"api_host = a.example/path\n", "is not a host"},
      {"api_host = user@a.example\n", "is not a host"},
      {"api_host = a.example:0\n", "is not a host"},
      {"api_host = a.example:70000\n", "is not a host"},
      {"api_host = a.example:\n", "is not a host"},
      {"api_host = a example\n", "is not a host"},
      {"api_host =\n", "api_host \"\" is not a host"},
      {"api_host = [::1\n", "is not a host"},
      {"api_host = [::1]x\n", "is not a host"},
      {"content_host = -a.example\n", "is not a host"},
      {std::string("api_host = a\0b\n", 14), "is not a host"},
      {"ca_bundle = certs/ca.pem\n", "ca_bundle \"certs/ca.pem\" is not an absolute path"},
      {"ca_bundle = /nonexistent/ca.pem\n", "ca_bundle \"/nonexistent/ca.pem\" is not a file"},
      {"ca_bundle = /\n", "is not a file"},
      {std::string(kMaxSettingsFileBytes + 1, '#'), "larger than 16 KiB"},
  };
  for (const Refused& c : cases) {
    // The trace is cut to 60 characters to keep the 16 KiB case readable.
    SCOPED_TRACE(c.text.substr(0, 60));
    BuildSettings s;
    // A non-default apiHost makes a partial apply visible, since several cases set api_host before
    // they fail.
    s.apiHost = "before.example";
    std::string error;
    EXPECT_FALSE(ApplySettingsText(c.text, &s, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    // All or nothing: even keys before the fault are not applied.
    EXPECT_EQ(s.apiHost, "before.example");
    EXPECT_EQ(s.webHost, BuildSettings().webHost);
  }
}

TEST(SettingsTextTest, ReportsShowControlBytesAsQuestionMarks) {
  BuildSettings s;
  std::string error;
  // The value holds a control byte; the check is that this byte never reaches the error text.
  EXPECT_FALSE(ApplySettingsText("api_host = a\x1b[31mb\n", &s, &error));
  EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
}

class LoadSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl then names the new folder and each test gets
    // its own root.
    char tmpl[] = "/tmp/parvel-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    system_ = root_ + "/etc/";
    user_ = root_ + "/config/";
    ASSERT_TRUE(CreateFolders(system_));
    ASSERT_TRUE(CreateFolders(user_));
  }
  void TearDown() override {
    // Removes the settings file, or the folder that one test creates in its place, and then the
    // folders. The results are ignored because any of them may be absent.
    for (const std::string& folder : {system_, user_}) {
      RemoveFile(folder + kSettingsFileName);
      ::rmdir((folder + kSettingsFileName).c_str());
      ::rmdir(folder.c_str());
    }
    ::rmdir(root_.c_str());
  }
  BuildSettings Load() {
    reports_.clear();
    // reports_ is cleared first, so the tests that call Load twice count only the second call's
    // lines.
    return LoadBuildSettings(build_, system_, user_, [this](const std::string& l) { reports_.push_back(l); });
  }

  BuildSettings build_;
  std::string root_, system_, user_;
  std::vector<std::string> reports_;
};

TEST_F(LoadSettingsTest, WithoutFilesTheBuildSettingsStandAndNothingIsReported) {
  BuildSettings s = Load();
  EXPECT_EQ(s.apiHost, BuildSettings().apiHost);
  EXPECT_EQ(s.caBundle, BuildSettings().caBundle);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(LoadSettingsTest, TheUsersFileOverridesTheSystemsKeyByKey) {
  ASSERT_TRUE(WriteFile(system_ + kSettingsFileName, "api_host = sys.example\ncontent_host = cdn.sys.example\n"));
  ASSERT_TRUE(WriteFile(user_ + kSettingsFileName, "api_host = user.example:9443\n"));
  BuildSettings s = Load();
  EXPECT_EQ(s.apiHost, "user.example:9443");
  EXPECT_EQ(s.contentHost, "cdn.sys.example");
  EXPECT_EQ(s.webHost, BuildSettings().webHost);
  ASSERT_EQ(reports_.size(), 2u);
  // Reports come in load order, system before user, and list the keys that were set in file order.
  EXPECT_EQ(reports_[0], "Settings file " + system_ + "parvel.conf: set api_host, content_host");
  EXPECT_EQ(reports_[1], "Settings file " + user_ + "parvel.conf: set api_host");
}

TEST_F(LoadSettingsTest, AMalformedFileIsReportedInOneLineAndTheOthersStand) {
  ASSERT_TRUE(WriteFile(system_ + kSettingsFileName, "api_host = sys.example\n"));
  ASSERT_TRUE(WriteFile(user_ + kSettingsFileName, "content_host = ok.example\napi_host = https://x/\n"));
  BuildSettings s = Load();
  EXPECT_EQ(s.apiHost, "sys.example");
  EXPECT_EQ(s.contentHost, BuildSettings().contentHost);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1], "Settings file " + user_ +
                             "parvel.conf ignored: line 2: api_host \"https://x/\" is not a host name[:port]");
}

TEST_F(LoadSettingsTest, AFileThatCannotBeReadIsReported) {
  // A folder in the file's place makes the read fail as "not a file".
  ASSERT_EQ(::mkdir((user_ + kSettingsFileName).c_str(), 0700), 0);
  Load();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], "Settings file " + user_ + "parvel.conf ignored: not a file");

  ::rmdir((user_ + kSettingsFileName).c_str());
  ASSERT_TRUE(WriteFile(user_ + kSettingsFileName, std::string(kMaxSettingsFileBytes + 10, '#')));
  Load();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], "Settings file " + user_ + "parvel.conf ignored: larger than 16 KiB");
}

TEST_F(LoadSettingsTest, AMissingCaBundleOfTheBuildIsReportedUnlessAFileReplacesIt) {
  // A package built with a development CA file carries a path of the build machine.
  build_.caBundle = "/nonexistent/build-machine/cert.pem";
  // The missing bundle is reported but still kept. The report points the user at the user's file.
  EXPECT_EQ(Load().caBundle, build_.caBundle);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], "CA bundle /nonexistent/build-machine/cert.pem is missing: HTTPS requests will fail "
                         "(set ca_bundle in " + user_ + "parvel.conf)");

  // An empty ca_bundle selects the system's store, so the missing-bundle warning goes and only the
  // file's report remains.
  ASSERT_TRUE(WriteFile(user_ + kSettingsFileName, "ca_bundle =\n"));
  EXPECT_EQ(Load().caBundle, "");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], "Settings file " + user_ + "parvel.conf: set ca_bundle");
}

}  // namespace
}  // namespace parvel
