// HVXC (the "HELP" rows, 2000 or 4000 bit/s) as a send codec: one 20 ms frame per call.
#pragma once

#include "modules/audio_coding/main/acm2/acm_generic_codec.h"

struct TavroRtcHvxcEncInst;

namespace TavroRTC {
namespace acm2 {

class ACMHVXC : public ACMGenericCodec {
 public:
  explicit ACMHVXC(int16_t codec_id);
  ~ACMHVXC() override;
  ACMGenericCodec* CreateInstance() override { return nullptr; }

 protected:
  int16_t InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) override;
  int16_t InternalInitEncoder(TavroRtcACMCodecParams* codec_params) override;
  int16_t InternalCreateEncoder() override;
  void InternalDestructEncoderInst(void* ptr_inst) override;
  void DestructEncoderSafe() override;

 private:
  TavroRtcHvxcEncInst* encoder_inst_ptr_;
};

}  // namespace acm2
}  // namespace TavroRTC
