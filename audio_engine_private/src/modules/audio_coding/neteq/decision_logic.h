// Chooses, every 10 ms, what the next output block does: play, stretch, conceal, merge, comfort
// noise or DTMF, from the sync buffer, the next packet and the filtered buffer level.
#pragma once

#include <cstdint>

#include "modules/audio_coding/neteq/defines.h"
#include "modules/interface/module_common_types.h"

namespace TavroRTC {

class BufferLevelFilter;
class DecoderDatabase;
class DelayManager;
class Expand;
class PacketBuffer;
class SyncBuffer;

// kUndefined names no way to fill a block: the normal logic returns it for a speech packet that
// lies before the end of the sync buffer.
enum Operations {
  kNormal = 0,
  kMerge = 1,
  kExpand = 2,
  kAccelerate = 3,
  kPreemptiveExpand = 4,
  kRfc3389Cng = 5,
  kRfc3389CngNoPacket = 6,
  kCodecInternalCng = 7,
  kDtmf = 8,
  kDecoderPlc = 9,
  kDecoderPlcAdvance = 10,
  kRepeatAudio = 11,
  kRepeatAudioAdvance = 12,
  kUndefined = -1,
};

// On and streaming share DecisionLogicNormal, off and fax share DecisionLogicFax. Streaming
// differs from on through the flag set in the delay manager.
enum NetEqPlayoutMode {
  kPlayoutOn = 0,
  kPlayoutOff = 1,
  kPlayoutFax = 2,
  kPlayoutStreaming = 3,
};

// The base class keeps the counters and measures the buffer; a subclass adds the rules by
// overriding GetDecisionSpecialized. It deletes none of the components it points to.
class DecisionLogic {
 public:
  static constexpr int kMinTimescaleInterval = 6;  // blocks between two time-stretches

  static DecisionLogic* Create(int fs_hz, int output_size_samples, NetEqPlayoutMode playout_mode,
                               DecoderDatabase* decoder_database,
                               PacketBuffer* packet_buffer, DelayManager* delay_manager,
                               BufferLevelFilter* buffer_level_filter);

  DecisionLogic(int fs_hz, int output_size_samples, NetEqPlayoutMode playout_mode,
                DecoderDatabase* decoder_database, PacketBuffer* packet_buffer,
                DelayManager* delay_manager, BufferLevelFilter* buffer_level_filter);
  virtual ~DecisionLogic() {}
  DecisionLogic(const DecisionLogic&) = delete;
  DecisionLogic& operator=(const DecisionLogic&) = delete;

  // Accepts 8, 16, 32 and 48 kHz only; another rate fails the check. The block size must be given
  // in samples at the new rate, and the counters are not touched.
  void SetSampleRate(int fs_hz, int output_size_samples);
  void SoftReset();

  // Call it once per output block, since each call moves the counters and the hold-off on. A null
  // packet_header means that no packet is waiting. reset_decoder is written only to set it to
  // true, so the caller must clear it beforehand.
  Operations GetDecision(const SyncBuffer& sync_buffer, const Expand& expand,
                         int decoder_frame_length, const RTPHeader* packet_header,
                         Modes prev_mode, bool play_dtmf, bool* reset_decoder);

  // Counts a run of kExpand; another operation sets the run back to 0. GetDecision does not call
  // it, so the owner has to report each operation.
  virtual void ExpandDecision(Operations operation);

  // Members NetEqImpl reads and writes directly.
  int cng_state = 0;  // 0 off, 1 RFC 3389 comfort noise, 2 codec-internal comfort noise
  // Samples by which playback has run past the sync buffer's end timestamp. This class only adds
  // to it; ending a noise period means clearing it from outside.
  int generated_noise_samples = 0;
  // While this is 0 the level filter is fed a count of 0 packets, which avoids a division by zero.
  int packet_length_samples = 0;
  // Taken off the buffer level only when prev_time_scale is set as well.
  int sample_memory = 0;
  bool prev_time_scale = false;
  NetEqPlayoutMode playout_mode;
  // Above 0, buffered audio is measured by timestamps; 2 also allows twice the target level and a
  // longer wait after an expand.
  int timestamp_mode_ = 0;
  // 0 means not set, and the plain sample count is used.
  uint32_t playout_position_ = 0;
  bool newest_packet_speech_ = true;

  int fs_mult() const { return fs_mult_; }
  int output_size_samples() const { return output_size_samples_; }
  int timescale_hold_off() const { return timescale_hold_off_; }
  void set_timescale_hold_off(int value) { timescale_hold_off_ = value; }
  int num_consecutive_expands() const { return num_consecutive_expands_; }
  void set_num_consecutive_expands(int value) { num_consecutive_expands_ = value; }

 protected:
  virtual Operations GetDecisionSpecialized(const SyncBuffer& sync_buffer, const Expand& expand,
                                            int decoder_frame_length,
                                            const RTPHeader* packet_header, Modes prev_mode,
                                            bool play_dtmf, bool* reset_decoder) = 0;
  void FilterBufferLevel(int buffer_size_samples, Modes prev_mode);
  // Buffered audio in samples; in timestamp mode measured from the playout position to the
  // newest buffered timestamp.
  int BufferSizeSamples(int samples_left, int decoder_frame_length, int counted) const;

  DecoderDatabase* decoder_database_;
  PacketBuffer* packet_buffer_;
  DelayManager* delay_manager_;
  BufferLevelFilter* buffer_level_filter_;
  int fs_mult_ = 0;
  int output_size_samples_ = 0;
  // Blocks left before the next stretch. Only a level of four times the upper limit overrides it.
  int timescale_hold_off_ = kMinTimescaleInterval;
  int num_consecutive_expands_ = 0;
  // Counts kExpand answers given by GetDecision, whereas num_consecutive_expands_ counts those
  // reported through ExpandDecision or set by the owner.
  int consecutive_expand_decisions_ = 0;
};

// Valid only in the on and streaming modes, which each decision checks.
class DecisionLogicNormal : public DecisionLogic {
 public:
  using DecisionLogic::DecisionLogic;

 protected:
  Operations GetDecisionSpecialized(const SyncBuffer& sync_buffer, const Expand& expand,
                                    int decoder_frame_length, const RTPHeader* packet_header,
                                    Modes prev_mode, bool play_dtmf,
                                    bool* reset_decoder) override;
  virtual Operations FuturePacketAvailable(const SyncBuffer& sync_buffer, const Expand& expand,
                                           int decoder_frame_length, Modes prev_mode,
                                           uint32_t target_timestamp,
                                           uint32_t available_timestamp, bool play_dtmf);
  virtual Operations ExpectedPacketAvailable(Modes prev_mode, bool play_dtmf);
  virtual Operations NoPacket(bool play_dtmf);

 private:
  Operations CngOperation(Modes prev_mode, uint32_t target_timestamp,
                          uint32_t available_timestamp);
  bool UnderTargetLevel() const;
};

class DecisionLogicFax : public DecisionLogic {
 public:
  using DecisionLogic::DecisionLogic;

 protected:
  Operations GetDecisionSpecialized(const SyncBuffer& sync_buffer, const Expand& expand,
                                    int decoder_frame_length, const RTPHeader* packet_header,
                                    Modes prev_mode, bool play_dtmf,
                                    bool* reset_decoder) override;
};

}  // namespace TavroRTC
