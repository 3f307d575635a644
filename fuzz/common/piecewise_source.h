// A frame source for the pipe fuzz targets: hands out the data in pieces whose
// sizes come from a few leading control bytes, with stalls (time-outs) between.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "channels/pipe_frames.h"

namespace parvel_fuzz {

class PiecewiseSource : public parvel::FrameSource {
 public:
  PiecewiseSource(const uint8_t* control, size_t controlSize, const uint8_t* data, size_t size)
      : control_(control), controlSize_(controlSize), data_(data), size_(size) {}
  parvel::IoResult Read(void* buf, size_t want, int) override {
    using parvel::IoStatus;
    if (pos_ >= size_) return {IoStatus::kClosed, 0, 0};
    uint8_t c = controlSize_ ? control_[step_++ % controlSize_] : 0xff;
    // A stall never follows a stall: the real wait for a length is unlimited.
    stalled_ = c == 0 && !stalled_;
    if (stalled_) return {IoStatus::kTimeout, 0, 0};
    if (c == 0) c = 1;
    size_t n = std::min({want, size_ - pos_, static_cast<size_t>(c)});
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return {IoStatus::kOk, n, 0};
  }
  size_t remaining() const { return size_ - pos_; }

 private:
  const uint8_t* control_;
  size_t controlSize_;
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t step_ = 0;
  bool stalled_ = false;
};

}  // namespace parvel_fuzz
