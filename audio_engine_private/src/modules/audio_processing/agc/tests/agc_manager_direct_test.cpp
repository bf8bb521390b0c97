/*
 * Drives AgcManagerDirect block by block and checks what it does to the microphone volume, the
 * compression and the trace lines. The analyser and the volume callbacks are scripted fakes, while
 * the gain control underneath is the real GainControlImpl, so settings are read back from where
 * they take effect. Each run needs Initialize first, then blocks: the first one picks up the
 * current volume, and later ones act on a pending level error and step the compression. The last
 * tests put an adaptor that refuses one setter in between, to reach the failure paths.
 */
#include "modules/audio_processing/agc/agc_manager_direct.h"

#include <gtest/gtest.h>

#include <vector>

#include "modules/audio_processing/agc/agc.h"
#include "modules/audio_processing/gain_control_impl.h"
#include "modules/audio_processing/tests/fake_apm_owner.h"
#include "system_wrappers/tests/test_helpers.h"

namespace {

using TavroRTC::AgcManagerDirect;

// An analyser whose clipping share and level error the test sets.
class ScriptedAgc : public TavroRTC::Agc {
 public:
  float AnalyzePreproc(const int16_t*, size_t) override { return clipped_ratio; }
  int Process(const int16_t*, size_t, int) override {
    ++processed;
    return process_result;
  }
  // Delivers an error once: the flag clears itself, so one armed error moves the targets in a
  // single block and later blocks only carry the compression along.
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
  int process_result = 0;
};

// Plays the sound device. Only SetMicVolume counts as a write, so a test can assign volume
// directly, as a user's hand would, and still tell whether the manager wrote.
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
    // The manager takes ownership; agc_ is kept only for scripting and dangles once manager_ is
    // reset.
    agc_ = new ScriptedAgc();
    manager_.reset(new AgcManagerDirect(agc_, &gc_, &volume_, startup_min_level));
    // A failed ASSERT leaves only Make, not the test that called it.
    ASSERT_EQ(gc_.Enable(true), 0);
    ASSERT_EQ(manager_->Initialize(), 0);
  }
  // The manager goes first because it holds pointers to gc_ and volume_.
  void TearDown() override {
    manager_.reset();
    gc_.Destroy();
  }
  void ProcessBlock() { manager_->Process(block_.data(), 160, 16000, TavroRTC::kSpeakerphone); }
  // Produces a single clipping event. The share returns to zero before the waiting calls, so none
  // of them can lower the maximum a second time.
  void ClipOnce() {
    agc_->clipped_ratio = 0.5f;
    manager_->CheckClipping(block_.data(), 1, 160);
    agc_->clipped_ratio = 0.f;
    // The wait before the next check.
    for (int i = 0; i < 300; ++i) manager_->CheckClipping(block_.data(), 1, 160);
  }

  // Declared ahead of gc_, which is constructed with its address.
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
  // Setting up touches no volume; the raise from 5 to 240 comes with the first block.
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
  // 175 lies under the lowered maximum of 180, so the block adopts it as it is.
  volume_.volume = 175;
  ProcessBlock();
  ASSERT_EQ(manager_->level(), 175);
  // Taken here so that only the reset caused by the next clipping event is counted.
  const int resets = agc_->resets;

  ClipOnce();
  // Another step of 15 would give 165, but the maximum stops at 170 and the level comes down to
  // meet it.
  EXPECT_EQ(manager_->max_level(), 170);
  EXPECT_EQ(manager_->level(), 170);
  EXPECT_EQ(volume_.volume, 170);
  // The lost volume range is made up by compression: 18 dB allowed, against 12 dB with the maximum
  // still at 255.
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
  // A 20 dB error is pending in the same block, so an unchanged write count shows that adopting
  // 130 takes precedence over correcting the level.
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
  // Volume steps can be 2 dB apart, so the 10 dB may be overshot by one. GainMapDb(128) is 31, so
  // the new level must map to 41 or 42, which puts it above 160 and below 176.
  const int gain_up =
      AgcManagerDirect::GainMapDb(manager_->level()) - AgcManagerDirect::GainMapDb(128);
  EXPECT_GE(gain_up, 10);
  EXPECT_LE(gain_up, 11);
  EXPECT_EQ(volume_.volume, manager_->level());

  // The compression follows in 0.05 dB steps: one dB after twenty blocks.
  for (int i = 0; i < 18; ++i) ProcessBlock();
  // Counting the block that delivered the error, 19 steps make 0.95 dB, and the gain control takes
  // whole dB only.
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
  // With the error withdrawn, only the start-up minimum can lift the volume from 5 to 240.
  ProcessBlock();
  EXPECT_EQ(volume_.volume, 240);
}

