// The HALC/PESK decoder on payloads from the network, through the codec interface the jitter
// buffer calls: one decoder per input takes payload after payload (an empty record is a lost
// one). Every payload of one byte or more gives exactly one frame of N samples (320 at 16 kHz,
// 640 at 32 kHz) into an output buffer of exactly N samples, so ASan sees a longer write; an
// empty one gives 0.
//
// Input: byte 0 picks the rate (bit 0: PESK at 32 kHz, else HALC at 16 kHz); then records of
// u16 length and the payload. Seeds: voiced and unvoiced sequences made by the stream builder of
// the decoder's tests (halc_stream_builder), and speech from the encoder with DTX (empty
// payloads), in-band redundancy (payloads carrying a second stream) and 40 ms core packets.
#include <vector>

#include "fuzz_support.h"
#include "modules/audio_coding/codecs/halc/interface/halc_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  tavro::fuzz::input_reader in(data, size);
  const int16_t rate = (in.u8() & 1) ? 32000 : 16000;
  const int16_t frame = rate / 50;
  HALCDecInst_t* decoder = nullptr;
  FUZZ_CHECK(TavroRtcHalc_CreateDecoder(&decoder, rate) == 0 && decoder != nullptr,
             "no decoder for %d Hz", rate);
  FUZZ_CHECK(TavroRtcHalc_DecoderInit(decoder) == 0, "decoder init");
  while (!in.empty()) {
    size_t got = 0;
    const size_t want = in.u16();
    const uint8_t* bytes = in.bytes(want > 32767 ? 32767 : want, &got);
    // Heap copies of exactly the payload and the frame: an access past either is caught.
    std::vector<uint8_t> payload(bytes, bytes + got);
    std::vector<int16_t> out(static_cast<size_t>(frame));
    int16_t speech_type = -1;
    const int16_t n = TavroRtcHalc_Decode(decoder, payload.empty() ? nullptr : payload.data(),
                                          static_cast<int16_t>(got), out.data(), &speech_type);
    FUZZ_CHECK(n == (got == 0 ? 0 : frame), "%d samples from %zu bytes at %d Hz", n, got, rate);
  }
  TavroRtcHalc_FreeDecoder(decoder);
  return 0;
}
