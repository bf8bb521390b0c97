// Callback interfaces through which the video coding module reaches the video engine.
#pragma once

#include <cstdint>

#include "modules/video_coding/codecs/interface/video_codec.h"

namespace TavroRTC {

class I420VideoFrame;

// The video engine's frame sink of one remote user's decode module. Called on the thread
// that decodes for the stream, without any lock of the video coding module held.
class VCMReceiveCallback {
 public:
  virtual ~VCMReceiveCallback() {}

  // A decoded picture with its RTP timestamp and render time; negative is an error that is
  // only traced.
  virtual int32_t RenderFrame(uint32_t uid, I420VideoFrame& picture) = 0;
  virtual int32_t ReferenceFrameDecoded(uint64_t /*pictureId*/) { return -1; }
  // A new receive codec took over.
  virtual void IncomingCodecChanged(const VideoCodec& /*codec*/) {}
};

}  // namespace TavroRTC
