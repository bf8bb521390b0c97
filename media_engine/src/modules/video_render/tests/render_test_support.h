// What the render suites share: frames of a given time and a fake host renderer that records
// every call.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "IExternalVideoRender.h"
#include "common_video/interface/i420_video_frame.h"
#include "modules/video_render/include/video_render_defines.h"

namespace TavroRTC {
namespace render_test {

// A w x h frame of one colour with the given RTP and render times.
inline void MakeFrame(I420VideoFrame* frame, uint32_t timestamp, int64_t renderTimeMs, int w = 16,
                      int h = 16, uint8_t luma = 100) {
  // The chroma strides round up, so a 5 pixel wide frame gets 3 chroma bytes per row and its last
  // column keeps its colour sample.
  frame->CreateEmptyFrame(w, h, w, (w + 1) / 2, (w + 1) / 2);
  memset(frame->buffer(kYPlane), luma, frame->allocated_size(kYPlane));
  // 128 is the neutral chroma value, so the frame is plain grey and only luma tells two frames
  // apart.
  memset(frame->buffer(kUPlane), 128, frame->allocated_size(kUPlane));
  memset(frame->buffer(kVPlane), 128, frame->allocated_size(kVPlane));
  frame->set_timestamp(timestamp);
  frame->set_render_time_ms(renderTimeMs);
}

inline std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Holds copies rather than pointers, so a test can examine a delivery after the frame's buffers
// are reused or freed.
struct Delivered {
  int width;
  int height;
  int rotation;
  bool mirrored;
  uint8_t firstY;
  uint8_t firstU;
  std::string thread;
  std::vector<uint8_t> pixels;  // I420 rows without padding
};

// One channel of the fake host renderer.
class FakeChannel : public tavro::media::ExternalVideoRenderChannel {
 public:
  explicit FakeChannel(const tavro::media::ExternalVideoRenderContext& context, int initResult)
      : context(context), initResult(initResult) {}
  // Waits for a callView in progress, and no later one reaches the callback. The object itself
  // stays alive, so its recorded frames can still be read.
  void release() override {
    std::lock_guard<std::mutex> lock(viewMutex);
    released = true;
  }
  // Calls the view callback as a host does: only until the channel is released.
  template <typename Call>
  void callView(Call call) {
    // Held during the call itself, so the call must not release this channel or enter callView
    // again: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(viewMutex);
    if (!released) call(context.renderCallback);
  }
  int Init() override { return initResult; }
  // Packs the three planes one after another without their padding: a 16 x 16 frame gives 256 + 64
  // + 64 = 384 bytes. The copy is built before the lock is taken, which is then held only for the
  // append.
  int deliverFrame(const tavro::media::ExternalVideoFrame& frame, int rotation, bool mirrored) override {
    using tavro::media::ExternalVideoFrame;
    Delivered d{frame.width(), frame.height(), rotation, mirrored,
                frame.buffer(ExternalVideoFrame::kYPlane)[0],
                frame.buffer(ExternalVideoFrame::kUPlane)[0], ThreadName(), {}};
    for (int plane = 0; plane < 3; ++plane) {
      const auto type = static_cast<ExternalVideoFrame::PlaneType>(plane);
      const int w = plane == 0 ? frame.width() : (frame.width() + 1) / 2;
      const int h = plane == 0 ? frame.height() : (frame.height() + 1) / 2;
      for (int row = 0; row < h; ++row) {
        // Steps by the stride but copies only w bytes, so results compare equal whatever the
        // padding.
        const uint8_t* p = frame.buffer(type) + row * frame.stride(type);
        d.pixels.insert(d.pixels.end(), p, p + w);
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(d);
    return 0;
  }
  std::vector<Delivered> delivered() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }

  tavro::media::ExternalVideoRenderContext context;
  const int initResult;
  std::atomic<bool> released{false};
  // Separate from the frame lock, so a view callback in progress does not block deliverFrame.
  std::mutex viewMutex;
  std::mutex mutex;
  std::vector<Delivered> frames;
};

// Keeps every channel it made (they are released, never deleted, by the engine).
class FakeRenderFactory : public tavro::media::IExternalVideoRenderFactory {
 public:
  // Pointers from last() die here, so the factory must outlive every user of its channels.
  ~FakeRenderFactory() override {
    for (FakeChannel* c : channels) delete c;
  }
  tavro::media::ExternalVideoRenderChannel* createRenderInstance(
      const tavro::media::ExternalVideoRenderContext& context) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Counted before the refusal, so refused attempts show in calls too.
    ++calls;
    if (refuse) return nullptr;
    // The channel keeps the initResult of this moment; a later change affects only channels made
    // afterwards.
    FakeChannel* channel = new FakeChannel(context, initResult);
    channels.push_back(channel);
    return channel;
  }
  // Null until a channel was made; a refused request leaves the previous one as last.
  FakeChannel* last() {
    std::lock_guard<std::mutex> lock(mutex);
    return channels.empty() ? nullptr : channels.back();
  }
  std::mutex mutex;
  std::vector<FakeChannel*> channels;
  int calls = 0;
  bool refuse = false;
  int initResult = 0;
};

// Records the stream's reports.
class RecordingObserver : public RenderStreamObserver {
 public:
  void OnFirstFrameSize(uint32_t id, int w, int h) override {
    ++firstSize;
    firstId = id;
    firstW = w;
    firstH = h;
  }
  void OnFrameRendered(uint32_t, int, int, int) override { ++rendered; }
  void OnViewSizeChanged(uint32_t, int w, int h) override {
    ++viewChanged;
    viewW = w;
    viewH = h;
  }
  void OnFrameSize(uint32_t uid, int, int) override {
    ++sizes;
    sizeUid = uid;
  }
  void OnFrameIncoming(uint32_t) override { ++incoming; }
  void OnRendererReset(uint32_t, int) override {}

  std::atomic<int> firstSize{0}, rendered{0}, viewChanged{0}, sizes{0}, incoming{0};
  // sizeUid starts at 99 so that a report for uid 0 can be told from no report.
  std::atomic<uint32_t> firstId{0}, sizeUid{99};
  std::atomic<int> firstW{0}, firstH{0}, viewW{0}, viewH{0};
};

}  // namespace render_test
}  // namespace TavroRTC
