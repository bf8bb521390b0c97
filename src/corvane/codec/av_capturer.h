// Output node of the decoder: for every user, at most one decoded picture per
// interval becomes a JPEG image, encoded into memory and handed to a handler or
// written to a file named after the user and the local time.
#pragma once

#include <cstdint>

#include "corvane/codec/av_io.h"

namespace tavro {
namespace Ostrel2 {

// Receiver of the images. Called on the pushing media thread during the
// capture; `data` is freed as soon as OnCapture returns.
class AVCapturerHandler {
 public:
  virtual void OnCapture(uint32_t uid, const uint8_t* data, int length, int width, int height) = 0;

 protected:
  ~AVCapturerHandler() = default;
};

class AVCapturer : public AVIO {
 public:
  // `dir` (may be null: no files) and `ext` are kept, not copied. An interval
  // of 0 or less becomes 1 second. `handler` may be null.
  AVCapturer(const char* dir, const char* ext, int interval, AVCapturerHandler* handler);

  // Wall clock in whole seconds for the file names (tests set their own).
  void SetWallClock(uint64_t (*clock)()) { wall_clock_ = clock; }

 protected:
  // 0 when the record was passed through, skipped or captured; -1 when a
  // capture failed.
  int Process(StreamInfo& stream, const AVData& in, AVData& out) override;

 private:
  const char* dir_;
  const char* ext_;
  int interval_;
  AVCapturerHandler* handler_;
  uint64_t (*wall_clock_)();
};

}  // namespace Ostrel2
}  // namespace tavro
