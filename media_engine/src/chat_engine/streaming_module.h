// Video adaptation of large-group calls. The recorder never makes a large-group call: until
// the adaptation worker is built, the module keeps the large-group flag and its life-cycle
// operations do nothing.
#pragma once

namespace tavro {
namespace media {

class IChatEngine;

class StreamingModule {
 public:
  explicit StreamingModule(IChatEngine* chatEngine) : chatEngine_(chatEngine) {}
  StreamingModule(const StreamingModule&) = delete;
  StreamingModule& operator=(const StreamingModule&) = delete;

  void setLargeGroupCall(bool largeGroup) { largeGroup_ = largeGroup; }
  bool largeGroupCall() const { return largeGroup_; }
  // Called before the video engine's init.
  void refreshStreams() {}
  // Called after the video engine's init.
  void startIfLargeGroup() {}
  // Called when the chat engine terminates; counts the calls.
  void stopWorker() { ++stopCount_; }
  int stopCount() const { return stopCount_; }
  IChatEngine* chatEngine() const { return chatEngine_; }

 private:
  IChatEngine* chatEngine_;  // not owned
  bool largeGroup_ = false;
  int stopCount_ = 0;
};

}  // namespace media
}  // namespace tavro
