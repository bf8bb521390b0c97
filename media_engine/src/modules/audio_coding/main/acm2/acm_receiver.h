// The receive half of the audio coding module: owns one NetEq, keeps the registered decoders
// by codec id, and sits between the RTP world (InsertPacket) and the 10 ms playout world
// (GetAudio): NACK list and initial-delay bookkeeping on the way in; bandwidth extension,
// resampling and the frame's type and activity on the way out.
//
// Threads: the receive thread calls InsertPacket, the playout thread GetAudio, API threads
// the rest. crit_sect_ guards the members below; NetEq has its own lock. Lock order:
// crit_sect_ first, NetEq's second. InsertPacket, GetAudio, RemoveCodec's NetEq call and the
// delay setters call NetEq with crit_sect_ released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "modules/audio_coding/main/acm2/acm_bwe.h"
#include "modules/audio_coding/main/acm2/acm_codec_database.h"
#include "modules/audio_coding/main/acm2/acm_resampler.h"
#include "modules/audio_coding/main/acm2/call_statistics.h"
#include "modules/audio_coding/main/acm2/initial_delay_manager.h"
#include "modules/audio_coding/main/acm2/interface/audio_coding_module.h"
#include "modules/audio_coding/main/acm2/nack.h"
#include "modules/audio_coding/neteq/neteq.h"
#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {

class Clock;
class CriticalSectionWrapper;

namespace acm2 {

// The module's playout modes against NetEq's (voice 0, fax 1, streaming 2, off 3 against
// on 0, off 1, fax 2, streaming 3); an unknown module mode plays as voice, an unknown NetEq
// mode is a programming error.
NetEqPlayoutMode ToNetEqPlayoutMode(AudioPlayoutMode mode);
AudioPlayoutMode FromNetEqPlayoutMode(NetEqPlayoutMode mode);

// The frame's speech type and activity from NetEq's output type; concealment keeps the
// activity the frame carries in, whatever the VAD setting.
void SetAudioFrameActivityAndType(bool vad_enabled, NetEqOutputType type, AudioFrame* frame);

// Mean, median, minimum and maximum of the packet waiting times; all -1 when there are none.
void SummariseWaitingTimes(std::vector<int> waiting_times, ACMNetworkStatistics* stats);

class AcmReceiver {
 public:
  struct Decoder {
    bool registered = false;
    uint8_t payload_type = 0;
    int channels = 0;
  };

  static constexpr int kNackThresholdPackets = 2;
  static constexpr int kLatePacketThreshold = 5;
  // The initial delay is set as NetEq's minimum delay: no more can be offered.
  static constexpr int kMaxInitialDelayMs = NetEq::kMaxMinimumDelayMs;
  static constexpr int kNetEqOutputSamples = 3840;

  explicit AcmReceiver(const AudioCodingModule::Config& config);
  ~AcmReceiver();
  AcmReceiver(const AcmReceiver&) = delete;
  AcmReceiver& operator=(const AcmReceiver&) = delete;

  // 0 (or 1: older than the playout point), -1 when refused.
  int InsertPacket(const TavroRtcRTPHeader& rtp_header, const uint8_t* payload, int length,
                   bool transport_flag);
  // desired_freq_hz 0 or less: NetEq's own rate. 0, or -1 with the frame's fields unset.
  int GetAudio(int desired_freq_hz, AudioFrame* audio_frame, int& transport_flag_change);

  int32_t AddCodec(int acm_codec_id, uint8_t payload_type, int channels, AudioDecoder* decoder);
  int RemoveCodec(uint8_t payload_type);
  int RemoveAllCodecs();
  int DecoderByPayloadType(uint8_t payload_type, CodecInst* codec) const;
  int LastAudioCodec(CodecInst* codec) const;
  int last_audio_payload_type() const;
  int last_audio_codec_id() const;
  int RedPayloadType() const;

  int SetMinimumDelay(int delay_ms);
  int SetMaximumDelay(int delay_ms);
  // 0; -1 (nothing changed) outside 0 to kMaxInitialDelayMs, or when it cannot be set now (a
  // packet was already received in initial-delay mode, or NetEq refuses it).
  int SetInitialDelay(int delay_ms);
  void ResetInitialDelay();
  int SetExternalJitterInfo(int delay_ms, bool flag);
  int SetAudioRouting(int routing);
  int LeastRequiredDelayMs() const;
  void SetPlayoutMode(AudioPlayoutMode mode);
  AudioPlayoutMode PlayoutMode() const;
  void EnableVad(bool enable);
  bool vad_enabled() const;
  void EnableCng(bool enable);
  void FlushBuffers();
  int SetBweEnable(int enable);
  void set_id(int id);
  int current_sample_rate_hz() const;
  bool GetPlayoutTimestamp(uint32_t* timestamp);

