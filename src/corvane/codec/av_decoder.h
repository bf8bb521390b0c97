// Root node of the snapshot stage: decodes each user's encoded frames with
// FFmpeg, one single-threaded codec context per user and kind, and forwards the
// decoded pictures (type 99). Decoded records pass through unchanged.
#pragma once

#include "corvane/codec/av_io.h"

namespace tavro {
namespace Ostrel2 {

class AVDecoder : public AVIO {
 public:
  AVDecoder() = default;
  ~AVDecoder() override;

 protected:
  // 0 with a decoded (or passed-through) record in `out`, -1 without one. One
  // input gives at most one output; the codec's delayed frames are never
  // drained.
  int Process(StreamInfo& stream, const AVData& in, AVData& out) override;
};

}  // namespace Ostrel2
}  // namespace tavro
