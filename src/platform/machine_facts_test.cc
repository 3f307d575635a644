/*
 * Tests the three parsers against inputs given directly and against small folder trees shaped like
 * /sys/block, then checks that the live readers answer on the machine running the tests. The
 * fixture makes a fresh folder under /tmp in SetUp and deletes it in TearDown, so each disk test
 * starts empty. Its Disk helper writes a device's removable flag and, optionally, a serial file at
 * the path given.
 */
#include "platform/machine_facts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/files.h"

namespace parvel {
namespace {

TEST(MachineFacts, MachineIdBecomesABracedUpperCaseGuid) {
  // The trailing newline of the file is stripped; the 32 hex digits are then upper-cased and split
  // 8-4-4-4-12.
  EXPECT_EQ(MachineIdToGuid("3d1219c7c4c5404aaa1f6d2a48adfda4\n"), "{3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4}");
  EXPECT_EQ(MachineIdToGuid(""), std::nullopt);
  // 31 digits fail the length check before any digit is looked at.
  EXPECT_EQ(MachineIdToGuid("3d1219c7c4c5404aaa1f6d2a48adfda"), std::nullopt);
  // Right length but 'z' is not a hex digit.
  EXPECT_EQ(MachineIdToGuid("zd1219c7c4c5404aaa1f6d2a48adfda4"), std::nullopt);
  EXPECT_EQ(MachineIdToGuid("uninitialized\n"), std::nullopt);
}

TEST(MachineFacts, PrettyNameOfOsRelease) {
  EXPECT_EQ(PrettyNameOf("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(PrettyNameOf("PRETTY_NAME='Single Quoted'"), "Single Quoted");
  EXPECT_EQ(PrettyNameOf("PRETTY_NAME=Bare\r\n"), "Bare");
  // Each backslash is dropped and the character after it kept, so the escaped quotes survive
  // inside the outer pair.
  EXPECT_EQ(PrettyNameOf("PRETTY_NAME=\"Say \\\"hi\\\"\""), "Say \"hi\"");
  // The key must start the line; XPRETTY_NAME does not match.
  EXPECT_EQ(PrettyNameOf("NAME=Debian\nXPRETTY_NAME=no\n"), std::nullopt);
  // An empty value after the quotes are removed counts as absent.
  EXPECT_EQ(PrettyNameOf("PRETTY_NAME=\"\""), std::nullopt);
}

class FirstDiskSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parvel-disks-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
  // removable defaults to "0\n", a fixed disk; a null serialFile leaves the device with no serial
  // file at all.
  void Disk(const std::string& name, const char* serialFile, const char* serial, const char* removable = "0\n") {
    ASSERT_TRUE(CreateFolders(root_ + "/" + name + "/device"));
    ASSERT_TRUE(WriteFile(root_ + "/" + name + "/removable", removable));
    if (serialFile != nullptr) {
      ASSERT_TRUE(WriteFile(root_ + "/" + name + "/" + serialFile, serial));
    }
  }
  std::string root_;
};

// Sorted, the names are loop0, sda, sdb, zram0; loop0 and zram0 are skipped as virtual, so sda
// decides even though sdb was made first.
TEST_F(FirstDiskSerial, FirstFixedDiskInNameOrderDecides) {
  Disk("loop0", "serial", "LOOP\n");
  Disk("zram0", "serial", "ZRAM\n");
  Disk("sdb", "device/serial", "SECOND\n");
  Disk("sda", "device/serial", "  WD-123 \n");
  EXPECT_EQ(FirstDiskSerialIn(root_), "  WD-123 ") << "spaces kept, line end dropped";
}

TEST_F(FirstDiskSerial, NvmeAndVirtioKeepTheSerialBesideTheDevice) {
  Disk("vda", "serial", "104663177471146");
  EXPECT_EQ(FirstDiskSerialIn(root_), "104663177471146");
}

// sda is removable and skipped, and sdb is fixed but has no serial, so the answer is nullopt and
// sdc is never consulted.
TEST_F(FirstDiskSerial, RemovableDisksAreSkippedAndASilentFirstDiskGivesNothing) {
  Disk("sda", "device/serial", "USB STICK\n", "1\n");
  Disk("sdb", nullptr, nullptr);
  Disk("sdc", "device/serial", "THIRD\n");
  EXPECT_EQ(FirstDiskSerialIn(root_), std::nullopt);
  EXPECT_EQ(FirstDiskSerialIn(root_ + "/missing"), std::nullopt);
}

// Only presence is checked, because the values differ on every machine.
TEST(MachineFacts, ThisMachineAnswers) {
  EXPECT_TRUE(ReadVolumeSerial().has_value());
  EXPECT_TRUE(ReadKernelRelease().has_value());
  EXPECT_TRUE(ReadComputerName().has_value());
#if defined(__x86_64__)
  // On x86-64, leaf 0 puts part of the vendor text in ebx, so it is not zero.
  EXPECT_NE(ReadProcessorLeaf0().ebx, 0u) << "vendor text";
#endif
}

}  // namespace
}  // namespace parvel
