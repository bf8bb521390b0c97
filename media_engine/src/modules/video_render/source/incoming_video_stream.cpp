/*
 * Carries one stream's pictures from the thread that supplies them to the renderer, on a thread of
 * its own. RenderFrame mirrors a picture if asked and queues it; the render thread repeats
 * IncomingVideoStreamProcess, which takes the due frame, calls the callback and gives the frame
 * back to the queue. The stream lock covers starting, stopping and the incoming side, the thread
 * lock covers the callbacks and the whole render turn, and the buffer lock covers the queue and
 * the kept pictures. Where they nest, they are taken in that order: stream, thread, buffer. Frames
 * are refused until Start has succeeded.
 */
#include "modules/video_render/include/incoming_video_stream.h"

#include <cstring>

#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "modules/video_render/include/video_render_frames.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/event_wrapper.h"
#include "system_wrappers/interface/thread_wrapper.h"
#include "system_wrappers/interface/tick_util.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

// The longest an idle render turn sleeps before it looks at the queue again; the deliver event can
// end the sleep sooner.
const int kIdleWaitMs = 5;
const int kThreadStopRetryMs = 5;
const int kDeliverTimerMs = 10;
// The incoming rate is worked out over at least this much time.
const int kRateWindowMs = 1000;
// The picture shown before the first frame when no last frame is kept: 8x8 black.
const int kBlackSize = 8;
// Black in limited-range video is luma 16, not 0, with both chroma planes at their neutral 128.
const uint8_t kBlackLuma = 16;
const uint8_t kBlackChroma = 128;

}  // namespace

// The queue is built from clock_, not from the argument, so that a null clock gives both the same
// render clock. This needs clock_ to be declared ahead of render_buffers_ in the class.
IncomingVideoStream::IncomingVideoStream(int32_t moduleId, uint32_t streamId, Clock* clock)
    : module_id_(moduleId),
      stream_id_(streamId),
      clock_(clock ? clock : RenderClock()),
      stream_lock_(CriticalSectionWrapper::Create()),
      thread_lock_(CriticalSectionWrapper::Create()),
      buffer_lock_(CriticalSectionWrapper::Create()),
      deliver_event_(EventWrapper::Create()),
      render_buffers_(new VideoRenderFrames(streamId, clock_)) {
  Trace::Add(kTraceMemory, kTraceVideoRenderer, module_id_, "%s created for stream %d",
             "IncomingVideoStream", streamId);
}

IncomingVideoStream::~IncomingVideoStream() {
  Trace::Add(kTraceMemory, kTraceVideoRenderer, module_id_, "%s deleted for stream %d",
             "~IncomingVideoStream", stream_id_);
  // The render thread uses the queue, the locks and the event released below, so it has to end
  // before any of them goes.
  Stop();
  {
    CriticalSectionScoped lock(buffer_lock_.get());
    render_buffers_->ReleaseAllFrames();
  }
  // The thread has ended: the buffers go first, then the locks, the deliver event last.
  render_buffers_.reset();
  stream_lock_.reset();
  thread_lock_.reset();
  buffer_lock_.reset();
  deliver_event_.reset();
}

