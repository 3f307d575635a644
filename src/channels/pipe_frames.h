// The pipe's frames: a 4-byte signed little-endian length L, then exactly L bytes.
// Requests carry three NUL-terminated texts; answers and push messages one.
// The readers here work on any byte source, so the socket code and the fuzz targets
// share them; the writer keeps frames on one connection whole and in order.
//
// Thread safety: FrameSource implementations and readers are used by one reading thread.
// FrameWriter is safe for any number of writing threads (its own lock serialises them).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "channels/pipe_budget.h"
#include "channels/pipe_options.h"
#include "platform/unix_socket.h"

namespace parvel {

/// Largest L the server accepts from a client.
constexpr int32_t kServerMaxFrame = 67108864;
/// Largest L a client accepts from the server.
constexpr int32_t kClientMaxFrame = 16777216;
/// Push messages begin with this character.
constexpr char kPushMark = '~';
/// What Client::Call answers when no answer came in time.
inline constexpr const char kTimeoutAnswer[] = "@TIMEOUT";

/// One request as the server hands it to the service.
struct PipeRequest {
  std::string name;
  std::string first;
  std::string second;
};

/// Texts cannot carry a NUL (there is no escaping): each text is cut at its first NUL,
/// as the system's C strings are, so an argument can never spill into the next one.
std::string_view UpToNul(std::string_view text);

/// 4-byte little-endian encoding of a frame length.
void EncodeLength(int32_t length, char out[4]);
int32_t DecodeLength(const unsigned char in[4]);

/// Length and body of a request frame: name, NUL, first, NUL, second, NUL.
std::string BuildRequestFrame(std::string_view name, std::string_view first, std::string_view second);
/// Length and body of an answer or push frame: text, NUL.
std::string BuildTextFrame(std::string_view text);

/// Splits a request body as the server does: NULs are put after its L bytes; the name is
/// the text up to the first NUL, then the first and second arguments; missing parts are empty.
PipeRequest SplitRequestBody(std::string_view body);

/// The same split, keeping the body's buffer for its largest part, so a large request is
/// held in memory once.
PipeRequest SplitRequestBody(std::string&& body);

/// True when the name is "Log" in any letter case: such requests get no answer.
bool IsLogCall(std::string_view name);

/// A byte stream with timed reads: the server or client end of one connection.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  /// Reads at most `size` bytes, waiting at most `timeoutMs` (never negative here).
  virtual IoResult Read(void* buf, size_t size, int timeoutMs) = 0;
};

/// A FrameSource over a socket, reading ahead into a buffer so that a small frame costs
/// one system call. Never reads past what the stream holds.
class SocketFrameSource : public FrameSource {
 public:
  explicit SocketFrameSource(int fd) : fd_(fd) {}
  IoResult Read(void* buf, size_t size, int timeoutMs) override;
  /// True when read-ahead bytes are waiting, so a read needs no wait.
  bool Buffered() const { return begin_ < end_; }

 private:
  int fd_;
  char ahead_[16384];
  size_t begin_ = 0;
  size_t end_ = 0;
};

/// Server side: reads one request frame into *request (whose earlier contents are released
/// first). The length is waited for without limit, in `waitStepMs` steps, until `stop` is
/// set; each body read waits at most `serverBodyReadMs`. With a `budget`, the body's length
/// is taken from it into *grant (waiting at most `serverBodyReadMs`) and stays taken until
/// the grant is released: the caller releases it once it has let go of the request.
/// False means the connection must end: the source failed or closed, the length was short,
/// L was outside 1..kServerMaxFrame, the budget had no room in time, or the body stopped
/// before L bytes.
bool ReadRequestFrame(FrameSource& source, const std::atomic<bool>& stop, const PipeTimings& timings,
                      PipeRequest* request, RequestBudget* budget = nullptr, BudgetGrant* grant = nullptr);

/// Outcome of one client-side frame read.
enum class ClientRead {
  kFrame,  ///< *text holds a frame's text (possibly cut short by a stalled body)
  kSkip,   ///< a short or out-of-range length was dropped; the next 4 bytes are a new length
  kEnd,    ///< the stream ended, failed, or `stop` was set: the reader ends
};

/// Client side: reads one frame. `activity` is called when a body starts and after each
/// chunk received (the client's lastActivity). The text is what arrived, up to its first NUL.
ClientRead ReadClientFrame(FrameSource& source, const std::atomic<bool>& stop, const PipeTimings& timings,
                           const std::function<void()>& activity, std::string* text);

/// Writes whole frames to one socket, one at a time. A write that times out part-way keeps
/// its remaining bytes; the next write finishes them before it starts its own frame, so
/// frames are never mixed. Thread-safe.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}
  /// Writes `frame`: its first `headBytes` bytes within `headMs`, the rest within `restMs`
  /// (headBytes 0: the whole frame within `restMs`). kOk, kTimeout (the frame may be kept
  /// part-written, or not started when an earlier remainder is still stuck), kClosed or kError.
  IoStatus Send(std::string frame, size_t headBytes, int headMs, int restMs);

 private:
  IoStatus Drain(std::string_view data, size_t* done, size_t headBytes, int headMs, int restMs);

  std::mutex lock_;
  int fd_;
  std::string stuck_;      // GUARDED_BY(lock_): unfinished bytes of a timed-out frame
  size_t stuckDone_ = 0;   // GUARDED_BY(lock_)
  bool broken_ = false;    // GUARDED_BY(lock_): the peer has gone or the socket failed
};

}  // namespace parvel
