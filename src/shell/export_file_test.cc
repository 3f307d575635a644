/*
 * Checks the export helpers: the fixed filter texts of both kinds, when a default extension is
 * added, and that WriteExport replaces a file only with data that decodes, in mode 0644. Each
 * WriteExport test runs in its own fresh temporary folder, which TearDown removes whole.
 */
#include "shell/export_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/files.h"

namespace parvel {
namespace {

TEST(ExportSpecTest, FiltersAndExtensionsOfBothKinds) {
  const ExportSpec& sheet = SpecOf(ExportKind::kSpreadsheet);
  EXPECT_STREQ(sheet.filterName, "XLSX Files (*.xlsx)");
  EXPECT_STREQ(sheet.pattern, "*.xlsx");
  EXPECT_STREQ(sheet.allName, "All Files (*.*)");
  EXPECT_STREQ(sheet.extension, "xlsx");
  const ExportSpec& pdf = SpecOf(ExportKind::kPdf);
  EXPECT_STREQ(pdf.filterName, "PDF Files (*.pdf)");
  EXPECT_STREQ(pdf.pattern, "*.pdf");
  EXPECT_STREQ(pdf.extension, "pdf");
}

// A name has an extension only when a dot sits after its first character and before its last, so
// ".hidden" and "report." get one added, while the dot in the folder "u.d" is not looked at.
TEST(ExportSpecTest, DefaultExtensionOnlyWhenTheNameHasNone) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/home/u/report", "/home/u/report.xlsx"},
      {"/home/u/report.xlsx", "/home/u/report.xlsx"},
      {"/home/u/report.csv", "/home/u/report.csv"},
      {"/home/u/report.", "/home/u/report.xlsx"},
      {"/home/u/.hidden", "/home/u/.hidden.xlsx"},
      {"/home/u.d/report", "/home/u.d/report.xlsx"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithDefaultExtension(c.in, "xlsx"), c.out) << c.in;
}

class WriteExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X's in place, so after a success tmpl holds the created folder's
    // path.
    char tmpl[] = "/tmp/parvel-export-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(WriteExportTest, ValidDataReplacesTheFile) {
  const std::string path = dir_ + "/a.pdf";
  ASSERT_TRUE(WriteFile(path, "old contents"));
  // The expected contents are those the test itself states for this data, and the mode check below
  // shows the replace sets 0644 whatever mode the old file had.
  EXPECT_EQ(WriteExport(path, "JVBERi0xLjQ="), ExportResult::kSaved);
  std::string got;
  ASSERT_TRUE(ReadFile(path, &got));
  EXPECT_EQ(got, "%PDF-1.4");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(WriteExportTest, InvalidDataKeepsTheExistingFile) {
  const std::string path = dir_ + "/a.xlsx";
  ASSERT_TRUE(WriteFile(path, "the user's spreadsheet"));
  EXPECT_EQ(WriteExport(path, "not base64 at all!"), ExportResult::kBadData);
  std::string got;
  ASSERT_TRUE(ReadFile(path, &got));
  EXPECT_EQ(got, "the user's spreadsheet");
  // And nothing is created for a new name.
  EXPECT_EQ(WriteExport(dir_ + "/new.xlsx", "@@@"), ExportResult::kBadData);
  EXPECT_FALSE(FileExists(dir_ + "/new.xlsx"));
  // Only a.xlsx is in the folder, so the failed exports left no temporary or partial file behind.
  EXPECT_EQ(ListFolder(dir_).size(), 1u);  // no temporary file left behind
}

TEST_F(WriteExportTest, EmptyDataWritesAnEmptyFileAndAMissingFolderFails) {
  // A one-character data text arrives empty after the quotes are stripped.
  EXPECT_EQ(WriteExport(dir_ + "/empty.xlsx", ""), ExportResult::kSaved);
  EXPECT_EQ(FileSize(dir_ + "/empty.xlsx"), 0u);
  // The result is kWriteFailed, not kBadData, so the data passed decoding and only the write into
  // the missing folder failed.
  EXPECT_EQ(WriteExport(dir_ + "/no/such/folder.xlsx", "QUJD"), ExportResult::kWriteFailed);
}

}  // namespace
}  // namespace parvel
