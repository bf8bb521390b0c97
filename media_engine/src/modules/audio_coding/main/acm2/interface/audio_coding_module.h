// The audio coding module: the chat engine pushes every received audio payload of a remote
// user in (IncomingPayload) and pulls one decoded 10 ms frame at a time out
// (PlayoutData10Ms); the sending module encodes the local capture.
//
// Threads: the player's receive thread calls IncomingPayload / IncomingPacket, the playout
// thread PlayoutData10Ms, and the chat engine's API threads the control operations. The
// receive and playout paths never take the module's main lock; the receiver's own lock guards
// the shared receive state. The recording sink registered with RegisterAudioFileCallback is
// called with the module's callback lock held, so a sink removed (or replaced) is never called
// after RegisterAudioFileCallback returns. The send path never holds the main lock and the
// callback lock together. Lock order: the main lock or the callback lock (never both), then a
// codec adapter's lock or the receiver's lock, then NetEq's.
//
// Send side: the sending thread calls Add10MsData and then Process for every 10 ms of capture;
// Process hands each encoded payload to the transport callback (SendData) and its type to the
// frame-type callback, and Add10MsData hands every block it accepts to the recording sink's
// writeSentAudioFrame. Both callbacks and the sink run under the callback lock with the main
// lock released, so a callback may call back into the module's configuration.
//
// The virtual operations keep the fixed slot order the engine's callers were built against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modules/audio_coding/main/acm2/interface/audio_coding_module_typedefs.h"
#include "modules/audio_coding/neteq/neteq.h"
#include "modules/interface/module_common_types.h"

namespace tavro {
namespace config {
class IParameter;
}  // namespace config
namespace media {
struct MediaEngineContext;
}  // namespace media
}  // namespace tavro

namespace TavroRTC {

class ACMAudioFileCallback;
class Clock;
struct AudioDecodingCallStats;

class AudioCodingModule {
 public:
  struct Config {
    int id = 0;
    tavro::media::MediaEngineContext* engine_context = nullptr;  // not owned
    NetEq::Config neteq_config;
    Clock* clock = nullptr;  // not owned; the system clock when null
    // The chat engine's mute-all-remote-audio switch (a bool parameter, not owned, may be
    // null): PlayoutData10Ms flushes the jitter buffer when it reads true and writes false.
    tavro::config::IParameter* mute_all_remote_audio = nullptr;
    // The chat engine's configured AAC bit rate in bit/s (an int parameter, not owned, may be
    // null): read when an AAC send codec is created; null or 0 means none is configured and the
    // AAC encoder runs at its own default.
    tavro::config::IParameter* aac_bitrate = nullptr;
  };

  // A new module with the receive side's default NetEq settings; the caller deletes it.
  static AudioCodingModule* Create(tavro::media::MediaEngineContext* engine_context, int id);
  static AudioCodingModule* Create(tavro::media::MediaEngineContext* engine_context, int id,
                                   Clock* clock);
  // The same, with the AAC rate parameter of Config::aac_bitrate (may be null).
  static AudioCodingModule* Create(tavro::media::MediaEngineContext* engine_context, int id,
                                   Clock* clock, tavro::config::IParameter* aac_bitrate);
  static AudioCodingModule* Create(const Config& config);

  // The codec table, for the chat engine's codec enumeration.
  static int NumberOfCodecs();
  static int CodecByIndex(int index, CodecInst* codec);
  static int Codec(const char* payload_name, CodecInst* codec, int sampling_freq_hz,
                   int channels, int rate);
  static int Codec(const char* payload_name, int sampling_freq_hz, int channels, int rate);
  static bool IsCodecValid(const CodecInst& codec);

