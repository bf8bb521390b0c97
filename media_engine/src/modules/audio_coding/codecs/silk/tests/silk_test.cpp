// SILK: the interface gives what the HALC core gives with the kit's control mapped onto the core's,
// concealment, the primary byte count with and without in-band redundancy, and the version text.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "modules/audio_coding/codecs/halc/interface/halc_sdk.h"
#include "modules/audio_coding/codecs/silk/interface/silk_interface.h"
#include "modules/audio_coding/codecs/silk/kit/silk_sdk.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"

namespace {

// Zeroed memory of the size the core reports for an encoder or a decoder. The destructor frees it
// even when a failed ASSERT returns from the test early.
struct CoreState {
  explicit CoreState(bool encoder) {
    int32_t size = 0;
    if (encoder)
      HALC_SDK_Get_Encoder_Size(&size);
    else
      HALC_SDK_Get_Decoder_Size(&size);
    mem = std::calloc(1, size);
  }
  ~CoreState() { std::free(mem); }
  void* mem;
};

// Runs an interface encoder and decoder in lockstep with a bare core pair on the same speech.
// Codec state carries over from frame to frame, so both sides must see the same calls in the same
// order for later packets to stay equal.
TEST(Silk, EncodeAndDecodeEqualTheCoreWithTheMappedControl) {
  for (int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    const std::vector<int16_t> speech = codec_test::LoadSpeech(rate, 3.0);
    ASSERT_FALSE(speech.empty());
    // A frame is 20 ms, 160 or 320 samples, which matches the packet size CreateEncoder sets; each
    // encode call can therefore complete a packet.
    const int frame = rate / 50;
    const int bitrate = rate == 8000 ? 10000 : 20000;

    SILKEncInst* enc = nullptr;
    ASSERT_EQ(TavroRtcSilk_CreateEncoder(&enc, rate, bitrate), 0);
    EXPECT_EQ(TavroRtcSilk_EncoderInit(enc), 0);
    SILKDecInst* dec = nullptr;
    ASSERT_EQ(TavroRtcSilk_CreateDecoder(&dec, static_cast<int16_t>(rate)), 0);
    EXPECT_EQ(TavroRtcSilk_DecoderInit(dec), 0);

    CoreState core_enc(true), core_dec(false);
    HALC_SDK_EncControl control = {};
    ASSERT_EQ(HALC_SDK_InitEncoder(core_enc.mem, &control), 0);
    // These values mirror what CreateEncoder puts in the kit's control, and are likewise set after
    // the init call. A change to the settings there has to be repeated here.
    control.API_sample_rate = rate;
    control.max_internal_sample_rate = rate;
    control.packet_size = frame;
    control.bit_rate = bitrate;
    control.complexity = 0;
    control.warping = 0;
    ASSERT_EQ(HALC_SDK_InitDecoder(core_dec.mem), 0);
    HALC_SDK_DecControl dec_control = {rate, 0, 0, 0, 0};

    int packets = 0;
    // Whole frames only: a tail shorter than one frame is dropped.
    for (size_t pos = 0; pos + frame <= speech.size(); pos += frame) {
      uint8_t ours[1250], theirs[1250];
      int16_t primary = -1;
      const int16_t n = TavroRtcSilk_Encode(enc, &speech[pos], static_cast<int16_t>(frame),
                                            sizeof ours, &primary, ours);
      // As in the kit, core_bytes passes the buffer's room in and the packet's size out.
      int16_t core_bytes = sizeof theirs, refresh = 0;
      ASSERT_EQ(HALC_SDK_Encode(core_enc.mem, &control, &speech[pos], frame, theirs, &core_bytes,
                                &refresh),
                0);
      ASSERT_EQ(n, core_bytes);
      ASSERT_EQ(std::vector<uint8_t>(ours, ours + n), std::vector<uint8_t>(theirs, theirs + n));
      EXPECT_EQ(primary, n);  // no redundancy at the init's settings
      // Nothing was emitted for this frame, so there is nothing to decode; the equality checks
      // above have still run on the empty result.
      if (n == 0) continue;
      packets++;

      std::vector<int16_t> a(frame), b(frame);
      int16_t type = -1, core_samples = 0;
      ASSERT_EQ(TavroRtcSilk_Decode(dec, ours, n, a.data(), &type), frame);
      EXPECT_EQ(type, 0);
      ASSERT_EQ(HALC_SDK_Decode(core_dec.mem, &dec_control, 0, theirs, n, b.data(), &core_samples),
                0);
      ASSERT_EQ(core_samples, frame);
      ASSERT_EQ(a, b);
    }
    // Three seconds give at most 150 packets of 20 ms. The floor makes the test fail if the speech
    // is too short or the encoder emits little, when the loop would prove nothing.
    EXPECT_GT(packets, 100);

    // Concealment: exactly one frame per call, the same as the core's.
    for (int i = 0; i < 3; i++) {
      // The buffer has room for two frames and is filled with 7, so a 7 still standing at index
      // frame shows that the call did not write past the first frame.
      std::vector<int16_t> a(2 * frame, 7), b(frame);
      int16_t core_samples = 0;
      ASSERT_EQ(TavroRtcSilk_DecodePLC(dec, a.data(), 1), frame);
      EXPECT_EQ(a[frame], 7);
      HALC_SDK_Decode(core_dec.mem, &dec_control, 1, nullptr, 0, b.data(), &core_samples);
      // Cuts off the guard half so that the sizes match for the comparison.
      a.resize(frame);
      EXPECT_EQ(a, b);
    }
    TavroRtcSilk_FreeEncoder(enc);
    TavroRtcSilk_FreeDecoder(dec);
  }
}

// With in-band redundancy switched on in the kit's control, packets carrying a copy report as
// primary the bytes before it; the rest decodes as the redundancy search finds it.
TEST(Silk, PrimaryBytesExcludeTheRedundantCopy) {
  using namespace silk_kit;
  const std::vector<int16_t> speech = codec_test::LoadSpeech(16000, 4.0);
  ASSERT_FALSE(speech.empty());
  int32_t size = 0;
  ASSERT_EQ(SKP_Silk_SDK_Get_Encoder_Size(&size), 0);
  void* state = std::calloc(1, size);
  SKP_SILK_SDK_EncControlStruct control;
  ASSERT_EQ(SKP_Silk_SDK_InitEncoder(state, &control), 0);
  control.API_sampleRate = 16000;
  control.maxInternalSampleRate = 16000;
  control.packetSize = 320;
  control.bitRate = 30000;
  control.packetLossPercentage = 20;
  control.useInBandFEC = 1;
  int with_copy = 0, packets = 0;
  // Works on the kit calls directly, because the interface has no way to switch redundancy on.
  for (size_t pos = 0; pos + 320 <= speech.size(); pos += 320) {
    uint8_t out[1250];
    int16_t bytes = sizeof out, primary = -1;
    ASSERT_EQ(SKP_Silk_SDK_Encode(state, &control, &speech[pos], 320, out, &bytes, &primary), 0);
    if (bytes == 0) continue;
    packets++;
    HALC_SDK_TOC toc;
    HALC_SDK_get_TOC(out, bytes, &toc);
    ASSERT_EQ(toc.corrupt, 0);
    // An offset of 0 means that the packet carries no copy, so all its bytes count as primary.
    if (toc.in_band_fec_offset == 0) {
      EXPECT_EQ(primary, bytes);
      continue;
    }
    uint8_t copy[1024];
    int16_t copy_bytes = 0;
    // The search extracts the copy on its own, giving a second source for its length. If a
    // 100-byte packet holds a 30-byte copy, primary must be 70 and bytes 70 to 99 must equal the
    // extracted copy.
    HALC_SDK_search_for_LBRR(out, bytes, toc.in_band_fec_offset, copy, &copy_bytes);
    ASSERT_GT(copy_bytes, 0);
    EXPECT_EQ(primary, bytes - copy_bytes);
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + copy_bytes),
              std::vector<uint8_t>(out + primary, out + bytes));
    with_copy++;
  }
  // Keeps the test from passing on packets without a copy alone: more than a quarter must have
  // reached the comparison.
  EXPECT_GT(with_copy, packets / 4);
  std::free(state);
}

