// The only NetEq implementation: owns the packet stores, the decoder database, the delay
// manager, the decision logic and the signal-processing objects and runs them under one lock.
//
// Threads: the receiver inserts from the network side and pulls audio from the playout thread.
// crit_sect_ guards every member and is held for the whole of every public operation (the
// read-only state queries included), so no member is touched without it; the decoders
// (external ones too) and the engine context's parameters are called under it, so they must not
// call back into NetEq. GetSyncBuffer's pointer is only for a caller with no concurrent use
// (tests). The owner (the receiver) destroys it once neither thread can call it any
// more.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/audio_coding/neteq/audio_multi_vector.h"
#include "modules/audio_coding/neteq/defines.h"
#include "modules/audio_coding/neteq/dtmf_buffer.h"
#include "modules/audio_coding/neteq/neteq.h"
#include "modules/audio_coding/neteq/packet.h"
#include "modules/audio_coding/neteq/random_vector.h"
#include "system_wrappers/interface/drop_counter.h"

namespace TavroRTC {

class Accelerate;
class AccelerateFactory;
class BackgroundNoise;
class BufferLevelFilter;
class ComfortNoise;
class CriticalSectionWrapper;
class DecoderDatabase;
class DelayManager;
class DelayPeakDetector;
class Expand;
class ExpandFactory;
class Int16RingBuffer;
class LbrStream;
class LocalCng;
class Merge;
class Normal;
class PacketBuffer;
class PayloadSplitter;
class PostDecodeVad;
class PreemptiveExpand;
class PreemptiveExpandFactory;
class Recap;
class TimestampScaler;

class NetEqImpl : public NetEq {
 public:
  static constexpr int kMaxFrameSize = 5760;  // samples per channel of the decode buffer
  static constexpr int kSyncBufferSize = 11580;
  static constexpr int kMaxAacFrame = 3840;
  // Drops made for one sender are logged at most once per this long while they go on (the
  // platform's drop counter, on NetEq's monotonic clock).
  static constexpr int64_t kDropBurstGapMs = DropCounter::kLineMs;
  // Frames the AAC re-framing ring holds at most. A sender that sends its empty "no new data"
  // packets keeps it at two frames or less; each such packet lost on the way adds a frame and
  // every 15 lost access units take one away, so losses only walk the level up and down.
  // 50 frames is 1 s of the 20 ms frames of AAC-LC (2 s of HE-AAC stereo's 40 ms), at most
  // 192000 samples; only a sender that leaves the empty packets out gets there.
  static constexpr int kAacRingMaxFrames = 50;
  // Timestamps that go back: a packet older than the playout point by more than the horizon
  // (1 s), and older than the newest one the sender sent before, starts a run; once the run holds
  // kJumpRunPackets packets, each newer than the one before and within the horizon of it, that
  // arrived over kJumpRunMs or more with no packet of the old timeline between them, the sender
  // has restarted its timestamps and the stream is resynchronised as for a new SSRC. A stray old
  // packet, late retransmissions between live packets and a stall's backlog (which continues the
  // timeline) are no run.
  static constexpr int kJumpHorizonMs = 1000;
  static constexpr int kJumpRunPackets = 3;
  static constexpr int64_t kJumpRunMs = 40;

  NetEqImpl(const NetEq::Config& config, BufferLevelFilter* buffer_level_filter,
            DecoderDatabase* decoder_database, DelayManager* delay_manager,
            DelayPeakDetector* delay_peak_detector, DtmfBuffer* dtmf_buffer,
            DtmfToneGenerator* dtmf_tone_generator, PacketBuffer* packet_buffer,
            PayloadSplitter* payload_splitter, TimestampScaler* timestamp_scaler,
            AccelerateFactory* accelerate_factory, ExpandFactory* expand_factory,
            PreemptiveExpandFactory* preemptive_expand_factory, bool create_components = true);
  ~NetEqImpl() override;
  NetEqImpl(const NetEqImpl&) = delete;
  NetEqImpl& operator=(const NetEqImpl&) = delete;

