#include "modules/audio_processing/agc/agc_manager_direct.h"

#include <gtest/gtest.h>

#include <vector>

#include "modules/audio_processing/agc/agc.h"
#include "modules/audio_processing/gain_control_impl.h"
#include "modules/audio_processing/tests/fake_apm_owner.h"

namespace {

using TavroRTC::AgcManagerDirect;

// An analyser whose clipping share and level error the test sets.
class ScriptedAgc : public TavroRTC::Agc {
 public:
  float AnalyzePreproc(const int16_t*, size_t) override { return clipped_ratio; }
  int Process(const int16_t*, size_t, int) override {
    ++processed;
    return 0;
  }
  bool GetRmsErrorDb(int* error) override {
    if (!has_error) return false;
    has_error = false;
    *error = next_error;
    return true;
  }
  void Reset() override { ++resets; }

  float clipped_ratio = 0.f;
  bool has_error = false;
  int next_error = 0;
  int processed = 0;
  int resets = 0;
};

class ScriptedVolume : public TavroRTC::VolumeCallbacks {
 public:
  void SetMicVolume(int v) override {
    volume = v;
    ++writes;
  }
  int GetMicVolume() override { return volume; }
  int volume = 0;
  int writes = 0;
};

class AgcManagerDirectTest : public ::testing::Test {
 protected:
  // The manager over a scripted analyser and the real gain control.
  void Make(int start_volume, int startup_min_level) {
    volume_.volume = start_volume;
    agc_ = new ScriptedAgc();
    manager_.reset(new AgcManagerDirect(agc_, &gc_, &volume_, startup_min_level));
    ASSERT_EQ(gc_.Enable(true), 0);
    ASSERT_EQ(manager_->Initialize(), 0);
  }
  void TearDown() override {
    manager_.reset();
    gc_.Destroy();
  }
  void ProcessBlock() { manager_->Process(block_.data(), 160, 16000, TavroRTC::kSpeakerphone); }
  void ClipOnce() {
    agc_->clipped_ratio = 0.5f;
    manager_->CheckClipping(block_.data(), 1, 160);
    agc_->clipped_ratio = 0.f;
    // The wait before the next check.
    for (int i = 0; i < 300; ++i) manager_->CheckClipping(block_.data(), 1, 160);
  }

