// A pool of AudioFrames, so that mixing allocates no frames per period: it grows by its initial
// size when empty and deletes returned frames while more than twice that many are free.
// Invariant: created = outstanding + free. Every operation takes the pool's own lock.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace TavroRTC {

class MemoryPoolImpl {
 public:
  // 0, or -1 with pool null.
  static int32_t Create(MemoryPoolImpl*& pool, int32_t initialSize);
  // Frees the remaining frames; frames still handed out are the caller's to return first.
  ~MemoryPoolImpl();

  int32_t PopMemory(AudioFrame*& frame);
  // Clears the caller's pointer.
  int32_t ReturnMemory(AudioFrame*& frame);
  // -1 and nothing changed while frames are handed out.
  int32_t Terminate();

  int32_t CreatedMemory() const;
  int32_t OutstandingMemory() const;

 private:
  explicit MemoryPoolImpl(int32_t initialSize);
  void Grow();

  const std::unique_ptr<CriticalSectionWrapper> lock_;
  bool terminated_ = false;
  std::list<AudioFrame*> memory_pool_;
  const int32_t initial_size_;
  int32_t created_memory_ = 0;
  int32_t outstanding_memory_ = 0;
};

}  // namespace TavroRTC