  int InsertPacket(const TavroRtcRTPHeader& rtp_header, const uint8_t* payload, int length_bytes,
                   uint32_t receive_timestamp, bool transport_flag) override;
  int InsertSyncPacket(const TavroRtcRTPHeader& rtp_header, uint32_t receive_timestamp) override;
  int GetAudio(size_t max_length, int16_t* output, int* samples_per_channel, int* num_channels,
               NetEqOutputType* type, int& transport_flag_change) override;
  int RegisterPayloadType(NetEqDecoder codec, uint8_t rtp_payload_type) override;
  int RegisterExternalDecoder(AudioDecoder* decoder, NetEqDecoder codec,
                              uint8_t rtp_payload_type) override;
  int RemovePayloadType(uint8_t rtp_payload_type) override;
  bool SetMinimumDelay(int delay_ms) override;
  bool SetMaximumDelay(int delay_ms) override;
  bool SetAudioRouting(int routing) override;
  bool SetExternalJitterInfo(int jitter_ms, bool flag) override;
  int LeastRequiredDelayMs() const override;
  void SetPlayoutMode(NetEqPlayoutMode mode) override;
  NetEqPlayoutMode PlayoutMode() const override;
  int NetworkStatistics(NetEqNetworkStatistics* stats) override;
  void WaitingTimes(std::vector<int>* waiting_times) override;
  void GetRtcpStatistics(RtcpReceiveReport* report) override;
  void GetRtcpStatisticsNoReset(RtcpReceiveReport* report) override;
  void EnableVad(bool enable) override;
  void EnableCng(bool enable) override;
  bool GetPlayoutTimestamp(uint32_t* timestamp) override;
  int LastError() override;
  int LastDecoderError() override;
  void FlushBuffers() override;
  void PacketBufferStatistics(int* current_num_packets, int* max_num_packets) const override;
  int DecodedRtpInfo(int* sequence_number, uint32_t* timestamp) const override;
  int EnableRecap() override;
  int DisableRecap() override;
  int StartRecapPlaying() override;
  int StopRecapPlaying() override;
  int GetRecapMap(uint8_t* map) override;
  int GetBufferState(int* num_packets, int* max_num_packets, int* frame_length,
                     int* last_decision) override;
  int GetBufferedTimestamps(uint32_t* newest, uint32_t* oldest) override;
  int GetExtractedSequenceRange(int* last, int* first) override;
  int GetBufferedAhead(uint32_t* ahead) override;
  bool SetPacketInfo(int packet_samples, int frames_per_packet, int copies) override;
  int SetReceiveMode(int mode) override;
  SyncBuffer* GetSyncBuffer() override;
  int DecodedRtpSequence(uint16_t* sequence_number, uint32_t* timestamp) const override;

  // Read by tests (under no concurrent use).
  int fs_hz() const { return fs_hz_; }
  int decoder_frame_length() const { return decoder_frame_length_; }
  Modes last_mode() const { return last_mode_; }
  Operations last_operation() const { return last_operation_; }
  uint32_t playout_timestamp() const { return playout_timestamp_; }
  int receive_mode() const { return receive_mode_; }
  const StatisticsCalculator& stats() const { return stats_; }
  // Packets dropped because their decode would not fit the decode buffer.
  uint64_t oversized_packets_dropped() const { return oversized_drops_.Total(); }
  // Times the stream was resynchronised because its timestamps went back (same SSRC).
  uint64_t timestamp_resyncs() const { return timestamp_resyncs_.Total(); }
  // Samples dropped from the AAC re-framing ring at its bound.
  uint64_t aac_samples_dropped() const { return aac_ring_drops_.Total(); }
  // AAC frames played as silence because the ring held less than a frame.
  uint64_t aac_underflows() const { return aac_underflows_.Total(); }
  size_t aac_ring_samples() const;

 protected:
  void UpdatePlcComponents(int fs_hz, size_t channels) override;
  void CreateDecisionLogic(NetEqPlayoutMode mode) override;

