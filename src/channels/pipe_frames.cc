#include "channels/pipe_frames.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/debug_output.h"

namespace parvel {
namespace {

// Reads exactly 4 length bytes, or fewer when the stream ends. The wait is unlimited in
// `stepMs` steps and gives up only when `stop` is set. Answers the bytes read, or -1 when
// the read itself failed or was stopped before any byte came.
int ReadLength(FrameSource& source, const std::atomic<bool>& stop, int stepMs, unsigned char out[4]) {
  size_t got = 0;
  while (got < 4) {
    if (stop.load()) return -1;
    IoResult r = source.Read(out + got, 4 - got, stepMs);
    if (r.status == IoStatus::kOk) {
      got += r.bytes;
    } else if (r.status == IoStatus::kTimeout || r.status == IoStatus::kWoken) {
      continue;
    } else if (r.status == IoStatus::kClosed) {
      return static_cast<int>(got);
    } else {
      return -1;
    }
  }
  return 4;
}

// Reads up to `length` body bytes into *body, each read waiting at most `readMs`; stops
// early at a time-out, a failure or the end of the stream. The buffer is reserved once at
// its full length (one allocation, never copied) and its pages are only touched as bytes
// arrive, so a large announced length costs memory only once it is actually sent.
void ReadBody(FrameSource& source, size_t length, int readMs, const std::function<void()>* activity,
              bool reportErrors, std::string* body) {
  size_t filled = 0;
  body->clear();
  body->reserve(length);
  body->resize(std::min<size_t>(length, 65536));
  while (filled < length) {
    if (filled == body->size()) body->resize(std::min(length, body->size() * 2));  // within capacity
    IoResult r = source.Read(body->data() + filled, body->size() - filled, readMs);
    if (r.status == IoStatus::kError && reportErrors) {
      // The client's diagnostic for a failed body read, with the system's error code.
      DebugOutput("GetOverlappedResult failed: " + std::to_string(r.error) + "\n");
    }
    if (r.status != IoStatus::kOk || r.bytes == 0) break;
    filled += r.bytes;
    if (activity != nullptr && *activity) (*activity)();
  }
  body->resize(filled);
}

}  // namespace

std::string_view UpToNul(std::string_view text) {
  size_t nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

void EncodeLength(int32_t length, char out[4]) {
  uint32_t v = static_cast<uint32_t>(length);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

int32_t DecodeLength(const unsigned char in[4]) {
  uint32_t v = static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
               (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
  return static_cast<int32_t>(v);
}

std::string BuildRequestFrame(std::string_view name, std::string_view first, std::string_view second) {
  name = UpToNul(name);
  first = UpToNul(first);
  second = UpToNul(second);
  size_t length = name.size() + first.size() + second.size() + 3;
  std::string frame(4, '\0');
  EncodeLength(static_cast<int32_t>(length), frame.data());
  frame.reserve(4 + length);
  frame.append(name).push_back('\0');
  frame.append(first).push_back('\0');
  frame.append(second).push_back('\0');
  return frame;
}

std::string BuildTextFrame(std::string_view text) {
  text = UpToNul(text);
  std::string frame(4, '\0');
  EncodeLength(static_cast<int32_t>(text.size() + 1), frame.data());
  frame.reserve(4 + text.size() + 1);
  frame.append(text).push_back('\0');
  return frame;
}

PipeRequest SplitRequestBody(std::string_view body) {
  // As if three NULs followed the body: every part ends at a NUL or at the end.
  PipeRequest request;
  size_t pos = 0;
  std::string* parts[3] = {&request.name, &request.first, &request.second};
  for (std::string* part : parts) {
    if (pos >= body.size()) break;
    size_t nul = body.find('\0', pos);
    if (nul == std::string_view::npos) nul = body.size();
    part->assign(body.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return request;
}

PipeRequest SplitRequestBody(std::string&& body) {
  // Where each part lies, as SplitRequestBody finds them.
  size_t begin[3] = {0, 0, 0}, end[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3 && pos < body.size(); ++i) {
    size_t nul = body.find('\0', pos);
    if (nul == std::string::npos) nul = body.size();
    begin[i] = pos;
    end[i] = nul;
    pos = nul + 1;
  }
  PipeRequest request;
  std::string* parts[3] = {&request.name, &request.first, &request.second};
  int largest = 0;
  for (int i = 1; i < 3; ++i) {
    if (end[i] - begin[i] > end[largest] - begin[largest]) largest = i;
  }
  for (int i = 0; i < 3; ++i) {
    if (i != largest) parts[i]->assign(body, begin[i], end[i] - begin[i]);
  }
  // The largest part keeps the body's buffer: cut behind it, then move it to the front.
  body.resize(end[largest]);
  body.erase(0, begin[largest]);
  *parts[largest] = std::move(body);
  return request;
}

bool IsLogCall(std::string_view name) {
  if (name.size() != 3) return false;
  return (name[0] | 0x20) == 'l' && (name[1] | 0x20) == 'o' && (name[2] | 0x20) == 'g';
}

IoResult SocketFrameSource::Read(void* buf, size_t size, int timeoutMs) {
  if (begin_ == end_) {
    // Large reads go straight to the caller's buffer; small ones fill the read-ahead.
    if (size >= sizeof ahead_) return ReadSome(fd_, buf, size, timeoutMs);
    IoResult r = ReadSome(fd_, ahead_, sizeof ahead_, timeoutMs);
    if (r.status != IoStatus::kOk) return r;
    begin_ = 0;
    end_ = r.bytes;
  }
  size_t n = std::min(size, end_ - begin_);
  std::memcpy(buf, ahead_ + begin_, n);
  begin_ += n;
  return {IoStatus::kOk, n, 0};
}

bool ReadRequestFrame(FrameSource& source, const std::atomic<bool>& stop, const PipeTimings& timings,
                      PipeRequest* request, RequestBudget* budget, BudgetGrant* grant) {
  *request = PipeRequest();  // the previous request's memory goes first
  if (grant != nullptr) grant->Release();
  unsigned char head[4];
  if (ReadLength(source, stop, timings.waitStepMs, head) < 4) return false;
  int32_t length = DecodeLength(head);
  if (length < 1 || length > kServerMaxFrame) return false;
  BudgetGrant local;
  if (grant == nullptr) grant = &local;
  // No room in the budget in as long as a stalled body is waited for: the connection ends,
  // as when the body stops arriving.
  if (budget != nullptr && !budget->Acquire(static_cast<size_t>(length), timings.serverBodyReadMs, grant)) {
    return false;
  }
  std::string body;
  ReadBody(source, static_cast<size_t>(length), timings.serverBodyReadMs, nullptr, false, &body);
  if (body.size() < static_cast<size_t>(length)) {
    grant->Release();
    return false;
  }
  *request = SplitRequestBody(std::move(body));
  return true;
}

ClientRead ReadClientFrame(FrameSource& source, const std::atomic<bool>& stop, const PipeTimings& timings,
                           const std::function<void()>& activity, std::string* text) {
  unsigned char head[4];
  int got = ReadLength(source, stop, timings.waitStepMs, head);
  if (got <= 0) return ClientRead::kEnd;
  if (got < 4) return ClientRead::kSkip;
  int32_t length = DecodeLength(head);
  if (length < 1 || length > kClientMaxFrame) return ClientRead::kSkip;
  if (activity) activity();
  std::string body;
  ReadBody(source, static_cast<size_t>(length), timings.clientBodyReadMs, &activity, true, &body);
  text->assign(UpToNul(body));
  return ClientRead::kFrame;
}

IoStatus FrameWriter::Drain(std::string_view data, size_t* done, size_t headBytes, int headMs, int restMs) {
  // One write usually takes the whole frame; the two deadlines matter only when it does not.
  uint64_t deadline = TickMs() + static_cast<uint64_t>(std::max(*done < headBytes ? headMs : restMs, 0));
  bool inHead = *done < headBytes;
  while (*done < data.size()) {
    if (inHead && *done >= headBytes) {
      inHead = false;
      deadline = TickMs() + static_cast<uint64_t>(std::max(restMs, 0));
    }
    uint64_t now = TickMs();
    int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
    IoResult r = WriteSome(fd_, data.data() + *done, data.size() - *done, left);
    if (r.status == IoStatus::kOk) {
      *done += r.bytes;
      continue;
    }
    if (r.status == IoStatus::kTimeout) return IoStatus::kTimeout;
    broken_ = true;
    return r.status;
  }
  return IoStatus::kOk;
}

IoStatus FrameWriter::Send(std::string frame, size_t headBytes, int headMs, int restMs) {
  std::lock_guard<std::mutex> guard(lock_);
  if (broken_) return IoStatus::kClosed;
  headBytes = std::min(headBytes, frame.size());
  if (!stuck_.empty()) {
    // An earlier frame is part-written: finish it first, or leave this one unstarted.
    IoStatus s = Drain(stuck_, &stuckDone_, 0, 0, headBytes > 0 ? headMs : restMs);
    if (s != IoStatus::kOk) return s;
    stuck_.clear();
    stuckDone_ = 0;
  }
  size_t done = 0;
  IoStatus s = Drain(frame, &done, headBytes, headMs, restMs);
  if (s == IoStatus::kTimeout && done > 0) {
    stuck_ = std::move(frame);
    stuckDone_ = done;
  }
  return s;
}

}  // namespace parvel
