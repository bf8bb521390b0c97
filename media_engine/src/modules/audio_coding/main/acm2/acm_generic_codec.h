// Base of every send codec of the audio coding module: the 10 ms input buffer with one RTP
// timestamp per block, the cutting of that buffer into codec frames, VAD-driven comfort noise
// for codecs without DTX of their own, and the stored encoder parameters. Subclasses bind one
// speech-codec C interface each (one file per codec class).
//
// Locks: codec_wrapper_lock_ (a reader/writer lock) guards every member of this class and of
// its subclasses; the public operations take it (shared for queries, exclusive otherwise) and
// the Safe / Internal virtual operations run with it held. IncreaseNoMissedSamples and
// SetUniqueID take no lock. The module takes this lock inside its own main lock. The module
// that created an adapter destroys it, with no operation in flight.
#pragma once

#include <cstdint>
#include <memory>

#include "modules/audio_coding/main/acm2/interface/audio_coding_module_typedefs.h"

struct VadCore;
struct CNG_enc_inst;

namespace tavro {
namespace media {
struct MediaEngineContext;
}  // namespace media
}  // namespace tavro

namespace TavroRTC {

class AudioDecoder;
class RWLockWrapper;

namespace acm2 {

// Input buffer capacity in samples over all channels, and the largest payload of one frame.
constexpr int kMaxFrameSizeSamples = 7680;
constexpr int kMaxPayloadBytes = 7680;
// One timestamp per 10 ms block of the smallest block (80 samples).
constexpr int kMaxNumTimestamps = kMaxFrameSizeSamples / 80;
constexpr int kMaxNumVadDecisions = 6;
constexpr int kNewCngNumLpcParams = 8;

// What Encode produced.
enum TavroRtcACMEncodingType {
  kNoEncoding = 0,
  kActiveNormalEncoded = 1,
  kPassiveNormalEncoded = 2,
  kPassiveDTXNB = 3,
  kPassiveDTXWB = 4,
  kPassiveDTXSWB = 5,
  kPassiveDTXFB = 6,
};

struct TavroRtcACMCodecParams {
  CodecInst codec_inst;
  bool enable_dtx = false;
  bool enable_vad = false;
  int vad_mode = 0;
};

class ACMGenericCodec {
 public:
  ACMGenericCodec();
  virtual ~ACMGenericCodec();

  virtual ACMGenericCodec* CreateInstance() = 0;

  // Encodes one frame when one is complete: bytes, its first block's timestamp and its type.
  // 0 with nothing written when no frame is complete; -1 on failure.
  int16_t Encode(uint8_t* bitstream, int16_t* bitstream_len_byte, uint32_t* timestamp,
                 TavroRtcACMEncodingType* encoding_type);
  int16_t InitEncoder(TavroRtcACMCodecParams* codec_params, bool force_initialization);
  // 0, -1 for a block of the wrong length, or minus the samples dropped from the front when
  // the buffer overflows (the newest audio is kept).
  int32_t Add10MsData(uint32_t timestamp, const int16_t* data, uint16_t length_per_channel,
                      uint8_t audio_channel);
  bool HasFrameToEncode() const;
  uint32_t SamplesLeftToEncode() const;
  uint32_t EarliestTimestamp() const;
  bool EncoderInitialized() const;
  int16_t EncoderParams(TavroRtcACMCodecParams* enc_params);
  int16_t SetBitRate(int32_t bitrate_bps);
  int32_t GetEstimatedBandwidth();
  int32_t SetEstimatedBandwidth(int32_t estimated_bandwidth);
  int32_t GetRedPayload(uint8_t* red_payload, int16_t* payload_bytes);
  int32_t ReplaceInternalDTX(bool replace_internal_dtx);
  int32_t IsInternalDTXReplaced(bool* internal_dtx_replaced);
  int16_t SetVAD(bool* enable_dtx, bool* enable_vad, int* mode);
  int16_t ResetEncoder();
  void DestructEncoder();
  void DestructEncoderInst(void* ptr_inst);
  uint32_t NoMissedSamples() const;
  void ResetNoMissedSamples();
  void IncreaseNoMissedSamples(int16_t num_samples);
  void SetUniqueID(int32_t id);
  int16_t CreateEncoder();
  bool HasInternalFEC() const;

