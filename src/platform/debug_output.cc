// Stands in for OutputDebugString: the debugger output is one line on standard error.
#include "platform/debug_output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace parvel {

void DebugOutput(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere else to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace parvel
