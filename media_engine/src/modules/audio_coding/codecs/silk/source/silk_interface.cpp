// The SILK codec interface: sizes, creates and configures the kit's states and turns every kit
// error into -1.
#include "modules/audio_coding/codecs/silk/interface/silk_interface.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "modules/audio_coding/codecs/silk/kit/silk_sdk.h"

using silk_kit::SKP_SILK_SDK_DecControlStruct;
using silk_kit::SKP_SILK_SDK_EncControlStruct;

// The instance owns state, a heap block that only the kit interprets. control is kept beside it
// because the kit takes it again on every encode call, not just at creation.
struct TavroRtcSilkEncInst {
  void* state = nullptr;
  SKP_SILK_SDK_EncControlStruct control;
};

struct TavroRtcSilkDecInst {
  void* state = nullptr;
  SKP_SILK_SDK_DecControlStruct control;
};

namespace {

// Kit states hold 64-bit fields.
void* AllocateState(int32_t bytes) {
  // A negative size would turn into a huge size_t in the cast below, so it is refused here. calloc
  // zeroes the block and aligns it for any fundamental type, which covers those 64-bit fields.
  if (bytes <= 0) return nullptr;
  void* p = std::calloc(1, static_cast<size_t>(bytes));
  return p;
}

}  // namespace

extern "C" {

int16_t TavroRtcSilk_CreateEncoder(SILKEncInst** out, int32_t sample_rate, int32_t bit_rate) {
  if (!out) return -1;
  *out = nullptr;
  if (sample_rate != 8000 && sample_rate != 16000) return -1;
  auto* inst = new (std::nothrow) TavroRtcSilkEncInst();
  if (!inst) return -1;
  int32_t size = 0;
  // AllocateState runs only if the size query succeeded. On either failure state is still null, so
  // deleting the instance releases everything.
  if (silk_kit::SKP_Silk_SDK_Get_Encoder_Size(&size) != 0 ||
      (inst->state = AllocateState(size)) == nullptr) {
    delete inst;
    return -1;
  }
  std::memset(&inst->control, 0, sizeof inst->control);
  // From here the instance owns a kit state, so a failure goes through the free function, which
  // releases both blocks. The settings below come after this call because it takes the control by
  // mutable pointer and could overwrite them.
  if (silk_kit::SKP_Silk_SDK_InitEncoder(inst->state, &inst->control) != 0) {
    TavroRtcSilk_FreeEncoder(inst);
    return -1;
  }
  inst->control.API_sampleRate = sample_rate;
  inst->control.maxInternalSampleRate = sample_rate;
  // One packet is 20 ms of input: 160 samples at 8000 Hz, 320 at 16000 Hz.
  inst->control.packetSize = sample_rate / 1000 * 20;
  inst->control.bitRate = bit_rate;
  inst->control.complexity = 0;
  *out = inst;
  return 0;
}

// Creation has already initialised the state, so this changes nothing; calling it in mid-stream
// does not reset the encoder.
int16_t TavroRtcSilk_EncoderInit(SILKEncInst*) { return 0; }

int16_t TavroRtcSilk_Encode(SILKEncInst* inst, const int16_t* speech, int16_t samples,
                            int16_t max_bytes, int16_t* primary_bytes, uint8_t* out) {
  if (!inst || !primary_bytes) return -1;
  // bytes carries the room of out into the call and the written size back, so a result of 0 means
  // that the packet is still filling, not an error.
  int16_t bytes = max_bytes;
  *primary_bytes = 0;
  if (silk_kit::SKP_Silk_SDK_Encode(inst->state, &inst->control, speech, samples, out, &bytes,
                                    primary_bytes) != 0)
    return -1;
  return bytes;
}

int16_t TavroRtcSilk_FreeEncoder(SILKEncInst* inst) {
  if (inst) std::free(inst->state);
  delete inst;
  return 0;
}

int16_t TavroRtcSilk_CreateDecoder(SILKDecInst** out, int16_t sample_rate) {
  if (!out) return -1;
  *out = nullptr;
  if (sample_rate != 8000 && sample_rate != 16000) return -1;
  auto* inst = new (std::nothrow) TavroRtcSilkDecInst();
  if (!inst) return -1;
  int32_t size = 0;
  if (silk_kit::SKP_Silk_SDK_Get_Decoder_Size(&size) != 0 ||
      (inst->state = AllocateState(size)) == nullptr) {
    delete inst;
    return -1;
  }
  std::memset(&inst->control, 0, sizeof inst->control);
  if (silk_kit::SKP_Silk_SDK_InitDecoder(inst->state) != 0) {
    TavroRtcSilk_FreeDecoder(inst);
    return -1;
  }
  inst->control.API_sampleRate = sample_rate;
  *out = inst;
  return 0;
}

int16_t TavroRtcSilk_DecoderInit(SILKDecInst*) { return 0; }

int16_t TavroRtcSilk_Decode(SILKDecInst* inst, const uint8_t* payload, int16_t bytes, int16_t* out,
                            int16_t* speech_type) {
  // Set before the argument checks, so the caller gets a defined speech type even when decoding
  // fails.
  if (speech_type) *speech_type = 0;
  if (!inst || !out || bytes < 0 || (bytes > 0 && !payload)) return -1;
  int16_t samples = 0;
  if (silk_kit::SKP_Silk_SDK_Decode(inst->state, &inst->control, 0, payload, bytes, out,
                                    &samples) != 0)
    return -1;
  return samples;
}

// The unnamed last argument is ignored: one call conceals one frame whatever count is passed, so a
// longer gap takes repeated calls.
int16_t TavroRtcSilk_DecodePLC(SILKDecInst* inst, int16_t* out, int16_t) {
  if (!inst || !out) return -1;
  int16_t samples = 0;
  if (silk_kit::SKP_Silk_SDK_Decode(inst->state, &inst->control, 1, nullptr, 0, out, &samples) !=
      0)
    return -1;
  return samples;
}

int16_t TavroRtcSilk_FreeDecoder(SILKDecInst* inst) {
  if (inst) std::free(inst->state);
  delete inst;
  return 0;
}

int16_t TavroRtcSilk_Version(char* text, int16_t capacity) {
  static const char kVersion[] = "1.0.9\n";
  // The text has six characters and its terminator needs a seventh byte: a capacity of 6 is
  // refused and 7 is enough. The copy uses sizeof, which includes the terminator.
  if (!text || static_cast<int>(std::strlen(kVersion)) >= capacity) return -1;
  std::memcpy(text, kVersion, sizeof kVersion);
  return 0;
}

}  // extern "C"