  // Slot 0.
  virtual int32_t ChangeUniqueId(int32_t id) = 0;
  virtual int32_t TimeUntilNextProcess() = 0;
  virtual int32_t Process() = 0;
  virtual ~AudioCodingModule() {}
  // Slot 5: send configuration.
  virtual int32_t InitSender() = 0;
  virtual int32_t ResetEncoder() = 0;
  virtual int32_t RegisterSendCodec(const CodecInst& send_codec) = 0;
  virtual int RegisterSecondarySendCodec(const CodecInst& send_codec) = 0;
  virtual void UnregisterSecondarySendCodec() = 0;
  virtual int32_t SendCodec(CodecInst* current_send_codec) const = 0;
  virtual int SecondarySendCodec(CodecInst* secondary_codec) const = 0;
  virtual int32_t SendFrequency() const = 0;
  virtual int32_t SendBitrate() const = 0;
  virtual int32_t SetReceivedEstimatedBandwidth(int32_t bw) = 0;
  // Slot 15.
  virtual int32_t RegisterTransportCallback(ACMSendCallback* transport) = 0;
  virtual int32_t Add10MsData(const AudioFrame& audio_frame) = 0;
  virtual int32_t SetREDStatus(bool enable_red) = 0;
  virtual bool REDStatus() const = 0;
  virtual int SetCodecFEC(bool enable_codec_fec) = 0;
  virtual bool CodecFEC() const = 0;
  virtual int SetPacketLossRate(int loss_rate) = 0;
  virtual int32_t SetVAD(bool enable_dtx, bool enable_vad, int vad_mode) = 0;
  virtual int32_t VAD(bool* dtx_enabled, bool* vad_enabled, int* vad_mode) const = 0;
  virtual int32_t ReplaceInternalDTXWithTavroRtc(bool use_tavro_dtx) = 0;
  virtual int32_t IsInternalDTXReplacedWithTavroRtc(bool* uses_tavro_dtx) = 0;
  virtual int32_t RegisterVADCallback(ACMFrameTypeCallback* vad_callback) = 0;
  // Slot 27: receive side.
  virtual int32_t InitializeReceiver() = 0;
  virtual int32_t ReceiverNoOp() = 0;
  virtual int32_t ReceiveFrequency() const = 0;
  virtual int32_t PlayoutFrequency() const = 0;
  virtual int32_t RegisterReceiveCodec(const CodecInst& receive_codec) = 0;
  virtual int UnregisterReceiveCodec(uint8_t payload_type) = 0;
  virtual int32_t ReceiveCodec(CodecInst* current_receive_codec) const = 0;
  virtual int32_t IncomingPacket(const uint8_t* incoming_payload, int32_t payload_len_bytes,
                                 const TavroRtcRTPHeader& rtp_info, bool transport_flag) = 0;
  virtual int32_t IncomingPayload(const uint8_t* incoming_payload, int32_t payload_len_byte,
                                  uint8_t payload_type, uint32_t timestamp,
                                  uint16_t sequence_number, bool transport_flag) = 0;
  virtual int SetMinimumPlayoutDelay(int time_ms) = 0;
  virtual int SetMaximumPlayoutDelay(int time_ms) = 0;
  virtual int SetAudioRouting(int routing) = 0;
  virtual int SetExternalJitterInfo(int delay_ms, bool flag) = 0;
  // Slot 40.
  virtual int LeastRequiredDelayMs() const = 0;
  virtual int32_t ReservedSet(bool value) = 0;
  virtual bool ReservedGet() = 0;
  virtual int32_t PlayoutTimestamp(uint32_t* timestamp) = 0;
  virtual int32_t DecoderEstimatedBandwidth() const = 0;
  virtual int32_t SetPlayoutMode(AudioPlayoutMode mode) = 0;
  virtual AudioPlayoutMode PlayoutMode() const = 0;
  // A desired rate of 0 or less means NetEq's own rate.
  virtual int32_t PlayoutData10Ms(int32_t desired_freq_hz, AudioFrame* audio_frame,
                                  int& transport_flag_change) = 0;
  // Slot 48.
  virtual int SetISACMaxRate(int max_rate_bps) = 0;
  virtual int SetISACMaxPayloadSize(int max_payload_len_bytes) = 0;
  virtual int ConfigISACBandwidthEstimator(int frame_size_ms, int rate_bit_per_sec,
                                           bool enforce_frame_size) = 0;
  virtual int SetOpusMaxBandwidth(int bandwidth_hz) = 0;
  virtual int SetBitRate(int bitrate_bps) = 0;
  // Slot 53.
  virtual int32_t NetworkStatistics(ACMNetworkStatistics* network_statistics) = 0;
  // 0; -1 for a delay outside 0 to 9999 ms (the jitter buffer's largest minimum delay, traced)
  // or when it cannot be set now.
  virtual int SetInitialPlayoutDelay(int delay_ms) = 0;
  virtual int EnableNack(size_t max_nack_list_size) = 0;
  virtual void DisableNack() = 0;
  virtual std::vector<uint16_t> GetNackList(int round_trip_time_ms) const = 0;
  virtual void GetDecodingCallStatistics(AudioDecodingCallStats* call_stats) const = 0;
  virtual int StartRecapPlaying() = 0;
  virtual int StopRecapPlaying() = 0;
  virtual int SetBweEnable(int enable) = 0;
  virtual int GetRecapMap(uint8_t* map) = 0;
  virtual int EnableRecap(bool enable) = 0;
  virtual int SetPacketInfo(int packet_samples, int frames_per_packet, int copies) = 0;
  // Slot 65.
  virtual int SetDtxMode(int mode) = 0;
  // Null removes the sink; returns only once no call into the previous sink is in flight.
  virtual int RegisterAudioFileCallback(ACMAudioFileCallback* callback) = 0;
  virtual void RecreateEncoder() = 0;
  virtual int EnableNetEqVadAndCng(bool vad, bool cng) = 0;
  virtual int GetBufferedPacketCount(int* count) = 0;
  virtual int GetLastDecision(int16_t* decision) = 0;
  virtual int32_t PlayoutTimestamp2(uint32_t* timestamp) = 0;
  virtual int GetBufferedTimestamps(uint32_t* newest, uint32_t* oldest) = 0;
  virtual int GetExtractedSequenceRange(int* last, int* first) = 0;
  virtual int GetBufferedAhead(uint32_t* ahead) = 0;
  // After the fixed slots: the chat engine's mute-all-remote-audio switch (see Config).
  virtual void SetMuteAllRemoteAudioSwitch(tavro::config::IParameter* parameter) = 0;
};

}  // namespace TavroRTC