  tavro_test::FakeApmOwner owner_;
  TavroRTC::GainControlImpl gc_{&owner_, nullptr};
  ScriptedVolume volume_;
  ScriptedAgc* agc_ = nullptr;  // owned by the manager
  std::unique_ptr<AgcManagerDirect> manager_;
  std::vector<int16_t> block_ = std::vector<int16_t>(160, 0);
};

TEST_F(AgcManagerDirectTest, InitializeSetsUpTheGainControlAsFixedDigital) {
  Make(100, 240);
  EXPECT_EQ(gc_.mode(), TavroRTC::kAgcFixedDigital);
  EXPECT_EQ(gc_.target_level_dbfs(), 3);
  EXPECT_EQ(gc_.compression_gain_db(), 7);
  EXPECT_TRUE(gc_.is_limiter_enabled());
  EXPECT_EQ(manager_->Initialize(), 0) << "a second Initialize returns at once";
}

TEST_F(AgcManagerDirectTest, LowStartupVolumeIsRaisedToTheStartLevel) {
  Make(5, 240);
  EXPECT_EQ(volume_.writes, 0);
  ProcessBlock();
  EXPECT_EQ(volume_.volume, 240);
  EXPECT_EQ(manager_->level(), 240);
  EXPECT_EQ(agc_->processed, 1);
}

TEST_F(AgcManagerDirectTest, ClippingLowersTheMaximumAndTheLevel) {
  Make(0, 12);
  // Before any volume is known only the maximum comes down: 255, 240, ... 180.
  for (int i = 0; i < 5; ++i) ClipOnce();
  EXPECT_EQ(manager_->max_level(), 180);
  volume_.volume = 175;
  ProcessBlock();
  ASSERT_EQ(manager_->level(), 175);
  const int resets = agc_->resets;

  ClipOnce();
  EXPECT_EQ(manager_->max_level(), 170);
  EXPECT_EQ(manager_->level(), 170);
  EXPECT_EQ(volume_.volume, 170);
  EXPECT_EQ(manager_->max_compression_gain(), 18);
  EXPECT_EQ(agc_->resets, resets + 1);

  // Within the wait nothing is checked.
  agc_->clipped_ratio = 1.0f;
  manager_->CheckClipping(block_.data(), 1, 160);
  EXPECT_EQ(manager_->max_level(), 170);
}

TEST_F(AgcManagerDirectTest, HandMovedVolumeIsAdoptedWithoutAWrite) {
  Make(100, 12);
  ProcessBlock();
  ASSERT_EQ(manager_->level(), 100);
  const int writes = volume_.writes;
  volume_.volume = 130;  // the user
  agc_->has_error = true;
  agc_->next_error = 20;
  ProcessBlock();
  EXPECT_EQ(manager_->level(), 130);
  EXPECT_EQ(volume_.writes, writes);
}

TEST_F(AgcManagerDirectTest, LevelErrorSplitsIntoCompressionAndVolume) {
  Make(128, 12);
  ProcessBlock();
  ASSERT_EQ(manager_->level(), 128);
  agc_->has_error = true;
  agc_->next_error = 20;
  ProcessBlock();
  // 20 + 2 = 22: 12 dB of raw compression (the maximum), 10 dB left for the volume.
  EXPECT_EQ(manager_->target_compression(), 9);
  const int gain_up =
      AgcManagerDirect::GainMapDb(manager_->level()) - AgcManagerDirect::GainMapDb(128);
  EXPECT_GE(gain_up, 10);
  EXPECT_LE(gain_up, 11);
  EXPECT_EQ(volume_.volume, manager_->level());

  // The compression follows in 0.05 dB steps: one dB after twenty blocks.
  for (int i = 0; i < 18; ++i) ProcessBlock();
  EXPECT_EQ(gc_.compression_gain_db(), 7);
  ProcessBlock();
  ProcessBlock();
  EXPECT_EQ(manager_->compression(), 8);
  EXPECT_EQ(gc_.compression_gain_db(), 8);
}

TEST_F(AgcManagerDirectTest, MutedCaptureRunsNothing) {
  Make(5, 240);
  manager_->SetCaptureMuted(true);
  agc_->clipped_ratio = 1.0f;
  manager_->CheckClipping(block_.data(), 1, 160);
  agc_->has_error = true;
  agc_->next_error = 20;
  ProcessBlock();
  EXPECT_EQ(agc_->processed, 0);
  EXPECT_EQ(volume_.writes, 0);
  EXPECT_EQ(manager_->max_level(), 255);
  // Un-muting reads the volume again on the next block.
  agc_->has_error = false;
  manager_->SetCaptureMuted(false);
  ProcessBlock();
  EXPECT_EQ(volume_.volume, 240);
}

TEST(AgcManagerDirect, GainMapRowsAndStepsAsTabled) {
  const int rows[][2] = {{0, -56},  {12, -35}, {16, -30}, {32, -13}, {48, 0},
                         {64, 8},   {80, 15},  {96, 21},  {112, 26}, {128, 31},
                         {144, 35}, {160, 40}, {170, 42}, {176, 44}, {192, 48},
                         {208, 52}, {224, 56}, {240, 60}, {255, 64}};
  for (const auto& r : rows) EXPECT_EQ(AgcManagerDirect::GainMapDb(r[0]), r[1]) << r[0];
  for (int l = 1; l <= 255; ++l) {
    const int step = AgcManagerDirect::GainMapDb(l) - AgcManagerDirect::GainMapDb(l - 1);
    ASSERT_GE(step, 0) << l;
    ASSERT_LE(step, 2) << l;
  }
}

}  // namespace