  virtual int16_t UpdateEncoderSampFreq(uint16_t samp_freq_hz);
  virtual int16_t EncoderSampFreq(uint16_t* samp_freq_hz);
  virtual int32_t ConfigISACBandwidthEstimator(uint8_t init_frame_size_msec,
                                               uint16_t init_rate_bps,
                                               bool enforce_frame_size);
  virtual int32_t SetISACMaxPayloadSize(uint16_t max_payload_len_bytes);
  virtual int32_t SetISACMaxRate(uint32_t max_rate_bps);
  virtual int16_t REDPayloadISAC(int32_t isac_rate, int16_t isac_bw_estimate,
                                 uint8_t* payload, int16_t* payload_len_bytes);
  virtual int SetOpusMaxBandwidth(int max_bandwidth);
  // Kind of the last payload (0 for codecs without one) and the size of its separable tail.
  virtual int FrameKind() const { return 0; }
  virtual int SecondaryPayloadBytes() const { return 0; }
  virtual AudioDecoder* Decoder(int /*codec_id*/) { return nullptr; }
  virtual int SetFEC(bool /*enable_fec*/) { return -1; }
  virtual int SetPacketLossRate(int /*loss_rate*/) { return 0; }
  virtual void FlushEncoder() {}

 protected:
  // Called with codec_wrapper_lock_ held.
  virtual int32_t Add10MsDataSafe(uint32_t timestamp, const int16_t* data,
                                  uint16_t length_per_channel, uint8_t audio_channel);
  virtual void DestructEncoderSafe() = 0;
  virtual int16_t SetBitRateSafe(int32_t bitrate_bps);
  virtual int32_t GetEstimatedBandwidthSafe() { return -1; }
  virtual int32_t SetEstimatedBandwidthSafe(int32_t) { return -1; }
  virtual int32_t GetRedPayloadSafe(uint8_t*, int16_t*) { return -1; }
  virtual int32_t ReplaceInternalDTXSafe(bool) { return -1; }
  virtual int32_t IsInternalDTXReplacedSafe(bool* internal_dtx_replaced);
  virtual int16_t EnableDTX();
  virtual int16_t DisableDTX();
  virtual int16_t InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) = 0;
  virtual int16_t InternalInitEncoder(TavroRtcACMCodecParams* codec_params) = 0;
  virtual int16_t InternalCreateEncoder() = 0;
  virtual void InternalDestructEncoderInst(void* ptr_inst) = 0;
  virtual int16_t InternalResetEncoder();
  virtual void CurrentRate(int32_t* /*rate_bps*/) {}

  int16_t EncodeSafe(uint8_t* bitstream, int16_t* bitstream_len_byte, uint32_t* timestamp,
                     TavroRtcACMEncodingType* encoding_type);
  int16_t InitEncoderSafe(TavroRtcACMCodecParams* codec_params, bool force_initialization);
  int16_t EncoderParamsSafe(TavroRtcACMCodecParams* enc_params);
  int16_t SetVADSafe(bool* enable_dtx, bool* enable_vad, int* mode);
  int16_t ResetEncoderSafe();
  int16_t CreateEncoderSafe();
  int16_t EnableVAD(int mode);
  int16_t DisableVAD();
  int16_t ProcessFrameVADDTX(uint8_t* bitstream, int16_t* bitstream_len_byte,
                             int16_t* samples_processed);

  int16_t in_audio_ix_write_;
  int16_t in_audio_ix_read_;
  int16_t in_timestamp_ix_write_;
  std::unique_ptr<int16_t[]> in_audio_;
  std::unique_ptr<uint32_t[]> in_timestamp_;
  int16_t frame_len_smpl_;
  int16_t num_channels_;
  int16_t codec_id_;
  uint32_t num_missed_samples_;
  bool encoder_exist_;
  bool encoder_initialized_;
  bool has_internal_dtx_;
  VadCore* ptr_vad_inst_;
  bool vad_enabled_;
  int vad_mode_;
  int16_t vad_label_[kMaxNumVadDecisions];
  bool dtx_enabled_;
  CNG_enc_inst* ptr_dtx_inst_;
  uint8_t num_lpc_params_;
  bool sent_cn_previous_;
  int16_t prev_frame_cng_;
  bool has_internal_fec_;
  TavroRtcACMCodecParams encoder_params_;
  std::unique_ptr<RWLockWrapper> codec_wrapper_lock_;
  uint32_t last_timestamp_;
  int32_t unique_id_;
};

}  // namespace acm2
}  // namespace TavroRTC
