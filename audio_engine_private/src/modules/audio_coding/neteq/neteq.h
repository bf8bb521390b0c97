// The jitter buffer of one remote audio stream: takes every received RTP audio payload and
// hands back exactly one 10 ms block per GetAudio, decoded, concealed, merged, stretched or
// filled with comfort noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modules/audio_coding/neteq/audio_decoder.h"
#include "modules/audio_coding/neteq/decision_logic.h"
#include "modules/audio_coding/neteq/receive_rtcp_stats.h"
#include "modules/audio_coding/neteq/statistics_calculator.h"
#include "modules/interface/module_common_types.h"

namespace TavroRTC {

class Clock;
class SyncBuffer;

enum NetEqOutputType {
  kOutputSpeech = 0,
  kOutputConcealment = 1,
  kOutputComfortNoise = 2,
  kOutputConcealmentFaded = 3,
  kOutputPassive = 4,
};

class NetEq {
 public:
  struct Config {
    tavro::media::MediaEngineContext* context = nullptr;  // not owned
    int sample_rate_hz = 16000;
    bool flag = false;  // not read by NetEq
    int max_packets_in_buffer = 300;
    int max_delay_ms = 6000;
    int background_noise_mode = 2;
    int recap_max_packets = 250;
    int recap_seconds = 4;
    // Clock of the delay statistics and the jitter floor; null = the system clock.
    Clock* clock = nullptr;
  };

  static NetEq* Create(const Config& config);

  virtual ~NetEq() {}

  // 0 accepted, 1 accepted but older than what is being played, -1 refused (LastError).
  virtual int InsertPacket(const TavroRtcRTPHeader& rtp_header, const uint8_t* payload,
                           int length_bytes, uint32_t receive_timestamp,
                           bool transport_flag) = 0;
  virtual int InsertSyncPacket(const TavroRtcRTPHeader& rtp_header,
                               uint32_t receive_timestamp) = 0;
  virtual int GetAudio(size_t max_length, int16_t* output, int* samples_per_channel,
                       int* num_channels, NetEqOutputType* type,
                       int& transport_flag_change) = 0;
  virtual int RegisterPayloadType(NetEqDecoder codec, uint8_t rtp_payload_type) = 0;
  virtual int RegisterExternalDecoder(AudioDecoder* decoder, NetEqDecoder codec,
                                      uint8_t rtp_payload_type) = 0;
  virtual int RemovePayloadType(uint8_t rtp_payload_type) = 0;
  // The delay bounds taken: a minimum delay of 0 to kMaxMinimumDelayMs, a maximum delay of 0 to
  // kMaxMaximumDelayMs; false (nothing changed) otherwise.
  static constexpr int kMaxMinimumDelayMs = 9999;
  static constexpr int kMaxMaximumDelayMs = 10000;
  virtual bool SetMinimumDelay(int delay_ms) = 0;
  virtual bool SetMaximumDelay(int delay_ms) = 0;
  virtual bool SetAudioRouting(int routing) = 0;
  virtual bool SetExternalJitterInfo(int jitter_ms, bool flag) = 0;
  virtual int LeastRequiredDelayMs() const = 0;
  virtual int Placeholder13() { return -2; }
  virtual int Placeholder14() { return -2; }
  virtual int Placeholder15() { return -2; }
  virtual void SetPlayoutMode(NetEqPlayoutMode mode) = 0;
  virtual NetEqPlayoutMode PlayoutMode() const = 0;
  virtual int NetworkStatistics(NetEqNetworkStatistics* stats) = 0;
  virtual void WaitingTimes(std::vector<int>* waiting_times) = 0;
  virtual void GetRtcpStatistics(RtcpReceiveReport* report) = 0;
  virtual void GetRtcpStatisticsNoReset(RtcpReceiveReport* report) = 0;
  virtual void EnableVad(bool enable) = 0;
  virtual void EnableCng(bool enable) = 0;
  virtual bool GetPlayoutTimestamp(uint32_t* timestamp) = 0;
  virtual int Placeholder25() { return -2; }
  virtual int Placeholder26() { return -2; }
  virtual int LastError() = 0;
  virtual int LastDecoderError() = 0;
  virtual void FlushBuffers() = 0;
  virtual void PacketBufferStatistics(int* current_num_packets, int* max_num_packets) const = 0;
  virtual int DecodedRtpInfo(int* sequence_number, uint32_t* timestamp) const = 0;
  virtual int EnableRecap() = 0;
  virtual int DisableRecap() = 0;
  virtual int StartRecapPlaying() = 0;
  virtual int StopRecapPlaying() = 0;
  virtual int GetRecapMap(uint8_t* map) = 0;
  virtual int GetBufferState(int* num_packets, int* max_num_packets, int* frame_length,
                             int* last_decision) = 0;
  virtual int GetBufferedTimestamps(uint32_t* newest, uint32_t* oldest) = 0;
  virtual int GetExtractedSequenceRange(int* last, int* first) = 0;
  // How far the newest buffered packet reaches beyond the playout point (wrap-aware), in RTP
  // units; 0 when it does not.
  virtual int GetBufferedAhead(uint32_t* ahead) = 0;
  virtual bool SetPacketInfo(int packet_samples, int frames_per_packet, int copies) = 0;
  virtual int SetReceiveMode(int mode) = 0;
  virtual SyncBuffer* GetSyncBuffer() = 0;

 protected:
  virtual void UpdatePlcComponents(int fs_hz, size_t channels) = 0;
  virtual void CreateDecisionLogic(NetEqPlayoutMode mode) = 0;

 public:
  // RTP sequence number and RTP timestamp (the stream's own units) of the last packet taken
  // for decoding, for the receiver's NACK list; -1 before the first decode.
  virtual int DecodedRtpSequence(uint16_t* sequence_number, uint32_t* timestamp) const = 0;
};

}  // namespace TavroRTC
