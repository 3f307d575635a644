// The client's frame reader on arbitrary server bytes, handed out in pieces chosen by the
// input (with stalls that cut bodies short), then through a real socket. Bad lengths must
// be skipped, texts must be NUL-free and no longer than their frame, and the reader must
// reach the end of the stream.
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channels/pipe_frames.h"
#include "common/piecewise_source.h"
#include "platform/unix_socket.h"

namespace {

using parvel::FrameSource;
using parvel::IoResult;
using parvel::IoStatus;

using parvel_fuzz::PiecewiseSource;

void Check(bool ok) {
  if (!ok) std::abort();
}

void ReadAll(FrameSource& source, size_t streamSize) {
  parvel::PipeTimings timings;
  std::atomic<bool> stop{false};
  size_t frames = 0;
  size_t bytesSeen = 0;
  const std::function<void()> activity = [] {};
  for (;;) {
    std::string text;
    parvel::ClientRead r = parvel::ReadClientFrame(source, stop, timings, activity, &text);
    if (r == parvel::ClientRead::kEnd) break;
    ++frames;
    if (r == parvel::ClientRead::kFrame) {
      Check(text.find('\0') == std::string::npos);
      bytesSeen += text.size();
      Check(bytesSeen <= streamSize);
    }
    // Each step consumes at least the length bytes (or a stall), so the reader cannot loop
    // without end on a finite stream.
    Check(frames <= 2 * streamSize + 64);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t controlSize = size > 0 ? std::min<size_t>(data[0] % 8, size - 1) : 0;
  const uint8_t* control = data + (size > 0 ? 1 : 0);
  const uint8_t* body = control + controlSize;
  size_t bodySize = size - (size > 0 ? 1 + controlSize : 0);

  PiecewiseSource pieces(control, controlSize, body, bodySize);
  ReadAll(pieces, bodySize);
  Check(pieces.remaining() == 0);

  if (bodySize <= 65536) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    parvel::SetSocketBuffers(fds[0], 1 << 20);
    size_t done = 0;
    while (done < bodySize) {
      IoResult r = parvel::WriteSome(fds[0], body + done, bodySize - done, 0);
      if (r.status != IoStatus::kOk) break;
      done += r.bytes;
    }
    parvel::CloseSocket(fds[0]);
    parvel::SocketFrameSource socketSource(fds[1]);
    ReadAll(socketSource, bodySize);
    parvel::CloseSocket(fds[1]);
  }
  return 0;
}
