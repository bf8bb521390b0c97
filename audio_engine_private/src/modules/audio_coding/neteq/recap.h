// Replay of the recent past: keeps copies of the last seconds of received audio packets and,
// on request, plays them back time-compressed with a short cue until the replay reaches the
// live playout position. The replay is decoded at the stored packets' rate, mixed down to one
// channel for the time scaler, and given back at NetEq's rate on all of NetEq's channels.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common_audio/resampler/push_sinc_resampler.h"
#include "modules/audio_coding/neteq/audio_decoder.h"
#include "modules/audio_coding/neteq/time_scale_modification.h"
#include "modules/interface/module_common_types.h"

namespace TavroRTC {

class CriticalSectionWrapper;
class DecoderDatabase;
class PacketBuffer;
class PayloadSplitter;
struct Packet;

class Recap {
 public:
  static constexpr int kCueLength = 6398;
  static constexpr int kMaxFrameSize = 5760;  // decode buffer, samples per channel
  static constexpr int kMaxChannels = 2;
  // One block of the time-scale modification: at 48 kHz its output hop (1440) is above the
  // 1000 samples a fixed size would give, so the block fits whatever hop the modification takes.
  static constexpr int kTsmOutputSize = TimeScaleModification::kBufferSize;
  static constexpr int kFifoSize = 3000;
  static constexpr int kMaxOutputFrames = 480;  // 10 ms at 48 kHz

  Recap(tavro::media::MediaEngineContext* context, int fs, int max_packets, int recap_seconds,
        DecoderDatabase& main_database);
  ~Recap();
  Recap(const Recap&) = delete;
  Recap& operator=(const Recap&) = delete;

  void SetSampleRateAndChannels(int fs, size_t channels);
  int InsertPacket(const TavroRtcRTPHeader& rtp_header, const uint8_t* payload,
                   int payload_length, uint32_t receive_timestamp);
  // Replaces one 10 ms block of NetEq's output (output_rate_hz, output_channels interleaved,
  // at most requested_length samples) while playing; the replay is converted to that format.
  int GetAudio(size_t requested_length, int output_rate_hz, size_t output_channels,
               int16_t* output, int* samples_per_channel, int* num_channels);
  void SetStopTimestamp(uint32_t timestamp);
  void SetPacketDuration(int samples);
  int StartPlaying();
  int StopPlaying(bool flush);
  int GetStatistics(uint8_t* map);
  int RegisterPayloadType(NetEqDecoder codec, uint8_t rtp_payload_type);
  int RemovePayloadType(uint8_t rtp_payload_type);

  bool playing() const;
  int slot_count() const;
  int stored_packets() const;
  int cue_index() const;
  static const int16_t* CueTable();

 private:
  // Decodes into output; *decoded_channels is the decoder's channel count.
  int Decode(const Packet& packet, int16_t* output, size_t* decoded_channels);
  // 10 ms of the mono replay at fs_ from the FIFO, at output_rate_hz into out.
  void ConvertRate(const int16_t* in, int output_rate_hz, int16_t* out);
  void StopLocked(bool flush);

  std::unique_ptr<CriticalSectionWrapper> crit_sect_;
  int fs_;
  size_t channels_ = 1;
  const int max_packets_;
  const int recap_seconds_;
  std::unique_ptr<DecoderDatabase> decoder_database_;
  std::unique_ptr<PacketBuffer> packet_buffer_;
  std::unique_ptr<PayloadSplitter> payload_splitter_;
  TimeScaleModification tsm_;
  int playing_ = 0;
  bool has_window_ = false;
  uint32_t max_timestamp_ = 0;
  uint32_t start_timestamp_ = 0;
  uint32_t stop_timestamp_ = 0;
  int slot_samples_;
  int slot_count_;
  std::vector<int16_t> decoded_;
  int16_t tsm_output_[kTsmOutputSize];
  // The time scaler works on one channel: the FIFO holds the replay mixed down to mono at fs_.
  int16_t fifo_[kFifoSize];
  // fs_ to NetEq's rate when they differ (audio stored before a codec change).
  std::unique_ptr<PushSincResampler> resampler_;
  int resampler_from_ = 0;
  int resampler_to_ = 0;
  int replay_step_ = 0;  // samples the last replayed packet lasted; 0 before the first
  int fifo_count_ = 0;
  std::vector<uint32_t> slots_;
  int cue_index_ = 0;
};

}  // namespace TavroRTC
