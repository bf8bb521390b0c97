// RED as a send codec: registered only for its payload type; the module assembles the RED
// payloads itself, so this class never produces bytes.
#pragma once

#include "modules/audio_coding/main/acm2/acm_generic_codec.h"

namespace TavroRTC {
namespace acm2 {

class ACMRED : public ACMGenericCodec {
 public:
  explicit ACMRED(int16_t codec_id);
  ~ACMRED() override;
  ACMGenericCodec* CreateInstance() override { return nullptr; }

 protected:
  int16_t InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) override;
  int16_t InternalInitEncoder(TavroRtcACMCodecParams* codec_params) override;
  int16_t InternalCreateEncoder() override { return 0; }
  void InternalDestructEncoderInst(void*) override {}
  void DestructEncoderSafe() override {}
};

}  // namespace acm2
}  // namespace TavroRTC
