/*
 * Both hooks report success without touching their arguments, so an encode yields zero bytes and
 * leaves *bitstream_len_byte as it was.
 */
#include "modules/audio_coding/main/acm2/acm_red.h"

namespace TavroRTC {
namespace acm2 {

ACMRED::ACMRED(int16_t codec_id) { codec_id_ = codec_id; }

ACMRED::~ACMRED() {}

int16_t ACMRED::InternalEncode(uint8_t*, int16_t*) { return 0; }

int16_t ACMRED::InternalInitEncoder(TavroRtcACMCodecParams*) { return 0; }

}  // namespace acm2
}  // namespace TavroRTC
