// The audio coding module's one implementation: the receive side over AcmReceiver, and the
// send side over the codec adapters (one per codec id, created on first use and kept until the
// module goes) with RED, DTX frame typing, a codec's separable tail and the dual stream.
//
// Locks: acm_crit_sect_ (re-entrant) guards every send-side member and the codec adapter
// table; callback_crit_sect_ guards the two send callbacks and the recording sink and is held
// while they are called. The two are never held together: the send path drops acm_crit_sect_
// before it takes callback_crit_sect_. Each adapter's own lock is taken inside acm_crit_sect_
// (SecondaryPayloadBytes alone inside callback_crit_sect_), the receiver's inside either, then
// NetEq's. The receive and playout paths never take acm_crit_sect_. current_send_codec_idx_ is
// atomic: SetBitRate reads it, and the adapter it names, without a module lock (an adapter,
// once in the table, stays until the destructor). Add10MsData and Process run on one sending
// thread; the payload buffer is that thread's. The owner destroys the module with no call in
// flight.
#pragma once

#include <atomic>
#include <memory>

#include "modules/audio_coding/main/acm2/acm_codec_database.h"
#include "modules/audio_coding/main/acm2/acm_receiver.h"
#include "modules/audio_coding/main/acm2/acm_resampler.h"
#include "modules/audio_coding/main/acm2/interface/audio_coding_module.h"

namespace TavroRTC {

class CriticalSectionWrapper;

namespace acm2 {

class ACMGenericCodec;

class AudioCodingModuleImpl : public AudioCodingModule {
 public:
  explicit AudioCodingModuleImpl(const AudioCodingModule::Config& config);
  ~AudioCodingModuleImpl() override;

  int32_t ChangeUniqueId(int32_t id) override;
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

  int32_t InitSender() override;
  int32_t ResetEncoder() override;
  int32_t RegisterSendCodec(const CodecInst& send_codec) override;
  int RegisterSecondarySendCodec(const CodecInst& send_codec) override;
  void UnregisterSecondarySendCodec() override;
  int32_t SendCodec(CodecInst* current_codec) const override;
  int SecondarySendCodec(CodecInst* secondary_codec) const override;
  int32_t SendFrequency() const override;
  int32_t SendBitrate() const override;
  int32_t SetReceivedEstimatedBandwidth(int32_t bw) override;
  int32_t RegisterTransportCallback(ACMSendCallback* transport) override;
  int32_t Add10MsData(const AudioFrame& audio_frame) override;
  int32_t SetREDStatus(bool enable_red) override;
  bool REDStatus() const override;
  int SetCodecFEC(bool enable_codec_fec) override;
  bool CodecFEC() const override;
  int SetPacketLossRate(int loss_rate) override;
  int32_t SetVAD(bool enable_dtx, bool enable_vad, int vad_mode) override;
  int32_t VAD(bool* dtx_enabled, bool* vad_enabled, int* vad_mode) const override;
  int32_t ReplaceInternalDTXWithTavroRtc(bool use_tavro_dtx) override;
  int32_t IsInternalDTXReplacedWithTavroRtc(bool* uses_tavro_dtx) override;
  int32_t RegisterVADCallback(ACMFrameTypeCallback* vad_callback) override;

  int32_t InitializeReceiver() override;
  int32_t ReceiverNoOp() override;
  int32_t ReceiveFrequency() const override;
  int32_t PlayoutFrequency() const override;
  int32_t RegisterReceiveCodec(const CodecInst& receive_codec) override;
  int UnregisterReceiveCodec(uint8_t payload_type) override;
  int32_t ReceiveCodec(CodecInst* current_codec) const override;
  int32_t IncomingPacket(const uint8_t* incoming_payload, int32_t payload_length,
                         const TavroRtcRTPHeader& rtp_info, bool transport_flag) override;
  int32_t IncomingPayload(const uint8_t* incoming_payload, int32_t payload_length,
                          uint8_t payload_type, uint32_t timestamp, uint16_t sequence_number,
                          bool transport_flag) override;
  int SetMinimumPlayoutDelay(int time_ms) override;
  int SetMaximumPlayoutDelay(int time_ms) override;
  int SetAudioRouting(int routing) override;
  int SetExternalJitterInfo(int delay_ms, bool flag) override;
  int LeastRequiredDelayMs() const override;
  int32_t ReservedSet(bool value) override;
  bool ReservedGet() override;
  int32_t PlayoutTimestamp(uint32_t* timestamp) override;
  int32_t DecoderEstimatedBandwidth() const override;
  int32_t SetPlayoutMode(AudioPlayoutMode mode) override;
  AudioPlayoutMode PlayoutMode() const override;
  int32_t PlayoutData10Ms(int32_t desired_freq_hz, AudioFrame* audio_frame,
                          int& transport_flag_change) override;

  int SetISACMaxRate(int max_rate_bps) override;
  int SetISACMaxPayloadSize(int max_payload_len_bytes) override;
  int ConfigISACBandwidthEstimator(int frame_size_ms, int rate_bit_per_sec,
                                   bool enforce_frame_size) override;
  int SetOpusMaxBandwidth(int bandwidth_hz) override;
  int SetBitRate(int bitrate_bps) override;

