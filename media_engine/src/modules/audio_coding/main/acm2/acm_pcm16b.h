// 16-bit linear PCM (L16) as a send codec: big-endian samples, one channel or two interleaved.
#pragma once

#include "modules/audio_coding/main/acm2/acm_generic_codec.h"

namespace TavroRTC {
namespace acm2 {

class ACMPCM16B : public ACMGenericCodec {
 public:
  explicit ACMPCM16B(int16_t codec_id);
  ~ACMPCM16B() override;
  ACMGenericCodec* CreateInstance() override { return nullptr; }

 protected:
  int16_t InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) override;
  int16_t InternalInitEncoder(TavroRtcACMCodecParams*) override { return 0; }
  int16_t InternalCreateEncoder() override { return 0; }
  void InternalDestructEncoderInst(void*) override {}
  void DestructEncoderSafe() override;
};

}  // namespace acm2
}  // namespace TavroRTC
