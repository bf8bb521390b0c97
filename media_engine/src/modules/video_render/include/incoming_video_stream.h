// One render stream: frames handed in on a decode (or capture) thread are queued, and the
// stream's own thread "IncomingVideoStreamThread" releases the due one to the platform
// renderer's callback (or an external callback), reporting sizes and delays to the observer.
//
// Locks: the stream lock guards running and the mirror flags; the thread lock guards the thread
// pointer, the callbacks and the observer during a render turn (the render thread holds it while
// it delivers a frame, so a callback is never changed or deleted under a delivery); the buffer
// lock guards the queue, the last rendered frame and the start and timeout images. Order: stream
// lock, then thread lock, then buffer lock. Stop takes the thread lock only to clear the thread
// pointer and waits for the thread with no lock held.
// Who may destroy: the render module, from a thread other than the render thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common_video/interface/i420_video_frame.h"
#include "modules/video_render/include/video_render_defines.h"

namespace TavroRTC {

class CriticalSectionWrapper;
class EventWrapper;
class ThreadWrapper;
class VideoRenderFrames;

class IncomingVideoStream : public VideoRenderCallback {
 public:
  // A frame delay above this is traced as too long; one above kMaxFrameDelayMs is stored as it.
  static constexpr int kLongFrameDelayMs = 5000;
  static constexpr int kMaxFrameDelayMs = 65535;

  IncomingVideoStream(int32_t moduleId, uint32_t streamId, Clock* clock = nullptr);
  ~IncomingVideoStream() override;
  IncomingVideoStream(const IncomingVideoStream&) = delete;
  IncomingVideoStream& operator=(const IncomingVideoStream&) = delete;

  // Called on the decode thread: queues a copy of frame; -1 while not running.
  int32_t RenderFrame(uint32_t streamId, I420VideoFrame& frame) override;
  bool ViewSizeChanged(int*, int*) override { return false; }
  int32_t RenderType() override;

  int32_t Start();
  int32_t Stop();
  int32_t Reset();
  bool Running();

  int32_t SetRenderCallback(VideoRenderCallback* callback);
  int32_t SetExternalCallback(VideoRenderCallback* callback);
  void SetStreamObserver(RenderStreamObserver* observer);
  void SetKeepLastFrameQuery(KeepLastFrameQuery query);
  int32_t EnableMirroring(bool enable, bool mirrorXAxis, bool mirrorYAxis);
  // ms < 0: -1.
  int32_t SetExpectedRenderDelay(int32_t delayMs);
  int32_t GetExpectedRenderDelay();
  int32_t GetLastRenderedFrame(I420VideoFrame* frame);
  int32_t SetStartImage(const I420VideoFrame& frame);
  int32_t SetTimeoutImage(const I420VideoFrame& frame, uint32_t timeout);

  uint32_t StreamId() const { return stream_id_; }
  uint32_t IncomingRate();
  int FrameDelay() const { return frame_delay_; }
  int RenderedCount() const { return rendered_count_; }
  uint64_t DroppedFrames();

  // One turn of the render thread (the thread calls it while it returns true).
  bool IncomingVideoStreamProcess();
  void CalcFrameDelay(int64_t localTimeMs);

 private:
  static bool Run(void* obj);
  bool KeepLastFrame() const;

  const int32_t module_id_;
  const uint32_t stream_id_;
  Clock* const clock_;
  std::unique_ptr<CriticalSectionWrapper> stream_lock_;
  std::unique_ptr<CriticalSectionWrapper> thread_lock_;
  std::unique_ptr<CriticalSectionWrapper> buffer_lock_;
  std::unique_ptr<EventWrapper> deliver_event_;
  // Thread lock.
  ThreadWrapper* render_thread_ = nullptr;
  VideoRenderCallback* external_callback_ = nullptr;
  VideoRenderCallback* render_callback_ = nullptr;
  // Set before the stream starts; read without a lock, so that a decode thread never waits for
  // a delivery in progress.
  std::atomic<RenderStreamObserver*> observer_{nullptr};
  std::atomic<KeepLastFrameQuery> keep_last_frame_{nullptr};
  // Stream lock.
  bool running_ = false;
  bool mirroring_ = false;
  bool mirror_x_ = false;
  bool mirror_y_ = false;
  // Buffer lock.
  std::unique_ptr<VideoRenderFrames> render_buffers_;
  I420VideoFrame last_rendered_frame_;
  I420VideoFrame start_image_;
  I420VideoFrame timeout_image_;
  uint32_t timeout_time_ = 0;
  // Stream lock (decode thread).
  I420VideoFrame transformed_frame_;
  int64_t last_rate_time_ms_ = 0;
  uint16_t incoming_count_ = 0;
  std::atomic<uint32_t> incoming_rate_{0};
  // Render thread (read by tests after a stop).
  std::atomic<int> frame_delay_{0};
  std::atomic<int> rendered_count_{0};
  bool black_frame_sent_ = false;
  bool first_size_reported_ = false;
  bool first_render_ = true;
  // Thread lock: the render thread's turn, and Reset.
  int last_stream_index_ = -1;
  I420VideoFrame black_frame_;
};

}  // namespace TavroRTC
