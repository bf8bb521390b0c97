// HALC (16000 Hz) and PESK (32000 Hz) as send codecs. The codec has DTX of its own: the base
// never runs VAD-driven comfort noise for it, and the kind of each payload (1 empty, 2 marked by
// the codec) drives the module's DTX frame typing.
//
// The class reaches the C codec through HalcEncoderApi, the real functions unless a test has
// installed doubles with UseEncoderApiForTesting before creating the adapter.
#pragma once

#include "modules/audio_coding/main/acm2/acm_generic_codec.h"

struct HALCEncInst_t_;

namespace TavroRTC {
namespace acm2 {

struct HalcEncoderApi {
  int16_t (*create)(HALCEncInst_t_** inst, int16_t sample_rate, int32_t bit_rate);
  int16_t (*init)(HALCEncInst_t_* inst, int16_t dtx);
  int16_t (*encode)(HALCEncInst_t_* inst, const int16_t* speech, int16_t samples,
                    int16_t max_bytes, uint8_t* out, int16_t* flag);
  int16_t (*free)(HALCEncInst_t_* inst);
};

class ACMHALC : public ACMGenericCodec {
 public:
  ACMHALC(int16_t codec_id, tavro::media::MediaEngineContext* context);
  ~ACMHALC() override;
  ACMGenericCodec* CreateInstance() override { return nullptr; }
  int FrameKind() const override;

  // Null restores the real codec. Adapters keep the table they were created with.
  static void UseEncoderApiForTesting(const HalcEncoderApi* api);

 protected:
  int16_t InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) override;
  int16_t InternalInitEncoder(TavroRtcACMCodecParams* codec_params) override;
  int16_t InternalCreateEncoder() override;
  void InternalDestructEncoderInst(void* ptr_inst) override;
  void DestructEncoderSafe() override;
  int16_t SetBitRateSafe(int32_t rate) override;
  int16_t EnableDTX() override;
  int16_t DisableDTX() override;

 private:
  const HalcEncoderApi api_;
  HALCEncInst_t_* encoder_inst_ptr_;
  int32_t sample_rate_;
  int32_t packet_size_;
  int32_t bit_rate_;
  int frame_kind_;
};

}  // namespace acm2
}  // namespace TavroRTC
