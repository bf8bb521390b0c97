// Playout buffer, delays and timestamps per remote user, through the device module and the
// output mixer (which answers -1 for a uid without a player).
#pragma once

#include "chat_engine/audio_engine.h"

namespace TavroRTC {

class ChEBaseImpl;

class VoEVideoSyncImpl : public VoEVideoSync {
 public:
  // Device playout delays above this are implausible and traced.
  static constexpr int kSuspiciousDelayMs = 599;
  // Above this the device figure is replaced by kFallbackDelayMs.
  static constexpr int kBrokenDelayMs = 1999;
  static constexpr int kFallbackDelayMs = 200;

  int GetPlayoutBufferSize(int& bufferMs) override;
  int SetMinimumPlayoutDelay(unsigned int uid, int delayMs) override;
  int SetInitialPlayoutDelay(unsigned int uid, int delayMs) override;
  int GetDelayEstimate(unsigned int uid, int* delayMs, int* playoutDelayMs) override;
  int GetLeastRequiredDelayMS(unsigned int uid) override;
  int SetInitTimestamp(unsigned int uid, unsigned int timestamp) override;
  int SetInitSequenceNumber(unsigned int uid, short sequenceNumber) override;
  int GetPlayoutTimestamp(unsigned int uid, unsigned int& timestamp) override;
  int GetNTP(unsigned int uid, unsigned int& first, unsigned int& second) override;
  int GetLeastRequiredDelay(unsigned int uid, int& delayMs) override;
  int GetLastPacketTime(unsigned int uid, int64_t& timeMs) override;

 protected:
  explicit VoEVideoSyncImpl(ChEBaseImpl* shared);
  ~VoEVideoSyncImpl() override;

 private:
  bool Checked();

  ChEBaseImpl* shared_;
};

}  // namespace TavroRTC
