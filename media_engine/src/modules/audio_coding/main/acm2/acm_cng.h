// Comfort noise as a send codec: it can be created but never initialised, so it never encodes;
// comfort noise on the send path comes from the base's VAD-driven DTX.
#pragma once

#include "modules/audio_coding/main/acm2/acm_generic_codec.h"

namespace TavroRTC {
namespace acm2 {

class ACMCNG : public ACMGenericCodec {
 public:
  explicit ACMCNG(int16_t codec_id);
  ~ACMCNG() override;
  ACMGenericCodec* CreateInstance() override { return nullptr; }

 protected:
  int16_t InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) override;
  int16_t InternalInitEncoder(TavroRtcACMCodecParams* codec_params) override;
  int16_t InternalCreateEncoder() override;
  void InternalDestructEncoderInst(void* ptr_inst) override;
  void DestructEncoderSafe() override;
  int16_t EnableDTX() override { return -1; }
  int16_t DisableDTX() override { return -1; }

 private:
  CNG_enc_inst* encoder_inst_ptr_;
  int16_t samp_freq_hz_;
};

}  // namespace acm2
}  // namespace TavroRTC
