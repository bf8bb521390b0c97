// HE-AAC as a send codec (rows HEAAC and HEAAC_2ch): 1920-sample packet frames feed access
// units of 2048. The AAC codec interface has no SBR encoder, so initialisation fails and these
// rows cannot be registered for sending.
#pragma once

#include <memory>

#include "modules/audio_coding/main/acm2/acm_aac_queue.h"
#include "modules/audio_coding/main/acm2/acm_generic_codec.h"

struct TavroRtcAacEncInst;

namespace TavroRTC {
namespace acm2 {

class ACMHEAAC : public ACMGenericCodec {
 public:
  ACMHEAAC(int16_t codec_id, tavro::media::MediaEngineContext* context,
           int32_t configured_aac_bitrate);
  ~ACMHEAAC() override;
  ACMGenericCodec* CreateInstance() override { return nullptr; }
  // Empties the queue and starts a new encoder instance with the current settings.
  void FlushEncoder() override;

 protected:
  int16_t InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) override;
  int16_t InternalInitEncoder(TavroRtcACMCodecParams* codec_params) override;
  int16_t InternalCreateEncoder() override;
  void InternalDestructEncoderInst(void* ptr_inst) override;
  void DestructEncoderSafe() override;

 private:
  TavroRtcAacEncInst* encoder_inst_ptr_;
  int32_t sample_rate_;
  int16_t channels_;
  int32_t bit_rate_;
  std::unique_ptr<Int16RingBuffer> fifo_;  // created at encoder initialisation
  std::unique_ptr<int16_t[]> pcm_;
};

}  // namespace acm2
}  // namespace TavroRTC
