// The process-wide set of SSRCs in use by the media engine's senders, and the one random
// generator every sender draws SSRCs, first sequence numbers and padding words from (the
// process's rand() is left alone). Created on the first Acquire and deleted when the last user
// releases it. lock_ guards the set and the generator; the static lock guards the instance.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <set>

namespace TavroRTC {

class CriticalSectionWrapper;

class SSRCDatabase {
 public:
  // Reference-counted; every Acquire is matched by one Release.
  static SSRCDatabase* Acquire();
  static void Release();

  // A random SSRC not in use (never 0 or 0xFFFFFFFF), now marked in use.
  uint32_t NewUniqueSSRC();
  void AddSSRC(uint32_t ssrc);
  void RemoveSSRC(uint32_t ssrc);
  // A uniform value in 0..0x7FFFFFFF.
  uint32_t RandomValue();

 private:
  SSRCDatabase();
  ~SSRCDatabase();
  uint32_t RandomValueLocked();

  std::unique_ptr<CriticalSectionWrapper> lock_;
  std::set<uint32_t> ssrcs_;
  std::mt19937 random_;
};

}  // namespace TavroRTC