  int32_t NetworkStatistics(ACMNetworkStatistics* statistics) override;
  int SetInitialPlayoutDelay(int delay_ms) override;
  int EnableNack(size_t max_nack_list_size) override;
  void DisableNack() override;
  std::vector<uint16_t> GetNackList(int round_trip_time_ms) const override;
  void GetDecodingCallStatistics(AudioDecodingCallStats* stats) const override;
  int StartRecapPlaying() override;
  int StopRecapPlaying() override;
  int SetBweEnable(int enable) override;
  int GetRecapMap(uint8_t* map) override;
  int EnableRecap(bool enable) override;
  int SetPacketInfo(int packet_samples, int frames_per_packet, int copies) override;
  int SetDtxMode(int mode) override;
  int RegisterAudioFileCallback(ACMAudioFileCallback* callback) override;
  void RecreateEncoder() override;
  int EnableNetEqVadAndCng(bool vad, bool cng) override;
  int GetBufferedPacketCount(int* count) override;
  int GetLastDecision(int16_t* decision) override;
  int32_t PlayoutTimestamp2(uint32_t* timestamp) override;
  int GetBufferedTimestamps(uint32_t* newest, uint32_t* oldest) override;
  int GetExtractedSequenceRange(int* last, int* first) override;
  int GetBufferedAhead(uint32_t* ahead) override;
  void SetMuteAllRemoteAudioSwitch(tavro::config::IParameter* parameter) override;

  // Not virtual: the RTP side's helpers.
  void DestructEncoderInst(void* inst);
  int16_t REDPayloadISAC(int32_t isac_rate, int16_t isac_bw_estimate, uint8_t* payload,
                         int16_t* length_bytes);

  // Wrap-around order of RTP timestamps: a is before b.
  static bool TimestampBefore(uint32_t a, uint32_t b);

 private:
  int InitializeReceiverSafe();
  int CheckSendCodec(const CodecInst& send_codec, bool is_primary, int* mirror_id);
  bool ReadAndClearMuteAll();
  // Send side, called with acm_crit_sect_ held.
  bool HasSendEncoder(const char* caller_name) const;
  ACMGenericCodec* CreateCodec(const CodecInst& codec);
  void ResetFragmentation(int vector_size);
  int SetVADSafe(bool enable_dtx, bool enable_vad, int mode);
  int SetFECForCodec(ACMGenericCodec* codec);
  int PreprocessToAddData(const AudioFrame& in_frame, const AudioFrame** ptr_out);
  int EncodeFragmentation(int fragmentation_index, int payload_type, uint32_t current_timestamp,
                          ACMGenericCodec* encoder, uint8_t* stream);
  int32_t SendFrequencyLocked() const;
  // Per-frame path.
  int ProcessSingleStream();
  int ProcessDualStream();
  int AacConfiguredBitrate() const;

  tavro::media::MediaEngineContext* engine_context_;
  std::unique_ptr<CriticalSectionWrapper> acm_crit_sect_;
  std::atomic<int> id_;
  uint32_t expected_codec_ts_;
  uint32_t expected_in_ts_;
  CodecInst send_codec_inst_;
  uint8_t cng_nb_pltype_;
  uint8_t cng_wb_pltype_;
  uint8_t cng_swb_pltype_;
  uint8_t cng_fb_pltype_;
  uint8_t red_pltype_;
  bool vad_enabled_;
  bool dtx_enabled_;
  int dtx_mode_;
  int dtx_frame_count_;
  int vad_mode_;
  ACMGenericCodec* codecs_[ACMCodecDB::kMaxNumCodecs];  // owned
  int mirror_codec_idx_[ACMCodecDB::kMaxNumCodecs];
  bool stereo_send_;
  std::atomic<int> current_send_codec_idx_;
  bool send_codec_registered_;
  ACMResampler resampler_;
  AcmReceiver receiver_;
  bool is_first_red_;
  bool red_enabled_;
  std::unique_ptr<uint8_t[]> red_buffer_;
  RTPFragmentationHeader fragmentation_;
  uint32_t last_red_timestamp_;
  bool codec_fec_enabled_;
  uint8_t previous_pltype_;
  std::unique_ptr<TavroRtcRTPHeader> aux_rtp_header_;  // receive thread only
  bool receiver_initialized_;
  AudioFrame preprocess_frame_;
  CodecInst secondary_send_codec_inst_;
  std::unique_ptr<ACMGenericCodec> secondary_encoder_;
  // The module's own no-timestamp mark; the send path tracks timestamps per encoder
  // (ACMGenericCodec::last_timestamp_) and in expected_in_ts_ / expected_codec_ts_.
  [[maybe_unused]] uint32_t last_timestamp_;
  bool first_10ms_data_;
  std::unique_ptr<uint8_t[]> stream_;  // the sending thread's payload buffer
  std::unique_ptr<CriticalSectionWrapper> callback_crit_sect_;
  ACMSendCallback* packetization_callback_;   // under callback_crit_sect_
  ACMFrameTypeCallback* vad_callback_;        // under callback_crit_sect_
  int small_ts_frame_count_;                  // receive thread only
  // A sender switching between two timelines far apart flushes the buffer every few packets,
  // and one whose payloads fail makes every playout fail: each line once per burst, with the
  // counts, on clock_. small_ts_flushes_ is the receive thread's, failed_playouts_ the playout
  // thread's.
  Clock* const clock_;
  DropCounter small_ts_flushes_;
  DropCounter failed_playouts_;
  ACMAudioFileCallback* audio_file_callback_;  // under callback_crit_sect_
  std::atomic<tavro::config::IParameter*> mute_all_remote_audio_;
  tavro::config::IParameter* const aac_bitrate_;
};

}  // namespace acm2
}  // namespace TavroRTC
