// Stands in for CPUID, GetVolumeInformationA, GetSystemFirmwareTable("RSMB"),
// the storage property query of \\.\PhysicalDrive0, GetCurrentHwProfileA,
// RtlGetVersion and GetComputerNameA.
#include "platform/machine_facts.h"

#include <limits.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/files.h"

namespace parvel {
namespace {

// substr clamps to the length of s, so when s is shorter than p the comparison is simply unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Devices that are never "the first physical disk".
bool IsVirtualBlockDevice(std::string_view name) {
  // These are prefix tests: any name beginning with one of these, such as "md127" or "sr0", counts
  // as virtual whatever follows.
  for (std::string_view p : {"loop", "ram", "zram", "dm-", "md", "sr", "nbd", "fd"}) {
    if (StartsWith(name, p)) return true;
  }
  return false;
}

// Removes every trailing \n and \r, so "1\r\n" becomes "1"; an empty string stays empty.
std::string DropLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

ProcessorLeaf0 ReadProcessorLeaf0() {
  ProcessorLeaf0 r;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // __get_cpuid answers false when leaf 0 is not available, and the registers then stay zero.
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    r.eax = a;
    r.ebx = b;
    r.ecx = c;
    r.edx = d;
  }
#endif
  return r;
}

std::optional<uint32_t> ReadVolumeSerial() {
  struct statfs st {};
  if (::statfs("/", &st) != 0) return std::nullopt;
  // f_fsid is two ints; the first carries the low 32 bits.
  int words[2];
  // If f_fsid ever differed in size from two ints, the build fails here instead of the copy
  // reading the wrong bytes.
  static_assert(sizeof st.f_fsid == sizeof words);
  std::memcpy(words, &st.f_fsid, sizeof words);
  // The cast keeps the bit pattern, so a negative first word such as -1 comes out as 0xFFFFFFFF.
  return static_cast<uint32_t>(words[0]);
}

std::optional<std::string> ReadSmbiosStructures() {
  std::string bytes;
  // An empty table is treated like a missing one, so a caller never receives an empty string.
  if (!ReadFile("/sys/firmware/dmi/tables/DMI", &bytes) || bytes.empty()) return std::nullopt;
  return bytes;
}

std::optional<std::string> FirstDiskSerialIn(const std::string& sysBlockFolder) {
  std::vector<std::string> names = ListFolder(sysBlockFolder);
  // Sorting gives a stable choice: "sda" is always looked at before "sdb", whatever order the
  // folder lists them in.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (IsVirtualBlockDevice(name)) continue;
    const std::string dir = sysBlockFolder + "/" + name + "/";
    std::string removable;
    // Only a flag that reads exactly "1" skips the device; a missing or unreadable flag leaves it
    // treated as fixed.
    if (ReadFile(dir + "removable", &removable) && DropLineEnd(removable) == "1") continue;
    // The first fixed disk decides, whether or not it reports a serial.
    std::string serial;
    // device/serial is tried first, then a serial file directly in the device folder, as the
    // virtio test case has.
    if (ReadFile(dir + "device/serial", &serial) || ReadFile(dir + "serial", &serial)) {
      serial = DropLineEnd(std::move(serial));
      if (!serial.empty()) return serial;
    }
    // Once a fixed disk has been found, the loop ends here even if it has no serial, so later
    // disks are never considered.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> ReadFirstDiskSerial() { return FirstDiskSerialIn("/sys/block"); }

std::optional<std::string> MachineIdToGuid(std::string_view id) {
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);
  // Trailing whitespace, such as the file's newline, was removed above, but leading whitespace is
  // not, so it makes the length or digit check fail.
  if (id.size() != 32) return std::nullopt;
  std::string g = "{";
  for (size_t i = 0; i < 32; ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (!std::isxdigit(c)) return std::nullopt;
    // A dash goes before the digits at indexes 8, 12, 16 and 20, so the result is 32 digits, 4
    // dashes and 2 braces: 38 characters.
    if (i == 8 || i == 12 || i == 16 || i == 20) g += '-';
    g += static_cast<char>(std::toupper(c));
  }
  g += '}';
  return g;
}

std::optional<std::string> ReadHardwareProfileGuid() {
  std::string id;
  if (!ReadFile("/etc/machine-id", &id)) return std::nullopt;
  return MachineIdToGuid(id);
}

std::optional<std::string> PrettyNameOf(std::string_view text) {
  size_t pos = 0;
  // Lines are taken one at a time and the first PRETTY_NAME line wins; pos moves past the text
  // after the last line, which ends the loop.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!StartsWith(line, "PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=".
    std::string_view v = line.substr(12);
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    // Quotes are removed only as a matching pair of the same kind, so a value like "x' keeps both
    // of its characters.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the character after it kept; a lone backslash at the very end
      // is kept as it is.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;  // shell-style escapes
      out += v[i];
    }
    // An empty value ends the search with nullopt; later PRETTY_NAME lines are not examined.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> ReadOsPrettyName() {
  std::string text;
  // /usr/lib/os-release is read only when /etc/os-release cannot be read.
  if (!ReadFile("/etc/os-release", &text) && !ReadFile("/usr/lib/os-release", &text)) {
    return std::nullopt;
  }
  return PrettyNameOf(text);
}

std::optional<std::string> ReadKernelRelease() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.release);
}

std::optional<std::string> ReadComputerName() {
  // The buffer is zeroed and one byte is held back from gethostname, so a truncated name still
  // ends in a terminator; an empty name gives nullopt.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace parvel
