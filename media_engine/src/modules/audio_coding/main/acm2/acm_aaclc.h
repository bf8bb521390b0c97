// AAC-LC as a send codec (rows HWAAC, AACLC and AACLC_2ch) over the AAC codec interface. Packet
// frames of 960 samples feed access units of 1024, so most frames give one access unit and,
// regularly, one gives none (0 bytes) while the queue refills. AACLC payloads keep their 7-byte
// ADTS header; HWAAC payloads go without it.
//
// Bit rates: HWAAC runs at 24000 bit/s; AACLC and AACLC_2ch at the chat engine's configured AAC
// bit rate, where 0 (none configured) means the encoder's own default.
#pragma once

#include <memory>

#include "modules/audio_coding/main/acm2/acm_aac_queue.h"
#include "modules/audio_coding/main/acm2/acm_generic_codec.h"

struct TavroRtcAacEncInst;

namespace TavroRTC {
namespace acm2 {

class ACMAACLC : public ACMGenericCodec {
 public:
  ACMAACLC(int16_t codec_id, tavro::media::MediaEngineContext* context,
           int32_t configured_aac_bitrate);
  ~ACMAACLC() override;
  ACMGenericCodec* CreateInstance() override { return nullptr; }
  // Empties the queue and starts a new encoder instance with the current settings.
  void FlushEncoder() override;

 protected:
  int16_t InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) override;
  int16_t InternalInitEncoder(TavroRtcACMCodecParams* codec_params) override;
  int16_t InternalCreateEncoder() override;
  void InternalDestructEncoderInst(void* ptr_inst) override;
  void DestructEncoderSafe() override;
  // -2 without an encoder; else the rate in whole kbit/s, at least 44, at most the configured
  // AAC bit rate (0 when none), is applied and returned in kbit/s.
  int16_t SetBitRateSafe(int32_t rate) override;

 private:
  TavroRtcAacEncInst* encoder_inst_ptr_;
  int32_t sample_rate_;
  int16_t channels_;
  int32_t bit_rate_;
  const int32_t configured_bit_rate_;
  std::unique_ptr<Int16RingBuffer> fifo_;  // created at encoder initialisation
  std::unique_ptr<int16_t[]> pcm_;
};

}  // namespace acm2
}  // namespace TavroRTC
