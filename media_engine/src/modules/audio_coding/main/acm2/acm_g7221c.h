// G.722.1 Annex C as a send codec at 48000, 32000 or 24000 bit/s: 320 samples per call to the
// codec, which answers with a whole 640-sample frame every second call.
#pragma once

#include "modules/audio_coding/main/acm2/acm_generic_codec.h"

struct TavroRtcG7221CEncInst;

namespace TavroRTC {
namespace acm2 {

class ACMG722_1C : public ACMGenericCodec {
 public:
  explicit ACMG722_1C(int16_t codec_id);
  ~ACMG722_1C() override;
  ACMGenericCodec* CreateInstance() override { return nullptr; }

 protected:
  int16_t InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) override;
  int16_t InternalInitEncoder(TavroRtcACMCodecParams* codec_params) override;
  int16_t InternalCreateEncoder() override;
  void InternalDestructEncoderInst(void* ptr_inst) override;
  void DestructEncoderSafe() override;

 private:
  int32_t operational_rate_;
  TavroRtcG7221CEncInst* encoder_inst_ptr_;
};

}  // namespace acm2
}  // namespace TavroRTC
