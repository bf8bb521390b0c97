// Raw frame observers of the media engine. The user registers one audio and
// one video observer per process (registerAudioFrameObserver,
// registerVideoFrameObserver); the engine reads the registered pointer anew
// for every frame and never deletes an observer.
#pragma once

#include <cstdint>

namespace tavro {
namespace media {

class IAudioFrameObserver {
 public:
  struct AudioFrame {
    int type;            // 0: interleaved 16-bit PCM
    int samples;         // per channel; 10 ms from the engine's own paths
    int bytesPerSample;  // 2
    int channels;        // 1 or 2
    int samplesPerSec;
    void* buffer;  // samples x bytesPerSample x channels bytes, valid during the call only
    int64_t renderTimeMs;
  };

  // The local send-path frame before it is processed and encoded; the
  // observer may overwrite the samples, false drops the frame.
  virtual bool deliverRecordedFrame(AudioFrame& frame) = 0;
  // The mix of all remote users, as played out.
  virtual bool deliverPlaybackFrame(AudioFrame& frame) = 0;
  // The mix of the recorded and the played-out signal.
  virtual bool deliverMixedFrame(AudioFrame& frame) = 0;
  // One remote user's decoded frame before mixing; the answer is ignored.
  virtual bool deliverUserPlaybackFrame(unsigned int uid, AudioFrame& frame) = 0;

 protected:
  ~IAudioFrameObserver() = default;
};

class IVideoFrameObserver {
 public:
  struct VideoFrame {
    int type;  // 0: I420
    int width;
    int height;
    int yStride;
    int uStride;
    int vStride;
    void* yBuffer;  // U and V hold (height + 1) / 2 rows of (width + 1) / 2 samples
    void* uBuffer;
    void* vBuffer;
    int rotation;  // clockwise degrees to show the picture upright, a multiple of 90
    int64_t renderTimeMs;
  };

  // A local capture frame before it is encoded; the planes may be written,
  // false keeps the frame from the encoder.
  virtual bool deliverCapturedFrame(VideoFrame& frame) = 0;
  // A decoded frame of one remote user on its way to rendering; false stops it.
  virtual bool deliverRenderFrame(unsigned int uid, VideoFrame& frame) = 0;

 protected:
  ~IVideoFrameObserver() = default;
};

}  // namespace media
}  // namespace tavro
