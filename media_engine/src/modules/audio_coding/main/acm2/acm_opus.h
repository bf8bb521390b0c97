// Opus as a send codec (rows OPUS, OPUSSWB, OPUSFB), mono, voice application, no internal DTX
// or FEC. OPUSSWB runs a 16000 Hz encoder on its 32000 Hz samples, as the streams of this
// system always have.
#pragma once

#include "modules/audio_coding/main/acm2/acm_generic_codec.h"

struct TavroRtcOpusEncInst;

namespace TavroRTC {
namespace acm2 {

class ACMOpus : public ACMGenericCodec {
 public:
  explicit ACMOpus(int16_t codec_id);
  ~ACMOpus() override;
  ACMGenericCodec* CreateInstance() override { return nullptr; }
  int SetOpusMaxBandwidth(int) override { return -1; }
  int SetFEC(bool) override { return -1; }
  int SetPacketLossRate(int) override { return -1; }

 protected:
  int16_t InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) override;
  int16_t InternalInitEncoder(TavroRtcACMCodecParams* codec_params) override;
  int16_t InternalCreateEncoder() override { return 0; }
  void InternalDestructEncoderInst(void* ptr_inst) override;
  void DestructEncoderSafe() override;
  int16_t SetBitRateSafe(int32_t rate) override;

 private:
  TavroRtcOpusEncInst* encoder_inst_ptr_;
  uint16_t sample_freq_;
  int32_t bitrate_;
  int channels_;
};

}  // namespace acm2
}  // namespace TavroRTC