// Returns -1 only when the stream is not running. A frame the queue refuses still gives 0 and
// shows up in DroppedFrames instead. The caller's frame is left unchanged, as mirroring writes
// into transformed_frame_.
int32_t IncomingVideoStream::RenderFrame(uint32_t streamId, I420VideoFrame& frame) {
  CriticalSectionScoped lock(stream_lock_.get());
  Trace::Add(kTraceStream, kTraceVideoRenderer, module_id_, "%s for stream %d, render time: %u",
             "RenderFrame", streamId, static_cast<uint32_t>(frame.render_time_ms()));
  if (stream_id_ != kLocalRenderStreamId) {
    if (RenderStreamObserver* observer = observer_.load()) observer->OnFrameIncoming(stream_id_);
  }
  if (!running_) {
    Trace::Add(kTraceStream, kTraceVideoRenderer, module_id_, "%s: Not running", "RenderFrame");
    return -1;
  }
  const I420VideoFrame* source = &frame;
  // A frame with a native handle has no pixels here to flip, so it passes through unmirrored.
  if (mirroring_ && frame.native_handle() == nullptr) {
    transformed_frame_.CreateEmptyFrame(frame.width(), frame.height(), frame.stride(kYPlane),
                                        frame.stride(kUPlane), frame.stride(kVPlane));
    // Mirroring about the X axis turns the picture upside down, about the Y axis it swaps left and
    // right; with both set the result is a half turn.
    if (mirror_x_) {
      MirrorI420UpDown(*source, &transformed_frame_);
      transformed_frame_.set_timestamp(frame.timestamp());
      transformed_frame_.set_render_time_ms(frame.render_time_ms());
      source = &transformed_frame_;
    }
    if (mirror_y_) {
      if (source == &transformed_frame_) {
        // Flip in two steps through a copy: libyuv mirrors out of place.
        I420VideoFrame upDown;
        upDown.CopyFrame(transformed_frame_);
        MirrorI420LeftRight(upDown, &transformed_frame_);
      } else {
        MirrorI420LeftRight(*source, &transformed_frame_);
      }
      transformed_frame_.set_timestamp(frame.timestamp());
      transformed_frame_.set_render_time_ms(frame.render_time_ms());
      source = &transformed_frame_;
    }
    if (source == &transformed_frame_) {
      // Mirroring fills in pixels only. The queue decides on stream index and frame kind, and the
      // renderer needs the rotation, so these have to be carried over by hand.
      transformed_frame_.set_stream_index(frame.stream_index());
      transformed_frame_.set_frame_kind(frame.frame_kind());
      transformed_frame_.set_local_time_ms(frame.local_time_ms());
      transformed_frame_.set_rotation(frame.rotation());
    }
  }
  const int64_t now = clock_->NowMs();
  ++incoming_count_;
  const int64_t elapsed = now - last_rate_time_ms_;
  // The true elapsed time is used, not the nominal window: 31 frames in 1033 ms give 31 * 1000 /
  // 1033 = 30. The rate is renewed only when a frame arrives, so it keeps its last value while
  // none come.
  if (elapsed >= kRateWindowMs) {
    incoming_rate_ = static_cast<uint32_t>(incoming_count_ * kRateWindowMs / elapsed);
    last_rate_time_ms_ = now;
    incoming_count_ = 0;
  }
  CriticalSectionScoped bufferLock(buffer_lock_.get());
  // AddFrame gives the new queue length or -1, so the render thread is woken only for a frame that
  // was really queued.
  if (render_buffers_->AddFrame(*source) > 0) deliver_event_->Set();
  return 0;
}

int32_t IncomingVideoStream::RenderType() {
  CriticalSectionScoped lock(thread_lock_.get());
  // The external callback comes first here, as it does when frames are delivered.
  if (external_callback_) return external_callback_->RenderType();
  if (render_callback_) return render_callback_->RenderType();
  return -1;
}

// The thread wrapper calls this again for as long as it returns true, one render turn per call.
bool IncomingVideoStream::Run(void* obj) {
  return static_cast<IncomingVideoStream*>(obj)->IncomingVideoStreamProcess();
}

int32_t IncomingVideoStream::Start() {
  CriticalSectionScoped lock(stream_lock_.get());
  if (running_) {
    Trace::Add(kTraceWarning, kTraceVideoRenderer, module_id_, "%s: Already running", "Start");
    return 0;
  }
  {
    // Held until the thread has started, so its first turn waits for this block to finish and then
    // finds render_thread_ set; a turn that finds it null ends the thread.
    CriticalSectionScoped threadLock(thread_lock_.get());
    render_thread_ =
        ThreadWrapper::CreateThread(&IncomingVideoStream::Run, this, kRealtimePriority,
                                    "IncomingVideoStreamThread");
    if (!render_thread_) {
      Trace::Add(kTraceError, kTraceVideoRenderer, module_id_, "%s: No thread", "Start");
      return -1;
    }
    unsigned int id = 0;
    if (!render_thread_->Start(id)) {
      // Cleared as well as deleted, so that a later Start begins from nothing.
      delete render_thread_;
      render_thread_ = nullptr;
      Trace::Add(kTraceError, kTraceVideoRenderer, module_id_, "%s: Could not start send thread",
                 "Start");
      return -1;
    }
  }
  deliver_event_->StartTimer(false, kDeliverTimerMs);
  running_ = true;
  return 0;
}

