// SILK as a send codec (SILK at 8000 Hz, SILKWB at 16000 Hz, 20 ms frames). A SILK payload may
// end in a separable tail, which the module sends as a second stream.
//
// The class reaches the C codec through SilkEncoderApi, the real functions unless a test has
// installed doubles with UseEncoderApiForTesting before creating the adapter.
#pragma once

#include "modules/audio_coding/main/acm2/acm_generic_codec.h"

struct TavroRtcSilkEncInst;

namespace TavroRTC {
namespace acm2 {

struct SilkEncoderApi {
  int16_t (*create)(TavroRtcSilkEncInst** inst, int32_t sample_rate, int32_t bit_rate);
  int16_t (*init)(TavroRtcSilkEncInst* inst);
  int16_t (*encode)(TavroRtcSilkEncInst* inst, const int16_t* speech, int16_t samples,
                    int16_t max_bytes, int16_t* primary_bytes, uint8_t* out);
  int16_t (*free)(TavroRtcSilkEncInst* inst);
};

class ACMSILK : public ACMGenericCodec {
 public:
  explicit ACMSILK(int16_t codec_id);
  ~ACMSILK() override;
  ACMGenericCodec* CreateInstance() override { return nullptr; }
  int SecondaryPayloadBytes() const override;

  // Null restores the real codec. Adapters keep the table they were created with.
  static void UseEncoderApiForTesting(const SilkEncoderApi* api);

 protected:
  int16_t InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) override;
  int16_t InternalInitEncoder(TavroRtcACMCodecParams* codec_params) override;
  int16_t InternalCreateEncoder() override;
  void InternalDestructEncoderInst(void* ptr_inst) override;
  void DestructEncoderSafe() override;

 private:
  const SilkEncoderApi api_;
  TavroRtcSilkEncInst* encoder_inst_ptr_;
  int32_t sample_rate_;
  int32_t bit_rate_;
  int16_t samples_per_frame_;
  int secondary_payload_bytes_;
};

}  // namespace acm2
}  // namespace TavroRTC
