// The base of every local or rendered frame source (the capturers and the video engine): a list
// of frame callbacks, the frame delay, and the fan-out of one frame to the callbacks.
//
// Locks: providerLock_ (recursive) guards the callback list, the frame delay and the extra
// frame; frames and delay changes (also the first, at registration) reach callbacks with it held,
// so a callback must not destroy its provider. A callback's observer id is written under it too;
// OnFrameCallbacksChanged runs with the lock released. The owner of a provider destroys it after
// the threads that deliver through it have stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace TavroRTC {

class CriticalSectionWrapper;
class I420VideoFrame;

class ViEFrameCallback {
 public:
  virtual void DeliverFrame(int id, I420VideoFrame* frame, int numCsrcs,
                            const uint32_t* csrcs) = 0;
  // Whether a frame broadcast to all callbacks may go out.
  virtual bool ObserveCapturedFrame(I420VideoFrame* frame) = 0;
  virtual void DelayChanged(int id, int frameDelay) = 0;
  // 0 when the callback has a preference.
  virtual int GetPreferedFrameSettings(int* width, int* height, int* frameRate) = 0;
  virtual void OnProviderDeleted(int id) = 0;
  virtual ~ViEFrameCallback() {}

  int observerId() const { return observerId_; }
  void setObserverId(int id) { observerId_ = id; }

 private:
  int observerId_ = 0;
};

// Target of DeliverFrame meaning every callback.
const int kViEBroadcast = -1;

class ViEFrameProviderBase {
 public:
  ViEFrameProviderBase(int id, int engineId);
  virtual ~ViEFrameProviderBase();

  // -1 when the callback is registered already.
  virtual int RegisterFrameCallback(int observerId, ViEFrameCallback* callback);
  // -1 when it is not registered.
  virtual int DeregisterFrameCallback(const ViEFrameCallback* callback);
  virtual bool IsFrameCallbackRegistered(const ViEFrameCallback* callback);
  // Runs after every registration and deregistration.
  virtual void OnFrameCallbacksChanged() = 0;

  int NumberOfRegisteredFrameCallbacks();
  void SetFrameDelay(int frameDelay);
  int FrameDelay();
  // The largest preference of each kind among the callbacks that have one (0 when none).
  int QueryPreferredFormat(int* bestWidth, int* bestHeight, int* bestFrameRate);
  // To the callbacks of observer id target, or, for kViEBroadcast, one copy to every callback
  // of observer id 0 once the first of them let it through.
  void DeliverFrame(I420VideoFrame* frame, int target, int numCsrcs = 0,
                    const uint32_t* csrcs = nullptr);
  int Id() const { return id_; }

 protected:
  const int id_;
  const int engineId_;
  std::vector<ViEFrameCallback*> frameCallbacks_;  // providerLock_
  std::unique_ptr<CriticalSectionWrapper> providerLock_;
  std::unique_ptr<I420VideoFrame> extraFrame_;  // providerLock_
  // Written under providerLock_; read without it, so that a producer stamping a frame never
  // waits for a delivery in progress.
  std::atomic<int> frameDelay_{0};
};

}  // namespace TavroRTC
