// The server's frame reader on arbitrary client bytes: first through a source that hands
// the bytes out in pieces chosen by the input (with stalls), then through a real socket
// with the read-ahead buffer. Every request must split into NUL-free texts that survive
// a round trip through the request frame.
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

void CheckRequest(const parvel::PipeRequest& r) {
  Check(r.name.find('\0') == std::string::npos);
  Check(r.first.find('\0') == std::string::npos);
  Check(r.second.find('\0') == std::string::npos);
  std::string frame = parvel::BuildRequestFrame(r.name, r.first, r.second);
  parvel::PipeRequest again = parvel::SplitRequestBody(std::string_view(frame).substr(4));
  Check(again.name == r.name && again.first == r.first && again.second == r.second);
  // Split in the body's own buffer, the parts are the same.
  parvel::PipeRequest kept = parvel::SplitRequestBody(frame.substr(4));
  Check(kept.name == r.name && kept.first == r.first && kept.second == r.second);
  (void)parvel::IsLogCall(r.name);
}

void ReadAll(FrameSource& source) {
  parvel::PipeTimings timings;
  std::atomic<bool> stop{false};
  parvel::PipeRequest request;
  // Large bodies are taken from the budget and given back after each request.
  parvel::RequestBudget budget(parvel::PipeOptions().requestBudgetBytes);
  parvel::BudgetGrant grant;
  while (parvel::ReadRequestFrame(source, stop, timings, &request, &budget, &grant)) {
    CheckRequest(request);
    request = parvel::PipeRequest();
    grant.Release();
  }
  Check(budget.InUse() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t controlSize = size > 0 ? std::min<size_t>(data[0] % 8, size - 1) : 0;
  const uint8_t* control = data + (size > 0 ? 1 : 0);
  const uint8_t* body = control + controlSize;
  size_t bodySize = size - (size > 0 ? 1 + controlSize : 0);

  PiecewiseSource pieces(control, controlSize, body, bodySize);
  ReadAll(pieces);

  // The same bytes through a socket, the way a connection reads them.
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
    ReadAll(socketSource);
    parvel::CloseSocket(fds[1]);
  }
  return 0;
}
