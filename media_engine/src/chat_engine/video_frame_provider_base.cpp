/*
 * Keeps a list of frame callbacks and hands video frames, delay changes and format queries on to
 * them. Registration gives a callback its observer id, and DeliverFrame later uses that id to
 * choose receivers, either for one target or for a broadcast. One lock guards the list and stays
 * held while callbacks run, so a removal from another thread waits for a delivery in progress.
 * OnFrameCallbacksChanged is the exception: it is called after the lock is released, and only when
 * the list really changed.
 */
#include "chat_engine/video_frame_provider_base.h"

#include <algorithm>

#include "common_video/interface/i420_video_frame.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {
// Packs both ids into one trace id, the engine in the upper bits: engine 2 with id 5 gives 131077.
// An id of -1 becomes 0xffff, since adding -1 itself would borrow from the engine part.
int ProviderTraceId(int engineId, int id) {
  return (engineId << 16) + (id == -1 ? 0xffff : id);
}
}  // namespace

ViEFrameProviderBase::ViEFrameProviderBase(int id, int engineId)
    : id_(id), engineId_(engineId), providerLock_(CriticalSectionWrapper::Create()) {}

// Callbacks still listed here are reported as an error and dropped from the list, but not deleted.
ViEFrameProviderBase::~ViEFrameProviderBase() {
  CriticalSectionScoped lock(providerLock_.get());
  if (!frameCallbacks_.empty()) {
    Trace::Add(kTraceError, kTraceVideo, ProviderTraceId(engineId_, id_),
               "FrameCallbacks still exist when Provider deleted %d",
               static_cast<int>(frameCallbacks_.size()));
  }
  frameCallbacks_.clear();
}

int ViEFrameProviderBase::RegisterFrameCallback(int observerId, ViEFrameCallback* callback) {
  TAVRO_CHECK(callback != nullptr);
  {
    CriticalSectionScoped lock(providerLock_.get());
    if (std::find(frameCallbacks_.begin(), frameCallbacks_.end(), callback) !=
        frameCallbacks_.end()) {
      Trace::Add(kTraceWarning, kTraceVideo, ProviderTraceId(engineId_, id_),
                 "%s 0x%p already registered", "RegisterFrameCallback",
                 static_cast<void*>(callback));
      // A duplicate keeps the observer id and the place in the list it already had.
      return -1;
    }
    // Its id before any frame can reach it.
    callback->setObserverId(observerId);
    frameCallbacks_.push_back(callback);
    // Under the lock, as SetFrameDelay reports delays: a callback never hears two at once.
    callback->DelayChanged(id_, FrameDelay());
  }
  OnFrameCallbacksChanged();
  return 0;
}

int ViEFrameProviderBase::DeregisterFrameCallback(const ViEFrameCallback* callback) {
  TAVRO_CHECK(callback != nullptr);
  {
    CriticalSectionScoped lock(providerLock_.get());
    auto it = std::find(frameCallbacks_.begin(), frameCallbacks_.end(), callback);
    if (it == frameCallbacks_.end()) {
      Trace::Add(kTraceWarning, kTraceVideo, ProviderTraceId(engineId_, id_), "%s 0x%p not found",
                 "DeregisterFrameCallback", static_cast<const void*>(callback));
      return -1;
    }
    frameCallbacks_.erase(it);
  }
  // As after a registration, with the lock released: a capturer restarts its module here, and
  // the module reports delay changes (which take this lock) under its own lock.
  OnFrameCallbacksChanged();
  return 0;
}

bool ViEFrameProviderBase::IsFrameCallbackRegistered(const ViEFrameCallback* callback) {
  TAVRO_CHECK(callback != nullptr);
  CriticalSectionScoped lock(providerLock_.get());
  return std::find(frameCallbacks_.begin(), frameCallbacks_.end(), callback) !=
         frameCallbacks_.end();
}

int ViEFrameProviderBase::NumberOfRegisteredFrameCallbacks() {
  CriticalSectionScoped lock(providerLock_.get());
  return static_cast<int>(frameCallbacks_.size());
}

// The value is stored under the same lock that registration takes, so a callback being added
// meanwhile is either in this loop or reads the new delay itself.
void ViEFrameProviderBase::SetFrameDelay(int frameDelay) {
  CriticalSectionScoped lock(providerLock_.get());
  frameDelay_ = frameDelay;
  for (ViEFrameCallback* callback : frameCallbacks_) callback->DelayChanged(id_, frameDelay);
}

// Reads without the lock, which lets RegisterFrameCallback call it while holding that lock.
int ViEFrameProviderBase::FrameDelay() { return frameDelay_.load(); }

// Takes the largest value of each setting separately, so the result may be one that no callback
// asked for: 640x480 at 30 and 1280x360 at 15 give 1280x480 at 30. Callbacks that return nonzero
// are skipped, and with no answers all three outputs are 0.
int ViEFrameProviderBase::QueryPreferredFormat(int* bestWidth, int* bestHeight,
                                               int* bestFrameRate) {
  int width = 0, height = 0, rate = 0;
  CriticalSectionScoped lock(providerLock_.get());
  for (ViEFrameCallback* callback : frameCallbacks_) {
    int w = 0, h = 0, r = 0;
    if (callback->GetPreferedFrameSettings(&w, &h, &r) == 0) {
      width = std::max(width, w);
      height = std::max(height, h);
      rate = std::max(rate, r);
    }
  }
  *bestWidth = width;
  *bestHeight = height;
  *bestFrameRate = rate;
  return 0;
}

void ViEFrameProviderBase::DeliverFrame(I420VideoFrame* frame, int target, int numCsrcs,
                                        const uint32_t* csrcs) {
  CriticalSectionScoped lock(providerLock_.get());
  if (frameCallbacks_.empty()) return;
  // With a single receiver, a frame that has a native handle is passed on as it is, without the
  // copy made below.
  if (frameCallbacks_.size() == 1 && frame->native_handle() != nullptr) {
    ViEFrameCallback* only = frameCallbacks_.front();
    if (target != kViEBroadcast) {
      only->DeliverFrame(target, frame, numCsrcs, csrcs);
    } else if (only->ObserveCapturedFrame(frame)) {
      only->DeliverFrame(id_, frame, numCsrcs, csrcs);
    }
    return;
  }
  if (target != kViEBroadcast) {
    for (ViEFrameCallback* callback : frameCallbacks_) {
      if (callback->observerId() == target) callback->DeliverFrame(target, frame, numCsrcs, csrcs);
    }
    return;
  }
  // Only the first callback with id 0, in registration order, is asked; if it returns false, the
  // broadcast ends for everyone.
  for (ViEFrameCallback* callback : frameCallbacks_) {
    if (callback->observerId() == 0) {
      if (!callback->ObserveCapturedFrame(frame)) return;
      break;
    }
  }
  // One copy for all: a callback may keep or change what it gets. A frame that cannot be copied
  // goes to no one, rather than the previous picture left in the copy.
  if (!extraFrame_) extraFrame_.reset(new I420VideoFrame());
  if (extraFrame_->CopyFrame(*frame) != 0) return;
  for (ViEFrameCallback* callback : frameCallbacks_) {
    if (callback->observerId() == 0) {
      callback->DeliverFrame(id_, extraFrame_.get(), numCsrcs, csrcs);
    }
  }
}

}  // namespace TavroRTC
