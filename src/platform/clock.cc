// Stands in for GetSystemTime, GetTickCount and Sleep.
#include "platform/clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace parvel {

UtcTime NowUtc() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  return UtcTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                 t.tm_min,         t.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

uint32_t MsOfDay() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // UTC has no offset, so the time of day is the remainder of the day count.
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec / 1000000);
  return static_cast<uint32_t>(ms % 86400000ULL);
}

uint64_t TickMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t UnixSeconds() { return static_cast<int64_t>(::time(nullptr)); }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace parvel