 private:
  int InsertPacketInternal(const TavroRtcRTPHeader& header, const uint8_t* payload, int length,
                           uint32_t receive_timestamp, bool is_sync_packet, bool transport_flag);
  void SetSampleRateAndChannels(int fs_hz, size_t channels);
  int GetAudioInternal(size_t max_length, int16_t* output, int* samples_per_channel,
                       int* num_channels, int& transport_flag_change);
  int GetDecision(Operations* operation, PacketList* packet_list, DtmfEvent* dtmf_event,
                  bool* play_dtmf);
  int ExtractPackets(int required_samples, PacketList* packet_list);
  NetEqOutputType LastOutputType();
  int Decode(PacketList* packet_list, Operations* operation, int* decoded_length,
             AudioDecoder::SpeechType* speech_type, int& transport_flag_change);
  int DecodeLoop(PacketList* packet_list, Operations* operation, AudioDecoder* decoder,
                 int* decoded_length, AudioDecoder::SpeechType* speech_type,
                 int& transport_flag_change);
  int DecodeAac(const Packet& packet, AudioDecoder* decoder, int16_t* out,
                AudioDecoder::SpeechType* speech_type);
  void AppendToAacRing(const int16_t* samples, int count, int frame);
  // Samples (over all channels) the decode of the packet writes; 0 when not known.
  int SamplesToDecode(const Packet& packet, AudioDecoder* decoder) const;
  void DoNormal(const int16_t* decoded, size_t decoded_length,
                AudioDecoder::SpeechType speech_type, bool play_dtmf);
  void DoMerge(int16_t* decoded, size_t decoded_length, AudioDecoder::SpeechType speech_type,
               bool play_dtmf);
  int DoExpand(bool play_dtmf);
  int DoAccelerate(int16_t* decoded, size_t decoded_length, AudioDecoder::SpeechType speech_type,
                   bool play_dtmf);
  int DoPreemptiveExpand(int16_t* decoded, size_t decoded_length,
                         AudioDecoder::SpeechType speech_type, bool play_dtmf,
                         int packets_short);
  int DoRfc3389Cng(PacketList* packet_list, bool play_dtmf);
  void DoCodecInternalCng();
  int DoDtmf(const DtmfEvent& dtmf_event, bool* play_dtmf);
  void DoAlternativePlc(bool increase_timestamp);
  int DtmfOverdub(const DtmfEvent& dtmf_event, size_t num_channels, int16_t* output) const;
  // Whether the packet (timestamp ts of the current SSRC) completes a run of timestamps gone
  // back far behind playout; keeps the run's state.
  bool TimestampsWentBack(uint32_t ts);
  // Whether the refusing step's own line is due (see refusal_detail_lines_).
  bool RefusalDetailDue();
  // Counts a refused packet; logs the burst's line with error when it is due.
  void CountRefusedPacket(int error);

  void ForgetRecentFrames();
  bool JitterFloorActive() const;
  bool IsAacPayloadType(uint8_t pt) const;