int32_t IncomingVideoStream::Stop() {
  CriticalSectionScoped lock(stream_lock_.get());
  if (!running_) {
    Trace::Add(kTraceWarning, kTraceVideoRenderer, module_id_, "%s: Not running", "Stop");
    return 0;
  }
  // The thread is taken out of the member under the thread lock but waited for after that lock is
  // free: its current turn holds the lock, and a turn still to come needs it to see the null and
  // return false. Waiting with the lock held could block both for good.
  ThreadWrapper* thread = nullptr;
  {
    CriticalSectionScoped threadLock(thread_lock_.get());
    thread = render_thread_;
    render_thread_ = nullptr;
    if (thread) thread->SetNotAlive();
    deliver_event_->StopTimer();
  }
  if (thread) {
    // The render thread never takes the stream lock, so waiting for it here is safe. A thread
    // that does not stop at once is asked again every 5 ms and deleted only once it has ended.
    deliver_event_->Set();
    while (!thread->Stop()) {
      Trace::Add(kTraceError, kTraceVideoRenderer, module_id_, "%s: render thread did not stop",
                 "Stop");
      SleepMs(kThreadStopRetryMs);
    }
    delete thread;
  }
  // Set only after the thread is gone. The stream lock is held throughout, so neither Start nor
  // RenderFrame can run in between.
  running_ = false;
  return 0;
}

bool IncomingVideoStream::Running() {
  CriticalSectionScoped lock(stream_lock_.get());
  return running_;
}

// Also puts the expected render delay back to 0, through ReleaseAllFrames, so it has to be set
// again. The callbacks and the kept last frame stay.
int32_t IncomingVideoStream::Reset() {
  CriticalSectionScoped lock(stream_lock_.get());
  // The render thread reads and writes the last stream index during its turn, under the thread
  // lock.
  CriticalSectionScoped threadLock(thread_lock_.get());
  CriticalSectionScoped bufferLock(buffer_lock_.get());
  render_buffers_->ReleaseAllFrames();
  last_stream_index_ = -1;
  return 0;
}

// The thread lock is held for a whole render turn, so once this returns the old callback is no
// longer being called from the render thread. The callback is not owned.
int32_t IncomingVideoStream::SetRenderCallback(VideoRenderCallback* callback) {
  CriticalSectionScoped lock(thread_lock_.get());
  render_callback_ = callback;
  return 0;
}

// While set, it takes the place of the render callback; null brings that one back into use.
int32_t IncomingVideoStream::SetExternalCallback(VideoRenderCallback* callback) {
  CriticalSectionScoped lock(thread_lock_.get());
  external_callback_ = callback;
  return 0;
}

// An atomic pointer, so setting it does not wait for a render turn. A turn under way may still use
// the old observer, which must stay alive until then.
void IncomingVideoStream::SetStreamObserver(RenderStreamObserver* observer) { observer_ = observer; }

void IncomingVideoStream::SetKeepLastFrameQuery(KeepLastFrameQuery query) { keep_last_frame_ = query; }

bool IncomingVideoStream::KeepLastFrame() const {
  // Loaded once, so a change from another thread cannot make it null between the test and the
  // call. Without a query the answer is no.
  KeepLastFrameQuery query = keep_last_frame_.load();
  return query && query();
}

// Applies from the next incoming frame; frames already queued stay as they are.
int32_t IncomingVideoStream::EnableMirroring(bool enable, bool mirrorXAxis, bool mirrorYAxis) {
  CriticalSectionScoped lock(stream_lock_.get());
  mirroring_ = enable;
  mirror_x_ = mirrorXAxis;
  mirror_y_ = mirrorYAxis;
  return 0;
}

int32_t IncomingVideoStream::SetExpectedRenderDelay(int32_t delayMs) {
  // A negative delay would become a huge unsigned number of ticks. For valid values, 100 ms is
  // stored as 100 * 90 = 9000 ticks, and GetExpectedRenderDelay divides by 90 again.
  if (delayMs < 0) return -1;
  CriticalSectionScoped lock(buffer_lock_.get());
  render_buffers_->SetExpectedDelay(static_cast<uint32_t>(delayMs) * VideoRenderFrames::kTicksPerMs);
  return 0;
}

int32_t IncomingVideoStream::GetExpectedRenderDelay() {
  CriticalSectionScoped lock(buffer_lock_.get());
  return static_cast<int32_t>(render_buffers_->ExpectedDelay() / VideoRenderFrames::kTicksPerMs);
}