TEST(AgcManagerDirect, GainMapRowsAndStepsAsTabled) {
  const int rows[][2] = {{0, -56},  {12, -35}, {16, -30}, {32, -13}, {48, 0},
                         {64, 8},   {80, 15},  {96, 21},  {112, 26}, {128, 31},
                         {144, 35}, {160, 40}, {170, 42}, {176, 44}, {192, 48},
                         {208, 52}, {224, 56}, {240, 60}, {255, 64}};
  for (const auto& r : rows) EXPECT_EQ(AgcManagerDirect::GainMapDb(r[0]), r[1]) << r[0];
  // The map must never fall, and the 2 dB bound is what limits the overshoot in the level error
  // test to 1 dB.
  for (int l = 1; l <= 255; ++l) {
    const int step = AgcManagerDirect::GainMapDb(l) - AgcManagerDirect::GainMapDb(l - 1);
    ASSERT_GE(step, 0) << l;
    ASSERT_LE(step, 2) << l;
  }
}

// The gain control's adaptor with one setter made to refuse.
class RefusingGainControl : public TavroRTC::GainControlAdaptor {
 public:
  enum Refuse { kNone, kMode, kTarget, kCompression, kLimiter };
  RefusingGainControl(TavroRTC::GainControlImpl* gc, Refuse refuse)
      : GainControlAdaptor(gc), refuse_(refuse) {}
  int set_mode(TavroRTC::AgcModes mode) override {
    // A refusal returns before forwarding, so the real gain control keeps its earlier setting.
    return refuse_ == kMode ? -1 : GainControlAdaptor::set_mode(mode);
  }
  int set_target_level_dbfs(int level) override {
    return refuse_ == kTarget ? -1 : GainControlAdaptor::set_target_level_dbfs(level);
  }
  int set_compression_gain_db(int gain) override {
    // Initialize's own call passes; the compressor's later steps are refused.
    if (refuse_ == kCompression && gain != 7) return -1;
    return GainControlAdaptor::set_compression_gain_db(gain);
  }
  int enable_limiter(bool enable) override {
    return refuse_ == kLimiter ? -1 : GainControlAdaptor::enable_limiter(enable);
  }

 private:
  const Refuse refuse_;
};

TEST(AgcManagerDirect, RefusedSetupNamesTheSetterAndItsArgument) {
  // Each line shows the argument as written and then its value, hence 3=3. kCompression is absent
  // because the 7 dB set by Initialize is let through.
  const struct {
    RefusingGainControl::Refuse refuse;
    const char* line;
  } cases[] = {
      {RefusingGainControl::kMode, "set_mode failed: kAgcFixedDigital=3"},
      {RefusingGainControl::kTarget, "set_target_level_dbfs failed: 3=3"},
      {RefusingGainControl::kLimiter, "enable_limiter failed: true=1"},
  };
  for (const auto& c : cases) {
    tavro_test::FakeApmOwner owner;
    TavroRTC::GainControlImpl gc(&owner, nullptr);
    RefusingGainControl refusing(&gc, c.refuse);
    ScriptedVolume volume;
    TavroRTC::test::TraceLines lines;
    AgcManagerDirect manager(new ScriptedAgc(), &refusing, &volume, 12);
    EXPECT_EQ(manager.Initialize(), -1) << c.line;
    EXPECT_EQ(lines.Count(c.line), 1) << c.line;
    gc.Destroy();
  }
}

TEST(AgcManagerDirect, FailedAnalysisAndRefusedCompressionAreLogged) {
  tavro_test::FakeApmOwner owner;
  TavroRTC::GainControlImpl gc(&owner, nullptr);
  ASSERT_EQ(gc.Enable(true), 0);
  RefusingGainControl refusing(&gc, RefusingGainControl::kCompression);
  ScriptedVolume volume;
  volume.volume = 128;
  ScriptedAgc* agc = new ScriptedAgc();
  // Declared after refusing and volume, which it only borrows, so it is destroyed before them.
  AgcManagerDirect manager(agc, &refusing, &volume, 12);
  ASSERT_EQ(manager.Initialize(), 0);
  std::vector<int16_t> block(160, 0);
  TavroRTC::test::TraceLines lines;

  agc->process_result = -1;
  // The failed call ends before asking for the error, so it stays pending and is consumed by the
  // first block of the loop below.
  agc->has_error = true;
  agc->next_error = 20;
  manager.Process(block.data(), 160, 16000, TavroRTC::kSpeakerphone);
  EXPECT_EQ(lines.Count("Agc::Process failed"), 1);
  EXPECT_EQ(manager.target_compression(), 7) << "a failed analysis ends the call";

  // 22 dB of error: the target moves to 9 and the compressor steps toward it; its first whole
  // step (8 dB) is refused by the gain control and logged.
  agc->process_result = 0;
  // Twenty steps of 0.05 dB reach 8 but stay far from 9, so just one whole step is attempted.
  for (int i = 0; i < 20; ++i) manager.Process(block.data(), 160, 16000, TavroRTC::kSpeakerphone);
  EXPECT_EQ(lines.Count("set_compression_gain_db failed: compression_=8"), 1);
  EXPECT_EQ(gc.compression_gain_db(), 7);
  gc.Destroy();
}

}  // namespace
