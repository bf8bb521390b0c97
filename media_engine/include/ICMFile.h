// Per-stream recording sinks. The user registers one ICMFileObserver per
// process (RegisterICMFileObserver); the engine asks it for the sink of a
// stream (uid 0: the local send streams) when it sets the stream's audio or
// video path up, and hands the coding modules the matching base subobject.
// None of these interfaces has a virtual destructor: the engine never deletes
// a sink. Results of the sink operations are not used by the engine.
#pragma once

#include <cstdint>

#include "video_file_frame_info.h"

namespace TavroRTC {

class VCMVideoFileCallback {
 public:
  // One encoded access unit of a received stream: RTP time stamp (90 kHz),
  // payload type (H.264: 40-43, 107, 127, Annex-B with start codes; VP8: 100).
  virtual int32_t writeVideoFrame(uint32_t timestamp, uint8_t payloadType, const uint8_t* data,
                                  int length, VideoFileFrameInfo info) = 0;
  // One access unit of the local encoder's first stream.
  virtual int32_t writeSentVideoFrame(uint32_t timestamp, uint8_t payloadType,
                                      const uint8_t* data, int length,
                                      VideoFileFrameInfo info) = 0;
  virtual int32_t flushVideo() = 0;
  // writeVideoFrame with the frame's own due time on the receive road (CLOCK_MONOTONIC ms): a
  // decode thread that takes several frames per wake-up hands them in together, and a sink
  // that times its samples by this rather than by the call stays the same whatever the batch.
  // Sinks without a use for the time keep the default.
  virtual int32_t writeVideoFrameAt(int64_t dueMs, uint32_t timestamp, uint8_t payloadType,
                                    const uint8_t* data, int length, VideoFileFrameInfo info) {
    (void)dueMs;
    return writeVideoFrame(timestamp, payloadType, data, length, info);
  }

 protected:
  ~VCMVideoFileCallback() = default;
};

class ACMAudioFileCallback {
 public:
  // 10 ms of 16-bit interleaved PCM; bytes = samples per channel x channels x 2.
  // writeAudioFrame: a remote user's decoded audio pulled for playout.
  virtual int32_t writeAudioFrame(uint32_t timestamp, int reserved, int channels,
                                  const int16_t* data, int bytes) = 0;
  // writeSentAudioFrame: a block handed to the local send encoder.
  virtual int32_t writeSentAudioFrame(uint32_t timestamp, int reserved, int channels,
                                      const int16_t* data, int bytes) = 0;
  // writeAudioFrame with the playout step the block belongs to (CLOCK_MONOTONIC ms): the audio
  // clock runs several 10 ms steps per wake-up and hands their blocks in together, so the time
  // of the call is not the block's. Sinks without a use for the time keep the default.
  virtual int32_t writeAudioFrameAt(int64_t stepMs, uint32_t timestamp, int channels,
                                    const int16_t* data, int bytes) {
    (void)stepMs;
    return writeAudioFrame(timestamp, 0, channels, data, bytes);
  }

 protected:
  ~ACMAudioFileCallback() = default;
};

class ICMFile : public VCMVideoFileCallback, public ACMAudioFileCallback {
 public:
  // The stream's audio path is attached: prepare audio recording.
  virtual int32_t enableAudio() = 0;
  // The stream's video decode path is attached.
  virtual int32_t enableVideo() = 0;
  // The audio stream ended: close the audio part of the recording.
  virtual int32_t stopAudio() = 0;
  // The video stream ended: close the video part.
  virtual int32_t stopVideo() = 0;
  // Degrees: 0, 90, 180 or 270.
  virtual int32_t setRotation(int rotation) = 0;

 protected:
  ~ICMFile() = default;
};

class ICMFileObserver {
 public:
  // The sink of uid, created on first request, or null (nothing is recorded
  // for that stream). Called from several media threads at once.
  virtual ICMFile* getFile(unsigned int uid) = 0;
  // A received audio packet offered instead of the audio engine while
  // "che.audio.use_raw_stream" is true; the result becomes the receive result.
  virtual int onRawAudioPacket(unsigned int uid, const uint8_t* data, uint16_t length,
                               int payloadType, uint32_t timestamp, uint16_t sequence) = 0;

 protected:
  ~ICMFileObserver() = default;
};

}  // namespace TavroRTC
