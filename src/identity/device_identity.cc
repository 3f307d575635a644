// Device string, operating-system name, computer name and UTC stamp.
#include "identity/device_identity.h"

#include <cstdio>

#include "platform/machine_facts.h"

namespace parvel {
namespace {

void AppendHex8(std::string* out, uint32_t v) {
  char buf[16];
  // Eight uppercase hex digits and a dot: 0x1A gives "0000001A.".
  std::snprintf(buf, sizeof buf, "%08X.", v);
  *out += buf;
}

// The n-th (1-based) NUL-terminated string of the string area starting at
// `pos`; "" when the number is 0, the area is empty or the number is beyond
// the strings.
std::string NthString(std::string_view data, size_t pos, unsigned n) {
  if (n == 0 || pos >= data.size() || data[pos] == '\0') return "";
  for (unsigned i = 1; pos < data.size(); ++i) {
    size_t end = data.find('\0', pos);
    if (end == std::string_view::npos) end = data.size();
    if (i == n) return std::string(data.substr(pos, end - pos));
    pos = end + 1;
    // Two NULs in a row end the string area.
    if (pos >= data.size() || data[pos] == '\0') break;
  }
  return "";
}

}  // namespace

// Walks the structures one by one: a type byte, the length of the formatted area, then a string
// area ending in two NULs. The first type-1 structure of length 25 or more answers from the string
// index at offset 7, giving "" when that index is 0. A length under 4, a formatted area cut off,
// or a missing terminator ends the walk with nullopt.
std::optional<std::string> SmbiosSystemSerial(std::string_view data) {
  size_t pos = 0;
  while (pos + 4 <= data.size()) {
    const uint8_t type = static_cast<uint8_t>(data[pos]);
    const uint8_t length = static_cast<uint8_t>(data[pos + 1]);
    if (length < 4) break;
    if (pos + length > data.size()) break;  // formatted area cut off
    const size_t strings = pos + length;
    if (type == 1 && length >= 25) {
      return NthString(data, strings, static_cast<uint8_t>(data[pos + 7]));
    }
    // Skip the string area: it ends with two NULs (an empty area is just two).
    size_t end = data.find(std::string_view("\0\0", 2), strings);
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return std::nullopt;
}

// The first 8 bytes are a header whose bytes 4..7 hold the data length, little-endian: 10 00 00 00
// limits the data to 16 bytes. A length beyond the bytes present leaves the data whole.
std::optional<std::string> SmbiosSystemSerialFromRawTable(std::string_view table) {
  if (table.size() < 8) return std::nullopt;
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<uint8_t>(table[4 + i])) << (8 * i);
  std::string_view data = table.substr(8);
  if (length < data.size()) data = data.substr(0, length);
  return SmbiosSystemSerial(data);
}

std::string ComposeDeviceString(const DeviceFacts& f) {
  // Groups in order: the prefix, the four processor registers, the volume serial (zeros when
  // unread), the system serial and the disk serial, each ending in a dot, then the profile GUID
  // with none; the result is cut to kMaxDeviceString.
  std::string s(kDevicePrefix);
  for (uint32_t reg : f.cpu) AppendHex8(&s, reg);
  AppendHex8(&s, f.volumeSerial.value_or(0));
  if (f.smbios) {
    // An empty serial is still a value, so it adds a lone dot.
    if (std::optional<std::string> serial = SmbiosSystemSerial(*f.smbios)) s += *serial + ".";
  }
  if (f.diskSerial) s += *f.diskSerial + ".";
  if (f.profileGuid) s += *f.profileGuid;
  if (s.size() > kMaxDeviceString) s.resize(kMaxDeviceString);
  return s;
}

std::string DeviceString() {
  DeviceFacts f;
  ProcessorLeaf0 cpu = ReadProcessorLeaf0();
  f.cpu[0] = cpu.eax;
  f.cpu[1] = cpu.ebx;
  f.cpu[2] = cpu.ecx;
  f.cpu[3] = cpu.edx;
  f.volumeSerial = ReadVolumeSerial();
  f.smbios = ReadSmbiosStructures();
  f.diskSerial = ReadFirstDiskSerial();
  f.profileGuid = ReadHardwareProfileGuid();
  return ComposeDeviceString(f);
}

std::string WindowsOsName(const std::optional<WindowsVersion>& version) {
  if (!version) return "Windows";
  const WindowsVersion& v = *version;
  const bool workstation = v.productType == 1;
  std::string name;
  char buf[128];
  // The minor number picks the entry: 6.1 is "Windows 7" on a workstation (productType 1),
  // "Windows Server 2008 R2" on any other type.
  if (v.major == 6 && v.minor <= 3) {
    static const char* const kDesk[] = {"Windows Vista", "Windows 7", "Windows 8", "Windows 8.1"};
    static const char* const kServer[] = {"Windows Server 2008", "Windows Server 2008 R2",
                                          "Windows Server 2012", "Windows Server 2012 R2"};
    name = workstation ? kDesk[v.minor] : kServer[v.minor];
  } else if (v.major == 10 && v.minor == 0) {
    if (workstation) {
      // On 10.0 the build decides: a workstation at 22000 or above is Windows 11, and servers
      // split at builds 17763 and 20348.
      name = v.build < 22000 ? "Windows 10" : "Windows 11";
    } else if (v.build < 17763) {
      name = "Windows Server 2016";
    } else if (v.build < 20348) {
      name = "Windows Server 2019";
    } else {
      name = "Windows Server 2022";
    }
  } else {
    // An unknown version is shown by number, as "Windows? Server 5.2".
    std::snprintf(buf, sizeof buf, "Windows? %s%u.%u", workstation ? "" : "Server ", v.major, v.minor);
    name = buf;
  }
  // The build and service pack always follow: 10.0 build 22631, type 1, SP 0.0 gives "Windows 11
  // Build 22631 SP 0.0".
  std::snprintf(buf, sizeof buf, " Build %d SP %d.%d", static_cast<int>(v.build),
                static_cast<int>(v.servicePackMajor), static_cast<int>(v.servicePackMinor));
  return name + buf;
}

std::string OsName() {
  // "Linux" stands in when no pretty name is read; the kernel release follows as the build, and
  // the whole name is cut to 255 bytes.
  std::string name = ReadOsPrettyName().value_or("Linux");
  if (std::optional<std::string> release = ReadKernelRelease()) name += " Build " + *release;
  if (name.size() > 255) name.resize(255);
  return name;
}

std::optional<std::string> ComputerName() {
  std::optional<std::string> name = ReadComputerName();
  // A name is cut to 1023 bytes; no name stays nullopt.
  if (name && name->size() > 1023) name->resize(1023);
  return name;
}

std::string FormatUtcStamp(const UtcTime& t) {
  char buf[64];
  // Year, month and day, a dot, then hour, minute and second, each zero-padded, with no zone mark.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::string UtcStamp() { return FormatUtcStamp(NowUtc()); }

}  // namespace parvel