int32_t IncomingVideoStream::GetLastRenderedFrame(I420VideoFrame* frame) {
  CriticalSectionScoped lock(buffer_lock_.get());
  // Nothing kept is not an error: the caller gets 0 and an empty frame, so it has to check the
  // size.
  if (last_rendered_frame_.IsZeroSize()) {
    frame->ResetSize();
    return 0;
  }
  const int result = frame->CopyFrame(last_rendered_frame_);
  frame->set_render_time_ms(last_rendered_frame_.render_time_ms());
  return result;
}

// The image is shown at most once: an idle render turn that keeps last frames, and has none yet,
// draws it and then empties it.
int32_t IncomingVideoStream::SetStartImage(const I420VideoFrame& frame) {
  CriticalSectionScoped lock(buffer_lock_.get());
  return start_image_.CopyFrame(frame);
}

int32_t IncomingVideoStream::SetTimeoutImage(const I420VideoFrame& frame, uint32_t timeout) {
  CriticalSectionScoped lock(buffer_lock_.get());
  timeout_time_ = timeout;
  return timeout_image_.CopyFrame(frame);
}

uint32_t IncomingVideoStream::IncomingRate() { return incoming_rate_; }

uint64_t IncomingVideoStream::DroppedFrames() {
  CriticalSectionScoped lock(buffer_lock_.get());
  return render_buffers_->Dropped();
}

void IncomingVideoStream::CalcFrameDelay(int64_t localTimeMs) {
  // A local time of 0 means none was set; the previous delay then stays.
  if (localTimeMs == 0) return;
  int64_t delay = clock_->NowMs() - localTimeMs;
  if (delay < 0) {
    Trace::Add(kTraceError, kTraceVideoRenderer, module_id_, "%s: Render stream %d frame delayed %d",
               "CalcFrameDelay", stream_id_, static_cast<int>(delay));
  } else if (delay > kLongFrameDelayMs) {
    // Logged ahead of the cap, because the current time in the line is rebuilt as local time plus
    // the full delay.
    Trace::Add(kTraceError, kTraceVideoRenderer, module_id_,
               "%s: Render stream %d frame delayed %d too long ts %lld now %lld", "CalcFrameDelay",
               stream_id_, static_cast<int>(delay), static_cast<long long>(localTimeMs),
               static_cast<long long>(localTimeMs + delay));
    if (delay > kMaxFrameDelayMs) delay = kMaxFrameDelayMs;
  }
  frame_delay_ = static_cast<int>(delay);
}

