// What the video FEC needs of its neighbours, as narrow interfaces: the video engine's unpacker
// takes whole frames, the RTP video sender carries feedback messages to the peer, and the video
// engine tells its channel profile.
#pragma once

#include <cstdint>

#include "modules/interface/module_common_types.h"

namespace TavroRTC {

// The unpacker's payload operation: one whole encoded frame of a remote user with its header
// record. Called on the user's "videoDecodeThread"; the bytes are valid only during the call.
// A negative result is the receiver's error and is not acted on.
class FecFrameSink {
 public:
  virtual int32_t DeliverUserPayload(uint32_t uid, const uint8_t* payload, uint32_t length,
                                     const TavroRtcRTPHeader& header, int32_t small_stream) = 0;

 protected:
  virtual ~FecFrameSink() {}
};

// Sends one serialised feedback message to a remote user. Called with the manager's sender lock
// held; must not call back into the manager.
class FeedbackSender {
 public:
  virtual int32_t SendFeedbackMessage(uint32_t uid, const uint8_t* bytes, uint16_t length) = 0;

 protected:
  virtual ~FeedbackSender() {}
};

// Channel profile value of live broadcasting.
const int32_t kChannelProfileLiveBroadcasting = 1;

// The part of the video engine's configuration the feedback manager reads.
class VideoEngineView {
 public:
  virtual int32_t ChannelProfile() const = 0;

 protected:
  virtual ~VideoEngineView() {}
};

}  // namespace TavroRTC