  tavro::media::MediaEngineContext* context_;
  std::unique_ptr<CriticalSectionWrapper> crit_sect_;
  Clock* clock_;
  std::unique_ptr<BufferLevelFilter> buffer_level_filter_;
  std::unique_ptr<DecoderDatabase> decoder_database_;
  std::unique_ptr<DelayManager> delay_manager_;
  std::unique_ptr<DelayPeakDetector> delay_peak_detector_;
  std::unique_ptr<DtmfBuffer> dtmf_buffer_;
  std::unique_ptr<DtmfToneGenerator> dtmf_tone_generator_;
  std::unique_ptr<PacketBuffer> packet_buffer_;
  std::unique_ptr<PayloadSplitter> payload_splitter_;
  std::unique_ptr<TimestampScaler> timestamp_scaler_;
  std::unique_ptr<PostDecodeVad> vad_;
  std::unique_ptr<ExpandFactory> expand_factory_;
  std::unique_ptr<AccelerateFactory> accelerate_factory_;
  std::unique_ptr<PreemptiveExpandFactory> preemptive_expand_factory_;
  std::unique_ptr<BackgroundNoise> background_noise_;
  std::unique_ptr<DecisionLogic> decision_logic_;
  std::unique_ptr<AudioMultiVector> algorithm_buffer_;
  std::unique_ptr<SyncBuffer> sync_buffer_;
  std::unique_ptr<Expand> expand_;
  std::unique_ptr<Normal> normal_;
  std::unique_ptr<Merge> merge_;
  std::unique_ptr<Accelerate> accelerate_;
  std::unique_ptr<PreemptiveExpand> preemptive_expand_;
  RandomVector random_vector_;
  std::unique_ptr<ComfortNoise> comfort_noise_;
  ReceiveRtcpStats rtcp_;
  StatisticsCalculator stats_;
  int fs_hz_ = 8000;
  int fs_mult_ = 1;
  int output_size_samples_ = 80;
  int decoder_frame_length_ = 160;
  Modes last_mode_ = kModeNormal;
  std::unique_ptr<int16_t[]> mute_factor_array_;
  size_t decoded_buffer_length_ = 0;
  std::unique_ptr<int16_t[]> decoded_buffer_;
  std::unique_ptr<int16_t[]> scratch_buffer_;  // one largest frame per channel, for trimming
  std::unique_ptr<int16_t[]> plc_buffer_;
  uint32_t playout_timestamp_ = 0;
  uint32_t next_playout_timestamp_ = 0;
  bool new_codec_ = false;
  uint32_t timestamp_ = 0;
  bool reset_decoder_ = false;
  uint8_t current_rtp_payload_type_ = 0xFF;
  uint8_t current_cng_rtp_payload_type_ = 0xFF;
  uint32_t ssrc_ = 0;
  bool first_packet_ = true;
  int error_code_ = 0;
  int decoder_error_code_ = 0;
  int background_noise_mode_;
  int decoded_packet_sequence_number_ = -1;
  uint32_t decoded_packet_timestamp_ = 0;
  int decoded_rtp_sequence_number_ = -1;
  uint32_t decoded_rtp_timestamp_ = 0;
  bool recap_enabled_ = false;
  int recap_max_packets_;
  int recap_seconds_;
  std::unique_ptr<Recap> recap_;
  std::unique_ptr<uint32_t[]> recent_frame_timestamps_;
  // Which slots of recent_frame_timestamps_ hold a timestamp: a packet stamped 0 (as one is
  // once the timestamps wrap) is no duplicate of an empty slot.
  std::unique_ptr<bool[]> recent_frame_filled_;
  // The repeat counter has a sequence number to compare with (none on a new stream).
  bool any_sequence_number_ = false;
  int receive_mode_ = 0;
  uint16_t last_sequence_number_ = 0;
  int same_sequence_count_ = 0;
  int last_extracted_sequence_number_ = -1;
  int first_extracted_sequence_number_ = -1;
  int transport_packet_samples_ = 160;
  int frames_per_transport_packet_ = 32;
  int copies_per_packet_ = 0;
  std::unique_ptr<LbrStream> lbr_stream_;
  std::unique_ptr<LocalCng> local_cng_;
  bool cng_level_adjusted_ = false;
  int filtered_external_jitter_ms_ = 0;
  int clamped_external_jitter_ms_ = 0;
  int external_jitter_hold_ = -1;
  int jitter_floor_ms_ = 0;
  int64_t jitter_floor_time_ms_ = -1;
  int jitter_floor_timeout_ms_ = 80000;
  Operations last_decision_ = kUndefined;
  Operations last_operation_ = kUndefined;
  bool last_transport_flag_ = false;
  std::unique_ptr<Int16RingBuffer> aac_ring_buffer_;
  std::unique_ptr<int16_t[]> aac_frame_buffer_;
  DropCounter oversized_drops_;
  DropCounter aac_ring_drops_;
  DropCounter aac_underflows_;  // frames played as silence for want of decoded AAC
  // The run of packets behind the playout point (see kJumpHorizonMs).
  uint32_t newest_timestamp_ = 0;  // newest RTP timestamp of the current timeline
  int jump_run_packets_ = 0;
  uint32_t jump_run_last_ = 0;
  int64_t jump_run_start_ms_ = 0;
  DropCounter timestamp_resyncs_;
  // Conditions a sender can cause on every packet or block (a flushed buffer, a refused packet
  // list, an undecodable payload, a failed output block): each logged at most once per burst.
  DropCounter flushes_;
  DropCounter refused_packet_lists_;
  DropCounter failed_decodes_;
  // Set by the decode loop at each failed decode: whether this failure's lines are due.
  bool decode_failure_line_due_ = false;
  DropCounter failed_outputs_;
  // Times the current payload type was found unregistered after an insertion and forgotten.
  DropCounter forgotten_payload_types_;
  // Packets refused by the insert path (a payload type nobody registered, a broken RED, DTMF
  // or frame payload): one "InsertPacketInternal failed" line per burst with the counts, and
  // at most one line of the refusing step's own per burst.
  DropCounter refused_packets_;
  BurstLineGate refusal_detail_lines_;
  // Comfort-noise blocks handed a packet that is not comfort noise (a sender's packet of another
  // type after a restart in comfort noise), packets beyond the first that such a block drops,
  // and comfort-noise parameters refused: one line per burst each, with the counts.
  DropCounter unsupported_cng_packets_;
  DropCounter extra_cng_packets_;
  DropCounter failed_cng_updates_;
  // Blocks whose packets decoded to more than the decode buffer holds (the block fails and is
  // counted with the failed outputs): one line per burst.
  BurstLineGate decoded_too_much_lines_;
  // A new stream with no packet to resynchronise on (its first one was refused): concealed,
  // one line per burst.
  BurstLineGate missing_packet_lines_;
  // Blocks the sync buffer could not fill, and blocks that left less than the expand overlap
  // ahead: packets far shorter than their timestamps claim cause them on every block, so one
  // line each per burst (the failed blocks are counted by failed_outputs_).
  BurstLineGate underrun_lines_;
  BurstLineGate overlap_lines_;
};

}  // namespace TavroRTC