// One render turn; false only once the thread has been taken out of render_thread_. The thread
// lock is entered and left by hand, so each way out has to leave it exactly once.
bool IncomingVideoStream::IncomingVideoStreamProcess() {
  thread_lock_->Enter();
  if (render_thread_ == nullptr) {
    thread_lock_->Leave();
    return false;
  }
  I420VideoFrame* frame = nullptr;
  {
    // Held only to take the frame, so RenderFrame can go on queueing while this one is drawn.
    // Until ReturnFrame the frame belongs to this turn.
    CriticalSectionScoped bufferLock(buffer_lock_.get());
    frame = render_buffers_->FrameToRender();
  }
  // Asked once per turn, so the steps before and after rendering act on the same answer.
  const bool keepLast = KeepLastFrame();
  if (frame == nullptr) {
    // Sent at most once, and only while nothing has been rendered, so it cannot cover a real
    // picture.
    if (render_callback_ && !keepLast && rendered_count_ == 0 && !black_frame_sent_) {
      if (black_frame_.IsZeroSize()) {
        black_frame_.CreateEmptyFrame(kBlackSize, kBlackSize, kBlackSize, kBlackSize / 2,
                                      kBlackSize / 2);
        memset(black_frame_.buffer(kYPlane), kBlackLuma, black_frame_.allocated_size(kYPlane));
        memset(black_frame_.buffer(kUPlane), kBlackChroma, black_frame_.allocated_size(kUPlane));
        memset(black_frame_.buffer(kVPlane), kBlackChroma, black_frame_.allocated_size(kVPlane));
      }
      render_callback_->RenderFrame(stream_id_, black_frame_);
      black_frame_sent_ = true;
    }
    if (keepLast && render_callback_) {
      CriticalSectionScoped bufferLock(buffer_lock_.get());
      // A render time of 0 stands for no frame kept yet. Emptying the start image after drawing it
      // keeps the following idle turns from drawing it again.
      if (last_rendered_frame_.render_time_ms() == 0 && !start_image_.IsZeroSize()) {
        render_callback_->RenderFrame(stream_id_, start_image_);
        start_image_.ResetSize();
      }
    }
    // Left before the wait, so Stop and the callback setters are not held up by an idle thread.
    thread_lock_->Leave();
    deliver_event_->Wait(kIdleWaitMs);
    return true;
  }
  if (frame->stream_index() >= 0 && frame->stream_index() != last_stream_index_) {
    Trace::Add(kTraceInfo, kTraceVideoRenderer, module_id_,
               "IncomingVideoStream %u: Render 1st frame from stream %d.\n", stream_id_,
               frame->stream_index());
    last_stream_index_ = frame->stream_index();
  }
  int64_t renderedTime = 0;
  // An external callback gets the frame and nothing else happens: no observer reports, no delay
  // measurement and no count of rendered frames.
  if (external_callback_) {
    Trace::Add(kTraceStream, kTraceVideoRenderer, module_id_,
               "%s: executing external renderer callback to deliver frame",
               "IncomingVideoStreamProcess");
    external_callback_->RenderFrame(stream_id_, *frame);
  } else if (render_callback_) {
    Trace::Add(kTraceStream, kTraceVideoRenderer, module_id_, "%s: Render frame %d * %d, time: %d",
               "IncomingVideoStreamProcess", frame->width(), frame->height(),
               static_cast<int>(frame->render_time_ms()));
    if (keepLast) {
      CriticalSectionScoped bufferLock(buffer_lock_.get());
      // Copied before rendering, so GetLastRenderedFrame already has a picture while the first one
      // is being drawn. Later frames are swapped in below without a copy.
      if (last_rendered_frame_.IsZeroSize()) last_rendered_frame_.CopyFrame(*frame);
    }
    const uint32_t uid = stream_id_ == kLocalRenderStreamId ? 0 : stream_id_;
    RenderStreamObserver* observer = observer_.load();
    rendered_count_ += 1;
    int viewWidth = -2, viewHeight = -2;
    // VideoRenderCallbackHelper clears its mark when asked, so a change is passed on once; with no
    // observer set at that moment it is only logged.
    if (render_callback_->ViewSizeChanged(&viewWidth, &viewHeight)) {
      Trace::Add(kTraceInfo, kTraceVideoRenderer, module_id_, "User %u's view size is changed to %d * %d",
                 uid, viewWidth, viewHeight);
      if (observer) observer->OnViewSizeChanged(uid, viewWidth, viewHeight);
    }
    int resetValue = 0;
    if (render_callback_->RendererReset(&resetValue)) {
      Trace::Add(kTraceInfo, kTraceVideoRenderer, module_id_, "User %u's renderer should be reset", uid);
      if (observer) observer->OnRendererReset(uid, resetValue);
    }
    if (observer) observer->OnFrameSize(uid, frame->width(), frame->height());
    render_callback_->RenderType();
    if (stream_id_ != kLocalRenderStreamId) {
      // The delay is measured after a frame is rendered, so the value reported here comes from an
      // earlier frame. The first frame has no such value and is not reported.
      if (first_render_) {
        first_render_ = false;
      } else if (observer) {
        observer->OnFrameRendered(stream_id_, frame->width(), frame->height(), frame_delay_);
      }
    }
    render_callback_->RenderFrame(stream_id_, *frame);
    // Measured after the callback, so the time spent in it counts towards the delay.
    CalcFrameDelay(frame->local_time_ms());
    if (!first_size_reported_) {
      first_size_reported_ = true;
      if (observer) observer->OnFirstFrameSize(stream_id_, frame->width(), frame->height());
    }
    renderedTime = frame->render_time_ms();
  }
  {
    CriticalSectionScoped bufferLock(buffer_lock_.get());
    if (keepLast && !frame->IsZeroSize() && frame->native_handle() == nullptr) {
      // The swap keeps the new picture without copying pixels, and the old one's buffer goes back
      // to the queue in its place. The render time was read before, since frame now holds the
      // older picture.
      last_rendered_frame_.SwapFrame(frame);
      last_rendered_frame_.set_render_time_ms(renderedTime);
    }
    render_buffers_->ReturnFrame(frame);
  }
  thread_lock_->Leave();
  return true;
}

}  // namespace TavroRTC
