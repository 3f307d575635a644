/*
 * Checks the pure device-identity helpers against hand-built SMBIOS tables, fixed processor and
 * volume facts, and fixed version records. It then checks the live entry points of this machine
 * for shape and for agreement with facts read through the platform helpers. Structure and
 * SystemInfo assemble SMBIOS structures byte by byte, so each parser case (truncation, a short
 * length, missing strings) can be written as one table row.
 */
#include "identity/device_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine_facts.h"

namespace parvel {
namespace {

using namespace std::string_literals;

// One SMBIOS structure: type, the formatted area (the 4-byte header is added,
// the length byte counts it) and the string area.
std::string Structure(uint8_t type, std::string formattedTail, const std::vector<std::string>& strings) {
  std::string s;
  s += static_cast<char>(type);
  // The length byte counts the 4-byte header plus the formatted tail but not the string area, so a
  // 23-byte tail gives 27.
  s += static_cast<char>(4 + formattedTail.size());
  s += "\x12\x34"s;  // handle
  s += formattedTail;
  // An empty string area is still closed by two NUL bytes, the SMBIOS mark of a structure without
  // strings.
  if (strings.empty()) {
    s += "\0\0"s;
  } else {
    // Each string ends with its own NUL, and one more NUL closes the area, so {"A","B"} becomes
    // "A\0B\0\0".
    for (const std::string& str : strings) s += str + '\0';
    s += '\0';
  }
  return s;
}

// A system-information structure (type 1, 27 bytes long) whose serial-number
// string is `serialIndex`.
std::string SystemInfo(uint8_t serialIndex, const std::vector<std::string>& strings, size_t length = 27) {
  // The tail excludes the 4-byte header: length 27 gives a 23-byte tail, and length 24 gives 20
  // bytes, one short of the 25 the parser demands for type 1.
  std::string tail(length - 4, '\0');
  tail[0] = 1;  // manufacturer
  tail[1] = 2;  // product
  tail[2] = 0;  // version
  // tail[3] is structure offset 7 (4 header bytes + 3). String numbers count from 1, so index 3
  // with {"Maker","Box","SN-42"} selects "SN-42".
  tail[3] = static_cast<char>(serialIndex);  // byte 7 of the structure
  return Structure(1, tail, strings);
}

// A type-0 structure with a formatted area and three strings placed before the system information,
// so the walk must skip both parts to reach type 1.
std::string Bios() { return Structure(0, std::string(14, '\x01'), {"Vendor", "1.0", "01/01/2020"}); }

TEST(SmbiosSystemSerial, WalksToTheSystemInformation) {
  // Some rows answer "": string 0, a number beyond the strings, and no strings. Others make the
  // walk end with nullopt. The last row cuts the table 3 bytes into the string area and still
  // answers the partial string "SN-".
  struct Case {
    const char* name;
    std::string table;
    std::optional<std::string> expected;
  } cases[] = {
      {"serial found", Bios() + SystemInfo(3, {"Maker", "Box", "SN-42"}), "SN-42"},
      {"serial first string", SystemInfo(1, {"ABC 123 "}), "ABC 123 "},
      {"string number 0", SystemInfo(0, {"Maker", "Box", "SN-42"}), ""},
      {"number beyond the strings", SystemInfo(4, {"Maker", "Box", "SN-42"}), ""},
      {"empty string area", SystemInfo(2, {}), ""},
      {"no system information", Bios() + Structure(127, "", {}), std::nullopt},
      {"empty table", "", std::nullopt},
      {"type 1 shorter than 25 bytes is skipped", SystemInfo(1, {"short"}, 24) + SystemInfo(1, {"long"}),
       "long"},
      {"only the first system information counts", SystemInfo(1, {"one"}) + SystemInfo(1, {"two"}), "one"},
      {"length byte below 4 ends the walk", Structure(0, "", {}).replace(1, 1, "\x03") + SystemInfo(1, {"x"}),
       std::nullopt},
      {"formatted area cut off", SystemInfo(1, {"x"}).substr(0, 20), std::nullopt},
      {"header cut off", "\x01\x1b"s, std::nullopt},
      {"string area of an earlier structure never ends", Bios().substr(0, Bios().size() - 2), std::nullopt},
      {"serial string cut off at the table's end", SystemInfo(1, {"SN-42"}).substr(0, 27 + 3), "SN-"},
  };
  // Each row's name is streamed into the failure message, so a failing row names itself.
  for (const Case& c : cases) {
    EXPECT_EQ(SmbiosSystemSerial(c.table), c.expected) << c.name;
  }
}

TEST(SmbiosSystemSerial, RawFirmwareTableHeaderGivesTheDataLength) {
  const std::string data = Bios() + SystemInfo(3, {"Maker", "Box", "SN-42"});
  // The length goes into bytes 4 to 7 least significant first, so 300 becomes 2C 01 00 00.
  auto header = [](uint32_t length) {
    std::string h = "\x00\x02\x08\x00"s;
    for (int i = 0; i < 4; ++i) h += static_cast<char>((length >> (8 * i)) & 0xFF);
    return h;
  };
  // A length equal to the data size exposes the whole table. In the next call the length stops 10
  // bytes into SystemInfo, whose 27-byte formatted area is then cut off.
  EXPECT_EQ(SmbiosSystemSerialFromRawTable(header(static_cast<uint32_t>(data.size())) + data), "SN-42");
  // A length that stops inside the system information hides it.
  EXPECT_EQ(SmbiosSystemSerialFromRawTable(header(static_cast<uint32_t>(Bios().size() + 10)) + data),
            std::nullopt);
  // Three bytes cannot hold the 8-byte header.
  EXPECT_EQ(SmbiosSystemSerialFromRawTable("\x00\x02\x08"s), std::nullopt);
}

TEST(ComposeDeviceString, FieldsInOrder) {
  DeviceFacts f;
  // Default facts give the prefix and five zero "%08X." fields, because an absent volume writes 0.
  // The 5 × 9 = 45 characters plus the prefix make 55.
  EXPECT_EQ(ComposeDeviceString(f), std::string(kDevicePrefix) + "00000000.00000000.00000000.00000000.00000000.");
  EXPECT_EQ(ComposeDeviceString(f).size(), 55u);

  f.cpu[0] = 0x16;
  f.cpu[1] = 0x756E6547;
  f.cpu[2] = 0x6C65746E;
  f.cpu[3] = 0x49656E69;
  f.volumeSerial = 0xABCDEF01;
  f.smbios = SystemInfo(1, {"SYS SN"});
  f.diskSerial = " DISK 7 ";
  f.profileGuid = "{3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4}";
  // With every source present, the fields follow this order: processor, volume, system serial,
  // disk serial, profile GUID. The spaces of the disk serial are kept, and no dot follows the
  // GUID.
  EXPECT_EQ(ComposeDeviceString(f), std::string(kDevicePrefix) +
                                        "00000016.756E6547.6C65746E.49656E69.ABCDEF01."
                                        "SYS SN. DISK 7 .{3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4}");
}

TEST(ComposeDeviceString, SourcesContributeOnlyWhatTheyFind) {
  DeviceFacts f;
  const std::string base = ComposeDeviceString(f);
  // Serial string 0 gives "", which still adds its dot. A table without system information makes
  // the parser answer nullopt, so it adds neither text nor dot.
  f.smbios = SystemInfo(0, {"unused"});
  EXPECT_EQ(ComposeDeviceString(f), base + ".") << "serial string number 0 adds only the dot";
  f.smbios = Bios();
  EXPECT_EQ(ComposeDeviceString(f), base) << "no system information adds nothing";
  f.smbios.reset();
  f.profileGuid = "{G}";
  EXPECT_EQ(ComposeDeviceString(f), base + "{G}") << "no dot after the profile";
}

TEST(ComposeDeviceString, StopsAt1999Characters) {
  DeviceFacts f;
  // A 3000-character disk serial overflows the limit by itself, so the string is cut inside it,
  // the profile GUID never appears, and the last character is 'D'.
  f.diskSerial = std::string(3000, 'D');
  f.profileGuid = "{never}";
  const std::string s = ComposeDeviceString(f);
  EXPECT_EQ(s.size(), kMaxDeviceString);
  EXPECT_EQ(s.back(), 'D');
}

TEST(WindowsOsName, NameTable) {
  // These rows pin the edges: build 22000 is the first named 11, while 21999 stays 10. Builds
  // 20348 and 26100 both name Server 2022. Unlisted major.minor pairs such as 5.1 and 6.4 fall
  // back to "Windows?" with the numbers, adding "Server" for type 3.
  struct Case {
    WindowsVersion v;
    const char* expected;
  } cases[] = {
      {{10, 0, 19045, 0, 0, 1}, "Windows 10 Build 19045 SP 0.0"},
      {{10, 0, 17763, 0, 0, 3}, "Windows Server 2019 Build 17763 SP 0.0"},
      {{10, 0, 22000, 0, 0, 1}, "Windows 11 Build 22000 SP 0.0"},
      {{10, 0, 21999, 0, 0, 1}, "Windows 10 Build 21999 SP 0.0"},
      {{10, 0, 14393, 0, 0, 2}, "Windows Server 2016 Build 14393 SP 0.0"},
      {{10, 0, 20348, 0, 0, 3}, "Windows Server 2022 Build 20348 SP 0.0"},
      {{10, 0, 26100, 0, 0, 3}, "Windows Server 2022 Build 26100 SP 0.0"},
      {{6, 0, 6002, 2, 0, 1}, "Windows Vista Build 6002 SP 2.0"},
      {{6, 0, 6002, 2, 0, 3}, "Windows Server 2008 Build 6002 SP 2.0"},
      {{6, 1, 7601, 1, 0, 1}, "Windows 7 Build 7601 SP 1.0"},
      {{6, 1, 7601, 1, 0, 2}, "Windows Server 2008 R2 Build 7601 SP 1.0"},
      {{6, 2, 9200, 0, 0, 1}, "Windows 8 Build 9200 SP 0.0"},
      {{6, 2, 9200, 0, 0, 3}, "Windows Server 2012 Build 9200 SP 0.0"},
      {{6, 3, 9600, 0, 0, 1}, "Windows 8.1 Build 9600 SP 0.0"},
      {{6, 3, 9600, 0, 0, 3}, "Windows Server 2012 R2 Build 9600 SP 0.0"},
      {{5, 1, 2600, 3, 0, 1}, "Windows? 5.1 Build 2600 SP 3.0"},
      {{5, 1, 2600, 3, 0, 3}, "Windows? Server 5.1 Build 2600 SP 3.0"},
      {{6, 4, 9841, 0, 0, 1}, "Windows? 6.4 Build 9841 SP 0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowsOsName(c.v), c.expected);
  // An unread version gives only "Windows", with no build or service-pack part.
  EXPECT_EQ(WindowsOsName(std::nullopt), "Windows");
}

TEST(UtcStamp, Format) {
  // Milliseconds are dropped and every field is zero-padded, so 3:04:05 becomes 030405.
  EXPECT_EQ(FormatUtcStamp({2026, 1, 2, 3, 4, 5, 678}), "20260102.030405");
  EXPECT_EQ(FormatUtcStamp({1999, 12, 31, 23, 59, 59, 999}), "19991231.235959");
  const std::string now = UtcStamp();
  // The live stamp is checked only for shape: 8 date digits, the dot at index 8, then 6 time
  // digits.
  ASSERT_EQ(now.size(), 15u);
  EXPECT_EQ(now[8], '.');
}

TEST(DeviceIdentityOnThisMachine, DeviceStringIsStableAndWellFormed) {
  const std::string s = DeviceString();
  // Two calls must agree, because the storage key derived from this string has to stay the same
  // between runs.
  EXPECT_EQ(s, DeviceString());
  ASSERT_GE(s.size(), 55u);
  EXPECT_LE(s.size(), kMaxDeviceString);
  EXPECT_EQ(s.substr(0, kDevicePrefix.size()), kDevicePrefix);
  // Each hex field takes 8 digits plus a dot, so the dots sit at prefix size + 8, 17, 26, 35 and
  // 44.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(s[kDevicePrefix.size() + 9 * i + 8], '.');
  // The profile GUID is the last field and carries no dot, so when the machine has one, the string
  // ends with it.
  if (std::optional<std::string> guid = ReadHardwareProfileGuid()) {
    EXPECT_EQ(s.substr(s.size() - guid->size()), *guid);
  }
}

TEST(DeviceIdentityOnThisMachine, OsNameAndComputerName) {
  const std::string os = OsName();
  EXPECT_LE(os.size(), 255u);
  // rfind(x, 0) == 0 tests that the name begins with the pretty name, or with "Linux" when
  // os-release gives none.
  EXPECT_EQ(os.rfind(ReadOsPrettyName().value_or("Linux"), 0), 0u) << os;
  if (std::optional<std::string> release = ReadKernelRelease()) {
    EXPECT_NE(os.find(" Build " + *release), std::string::npos) << os;
  }
  std::optional<std::string> name = ComputerName();
  // The live test requires the test machine to have a readable, non-empty computer name.
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  EXPECT_LE(name->size(), 1023u);
}

}  // namespace
}  // namespace parvel
