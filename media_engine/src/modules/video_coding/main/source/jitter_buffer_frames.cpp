// The jitter buffer's frames: the timestamp-ordered frame lists, the pool of frame buffers
// (grown on demand up to its bound) and the limit on the bytes the frames hold, which drops the
// oldest frames up to a key frame when reached.
#include "modules/video_coding/main/source/jitter_buffer.h"

#include "modules/video_coding/main/source/frame_buffer.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/logging.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

// ---------------------------------------------------------------------------------------------
// FrameList

// A frame buffer back in the pool keeps an ordinary allocation for the next frame; a larger one
// is given back, so that a burst of large frames does not stay pinned.
void FrameList::ReturnToPool(VCMFrameBuffer* frame, UnorderedFrameList* freeFrames) {
  if (frame->Size() > kMaxPooledFrameBytes) frame->ReleaseBuffer();
  freeFrames->push_back(frame);
}

void FrameList::InsertFrame(VCMFrameBuffer* frame) { insert(std::make_pair(frame->TimeStamp(), frame)); }

VCMFrameBuffer* FrameList::PopFrame(uint32_t timestamp) {
  iterator it = find(timestamp);
  if (it == end()) return nullptr;
  VCMFrameBuffer* frame = it->second;
  erase(it);
  return frame;
}

VCMFrameBuffer* FrameList::Front() const { return begin()->second; }

VCMFrameBuffer* FrameList::Back() const { return rbegin()->second; }

int FrameList::RecycleFramesUntilKeyFrame(iterator* keyFrameIt, UnorderedFrameList* freeFrames) {
  int dropCount = 0;
  *keyFrameIt = begin();
  while (!empty()) {
    VCMFrameBuffer* frame = (*keyFrameIt)->second;
    Trace::Add(kTraceWarning, kTraceVideoCoding, -1, "Recycling: type=%s, low seqnum=%u",
               frame->FrameTypeOf() == kVideoFrameKey ? "key" : "delta",
               static_cast<unsigned>(frame->GetLowSeqNum()));
    frame->Reset();
    ReturnToPool(frame, freeFrames);
    erase((*keyFrameIt)++);
    ++dropCount;
    if (*keyFrameIt != end() && (*keyFrameIt)->second->FrameTypeOf() == kVideoFrameKey) {
      return dropCount;
    }
  }
  *keyFrameIt = end();
  return dropCount;
}

int FrameList::CleanUpOldOrEmptyFrames(VCMDecodingState* decodingState,
                                       UnorderedFrameList* freeFrames,
                                       uint32_t* droppedCompleteFrames) {
  int dropCount = 0;
  while (!empty()) {
    VCMFrameBuffer* frame = begin()->second;
    bool removeFrame = false;
    if (frame->GetState() == kStateEmpty && size() > 1) {
      removeFrame = decodingState->UpdateEmptyFrame(frame);
    }
    if (!removeFrame) removeFrame = decodingState->IsOldFrame(frame);
    if (!removeFrame) break;
    if (frame->IsSessionComplete()) ++*droppedCompleteFrames;
    ReturnToPool(frame, freeFrames);
    ++dropCount;
    erase(begin());
  }
  return dropCount;
}

void FrameList::Reset(UnorderedFrameList* freeFrames) {
  while (!empty()) {
    begin()->second->Reset();
    ReturnToPool(begin()->second, freeFrames);
    erase(begin());
  }
}

// ---------------------------------------------------------------------------------------------
// VCMJitterBuffer: the frame pool

VCMFrameBuffer* VCMJitterBuffer::GetEmptyFrame() {
  if (free_frames_.empty() && !TryToIncreaseJitterBufferSize()) return nullptr;
  VCMFrameBuffer* frame = free_frames_.front();
  free_frames_.pop_front();
  frame->Reset();
  return frame;
}

bool VCMJitterBuffer::TryToIncreaseJitterBufferSize() {
  if (max_number_of_frames_ >= kMaxNumberOfFrames) return false;
  VCMFrameBuffer* newFrame = new VCMFrameBuffer();
  frame_buffers_[max_number_of_frames_] = newFrame;
  free_frames_.push_back(newFrame);
  ++max_number_of_frames_;
  Trace::Add(kTraceDebug, kTraceVideoCoding, TraceId(),
             "JB(0x%x) FB(0x%x): Jitter buffer  increased to:%d frames",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(newFrame)), max_number_of_frames_);
  return true;
}

