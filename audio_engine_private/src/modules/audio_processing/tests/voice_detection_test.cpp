/*
 * Checks the voice detector and the music detector through fake owners, without a full processing
 * module around them. The voice tests build a 10 ms block with VadBandRig, hand its AudioBuffer to
 * ProcessCaptureAudio, then compare the decision and the buffer's activity with a raw TavroRtcVad
 * instance or with fixed values. The detectors read their settings from the owner, so each owner
 * must have its rate before Enable and must outlive the detector. The last test lets an external
 * decision compete with capture blocks from a second thread.
 */
#include "modules/audio_processing/voice_detection_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/vad/vad.h"
#include "common_audio/vad/vad_core.h"
#include "fake_apm_owner.h"
#include "modules/audio_coding/codecs/test_support/speech_fixture.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/interface/module_common_types.h"
#include "system_wrappers/interface/critical_section_wrapper.h"

namespace {

using TavroRTC::AudioBuffer;
using TavroRTC::AudioFrame;
using TavroRTC::MusicDetectionImpl;
using TavroRTC::VoiceDetection;
using TavroRTC::VoiceDetectionImpl;

// Opens the first detector handle to the tests, so that the thresholds chosen by a likelihood can
// be compared directly instead of being inferred from decisions. The cast is unchecked and relies
// on handle 0 pointing to a VadCore.
class VadComponentUnderTest : public VoiceDetectionImpl {
 public:
  using VoiceDetectionImpl::VoiceDetectionImpl;
  VadCore* core() const { return static_cast<VadCore*>(handle(0)); }
};

// Loads interleaved frames into a buffer, split in two bands at 32 kHz.
class VadBandRig {
 public:
  // The owner gets the same rate and channel count as the buffer, because the detector and the rig
  // must agree on the layout. A block lasts 10 ms: rate / 100 is 160 samples at 16 kHz and 320 at
  // 32 kHz.
  VadBandRig(int rate, int channels) : rate_(rate), channels_(channels) {
    owner.sample_rate = rate;
    owner.output_channels = channels;
    buffer.reset(new AudioBuffer(channels, rate / 100));
  }
  // Expects rate / 100 * channels interleaved samples, for example 640 for stereo at 32 kHz. The
  // filter states live in the buffer, so successive calls must bring consecutive blocks for the
  // band split to run on without a break.
  void Load(const int16_t* interleaved) {
    frame_.sample_rate_hz_ = rate_;
    frame_.num_channels_ = channels_;
    frame_.samples_per_channel_ = rate_ / 100;
    // Starting from unknown lets a test tell whether the detector wrote an activity for this block
    // or left it alone.
    frame_.vad_activity_ = AudioFrame::kVadUnknown;
    std::copy(interleaved, interleaved + rate_ / 100 * channels_, frame_.data_);
    buffer->DeinterleaveFrom(&frame_);
    if (rate_ == 32000) {
      for (int c = 0; c < channels_; ++c) {
        TavroRtcSpl_AnalysisQMF(buffer->data(c), buffer->low_pass_split_data(c),
                                buffer->high_pass_split_data(c), buffer->analysis_filter_state1(c),
                                buffer->analysis_filter_state2(c));
      }
    }
  }
  tavro_test::FakeApmOwner owner;
  std::unique_ptr<AudioBuffer> buffer;

