// Numbered pictures encoded on a thread of their own, a few frames ahead of when they are sent,
// so that a slow encode (the first frames of a large picture) never holds up the caller's loop,
// which sends the audio on time. The stream is the one encoding each frame when it is due gives:
// frame i's picture is drawn from i alone and the encoders keep no clock.
//
// Threads: the worker owns the picture and the encoder from construction to destruction; next()
// is called from one other thread, the owner's. mutex_ guards ready_ and stop_; the worker waits
// on room_ for space, a waiting next() on filled_. The owner destroys it from its own thread: the
// destructor stops the worker (after the encode under way) and joins it, holding no lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media_sources.h"

namespace tavro {
namespace media_sources {

class EncodeAhead {
 public:
  struct Frame {
    uint32_t index = 0;
    AccessUnit unit;    // empty when the encoder kept the picture back
    std::string error;  // the encoder's failure: no frame follows
  };

  // Exactly one of h264 and vp8, of the picture's size. A VP8 stream starts with a key frame.
  EncodeAhead(int width, int height, std::unique_ptr<H264Source> h264, std::unique_ptr<Vp8Source> vp8,
              size_t ahead = 3);
  ~EncodeAhead();
  EncodeAhead(const EncodeAhead&) = delete;
  EncodeAhead& operator=(const EncodeAhead&) = delete;

  // The next frame in order. Without wait: false while it is not encoded yet. With wait: waits
  // for it; false only after the encoder failed and its failure was handed out.
  bool next(Frame* frame, bool wait);
  // The next picture encoded from now on is a key frame (a receiver asked for one); the frames
  // already encoded ahead go out as they are.
  void requestKeyFrame() { keyFrameRequested_ = true; }

 private:
  void run();

  FrameNumberPicture picture_;
  const std::unique_ptr<H264Source> h264_;
  const std::unique_ptr<Vp8Source> vp8_;
  const size_t ahead_;

  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable filled_;
  std::deque<Frame> ready_;
  bool stop_ = false;
  bool ended_ = false;  // the worker has handed out a failure and returned
  std::atomic<bool> keyFrameRequested_{false};
  std::thread worker_;
};

}  // namespace media_sources
}  // namespace tavro