  int EnableNack(size_t max_nack_list_size);
  void DisableNack();
  std::vector<uint16_t> GetNackList(int round_trip_time_ms) const;

  void NetworkStatistics(ACMNetworkStatistics* statistics);
  void GetDecodingCallStatistics(AudioDecodingCallStats* stats) const;

  // NetEq pass-throughs.
  int EnableRecap();
  int DisableRecap();
  int StartRecapPlaying();
  int StopRecapPlaying();
  int GetRecapMap(uint8_t* map);
  bool SetPacketInfo(int packet_samples, int frames_per_packet, int copies);
  int SetReceiveMode(int mode);
  int GetBufferState(int* num_packets, int* max_num_packets, int* frame_length,
                     int* last_decision);
  int GetBufferedTimestamps(uint32_t* newest, uint32_t* oldest);
  int GetExtractedSequenceRange(int* last, int* first);
  int GetBufferedAhead(uint32_t* ahead);

 private:
  // A refused packet's line, when one is due: taken under crit_sect_, written after it.
  struct RefusalLine {
    const DropCounter* counter = nullptr;  // null: no line due
    uint8_t payload_type = 0;
    uint64_t since_last_line = 0;
    uint64_t total = 0;
  };

  int LogId() const;
  // InsertPacket's part under crit_sect_: 1 to go on to NetEq (after the sync packets, when
  // *insert_sync_packets), 0 for comfort noise dropped after stereo, -1 for a refused packet
  // with its line in *refusal.
  int PrepareInsert(const TavroRtcRTPHeader& rtp_header, const uint8_t* payload, int length,
                    uint32_t* receive_timestamp, bool* insert_sync_packets,
                    InitialDelayManager::SyncStream* missing_packets, RefusalLine* refusal);
  // Counts a refused packet (under crit_sect_); the line to write when one is due.
  RefusalLine CountRefusal(DropCounter* counter, uint8_t payload_type);
  uint32_t NowInTimestamp(int decoder_sampling_rate) const;
  void InsertStreamOfSyncPackets(InitialDelayManager::SyncStream* sync_stream);
  bool GetSilence(int desired_sample_rate_hz, AudioFrame* frame);
  void FillCodec(int codec_id, CodecInst* codec) const;

  std::unique_ptr<CriticalSectionWrapper> crit_sect_;
  int id_;
  int last_audio_decoder_;
  AudioFrame::VADActivity previous_audio_activity_;
  int current_sample_rate_hz_;
  ACMResampler resampler_;
  AcmBwe bwe_;
  std::atomic<bool> bwe_enabled_;
  int16_t audio_buffer_[kNetEqOutputSamples];
  std::unique_ptr<Nack> nack_;
  bool nack_enabled_;
  CallStatistics decoding_stats_;
  std::unique_ptr<NetEq> neteq_;
  Decoder decoders_[ACMCodecDB::kMaxNumCodecs];
  bool vad_enabled_;
  Clock* clock_;
  // Output blocks NetEq failed (a sender's broken payloads fail every block): logged at most
  // once per burst. Only the playout thread's GetAudio uses it.
  DropCounter failed_outputs_;
  // Packets a sender can have refused on every packet: a payload type nobody registered, RED
  // without a payload, and packets NetEq refuses. Each is logged once per burst with the
  // counts; guarded by crit_sect_.
  DropCounter unregistered_packets_;
  DropCounter empty_red_packets_;
  DropCounter neteq_refusals_;
  bool av_sync_;
  std::unique_ptr<InitialDelayManager> initial_delay_manager_;
  // Whether the initial-delay manager has been given a packet since it was made.
  bool initial_delay_packet_seen_;
  std::unique_ptr<InitialDelayManager::SyncStream> missing_packets_sync_stream_;
  std::unique_ptr<InitialDelayManager::SyncStream> late_packets_sync_stream_;
};

}  // namespace acm2
}  // namespace TavroRTC
