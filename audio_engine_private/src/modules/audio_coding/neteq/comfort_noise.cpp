/*
 * Turns received SID payloads into decoder state and draws blocks of noise from it.
 * UpdateParameters makes the payload's decoder the active one; Generate asks the database for that
 * decoder and fails when there is none. The first block after Reset is made longer by the overlap,
 * which is blended into the tail of the sync buffer and then taken off the output.
 */
#include "modules/audio_coding/neteq/comfort_noise.h"

#include <algorithm>
#include <cstring>

#include "modules/audio_coding/codecs/cng/interface/cng.h"
#include "modules/audio_coding/neteq/dsp_helper.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

// The overlap lasts 0.625 ms: 5 samples at 8 kHz, 30 at 48 kHz. Both pointers are borrowed and
// must outlive this object.
ComfortNoise::ComfortNoise(int fs_hz, DecoderDatabase* decoder_database, SyncBuffer* sync_buffer)
    : fs_hz_(fs_hz),
      overlap_length_(static_cast<size_t>(fs_hz / 1600)),
      decoder_database_(decoder_database),
      sync_buffer_(sync_buffer) {
  std::memset(scratch_, 0, sizeof(scratch_));
}

ComfortNoise::~ComfortNoise() = default;

void ComfortNoise::Reset() {
  first_call_ = true;
  internal_error_code_ = 0;
}

int ComfortNoise::UpdateParameters(Packet* packet) {
  TAVRO_CHECK(packet != nullptr);
  AudioDecoder* cng_decoder = decoder_database_->GetDecoder(packet->header.payloadType);
  if (cng_decoder == nullptr) {
    delete packet;  // frees the payload too
    return kCngUnknownPayloadType;
  }
  decoder_database_->SetActiveCngDecoder(packet->header.payloadType);
  CNG_dec_inst* instance = static_cast<CNG_dec_inst*>(cng_decoder->state());
  const int16_t result = TavroRtcCng_UpdateSid(
      instance, packet->payload,
      static_cast<int16_t>(std::min(packet->payload_length, 32767)));
  // The payload is needed only until the SID update returns, so a refused packet is freed here as
  // well.
  delete packet;
  if (result < 0) {
    internal_error_code_ = TavroRtcCng_GetErrorCodeDec(instance);
    return kCngInternalError;
  }
  return kCngOk;
}

int ComfortNoise::Generate(size_t requested_length, AudioMultiVector* output) {
  TAVRO_CHECK(fs_hz_ == 8000 || fs_hz_ == 16000 || fs_hz_ == 32000 || fs_hz_ == 48000);
  if (output->Channels() != 1) return kCngMultiChannel;

  size_t number_of_samples = requested_length;
  if (first_call_) number_of_samples += overlap_length_;
  output->Clear();
  output->AssertSize(number_of_samples);

  AudioDecoder* cng_decoder = decoder_database_->GetActiveCngDecoder();
  if (cng_decoder == nullptr) return kCngUnknownPayloadType;
  CNG_dec_inst* instance = static_cast<CNG_dec_inst*>(cng_decoder->state());

  // The generator refuses more than kMaxGenerate samples; that too is reported as its error.
  const int16_t count = static_cast<int16_t>(std::min<size_t>(number_of_samples, 32767));
  int result = -1;
  if (number_of_samples <= kMaxGenerate) {
    result = TavroRtcCng_Generate(instance, scratch_, count, first_call_ ? 1 : 0);
  }
  if (result < 0) {
    internal_error_code_ = TavroRtcCng_GetErrorCodeDec(instance);
    output->Clear();
    // The caller still gets a full block, of silence. first_call_ stays set, so the next block
    // that succeeds does the fade.
    output->AssertSize(requested_length);  // zeros
    return kCngInternalError;
  }
  (*output)[0].OverwriteAt(scratch_, number_of_samples, 0);

  if (first_call_) {
    // Fade the end of the sync buffer into the noise.
    const DspHelper::OverlapWindows windows = DspHelper::Windows(fs_hz_);
    AudioVector& sync = sync_buffer_->Channel(0);
    const size_t start = sync.Size() - overlap_length_;
    int16_t mute = windows.mute_start;
    int16_t unmute = windows.unmute_start;
    // The weights are Q15; adding 16384, one half, rounds before the shift.
    for (size_t i = 0; i < overlap_length_; ++i) {
      sync[start + i] = static_cast<int16_t>(
          (sync[start + i] * mute + (*output)[0][i] * unmute + 16384) >> 15);
      mute = static_cast<int16_t>(mute + windows.mute_increment);
      unmute = static_cast<int16_t>(unmute + windows.unmute_increment);
    }
    // These samples now live in the sync buffer; dropping them leaves exactly requested_length.
    output->PopFront(overlap_length_);
  }
  first_call_ = false;
  return kCngOk;
}

}  // namespace TavroRTC
