/*
 * Drives the stereo separator through BssImpl over a fake owner, one 10 ms frame at a time.
 * BssLoad plays the part of the surrounding module: it fills a frame, deinterleaves it into an
 * AudioBuffer and, at 32 kHz, splits it into bands, so that ProcessCaptureAudio finds its input in
 * place. The audio tests then compare band samples taken before and after that call. The last test
 * needs no audio and looks at which arguments the setters accept before and after Enable.
 */
#include "modules/audio_processing/bss_impl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "fake_apm_owner.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/interface/module_common_types.h"

namespace {

using TavroRTC::AudioBuffer;
using TavroRTC::AudioFrame;
using TavroRTC::BssImpl;

// Only 32 kHz is split, giving 160 samples in each of two bands. At 8 and 16 kHz
// low_pass_split_data already gives the whole frame after deinterleaving, so the tests read the
// same accessor at each rate. interleaved must hold rate / 100 * channels samples.
void BssLoad(AudioBuffer* buffer, AudioFrame* frame, const int16_t* interleaved, int rate,
             int channels) {
  const int n = rate / 100;
  frame->sample_rate_hz_ = rate;
  frame->num_channels_ = channels;
  frame->samples_per_channel_ = n;
  std::copy(interleaved, interleaved + n * channels, frame->data_);
  buffer->DeinterleaveFrom(frame);
  if (rate == 32000) {
    for (int c = 0; c < channels; ++c) {
      TavroRtcSpl_AnalysisQMF(buffer->data(c), buffer->low_pass_split_data(c),
                              buffer->high_pass_split_data(c), buffer->analysis_filter_state1(c),
                              buffer->analysis_filter_state2(c));
    }
  }
}

TEST(BssImpl, MonoPassesAndStereoChannelsBecomeIdentical) {
  for (int rate : {16000, 32000}) {
    SCOPED_TRACE(rate);
    const int n = rate / 100;
    const std::vector<int16_t> speech = codec_test::LoadSpeech(rate, 3.0);
    tavro_test::FakeApmOwner owner;
    owner.sample_rate = rate;
    owner.output_channels = 2;
    BssImpl bss(&owner);
    ASSERT_EQ(bss.Enable(true), 0);
    AudioFrame frame;
    AudioBuffer mono(1, n), stereo(2, n);
    std::vector<int16_t> two(2 * n);
    // Comes to 160 at both rates: 320 samples halved at 32 kHz, the whole frame at 16 kHz.
    const int split = rate == 32000 ? 160 : n;
    int changed = 0;
    // The extra 8 keeps speech[i + k + 8] below inside the vector for the last k.
    for (size_t i = 0; i + n + 8 <= speech.size(); i += n) {
      BssLoad(&mono, &frame, &speech[i], rate, 1);
      std::vector<int16_t> before(mono.low_pass_split_data(0), mono.low_pass_split_data(0) + split);
      ASSERT_EQ(bss.ProcessCaptureAudio(&mono), 0);
      ASSERT_TRUE(std::equal(before.begin(), before.end(), mono.low_pass_split_data(0)));
      // The second microphone hears the talker 8 samples later.
      for (int k = 0; k < n; ++k) {
        two[2 * k] = speech[i + k + 8];
        two[2 * k + 1] = speech[i + k];
      }
      BssLoad(&stereo, &frame, two.data(), rate, 2);
      std::vector<int16_t> ch0(stereo.low_pass_split_data(0),
                               stereo.low_pass_split_data(0) + split);
      ASSERT_EQ(bss.ProcessCaptureAudio(&stereo), 0);
      // Equal channels alone could come from merely copying one onto the other, so the frames in
      // which channel 0 itself changed are counted too.
      changed += !std::equal(ch0.begin(), ch0.end(), stereo.low_pass_split_data(0));
      ASSERT_EQ(0, std::memcmp(stereo.low_pass_split_data(0), stereo.low_pass_split_data(1),
                               split * sizeof(int16_t)));
      if (rate == 32000) {
        ASSERT_EQ(0, std::memcmp(stereo.high_pass_split_data(0), stereo.high_pass_split_data(1),
                                 split * sizeof(int16_t)));
      }
    }
    EXPECT_GT(changed, 0);
    const int weak = bss.is_output_weak();
    EXPECT_TRUE(weak == 0 || weak == 1);
    bss.Destroy();
  }
}

// The separator works on 160-sample bands; an 8 kHz band holds 80. Such a stereo capture
// passes through unchanged rather than being separated with 80 stale samples mixed in.
TEST(BssImpl, EightKilohertzStereoPassesUnchanged) {
  const int rate = 8000;
  const int n = rate / 100;
  const std::vector<int16_t> speech = codec_test::LoadSpeech(rate, 1.0);
  tavro_test::FakeApmOwner owner;
  owner.sample_rate = rate;
  owner.output_channels = 2;
  BssImpl bss(&owner);
  ASSERT_EQ(bss.Enable(true), 0);
  AudioFrame frame;
  AudioBuffer stereo(2, n);
  std::vector<int16_t> two(2 * n);
  for (size_t i = 0; i + n + 8 <= speech.size(); i += n) {
    for (int k = 0; k < n; ++k) {
      two[2 * k] = speech[i + k + 8];
      two[2 * k + 1] = speech[i + k];
    }
    BssLoad(&stereo, &frame, two.data(), rate, 2);
    // An unsplit frame: the 80 samples compared below are the whole channel.
    ASSERT_EQ(stereo.samples_per_split_channel(), n);
    ASSERT_EQ(bss.ProcessCaptureAudio(&stereo), 0);
    for (int k = 0; k < n; ++k) {
      ASSERT_EQ(stereo.low_pass_split_data(0)[k], two[2 * k]) << i << " " << k;
      ASSERT_EQ(stereo.low_pass_split_data(1)[k], two[2 * k + 1]) << i << " " << k;
    }
  }
  bss.Destroy();
}

TEST(BssImpl, SettersTable) {
  tavro_test::FakeApmOwner owner;
  owner.output_channels = 2;
  BssImpl bss(&owner);
  // 181 and 3 are refused once Enable has run, but give 0 here: the range matters only while
  // enabled. set_mode differs and refuses -1 even when disabled.
  EXPECT_EQ(bss.set_target_angle(181.f), 0);  // disabled
  EXPECT_EQ(bss.set_mic_spacing(3.f), 0);
  EXPECT_EQ(bss.enable_doa_tracking(1), 0);
  EXPECT_EQ(bss.set_mode(-1), TavroRTC::kApmBadParameterError);
  EXPECT_EQ(bss.set_mode(4), 0);
  EXPECT_EQ(bss.mode(), 4);
  ASSERT_EQ(bss.Enable(true), 0);
  // Both ends of 0 to 180 are allowed; the refused values lie one degree outside.
  const struct {
    float angle;
    int result;
  } angles[] = {{181.f, -1}, {-1.f, -1}, {0.f, 0}, {180.f, 0}};
  for (const auto& a : angles) EXPECT_EQ(bss.set_target_angle(a.angle), a.result) << a.angle;
  const struct {
    float cm;
    int result;
  } spacings[] = {{3.f, -1}, {3.5f, 0}, {30.f, 0}, {30.5f, -1}};
  for (const auto& s : spacings) EXPECT_EQ(bss.set_mic_spacing(s.cm), s.result) << s.cm;
  EXPECT_EQ(bss.enable_doa_tracking(1), 0);
  bss.Destroy();
}

}  // namespace
