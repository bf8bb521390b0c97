// G.722 as a send codec, mono or stereo (one encoder per channel, the two code streams
// interleaved by nibbles as the stereo G.722 decoder reads them). G.722's RTP clock runs at
// 8000 Hz, so block timestamps are halved on the way in.
#pragma once

#include <memory>

#include "modules/audio_coding/main/acm2/acm_generic_codec.h"

struct TavroRtc_g722_state;

namespace TavroRTC {
namespace acm2 {

class ACMG722 : public ACMGenericCodec {
 public:
  explicit ACMG722(int16_t codec_id);
  ~ACMG722() override;
  ACMGenericCodec* CreateInstance() override { return nullptr; }

 protected:
  int32_t Add10MsDataSafe(uint32_t timestamp, const int16_t* data, uint16_t length_per_channel,
                          uint8_t audio_channel) override;
  int16_t InternalEncode(uint8_t* bitstream, int16_t* bitstream_len_byte) override;
  int16_t InternalInitEncoder(TavroRtcACMCodecParams* codec_params) override;
  int16_t InternalCreateEncoder() override;
  void InternalDestructEncoderInst(void* ptr_inst) override;
  void DestructEncoderSafe() override;

 private:
  struct EncoderPair {
    TavroRtc_g722_state* left = nullptr;
    TavroRtc_g722_state* right = nullptr;
  };
  std::unique_ptr<EncoderPair> encoders_;
};

}  // namespace acm2
}  // namespace TavroRTC