TEST(Silk, RefusesBadArgumentsAndCopiesItsVersion) {
  // Starts from a bogus non-null pointer, so the null check below proves that a refused creation
  // clears the output.
  SILKEncInst* enc = reinterpret_cast<SILKEncInst*>(1);
  EXPECT_EQ(TavroRtcSilk_CreateEncoder(&enc, 12000, 10000), -1);
  EXPECT_EQ(enc, nullptr);
  SILKDecInst* dec = reinterpret_cast<SILKDecInst*>(1);
  EXPECT_EQ(TavroRtcSilk_CreateDecoder(&dec, 32000), -1);
  EXPECT_EQ(dec, nullptr);
  EXPECT_EQ(TavroRtcSilk_FreeEncoder(nullptr), 0);
  EXPECT_EQ(TavroRtcSilk_FreeDecoder(nullptr), 0);

  // The encoder takes whole 10 ms blocks only: the kit's error becomes -1.
  ASSERT_EQ(TavroRtcSilk_CreateEncoder(&enc, 8000, 10000), 0);
  std::vector<int16_t> pcm(160);
  uint8_t out[1250];
  int16_t primary = 0;
  // At 8000 Hz a 10 ms block is 80 samples, so 75 is refused. The next call's 80 samples are valid
  // but fill only half of the 160-sample packet, hence 0 bytes.
  EXPECT_EQ(TavroRtcSilk_Encode(enc, pcm.data(), 75, sizeof out, &primary, out), -1);
  EXPECT_EQ(TavroRtcSilk_Encode(enc, pcm.data(), 80, sizeof out, &primary, out), 0);
  TavroRtcSilk_FreeEncoder(enc);

  char text[8];
  EXPECT_EQ(TavroRtcSilk_Version(text, 6), -1);
  EXPECT_EQ(TavroRtcSilk_Version(text, 7), 0);
  EXPECT_STREQ(text, "1.0.9\n");
}

}  // namespace