 private:
  int rate_, channels_;
  AudioFrame frame_;
};

// Both detectors carry state from block to block, so they must start fresh and see the same blocks
// in the same order. One skipped block could make later decisions differ.
TEST(VoiceDetectionImplScene, StereoAt32kHzSeesTheMonoMixOfTheLowBands) {
  const int rate = 32000, n = 320;
  const std::vector<int16_t> speech = codec_test::LoadSpeech(rate, 20.0);
  ASSERT_FALSE(speech.empty());
  VadBandRig rig(rate, 2);
  VadComponentUnderTest vad(&rig.owner);
  ASSERT_EQ(vad.Enable(true), 0);
  // The same decisions from a raw detector fed the mix by hand.
  VadInst* raw = nullptr;
  // Mode 2 has to equal the mode the component uses when no likelihood has been set, since the
  // test leaves that setting at its default.
  ASSERT_EQ(TavroRtcVad_Create(&raw), 0);
  ASSERT_EQ(TavroRtcVad_Init(raw), 0);
  ASSERT_EQ(TavroRtcVad_set_mode(raw, 2), 0);
  std::vector<int16_t> stereo(2 * n);
  int loud_voiced = 0, loud_active = 0;
  double peak = 0;
  // Widening to double before taking the magnitude keeps -32768 valid, which has no positive
  // counterpart in 16 bits.
  for (int16_t v : speech) peak = std::max(peak, std::fabs(static_cast<double>(v)));
  // Steps through whole blocks; a tail shorter than 320 samples is dropped.
  for (size_t i = 0; i + n <= speech.size(); i += n) {
    // Left the speech, right the speech at half level: the mix differs from either channel.
    double energy = 0;
    for (int k = 0; k < n; ++k) {
      stereo[2 * k] = speech[i + k];
      stereo[2 * k + 1] = static_cast<int16_t>(speech[i + k] / 2);
      energy += static_cast<double>(speech[i + k]) * speech[i + k];
    }
    rig.Load(stereo.data());
    int16_t mix[160];
    // The mix is taken from the low bands before the component runs, so it doesn't depend on
    // anything the component does to the buffer. 320 samples at 32 kHz leave 160 per band, which
    // is why the raw detector is told 16000.
    TavroRTC::AudioBuffer::StereoToMono(rig.buffer->low_pass_split_data(0),
                                        rig.buffer->low_pass_split_data(1), mix, 160);
    ASSERT_EQ(vad.ProcessCaptureAudio(rig.buffer.get(), 0), 0);
    const int expected = TavroRtcVad_Process(raw, 16000, mix, 160);
    ASSERT_EQ(vad.stream_has_voice(), expected == 1) << i / n;
    ASSERT_EQ(rig.buffer->activity(),
              expected == 1 ? AudioFrame::kVadActive : AudioFrame::kVadPassive);
    // Loud blocks: within 20 dB of the fixture's peak level.
    const double rms = std::sqrt(energy / n);
    // The block's rms is held against a thirtieth of the peak sample: with a peak of 30000, blocks
    // above 1000 count as loud.
    if (rms > peak / 10 / 3) {
      ++loud_voiced;
      loud_active += vad.stream_has_voice() ? 1 : 0;
    }
  }
  TavroRtcVad_Free(raw);
  // Guards the ratio below, which would hold trivially if no block had counted as loud.
  ASSERT_GT(loud_voiced, 100);
  EXPECT_GE(loud_active, loud_voiced * 9 / 10);
  vad.Destroy();
}

// An external decision replaces detection for the next processed block and is then used up. The
// second half checks each likelihood by comparing threshold tables, which needs no audio.
TEST(VoiceDetectionImpl, ExternalDecisionHoldsForOneBlockAndLikelihoodsMapToModes) {
  VadBandRig rig(16000, 1);
  VadComponentUnderTest vad(&rig.owner);
  ASSERT_EQ(vad.Enable(true), 0);
  int16_t silence[160] = {};
  rig.Load(silence);
  EXPECT_EQ(vad.set_stream_has_voice(true), 0);
  ASSERT_EQ(vad.ProcessCaptureAudio(rig.buffer.get(), 0), 0);
  EXPECT_TRUE(vad.stream_has_voice());
  // With an external decision the block's activity stays as Load left it.
  EXPECT_EQ(rig.buffer->activity(), AudioFrame::kVadUnknown);
  // The same silent buffer goes in again without a new Load, so the change from unknown to passive
  // must come from this call.
  ASSERT_EQ(vad.ProcessCaptureAudio(rig.buffer.get(), 0), 0);
  EXPECT_FALSE(vad.stream_has_voice());
  EXPECT_EQ(rig.buffer->activity(), AudioFrame::kVadPassive);

  // The scale runs backwards: the lowest likelihood selects the highest mode, which is the
  // strictest about calling a block speech.
  const struct {
    VoiceDetection::Likelihood likelihood;
    int mode;
  } rows[] = {{VoiceDetection::kVeryLowLikelihood, 3},
              {VoiceDetection::kLowLikelihood, 2},
              {VoiceDetection::kModerateLikelihood, 1},
              {VoiceDetection::kHighLikelihood, 0}};
  for (const auto& row : rows) {
    ASSERT_EQ(vad.set_likelihood(row.likelihood), 0);
    VadInst* raw = nullptr;
    ASSERT_EQ(TavroRtcVad_Create(&raw), 0);
    ASSERT_EQ(TavroRtcVad_Init(raw), 0);
    ASSERT_EQ(TavroRtcVad_set_mode(raw, row.mode), 0);
    EXPECT_EQ(0, std::memcmp(vad.core()->local_thresholds, raw->local_thresholds,
                             sizeof(raw->local_thresholds)))
        << row.mode;
    EXPECT_EQ(0, std::memcmp(vad.core()->global_thresholds, raw->global_thresholds,
                             sizeof(raw->global_thresholds)))
        << row.mode;
    TavroRtcVad_Free(raw);
  }
  EXPECT_EQ(vad.set_frame_size_ms(10), 0);
  vad.Destroy();
}

// A failed Enable must leave the component disabled. The second owner keeps its default rate, and
// its score must be zero before the first block and stay within 0 to 1 afterwards.
TEST(MusicDetectionImpl, EightKilohertzFailsAndSixteenStartsAtZero) {
  tavro_test::FakeApmOwner owner;
  owner.sample_rate = 8000;
  MusicDetectionImpl at8(&owner);
  EXPECT_EQ(at8.Enable(true), -1);
  EXPECT_FALSE(at8.is_enabled());
  at8.Destroy();

  tavro_test::FakeApmOwner owner16;
  MusicDetectionImpl at16(&owner16);
  ASSERT_EQ(at16.Enable(true), 0);
  EXPECT_EQ(at16.music_score(), 0.f);
  // Called directly (the module does not): the score is read back from its bit pattern.
  AudioBuffer buffer(1, 160);
  AudioFrame frame;
  frame.sample_rate_hz_ = 16000;
  frame.num_channels_ = 1;
  frame.samples_per_channel_ = 160;
  const std::vector<int16_t> speech = codec_test::LoadSpeech(16000, 3.0);
  for (size_t i = 0; i + 160 <= speech.size(); i += 160) {
    std::copy(&speech[i], &speech[i] + 160, frame.data_);
    buffer.DeinterleaveFrom(&frame);
    ASSERT_EQ(at16.ProcessCaptureAudio(&buffer), 0);
  }
  EXPECT_TRUE(std::isfinite(at16.music_score()));
  EXPECT_GE(at16.music_score(), 0.f);
  EXPECT_LE(at16.music_score(), 1.f);
  at16.Destroy();
}

// set_stream_has_voice on one thread while capture blocks run under the module's lock.
TEST(ApmComponentThreads, VoiceDetectionExternalDecisionAgainstCaptureBlocks) {
  VadBandRig rig(16000, 1);
  VoiceDetectionImpl vad(&rig.owner);
  ASSERT_EQ(vad.Enable(true), 0);
  std::atomic<bool> done{false};
  // Alternates between false and true, starting with false, and takes no lock here, so its calls
  // can fall at any point of a capture block.
  std::thread setter([&] {
    int i = 0;
    while (!done.load()) {
      vad.set_stream_has_voice((i++ & 1) != 0);
      (void)vad.stream_has_voice();
    }
  });
  int16_t block[160];
  for (int f = 0; f < 300; ++f) {
    // A repeating ramp between -1500 and 1499, shifted by 13 for each block so that consecutive
    // blocks differ.
    for (int i = 0; i < 160; ++i) block[i] = static_cast<int16_t>((i * 71 + f * 13) % 3000 - 1500);
    // Held over both Load and processing, and released at the end of each pass.
    TavroRTC::CriticalSectionScoped lock(rig.owner.crit());
    rig.Load(block);
    // EXPECT rather than ASSERT: returning early would destroy a thread that is still joinable,
    // which terminates the program.
    EXPECT_EQ(vad.ProcessCaptureAudio(rig.buffer.get(), 0), 0);
  }
  // The flag must be set before join, or the setter would loop forever. Destroy waits until the
  // thread has ended, because the thread still uses the detector.
  done = true;
  setter.join();
  vad.Destroy();
}

}  // namespace
