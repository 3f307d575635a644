// Stands in for CPUID, GetVolumeInformationA, GetSystemFirmwareTable("RSMB"),
// the storage property query of \\.\PhysicalDrive0, GetCurrentHwProfileA,
// RtlGetVersion and GetComputerNameA: the raw facts about this machine.
//
// Thread safety: every function is free of shared state and may be called from
// any thread. Each answers "nothing" (nullopt or zeros) when its source cannot
// be read; none of them throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parvel {

/// The four result registers of processor identification leaf 0.
struct ProcessorLeaf0 {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

/// Leaf 0 of CPUID on x86; all zeros on other processors.
ProcessorLeaf0 ReadProcessorLeaf0();

/// The low 32 bits of the root file system's id (statfs("/").f_fsid), the
/// counterpart of the "c:\" volume serial.
std::optional<uint32_t> ReadVolumeSerial();

/// The raw SMBIOS structures (/sys/firmware/dmi/tables/DMI). Unlike the
/// firmware-table call there is no 8-byte header in front of them.
std::optional<std::string> ReadSmbiosStructures();

/// The serial of the first fixed disk under /sys/block (in name order,
/// skipping loop, RAM, device-mapper, optical and removable devices), exactly
/// as reported apart from the line end. nullopt when that disk reports none.
std::optional<std::string> ReadFirstDiskSerial();

/// /etc/machine-id as a braced upper-case GUID "{8-4-4-4-12}", the counterpart
/// of the hardware profile GUID. nullopt when missing or malformed.
std::optional<std::string> ReadHardwareProfileGuid();

/// PRETTY_NAME of /etc/os-release (quotes removed), nullopt when missing.
std::optional<std::string> ReadOsPrettyName();

/// The kernel release from uname, nullopt when uname fails.
std::optional<std::string> ReadKernelRelease();

/// The computer's host name, nullopt when it cannot be read.
std::optional<std::string> ReadComputerName();

// The parsing behind the readers above, with the source given, for tests.
std::optional<std::string> FirstDiskSerialIn(const std::string& sysBlockFolder);
std::optional<std::string> MachineIdToGuid(std::string_view machineId);
std::optional<std::string> PrettyNameOf(std::string_view osRelease);

}  // namespace parvel