void VCMJitterBuffer::DropRefusedFrame(VCMFrameBuffer* frame, bool isNewFrame, uint32_t timestamp) {
  // Nothing of the packet was written. A frame taken from the pool for it goes back; a listed
  // frame is dropped from its list as well, so that no list keeps a reset frame.
  if (isNewFrame) {
    frame->Reset();
    FrameList::ReturnToPool(frame, &free_frames_);
  } else if (incomplete_frames_.PopFrame(timestamp) == frame ||
             decodable_frames_.PopFrame(timestamp) == frame) {
    frame->Reset();
    FrameList::ReturnToPool(frame, &free_frames_);
  }
}

size_t VCMJitterBuffer::AllocatedFrameBytesLocked() const {
  size_t total = 0;
  for (int i = 0; i < kMaxNumberOfFrames; ++i) {
    if (frame_buffers_[i] != nullptr) total += frame_buffers_[i]->Size();
  }
  return total;
}

bool VCMJitterBuffer::MakeRoomForFrameBytes(size_t growth, VCMFrameBuffer* frame,
                                            bool* keyFrameNeeded) {
  size_t held = AllocatedFrameBytesLocked();
  if (held + growth <= frame_memory_limit_) {
    memory_limit_burst_ = false;
    return true;
  }
  // First what the pool keeps for later frames.
  for (VCMFrameBuffer* pooled : free_frames_) {
    if (pooled->Size() > 0) pooled->ReleaseBuffer();
  }
  held = AllocatedFrameBytesLocked();
  if (held + growth <= frame_memory_limit_) return true;
  if (!memory_limit_burst_) {
    memory_limit_burst_ = true;
    TAVRO_LOG(LS_TERSE) << "InsertPacket: frame memory limit reached: " << held << " bytes held, "
                        << growth << " more asked, limit " << frame_memory_limit_
                        << "; dropping the oldest frames (" << frames_dropped_for_memory_
                        << " dropped so far)";
  }
  // Then the oldest frames, as when frame buffers run out; the packet's own frame stays out of
  // the lists meanwhile so that it is not one of them.
  FrameList* home = nullptr;
  for (FrameList* list : {&incomplete_frames_, &decodable_frames_}) {
    FrameList::iterator it = list->find(frame->TimeStamp());
    if (it != list->end() && it->second == frame) {
      list->erase(it);
      home = list;
      break;
    }
  }
  while (held + growth > frame_memory_limit_ &&
         (!incomplete_frames_.empty() || !decodable_frames_.empty())) {
    const unsigned int droppedBefore = drop_count_;
    const bool keyFrameFound = RecycleFramesUntilKeyFrame();
    frames_dropped_for_memory_ += drop_count_ - droppedBefore;
    *keyFrameNeeded = !keyFrameFound;
    for (VCMFrameBuffer* pooled : free_frames_) {
      if (pooled->Size() > 0) pooled->ReleaseBuffer();
    }
    held = AllocatedFrameBytesLocked();
  }
  if (home != nullptr) home->InsertFrame(frame);
  return held + growth <= frame_memory_limit_;
}

bool VCMJitterBuffer::RecycleFramesUntilKeyFrame() {
  FrameList::iterator keyFrameIt;
  bool keyFrameFound = false;
  int droppedFrames = incomplete_frames_.RecycleFramesUntilKeyFrame(&keyFrameIt, &free_frames_);
  keyFrameFound = keyFrameIt != incomplete_frames_.end();
  if (droppedFrames == 0) {
    droppedFrames += decodable_frames_.RecycleFramesUntilKeyFrame(&keyFrameIt, &free_frames_);
    keyFrameFound = keyFrameIt != decodable_frames_.end();
  }
  drop_count_ += droppedFrames;
  if (droppedFrames > 0) {
    Trace::Add(kTraceWarning, kTraceVideoCoding, TraceId(), "Jitter buffer drop count:%u",
               drop_count_);
  }
  if (keyFrameFound) {
    last_decoded_state_.Reset();
    DropPacketsFromNackList(EstimatedLowSequenceNumberLocked(*keyFrameIt->second));
  } else if (decodable_frames_.empty()) {
    last_decoded_state_.Reset();
    missing_sequence_numbers_.clear();
  }
  return keyFrameFound;
}

int VCMJitterBuffer::NumberOfFrameBuffers() const {
  CriticalSectionScoped lock(crit_sect_);
  return max_number_of_frames_;
}

void VCMJitterBuffer::SetFrameMemoryLimitForTesting(size_t bytes) {
  CriticalSectionScoped lock(crit_sect_);
  frame_memory_limit_ = bytes;
}

uint32_t VCMJitterBuffer::FramesDroppedForMemory() const {
  CriticalSectionScoped lock(crit_sect_);
  return frames_dropped_for_memory_;
}

size_t VCMJitterBuffer::AllocatedFrameBytes() const {
  CriticalSectionScoped lock(crit_sect_);
  return AllocatedFrameBytesLocked();
}

}  // namespace TavroRTC
