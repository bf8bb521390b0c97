/*
 * Recycles heap-allocated AudioFrames through a free list: pops take from the front, returns go to
 * the back, and two counters follow the frames made and handed out. A frame that cannot be
 * allocated is not an exception here; it leaves the list short, and a pop that still finds the
 * list empty gives -1. Once termination has succeeded, pops fail for good.
 */
#include "modules/audio_conference_mixer/source/memory_pool.h"

#include <new>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

int32_t MemoryPoolImpl::Create(MemoryPoolImpl*& pool, int32_t initialSize) {
  pool = new (std::nothrow) MemoryPoolImpl(initialSize);
  if (!pool) return -1;
  CriticalSectionScoped lock(pool->lock_.get());
  pool->Grow();
  // Holds even when Grow got few frames or none, since a pop on an empty list tries to grow again.
  return 0;
}

MemoryPoolImpl::MemoryPoolImpl(int32_t initialSize)
    : lock_(CriticalSectionWrapper::Create()), initial_size_(initialSize) {}

MemoryPoolImpl::~MemoryPoolImpl() {
  for (AudioFrame* frame : memory_pool_) delete frame;
}

// Needs the lock held by the caller. Stops at the first failed allocation, counting just the
// frames really made.
void MemoryPoolImpl::Grow() {
  for (int32_t i = 0; i < initial_size_; ++i) {
    AudioFrame* frame = new (std::nothrow) AudioFrame();
    if (!frame) break;
    memory_pool_.push_back(frame);
    ++created_memory_;
  }
}

int32_t MemoryPoolImpl::PopMemory(AudioFrame*& frame) {
  CriticalSectionScoped lock(lock_.get());
  if (terminated_) {
    frame = nullptr;
    return -1;
  }
  if (memory_pool_.empty()) Grow();
  if (memory_pool_.empty()) {
    frame = nullptr;
    return -1;
  }
  frame = memory_pool_.front();
  memory_pool_.pop_front();
  ++outstanding_memory_;
  return 0;
}

int32_t MemoryPoolImpl::ReturnMemory(AudioFrame*& frame) {
  if (!frame) return -1;
  CriticalSectionScoped lock(lock_.get());
  --outstanding_memory_;
  // With an initial size of 50, a return that finds 100 free frames still adds its own as the
  // 101st; one that finds 101 deletes it.
  if (static_cast<int32_t>(memory_pool_.size()) > 2 * initial_size_) {
    delete frame;
    --created_memory_;
  } else {
    memory_pool_.push_back(frame);
  }
  frame = nullptr;
  return 0;
}

int32_t MemoryPoolImpl::Terminate() {
  CriticalSectionScoped lock(lock_.get());
  TAVRO_CHECK(created_memory_ == outstanding_memory_ + static_cast<int32_t>(memory_pool_.size()));
  if (outstanding_memory_ > 0) return -1;
  terminated_ = true;
  while (!memory_pool_.empty()) {
    delete memory_pool_.front();
    memory_pool_.pop_front();
    --created_memory_;
  }
  return 0;
}

int32_t MemoryPoolImpl::CreatedMemory() const {
  CriticalSectionScoped lock(lock_.get());
  return created_memory_;
}

int32_t MemoryPoolImpl::OutstandingMemory() const {
  CriticalSectionScoped lock(lock_.get());
  return outstanding_memory_;
}

}  // namespace TavroRTC
