// Rules of the fixed-point noise suppressor: interface, policies, tables and the guarded steps.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "modules/audio_processing/ns/noise_suppression_x.h"
#include "modules/audio_processing/ns/nsx_core.h"
#include "modules/audio_processing/ns/nsx_tables.h"

namespace {

// Lets the smart pointer release the instance through the C interface. The result of Free is
// dropped, and unique_ptr does not call the deleter for a null pointer.
struct NsxDeleter {
  void operator()(NsxHandle* h) const { TavroRtcNsx_Free(h); }
};
using NsxPtr = std::unique_ptr<NsxHandle, NsxDeleter>;

// The checks are EXPECT, not ASSERT, because ASSERT returns without a value and cannot be used in
// a function that returns one. A failed step is therefore recorded and the test goes on with the
// handle.
NsxPtr MakeNsx(uint32_t rate, int policy) {
  NsxHandle* h = nullptr;
  EXPECT_EQ(0, TavroRtcNsx_Create(&h));
  EXPECT_EQ(0, TavroRtcNsx_Init(h, rate));
  EXPECT_EQ(0, TavroRtcNsx_SetPolicy(h, policy));
  return NsxPtr(h);
}

// Uniform samples from -amplitude to amplitude, both ends included. The generator comes in by
// pointer, so successive calls continue one repeatable sequence instead of repeating the same
// frame. The amplitude must not exceed 32767, or the cast to int16_t would change the value.
std::vector<int16_t> WhiteFrame(std::mt19937* rng, int n, int amplitude) {
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = static_cast<int16_t>(d(*rng));
  return v;
}

TEST(NsxTables, HoldTheListedValues) {
  const int16_t sigmoid[17] = {0,    2017, 3809, 5227, 6258, 6963, 7424, 7718, 7901,
                               8014, 8084, 8126, 8152, 8168, 8177, 8183, 8187};
  // The size is that of the local array, 17 entries of 2 bytes, so exactly the listed values are
  // compared.
  EXPECT_EQ(0, memcmp(sigmoid, kSigmoidMap, sizeof(sigmoid)));
  const int16_t lnPow2[9] = {0, 177, 355, 532, 710, 887, 1065, 1242, 1420};
  EXPECT_EQ(0, memcmp(lnPow2, kLnPowerOfTwo, sizeof(lnPow2)));
  // The speech factor peaks at 10882 at i = 145 and returns to 8192 at 256.
  EXPECT_EQ(8192, kSpeechGainFactor[64]);
  EXPECT_EQ(10882, kSpeechGainFactor[145]);
  EXPECT_EQ(8192, kSpeechGainFactor[256]);
  for (int i = 0; i < 257; ++i) EXPECT_LE(kSpeechGainFactor[i], 10882) << i;
  EXPECT_EQ(7577, kNoiseGainFactorFloor25[0]);
  EXPECT_EQ(7270, kNoiseGainFactorFloor125[0]);
  EXPECT_EQ(8192, kNoiseGainFactorFloor25[64]);
  EXPECT_EQ(32767, kCounterReciprocal[0]);
  EXPECT_EQ(163, kCounterReciprocal[200]);
  EXPECT_EQ(0, kLog2BinIndex[0]);
  EXPECT_EQ(28672, kLog2BinIndex[128]);
  // The flat middle follows from the overlap: a 256-sample window that advances by 160 shares 96
  // samples with its neighbour, so the slopes take the first and last 96 and the weight between
  // them stays constant. For 128 samples and a step of 80 the overlap is 48.
  for (int i = 96; i <= 160; ++i) EXPECT_EQ(16384, kWindow256[i]) << i;
  for (int i = 48; i <= 80; ++i) EXPECT_EQ(16384, kWindow128[i]) << i;
  // The window is symmetric about sample 128, so entry i pairs with entry 256 - i, not with 255 -
  // i.
  EXPECT_EQ(kWindow256[1], kWindow256[255]);
}

TEST(NsxInterface, RefusesWhatItCannotServe) {
  NsxHandle* h = nullptr;
  ASSERT_EQ(0, TavroRtcNsx_Create(&h));
  NsxPtr owner(h);
  // Created, not initialised: no noise estimate, and no processing.
  int q = -1;
  // q starts at -1 so that the 11 checked next must have been written by the call, even though it
  // returns no estimate.
  EXPECT_EQ(nullptr, TavroRtcNsx_GetNoiseEstimate(h, &q));
  EXPECT_EQ(11, q);
  // Only the first sample is 100, the others are zero; that is enough to keep the frame from being
  // all silence.
  int16_t frame[160] = {100};
  EXPECT_EQ(-1, TavroRtcNsx_Process(h, frame, nullptr, frame, nullptr, 0, 0, 1));
  for (uint32_t rate : {0u, 11025u, 22050u, 44100u, 96000u}) {
    EXPECT_EQ(-1, TavroRtcNsx_Init(h, rate)) << rate;
  }
  EXPECT_EQ(-1, TavroRtcNsx_Init(nullptr, 16000));
  // A 32 kHz instance needs its upper band.
  ASSERT_EQ(0, TavroRtcNsx_Init(h, 32000));
  EXPECT_EQ(-1, TavroRtcNsx_Process(h, frame, nullptr, frame, nullptr, 0, 0, 1));
  // The refused frame was not counted: the index still has the value it holds before any frame is
  // processed.
  EXPECT_EQ(-1, h->frameIndex);

  EXPECT_EQ(nullptr, TavroRtcNsx_GetNoiseEstimate(nullptr, &q));
  EXPECT_EQ(11, q);
  EXPECT_EQ(31.0f, TavroRtcNsx_GetSpeechNoiseRatio(nullptr));
  EXPECT_EQ(1.0f, TavroRtcNsx_GetResidualNoise(nullptr));
  EXPECT_EQ(129, TavroRtcNsx_GetNumBins());
  EXPECT_EQ(0, TavroRtcNsx_Free(nullptr));
}

TEST(NsxInterface, PoliciesSetTheirRowAndRefuseOthers) {
  NsxPtr h = MakeNsx(16000, 2);
  struct Row {
    int policy;
    uint16_t overdrive;
    uint16_t floor;
    const int16_t* table;
  };
  // The order matters for the last row. Policy 0 follows policy 3 and so inherits its table;
  // placed after policy 1 it would have to expect kNoiseGainFactorFloor25.
  const Row rows[] = {{1, 256, 4096, kNoiseGainFactorFloor25},
                      {2, 282, 1024, kNoiseGainFactorFloor125},
                      {3, 282, 800, kNoiseGainFactorFloor125},
                      {0, 256, 8192, kNoiseGainFactorFloor125}};  // policy 0 keeps the table
  for (const Row& r : rows) {
    ASSERT_EQ(0, TavroRtcNsx_SetPolicy(h.get(), r.policy));
    EXPECT_EQ(r.policy, h->policy);
    EXPECT_EQ(r.overdrive, h->overdrive) << r.policy;
    EXPECT_EQ(r.floor, h->gainFloor) << r.policy;
    // Compares the addresses, so the instance must point at the shared table itself and not at a
    // copy.
    EXPECT_EQ(r.table, h->noiseGainFactorTable) << r.policy;
    EXPECT_EQ(r.policy != 0 ? 1 : 0, h->useEnergyGain) << r.policy;
  }
  // Starts from a known policy so that the loop can tell a refused call that leaves the settings
  // alone from one that changes them halfway.
  ASSERT_EQ(0, TavroRtcNsx_SetPolicy(h.get(), 3));
  for (int bad : {4, -1, 1000}) {
    EXPECT_EQ(-1, TavroRtcNsx_SetPolicy(h.get(), bad)) << bad;
    EXPECT_EQ(3, h->policy);
    EXPECT_EQ(800, h->gainFloor);
    EXPECT_EQ(282, h->overdrive);
  }
}

TEST(NsxInterface, KeepPolicyZeroSwitchesToPolicyOneForGood) {
  NsxPtr h = MakeNsx(16000, 3);
  std::mt19937 rng(7);
  auto frame = WhiteFrame(&rng, 160, 1000);
  // The last argument is the keep flag. With 0 the call replaces policy 3 by policy 1, and the
  // checks below cover the whole row, not just the policy number.
  ASSERT_EQ(0, TavroRtcNsx_Process(h.get(), frame.data(), nullptr, frame.data(), nullptr, 0, 0, 0));
  EXPECT_EQ(1, h->policy);
  EXPECT_EQ(4096, h->gainFloor);
  EXPECT_EQ(256, h->overdrive);
  EXPECT_EQ(kNoiseGainFactorFloor25, h->noiseGainFactorTable);
  frame = WhiteFrame(&rng, 160, 1000);
  // Passing 1 again does not bring policy 3 back; the instance stays on the row that the earlier
  // call selected.
  ASSERT_EQ(0, TavroRtcNsx_Process(h.get(), frame.data(), nullptr, frame.data(), nullptr, 0, 0, 1));
  EXPECT_EQ(1, h->policy);
  EXPECT_EQ(4096, h->gainFloor);
  // Even an uninitialised instance takes the switch before refusing the frame.
  NsxHandle* raw = nullptr;
  ASSERT_EQ(0, TavroRtcNsx_Create(&raw));
  NsxPtr fresh(raw);
  EXPECT_EQ(-1, TavroRtcNsx_Process(raw, frame.data(), nullptr, frame.data(), nullptr, 0, 0, 0));
  EXPECT_EQ(1, raw->policy);
}

TEST(NsxUpperBand, FlatFullGainGives16383AndFloorsHold) {
  NsxPtr h = MakeNsx(32000, 0);
  // 129 bins are 256 / 2 + 1, the count TavroRtcNsx_GetNumBins reports. Policy 0 has a floor of
  // 8192, well below 16384, so the floor plays no part in this first result.
  for (int i = 0; i < 129; ++i) h->suppressionGain[i] = 16384;
  EXPECT_EQ(16383, TavroRtcNsx_UpperBandGain(h.get()));
  // A gain below the floor is lifted to it.
  TavroRtcNsx_SetPolicy(h.get(), 2);
  // 100 lies under the 1024 floor of policy 2, so the result shows the floor and not the bin
  // gains.
  for (int i = 0; i < 129; ++i) h->suppressionGain[i] = 100;
  EXPECT_EQ(1024, TavroRtcNsx_UpperBandGain(h.get()));
}

TEST(NsxUpperBand, ZeroFramesPassTheDelayedUpperBandAndKeepTheFrameIndex) {
  NsxPtr h = MakeNsx(32000, 2);
  std::mt19937 rng(3);
  std::vector<int16_t> hbIn, hbOut;
  std::vector<int16_t> low(160, 0);
  for (int f = 0; f < 6; ++f) {
    auto hb = WhiteFrame(&rng, 160, 20000);
    std::vector<int16_t> out(160), hbo(160);
    ASSERT_EQ(0, TavroRtcNsx_Process(h.get(), low.data(), hb.data(), out.data(), hbo.data(), 0, 0,
                                     1));
    EXPECT_EQ(std::vector<int16_t>(160, 0), out);
    hbIn.insert(hbIn.end(), hb.begin(), hb.end());
    hbOut.insert(hbOut.end(), hbo.begin(), hbo.end());
  }
  // Six silent low-band frames went through and none was counted, although the upper band carried
  // a signal.
  EXPECT_EQ(-1, h->frameIndex);
  const int delay = 256 - 160;
  for (int i = 0; i < delay; ++i) EXPECT_EQ(0, hbOut[i]) << i;
  // The upper band comes out bit for bit, just 96 samples late: hbOut[96] equals hbIn[0]. Of the
  // 960 samples collected, 96 are the initial zeros and 864 are compared.
  for (size_t i = delay; i < hbOut.size(); ++i) ASSERT_EQ(hbIn[i - delay], hbOut[i]) << i;

  // A silent frame in the middle of a stream leaves the frame count where it was.
  for (int f = 0; f < 5; ++f) {
    // These buffers serve as input and output at once, so the call is also exercised in place.
    // Five counted frames take the index from -1 to 4.
    auto lowNoise = WhiteFrame(&rng, 160, 3000);
    auto hb = WhiteFrame(&rng, 160, 3000);
    ASSERT_EQ(0, TavroRtcNsx_Process(h.get(), lowNoise.data(), hb.data(), lowNoise.data(),
                                     hb.data(), 0, 0, 1));
  }
  EXPECT_EQ(4, h->frameIndex);
  // The analysis window still holds noise in the first silent frame; then it is all zero.
  for (int f = 0; f < 3; ++f) {
    std::vector<int16_t> hb(160, 0), out(160), hbo(160);
    ASSERT_EQ(0, TavroRtcNsx_Process(h.get(), low.data(), hb.data(), out.data(), hbo.data(), 0, 0,
                                     1));
  }
  // Of the three silent frames only the first is counted, 4 + 1 = 5: its 256-sample window still
  // holds 96 old samples, while the next window is filled by zeros alone.
  EXPECT_EQ(5, h->frameIndex);
}

TEST(NsxNoiseEstimation, NoBinExceedsTheMagnitudeShiftedByItsQ) {
  for (uint32_t rate : {8000u, 16000u}) {
    NsxPtr h = MakeNsx(rate, 2);
    NsxInst* inst = h.get();
    std::mt19937 rng(11);
    uint16_t magn[129];
    uint32_t noise[129];
    int16_t q = 0;
    for (int f = 0; f < 700; ++f) {
      // Level changes by up to 40 dB so that the Q domains move.
      const int amp = (f / 50) % 2 ? 30000 : 300;
      auto frame = WhiteFrame(&rng, inst->blockLen10ms, amp);
      // Calls the steps directly instead of Process, so that the estimate can be held against the
      // magnitudes of the very same frame. This also means the test has to do the zero-input check
      // and the frame count itself, in this order.
      TavroRtcNsx_DataAnalysis(inst, frame.data(), magn);
      if (inst->zeroInput) continue;
      inst->frameIndex++;
      TavroRtcNsx_NoiseEstimationC(inst, magn, noise, &q);
      for (int i = 0; i < inst->magnLen; ++i) {
        // q is rewritten by each estimation, so the bound is formed anew with the current q; a
        // limit kept from an earlier frame would be in another scale.
        ASSERT_LE(noise[i], TavroRtcNsx_ShiftU32(magn[i], q + inst->fftOrder))
            << "rate " << rate << " frame " << f << " bin " << i;
      }
    }
  }
}

TEST(NsxEnergyGain, FramesWithoutADefinedRatioKeepUnityGain) {
  // Loud output against a tiny input energy with a large scale: the rescaling count turns
  // negative, or the input energy rescales to 0.
  struct Case {
    int32_t energyIn;
    int energyInScale;
  };
  const Case cases[] = {{5, 20}, {1, 0}, {200, 2}};
  for (const Case& c : cases) {
    NsxPtr h = MakeNsx(16000, 2);
    NsxInst* inst = h.get();
    inst->frameIndex = 300;
    inst->energyIn = c.energyIn;
    inst->energyInScale = c.energyInScale;
    // Alternating signs give the largest energy without a long run of equal samples: 256 * 30000 *
    // 30000 is about 2.3e11, far more than 32 bits can hold.
    for (int i = 0; i < 256; ++i) inst->re[i] = static_cast<int16_t>(i % 2 ? 30000 : -30000);
    EXPECT_EQ(8192, TavroRtcNsx_EnergyGainFactor(inst)) << c.energyIn << " " << c.energyInScale;
  }
  // A frame with a defined ratio still gets its factor: equal energies give ratio 256.
  NsxPtr h = MakeNsx(16000, 2);
  NsxInst* inst = h.get();
  inst->frameIndex = 300;
  for (int i = 0; i < 256; ++i) inst->re[i] = static_cast<int16_t>(i % 2 ? 1000 : -1000);
  // Matches the energy of the buffer exactly: 256 samples of magnitude 1000 give 256,000,000,
  // which still fits int32_t, so the scale can stay 0.
  inst->energyIn = 256 * 1000 * 1000;
  inst->energyInScale = 0;
  // Blends the two table entries with weights that add up to 16384. Each product is shifted on its
  // own, as truncating the sum once could differ by one. With priorNonSpeech at 0 the result would
  // be the speech entry, 8192.
  const int16_t expect = static_cast<int16_t>(
      (((16384 - inst->priorNonSpeech) * kSpeechGainFactor[256]) >> 14) +
      ((inst->priorNonSpeech * kNoiseGainFactorFloor125[256]) >> 14));
  EXPECT_EQ(expect, TavroRtcNsx_EnergyGainFactor(inst));
}

TEST(NsxFeatures, EnergyNormalisationScalesASmallDifferenceFeatureDown) {
  // The long-term energy halves while the spectral difference feature is small: scaled by the
  // energy ratio, the feature must shrink, not jump to its ceiling.
  NsxPtr h = MakeNsx(16000, 2);
  NsxInst* inst = h.get();
  std::mt19937 rng(13);
  for (int f = 0; f < 4; ++f) {
    auto frame = WhiteFrame(&rng, 160, 1);
    // At amplitude 1 a frame could come out all zero and be handled as silence; one fixed sample
    // rules that out.
    frame[0] = 1;
    ASSERT_EQ(0, TavroRtcNsx_Process(h.get(), frame.data(), nullptr, frame.data(), nullptr, 0, 0,
                                     1));
  }
  // The fields are set after the warm-up frames, since processing those would have changed them
  // again.
  inst->frameIndex = 1000;
  inst->longTermEnergy = 0x1FFFFFF;
  inst->energyAccumulator = 0;
  inst->spectralDifferenceFeature = 100;
  // One short of the interval, so the next frame completes it and triggers the update; the counter
  // back at 0 proves that it ran.
  inst->modelUpdateCounter = inst->modelUpdateInterval - 1;
  auto frame = WhiteFrame(&rng, 160, 1);
  frame[0] = 1;
  ASSERT_EQ(0, TavroRtcNsx_Process(h.get(), frame.data(), nullptr, frame.data(), nullptr, 0, 0, 1));
  EXPECT_EQ(0, inst->modelUpdateCounter);
  EXPECT_LT(inst->longTermEnergy, 0x1FFFFFFu);
  EXPECT_LE(inst->spectralDifferenceFeature, 100u);
}

TEST(NsxCore, FrameIndexSaturates) {
  NsxPtr h = MakeNsx(16000, 2);
  std::mt19937 rng(9);
  for (int f = 0; f < 300; ++f) {
    auto frame = WhiteFrame(&rng, 160, 2000);
    ASSERT_EQ(0, TavroRtcNsx_Process(h.get(), frame.data(), nullptr, frame.data(), nullptr, 0, 0, 1));
  }
  // Set by hand because at 10 ms a frame the index would need about 248 days to get here. The
  // first frame reaches INT_MAX and the other two must hold it, as signed overflow is undefined.
  h->frameIndex = INT_MAX - 1;
  for (int f = 0; f < 3; ++f) {
    auto frame = WhiteFrame(&rng, 160, 2000);
    ASSERT_EQ(0, TavroRtcNsx_Process(h.get(), frame.data(), nullptr, frame.data(), nullptr, 0, 0, 1));
    EXPECT_EQ(INT_MAX, h->frameIndex);
  }
}

// Fills the stack below the caller with a pattern, so that working arrays of the next call start
// with it.
__attribute__((noinline)) void NsxSmearStack(uint8_t pattern) {
  // volatile keeps the compiler from dropping writes to an array that nobody reads.
  volatile uint8_t area[64 * 1024];
  for (size_t i = 0; i < sizeof(area); ++i) area[i] = static_cast<uint8_t>(pattern + i * 37);
}

// Both calls are made from this one frame, so the stack area that the first has filled and
// released is taken up again by the second. Inlining either would break that.
__attribute__((noinline)) int NsxProcessAfterSmear(NsxHandle* h, int16_t* frame, uint8_t pattern) {
  NsxSmearStack(pattern);
  return TavroRtcNsx_Process(h, frame, nullptr, frame, nullptr, 0, 0, 1);
}

TEST(NsxStatistics, EightKilohertzStatisticsReadOnlyTheBinsItHas) {
  float ratio[2], residual[2];
  // Both runs use the same seed and levels and differ only in the stack pattern, so a statistic
  // that depends on leftover stack contents shows up as a difference between them.
  for (int run = 0; run < 2; ++run) {
    NsxPtr h = MakeNsx(8000, 2);
    std::mt19937 rng(5);
    for (int f = 0; f < 300; ++f) {
      auto frame = WhiteFrame(&rng, 80, f % 40 < 20 ? 2000 : 200);
      ASSERT_EQ(0, NsxProcessAfterSmear(h.get(), frame.data(), run ? 0x5A : 0xC3));
    }
    ratio[run] = TavroRtcNsx_GetSpeechNoiseRatio(h.get());
    residual[run] = TavroRtcNsx_GetResidualNoise(h.get());
  }
  // Needed beside the comparison, because two infinities would compare equal.
  EXPECT_TRUE(std::isfinite(ratio[0]));
  EXPECT_EQ(ratio[0], ratio[1]);
  EXPECT_EQ(residual[0], residual[1]);
}

TEST(NsxCore, InitialisingOnManyThreadsSetsTheStepsOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int k = 0; k < 20; ++k) {
        NsxPtr h = MakeNsx(k % 2 ? 16000 : 8000, 1);
        int16_t frame[160];
        // Computed from the index so that the threads share no generator. The values stay within
        // -1000 and 1000: i = 0 gives -1000, i = 21 gives 2037 % 2001 - 1000 = -964.
        for (int i = 0; i < 160; ++i) frame[i] = static_cast<int16_t>((i * 97) % 2001 - 1000);
        EXPECT_EQ(0, TavroRtcNsx_Process(h.get(), frame, nullptr, frame, nullptr, 0, 0, 1));
      }
    });
  }
  // The joins come before the pointers are read, so no thread can still be setting them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(&TavroRtcNsx_AnalysisUpdateC, TavroRtcNsx_AnalysisUpdate);
  EXPECT_EQ(&TavroRtcNsx_NoiseEstimationC, TavroRtcNsx_NoiseEstimation);
  EXPECT_EQ(&TavroRtcNsx_PrepareSpectrumC, TavroRtcNsx_PrepareSpectrum);
  EXPECT_EQ(&TavroRtcNsx_SynthesisUpdateC, TavroRtcNsx_SynthesisUpdate);
}

}  // namespace
