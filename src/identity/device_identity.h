// Device identity: the hardware fingerprint (device string) from which the key
// store derives its storage key and device tag, the operating-system name and
// computer name sent at log-in, and the UTC stamp used in message ids.
//
// Thread safety: all functions are free of shared state and callable from any
// thread. The pure helpers (ComposeDeviceString, SmbiosSystemSerial,
// WindowsOsName, FormatUtcStamp) exist so the exact formats can be tested with
// fixtures; the public entry points feed them the facts of this machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace parvel {

/// The salt in front of every device string. Never change it: the storage key
/// and so every stored settings file depend on it.
inline constexpr std::string_view kDevicePrefix = "pv7kq2m9x.";

/// The device string never grows beyond this many characters.
inline constexpr size_t kMaxDeviceString = 1999;

/// Facts that make up the device string; absent sources stay nullopt.
struct DeviceFacts {
  uint32_t cpu[4] = {0, 0, 0, 0};         // leaf 0: EAX, EBX, ECX, EDX
  std::optional<uint32_t> volumeSerial;   // 0 is written when absent
  std::optional<std::string> smbios;      // raw SMBIOS structures, no header
  std::optional<std::string> diskSerial;
  std::optional<std::string> profileGuid;
};

/// Builds the device string from the facts: prefix, four processor fields and
/// the volume field as "%08X.", then the system serial + ".", the disk serial
/// + "." and the profile GUID where present; cut at kMaxDeviceString.
std::string ComposeDeviceString(const DeviceFacts& facts);

/// Walks raw SMBIOS structures and answers the serial-number string of the
/// first system-information structure (type 1, length >= 25): "" for string
/// number 0, an empty string area or a number beyond the strings; nullopt when
/// no such structure is found before the end, a truncated structure or a
/// length byte below 4.
std::optional<std::string> SmbiosSystemSerial(std::string_view structures);

/// The same walk over a firmware-table answer that carries the 8-byte header
/// (bytes 4-7: little-endian data length) in front of the structures.
std::optional<std::string> SmbiosSystemSerialFromRawTable(std::string_view table);

/// The version record the Windows name table is a function of.
struct WindowsVersion {
  uint32_t major = 0, minor = 0, build = 0;
  uint32_t servicePackMajor = 0, servicePackMinor = 0;
  uint32_t productType = 1;  // 1 = workstation
};

/// "Windows 10 Build 19045 SP 0.0" and friends; "Windows" alone when the
/// version could not be read (nullopt).
std::string WindowsOsName(const std::optional<WindowsVersion>& version);

/// The device string of this machine (called once, by the key store).
std::string DeviceString();

/// This system's name: PRETTY_NAME of os-release (fallback "Linux"), " Build ",
/// the kernel release; at most 255 characters.
std::string OsName();

/// The computer's name (at most 1,023 characters), nullopt when unreadable:
/// the "devname" member is then left out.
std::optional<std::string> ComputerName();

/// "%04d%02d%02d.%02d%02d%02d" of the given UTC time.
std::string FormatUtcStamp(const UtcTime& t);

/// The current UTC time as FormatUtcStamp gives it (15 characters).
std::string UtcStamp();

}  // namespace parvel
