// Stands in for GetSystemTime, GetTickCount and Sleep.
#pragma once

#include <cstdint>

namespace parvel {

/// ((hour*60 + minute)*60 + second)*1000 + millisecond of the current UTC time.
/// A time of day, not a monotonic clock: it falls back to 0 at midnight.
uint32_t MsOfDay();

/// Milliseconds on a monotonic clock with an arbitrary origin (tick count).
uint64_t TickMs();

/// Seconds since 1 January 1970, UTC.
int64_t UnixSeconds();

/// Broken-down UTC time with milliseconds.
struct UtcTime {
  int year, month, day, hour, minute, second, millisecond;
};
UtcTime NowUtc();

/// ms-of-day of a given UTC time.
inline uint32_t MsOfDayOf(const UtcTime& t) {
  return static_cast<uint32_t>(((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + t.millisecond);
}

void SleepMs(uint32_t ms);

}  // namespace parvel
