/*
 * Sorts the frames that NetEq delivers into running counters by speech type, and counts frames of
 * generated silence separately.
 */
#include "modules/audio_coding/main/acm2/call_statistics.h"

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace acm2 {

void CallStatistics::DecodedByNetEq(AudioFrame::SpeechType speech_type) {
  ++decoding_stat_.calls_to_neteq;
  switch (speech_type) {
    case AudioFrame::kNormalSpeech:
      ++decoding_stat_.decoded_normal;
      break;
    case AudioFrame::kPLC:
      ++decoding_stat_.decoded_plc;
      break;
    case AudioFrame::kCNG:
      ++decoding_stat_.decoded_cng;
      break;
    case AudioFrame::kPLCCNG:
      ++decoding_stat_.decoded_plc_cng;
      break;
    case AudioFrame::kUndefined:
      TAVRO_CHECK(false);
      break;
    // Such a type adds to calls_to_neteq alone, so the decoded counters can sum to less than it.
    default:
      break;
  }
}

void CallStatistics::DecodedBySilenceGenerator() { ++decoding_stat_.calls_to_silence_generator; }

}  // namespace acm2
}  // namespace TavroRTC
