// The encoder's bytes over the speech fixture, as digests: the codec interface at every coding
// mode, and the core API over its other roads (internal rates, the delayed-decision quantiser,
// redundancy under loss, DTX, two-frame packets, an input resampled from 48 kHz). The stream is
// a frozen format and work on the encoder's speed must leave every byte where it was: a change
// here is a change of output, to be made on purpose or not at all.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

#include "halc_analysis_signals.h"
#include "modules/audio_coding/codecs/halc/interface/halc_encoder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_interface.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sdk.h"

namespace {

// FNV-1a over each packet's length (two bytes) and its bytes, so that empty packets count.
struct OutputDigest {
  uint64_t value = 1469598103934665603ull;
  void add(const uint8_t* p, size_t n) {
    const uint8_t len[2] = {(uint8_t)(n >> 8), (uint8_t)n};
    for (uint8_t b : len) value = (value ^ b) * 1099511628211ull;
    for (size_t i = 0; i < n; i++) value = (value ^ p[i]) * 1099511628211ull;
  }
};

struct InterfaceDigestCase {
  int rate, bit_rate, mode;
  uint64_t digest;
};

TEST(HalcEncoderOutput, InterfaceBytesAtEveryModeAreUnchanged) {
  const InterfaceDigestCase cases[] = {
      {16000, 9600, 0, 0x5c79b214e6d55d35ull},
      {16000, 9600, 1, 0xac876fc24e38e4acull},
      {16000, 9600, 2, 0x9c7a6967b37e42b1ull},
      {16000, 9600, 3, 0xf63186b433ce3b31ull},
      {32000, 18000, 0, 0x422257a99754cad1ull},
      {32000, 18000, 1, 0x97d8feda74536eabull},
      {32000, 18000, 2, 0xfa48dbf777099054ull},
      {32000, 18000, 3, 0x5daada080883e0d2ull},
  };
  for (const InterfaceDigestCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.bit_rate << " bit/s, mode " << c.mode);
    std::vector<int16_t> speech = halc_test::SpeechAt(c.rate);
    speech.resize((size_t)c.rate * 4);
    HALC_EncoderConfig config = {c.mode, c.bit_rate, c.rate, 0};
    HALC_Encoder* enc = HALC_Encoder_Init(&config);
    ASSERT_NE(enc, nullptr);
    const int n = c.rate / 50;
    std::vector<uint8_t> out(2 * (size_t)n);
    OutputDigest d;
    for (int f = 0; (f + 1) * n <= (int)speech.size(); f++) {
      int16_t refresh = 0;
      const int bytes = HALC_Encoder_Encode(enc, &speech[(size_t)f * n], out.data(), (int)out.size(), &refresh);
      ASSERT_GE(bytes, 0);
      d.add(out.data(), (size_t)bytes);
    }
    HALC_Encoder_Uninit(enc);
    EXPECT_EQ(c.digest, d.value) << "digest 0x" << std::hex << d.value;
  }
}

struct CoreDigestCase {
  const char* name;
  int api_hz, max_internal_hz, bit_rate, complexity, warping, loss, fec, dtx, packet_ms;
  uint64_t digest;
};

TEST(HalcEncoderOutput, CoreBytesOnEveryRoadAreUnchanged) {
  const CoreDigestCase cases[] = {
      {"8 kHz, warping off", 8000, 8000, 8000, 0, 0, 0, 0, 0, 20, 0xddc5958cd088681full},
      {"12 kHz, delayed decision, redundancy", 12000, 12000, 18000, 2, 1, 10, 1, 0, 20, 0x7013070113a165e3ull},
      {"16 kHz, complexity 1, redundancy", 16000, 16000, 20000, 1, 1, 10, 1, 0, 20, 0x7dea5a73bf60a5c8ull},
      {"24 kHz, delayed decision", 24000, 24000, 30000, 2, 1, 0, 0, 0, 20, 0xceee3cf111167aefull},
      {"16 kHz, DTX", 16000, 16000, 12000, 0, 1, 0, 0, 1, 20, 0xe4a4532b4b97966eull},
      {"8 kHz, 40 ms packets", 8000, 8000, 10000, 0, 1, 0, 0, 0, 40, 0xab91bc0ac3c237b7ull},
      {"48 kHz input, 24 kHz core", 48000, 24000, 25000, 1, 1, 5, 1, 0, 20, 0x60463feb8b96a546ull},
  };
  for (const CoreDigestCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HALC_encoder_state> enc(new HALC_encoder_state);
    HALC_SDK_EncControl ctl{};
    ASSERT_EQ(0, HALC_SDK_InitEncoder(enc.get(), &ctl));
    ctl.API_sample_rate = c.api_hz;
    ctl.max_internal_sample_rate = c.max_internal_hz;
    ctl.packet_size = c.api_hz * c.packet_ms / 1000;
    ctl.bit_rate = c.bit_rate;
    ctl.packet_loss_percentage = c.loss;
    ctl.complexity = c.complexity;
    ctl.warping = c.warping;
    ctl.use_in_band_fec = c.fec;
    ctl.use_dtx = c.dtx;
    std::vector<int16_t> speech = halc_test::SpeechAt(c.api_hz);
    speech.resize((size_t)c.api_hz * 4);
    const int n = c.api_hz / 50;
    OutputDigest d;
    std::vector<uint8_t> out(1250);
    for (int f = 0; (f + 1) * n <= (int)speech.size(); f++) {
      int16_t bytes = (int16_t)out.size(), refresh = 0;
      ASSERT_EQ(0, HALC_SDK_Encode(enc.get(), &ctl, &speech[(size_t)f * n], n, out.data(), &bytes, &refresh));
      d.add(out.data(), (size_t)bytes);
      d.add(reinterpret_cast<const uint8_t*>(&refresh), 1);
    }
    EXPECT_EQ(c.digest, d.value) << "digest 0x" << std::hex << d.value;
  }
}

}  // namespace
