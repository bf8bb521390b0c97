// The codec-table operations of the module's interface, for the chat engine's enumeration.
#include "modules/audio_coding/main/acm2/interface/audio_coding_module.h"

#include "modules/audio_coding/main/acm2/acm_codec_database.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

int AudioCodingModule::NumberOfCodecs() { return acm2::ACMCodecDB::kNumCodecs; }

int AudioCodingModule::CodecByIndex(int index, CodecInst* codec) {
  return acm2::ACMCodecDB::Codec(index, codec);
}

// For an unknown codec the struct is marked unusable (empty name, pltype -1) and -1 is returned;
// its channels field is left untouched.
int AudioCodingModule::Codec(const char* payload_name, CodecInst* codec, int sampling_freq_hz,
                             int channels, int rate) {
  const int codec_id = acm2::ACMCodecDB::CodecId(payload_name, sampling_freq_hz, channels, rate);
  if (codec_id < 0) {
    codec->plname[0] = '\0';
    codec->pltype = -1;
    codec->pacsize = 0;
    codec->plfreq = 0;
    codec->rate = 0;
    return -1;
  }
  acm2::ACMCodecDB::Codec(codec_id, codec);
  // The table row's channel count gives way to the requested one, so asking for 2 channels returns
  // 2 whatever the row holds.
  codec->channels = channels;
  return 0;
}

// Looks up the id alone; a negative result means no match.
int AudioCodingModule::Codec(const char* payload_name, int sampling_freq_hz, int channels,
                             int rate) {
  return acm2::ACMCodecDB::CodecId(payload_name, sampling_freq_hz, channels, rate);
}

bool AudioCodingModule::IsCodecValid(const CodecInst& codec) {
  // CodecNumber needs somewhere to write the mirror id; the value is not used here. The trace id
  // is -1 because this check belongs to no module instance.
  int mirror_id = 0;
  if (acm2::ACMCodecDB::CodecNumber(codec, &mirror_id) < 0) {
    Trace::Add(kTraceError, kTraceAudioCoding, -1, "Invalid codec setting");
    return false;
  }
  return true;
}

}  // namespace TavroRTC
