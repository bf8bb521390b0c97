// Gaussian mixture models, decision and model adaptation of the voice activity detector.
#include "common_audio/vad/vad_core.h"

#include <cstring>

#include "common_audio/signal_processing/include/signal_processing_library.h"
#include "common_audio/vad/vad_filterbank.h"
#include "common_audio/vad/vad_sp.h"
#include "system_wrappers/interface/checks.h"

namespace {

// Component k of band c sits at c + kNumChannels * k, so a model table lists the first components
// of the bands and then the second ones. Band 0's noise weights are therefore 34 and 94, not 34
// and 62.
const int kNumChannels = TAVRO_VAD_NUM_CHANNELS;
const int kTableSize = TAVRO_VAD_TABLE_SIZE;

// Mixture weights (Q7; the two components of a band sum to 128).
const int16_t kNoiseDataWeights[kTableSize] = {34, 62, 72, 66, 53, 25, 94, 66, 56, 62, 75, 103};
const int16_t kSpeechDataWeights[kTableSize] = {48, 82, 45, 87, 50, 47, 80, 46, 83, 41, 78, 81};
// Initial means and deviations (Q7).
const int16_t kNoiseDataMeans[kTableSize] = {6738, 4892, 7065, 6715, 6771, 3369,
                                             7646, 3863, 7820, 7266, 5020, 4362};
const int16_t kSpeechDataMeans[kTableSize] = {8306, 10085, 10078, 11823, 11843, 6309,
                                              9473, 9571,  10879, 7581,  8180,  7483};
const int16_t kNoiseDataStds[kTableSize] = {378, 1064, 493, 582, 688, 593,
                                            474, 697,  475, 688, 421, 455};
const int16_t kSpeechDataStds[kTableSize] = {555, 505, 567, 524,  585,  1231,
                                             509, 828, 492, 1540, 1079, 850};
// Weights of the bands' log likelihood ratios in the global test.
const int16_t kSpectrumWeight[kNumChannels] = {6, 8, 10, 12, 14, 16};
// Smallest mean of a speech component (Q7), per component.
const int16_t kMinimumMean[2] = {640, 768};
// Largest global speech and noise means (Q7) and smallest speech-noise difference (Q5).
const int16_t kMaximumSpeech[kNumChannels] = {11392, 11392, 11520, 11520, 11520, 11520};
const int16_t kMaximumNoise[kNumChannels] = {9216, 9088, 8960, 8832, 8704, 8576};
// In band 0, 544 is 17.0, the distance between that band's two caps: 11392 is 89.0 and 9216 is
// 72.0 in Q7. Both means can sit at their caps and still keep the margin.
const int16_t kMinimumDifference[kNumChannels] = {544, 544, 576, 576, 576, 576};
// The bound that stands for the band before band 0 in the speech mean limit.
const int16_t kMaximumSpeechBeforeBand0 = 12800;

// Floor for adapted deviations, 3.0 in Q7. They are divisors in GaussianDensity and in the update
// itself, so they must stay away from zero.
const int16_t kMinStd = 384;
const int16_t kNoiseUpdateConst = 655;
const int16_t kSpeechUpdateConst = 6554;
const int16_t kBackEta = 154;
const int16_t kMaxSpeechFrames = 6;
// log2(e) in Q12, and the exponent above which a density counts as 0.
const int16_t kLog2Exp = 5909;
// About 21.5 in Q10. Below it the exponent t fits int16_t: 5909 * 22004 >> 12 is 31743.
const int32_t kCompVar = 22005;

// Rows per mode, for frames of 10, 20 and 30 ms.
const int16_t kHangoverLengths1[4][3] = {{8, 4, 3}, {8, 4, 3}, {6, 3, 2}, {6, 3, 2}};
// Counted in frames, so the time hardly depends on the frame length: in mode 0 this is 14 x 10, 7
// x 20 or 5 x 30 ms.
const int16_t kHangoverLengths2[4][3] = {{14, 7, 5}, {14, 7, 5}, {9, 5, 3}, {9, 5, 3}};
const int16_t kLocalThresholds[4][3] = {{24, 21, 24}, {37, 32, 37}, {82, 78, 82}, {94, 94, 94}};
const int16_t kGlobalThresholds[4][3] = {
    {57, 48, 57}, {100, 80, 100}, {285, 260, 285}, {1100, 1050, 1100}};

// Largest 8 kHz frame (30 ms), and the scratch of the 48 -> 8 kHz resampler.
const int kMaxFrame8k = 240;
const int kScratch48To8 = 480 + 256;

// Divides the magnitude and restores the sign, so steps up and down round alike. Zero takes the
// second path and stays 0.
int32_t NegatedIfNotPositive(int32_t numerator, int16_t denominator) {
  if (numerator > 0) return TavroRtcSpl_DivW32W16(numerator, denominator);
  return -TavroRtcSpl_DivW32W16(-numerator, denominator);
}

// Density of a Gaussian at x (Q4) with mean and std (Q7), in Q20; delta gets
// (x - mean) / std^2 in Q11 for the model update.
int32_t GaussianDensity(int16_t x, int16_t mean, int16_t std, int16_t* delta) {
  // Adding half of std rounds to nearest. A std of 384 (3.0) gives 341, which is 0.333 in Q10, and
  // its square below becomes 85 * 85 >> 2 = 1806, or 0.110 in Q14.
  const int16_t inv_std =
      static_cast<int16_t>(TavroRtcSpl_DivW32W16(131072 + (std >> 1), std));  // Q10
  const int16_t quarter = inv_std >> 2;
  const int16_t inv_std2 = static_cast<int16_t>((quarter * quarter) >> 2);  // Q14
  const int16_t d = static_cast<int16_t>((x * 8) - mean);                   // Q7
  *delta = static_cast<int16_t>((inv_std2 * d) >> 10);
  // Q11 times Q7 is Q18; shifting by 9 instead of 8 also halves the value, so e is (x - mean)^2 /
  // (2 std^2). It is not negative, since *delta never has the opposite sign to d.
  const int32_t e = (*delta * d) >> 9;  // Q10
  int32_t exp_value = 0;
  if (e < kCompVar) {
    // 2^t for t = -e log2(e), from a Q10 mantissa and an integer shift.
    const int16_t t = static_cast<int16_t>(-((kLog2Exp * e) >> 12));
    // The fraction is linear between powers of two. t = 0 gives 1024 (1.0), t = -1024 gives 1024
    // >> 1 = 512, and t = -512 gives 1536 >> 1 = 768, where the exact value would be 724.
    exp_value = 0x0400 | (t & 0x03FF);
    exp_value >>= (static_cast<int16_t>(~t) >> 10) + 1;
  }
  // The factor 1 / sqrt(2 pi) is left out; it is common to all components and cancels in the
  // ratios and shares that Decide forms.
  return inv_std * exp_value;
}

// Normalisation shift with an empty sum counted as 31.
int16_t LogShift(int32_t sum) { return sum == 0 ? 31 : TavroRtcSpl_NormW32(sum); }

// The weights add to 128, so the sum is the mean in Q14. The initial noise means of band 0 give 34
// * 6738 + 94 * 7646 = 947816, and >> 7 turns that into 7404 in Q7.
int32_t WeightedMean(const int16_t* means, const int16_t* weights, int channel) {
  return weights[channel] * means[channel] +
         weights[channel + kNumChannels] * means[channel + kNumChannels];
}

// Scores the bands against both models, adapts the models according to that verdict, then applies
// the hangover. Returns 1 for speech, 0 for none and 3 or more while a hangover runs. Lengths
// other than 80 and 160 use the 30 ms column.
int16_t Decide(VadCore* self, const int16_t* features, int16_t total_power, int frame_length) {
  int column = 2;
  if (frame_length == 80) {
    column = 0;
  } else if (frame_length == 160) {
    column = 1;
  }
  const int16_t hangover_1 = self->hangover_lengths_1[column];
  const int16_t hangover_2 = self->hangover_lengths_2[column];
  const int16_t local_threshold = self->local_thresholds[column];
  const int16_t global_threshold = self->global_thresholds[column];

  int16_t speech = 0;
  // A frame at or below this power counts as non-speech and leaves the means, deviations and
  // frame_counter alone, yet it still uses up hangover below.
  if (total_power > TAVRO_VAD_MIN_ENERGY) {
    int16_t delta_n[kTableSize] = {0};
    int16_t delta_s[kTableSize] = {0};
    int16_t noise_share[kTableSize] = {0};   // Q14
    int16_t speech_share[kTableSize] = {0};  // Q14
    int32_t sum_log_likelihood_ratios = 0;

    for (int c = 0; c < kNumChannels; ++c) {
      int32_t pn[2], ps[2];
      int32_t h0 = 0, h1 = 0;
      for (int k = 0; k < 2; ++k) {
        const int g = c + kNumChannels * k;
        pn[k] = kNoiseDataWeights[g] * GaussianDensity(features[c], self->noise_means[g],
                                                       self->noise_stds[g], &delta_n[g]);
        ps[k] = kSpeechDataWeights[g] * GaussianDensity(features[c], self->speech_means[g],
                                                        self->speech_stds[g], &delta_s[g]);
        h0 += pn[k];
        h1 += ps[k];
      }
      // log2 of the likelihood ratio, from the normalisation shifts of the two sums.
      const int16_t ratio = static_cast<int16_t>(LogShift(h0) - LogShift(h1));
      // A larger sum needs a smaller shift, so a positive ratio favours speech. With h0 = 2^20 and
      // h1 = 2^23 the shifts are 10 and 7, the ratio is 3, and band 0 adds 3 * 6 = 18.
      sum_log_likelihood_ratios += ratio * kSpectrumWeight[c];
      // One band is enough: against the mode 0 threshold of 24 for 10 ms frames, a ratio of 7
      // passes and 6 does not.
      if (ratio * 4 > local_threshold) speech = 1;

      // Each component's share of its model's probability.
      const int16_t h0_hi = static_cast<int16_t>(h0 >> 12);
      if (h0_hi > 0) {
        // Clearing the low 12 bits and shifting left by 2 equals (pn[0] >> 12) << 14, so dividing
        // by h0 >> 12 gives a Q14 share of at most 16384. The second component gets the rest.
        const int32_t top = static_cast<int32_t>((static_cast<uint32_t>(pn[0]) & 0xFFFFF000u) << 2);
        noise_share[c] = static_cast<int16_t>(TavroRtcSpl_DivW32W16(top, h0_hi));
        noise_share[c + kNumChannels] = static_cast<int16_t>(16384 - noise_share[c]);
      } else {
        // The sum is too small to divide by, so the first noise component takes the full share. In
        // the same case the speech shares below stay 0, which gives the speech model no learning
        // step.
        noise_share[c] = 16384;
      }
      const int16_t h1_hi = static_cast<int16_t>(h1 >> 12);
      if (h1_hi > 0) {
        const int32_t top = static_cast<int32_t>((static_cast<uint32_t>(ps[0]) & 0xFFFFF000u) << 2);
        speech_share[c] = static_cast<int16_t>(TavroRtcSpl_DivW32W16(top, h1_hi));
        speech_share[c + kNumChannels] = static_cast<int16_t>(16384 - speech_share[c]);
      }
    }
    // Weak evidence can add up: a ratio of 1 in all bands sums to 66 and passes the mode 0 limit
    // of 57 for 10 ms frames, although no band passes alone.
    if (sum_log_likelihood_ratios >= global_threshold) speech = 1;

    // Adapt the models.
    int16_t max_speech = kMaximumSpeechBeforeBand0;
    for (int c = 0; c < kNumChannels; ++c) {
      const int16_t minimum = TavroRtcVad_FindMinimum(self, features[c], c);
      // Shifted right by 6 this is Q8, the scale of minimum * 16. The correction comes out in Q7
      // and covers about 0.6 of the gap: a gap of 512 (2.0) gives 512 * 154 >> 9 = 154 (1.2).
      const int32_t noise_global_mean = WeightedMean(self->noise_means, kNoiseDataWeights, c);
      // Pull the noise means toward the tracked minimum.
      const int16_t correction = static_cast<int16_t>(
          (static_cast<int16_t>((minimum * 16) - (noise_global_mean >> 6)) * kBackEta) >> 9);

      for (int k = 0; k < 2; ++k) {
        const int g = c + kNumChannels * k;
        // The means from before this update. The deviation steps below need these and not the new
        // ones, because delta_n and delta_s were computed from them.
        const int16_t nmk = self->noise_means[g];
        const int16_t smk = self->speech_means[g];

        int16_t nmk2 = nmk;
        if (!speech) {
          const int16_t delt = static_cast<int16_t>((noise_share[g] * delta_n[g]) >> 11);
          nmk2 = static_cast<int16_t>(nmk + ((delt * kNoiseUpdateConst) >> 22));
        }
        // The correction applies to speech frames too, while the learning step above is taken on
        // non-speech frames alone.
        int16_t nmk3 = static_cast<int16_t>(nmk2 + correction);
        const int16_t noise_floor = static_cast<int16_t>((k + 5) * 128);
        const int16_t noise_ceiling = static_cast<int16_t>((72 + k - c) * 128);
        if (nmk3 < noise_floor) {
          nmk3 = noise_floor;
        } else if (nmk3 > noise_ceiling) {
          nmk3 = noise_ceiling;
        }
        self->noise_means[g] = nmk3;

        if (speech) {
          const int16_t delt = static_cast<int16_t>((speech_share[g] * delta_s[g]) >> 11);
          const int16_t step = static_cast<int16_t>((delt * kSpeechUpdateConst) >> 21);
          // step carries one extra bit, so adding 1 and halving rounds to nearest: 3 becomes 2.
          int16_t smk2 = static_cast<int16_t>(smk + ((step + 1) >> 1));
          // max_speech still holds the previous band's cap here, as this band's is stored further
          // down. Band 0 is limited to 12800 + 640 = 13440 and band 1 to 11392 + 640 = 12032.
          const int16_t max_mean = static_cast<int16_t>(max_speech + 640);
          if (smk2 < kMinimumMean[k]) smk2 = kMinimumMean[k];
          if (smk2 > max_mean) smk2 = max_mean;
          self->speech_means[g] = smk2;

          const int16_t diff = static_cast<int16_t>(features[c] - ((smk + 4) >> 3));
          // The bracket is (x - mean)^2 / std^2 - 1 in Q12, where 4096 is 1.0. A feature further
          // than one deviation from the mean widens the component, and a nearer one narrows it, in
          // proportion to its share.
          const int32_t u = ((((delta_s[g] * diff) >> 3) - 4096) * (speech_share[g] >> 2)) >> 4;
          const int32_t q =
              NegatedIfNotPositive(u, static_cast<int16_t>(10 * self->speech_stds[g]));
          int16_t ssk =
              static_cast<int16_t>(self->speech_stds[g] + (static_cast<int16_t>(q + 128) >> 8));
          if (ssk < kMinStd) ssk = kMinStd;
          self->speech_stds[g] = ssk;
        } else {
          const int16_t diff = static_cast<int16_t>(features[c] - (nmk >> 3));
          const int32_t t = ((delta_n[g] * diff) >> 3) - 4096;
          // Multiplied as unsigned because signed overflow would be undefined; the 32-bit product
          // is then read as signed before the shift.
          const int32_t u =
              static_cast<int32_t>(static_cast<uint32_t>(t) *
                                   static_cast<uint32_t>((noise_share[g] + 2) >> 2)) >>
              14;
          const int32_t q = NegatedIfNotPositive(u, self->noise_stds[g]);
          int16_t nsk =
              static_cast<int16_t>(self->noise_stds[g] + (static_cast<int16_t>(q + 32) >> 6));
          if (nsk < kMinStd) nsk = kMinStd;
          self->noise_stds[g] = nsk;
        }
      }

      // Keep the speech model above the noise model by a margin.
      int32_t speech_mean = WeightedMean(self->speech_means, kSpeechDataWeights, c);
      int32_t noise_mean = WeightedMean(self->noise_means, kNoiseDataWeights, c);
      // Shifting Q14 by 9 gives Q5, the scale of kMinimumDifference.
      const int16_t separation = static_cast<int16_t>((speech_mean >> 9) - (noise_mean >> 9));
      if (separation < kMinimumDifference[c]) {
        const int16_t d = static_cast<int16_t>(kMinimumDifference[c] - separation);
        // The two moves split the shortfall 13 to 3 and add up to all of it. A d of 32 (1.0 in Q5)
        // raises speech by 104 and lowers noise by 24, together 128, which is 1.0 in Q7.
        const int16_t speech_up = static_cast<int16_t>((13 * d) >> 2);
        const int16_t noise_down = static_cast<int16_t>((3 * d) >> 2);
        for (int k = 0; k < 2; ++k) {
          const int g = c + kNumChannels * k;
          self->speech_means[g] = static_cast<int16_t>(self->speech_means[g] + speech_up);
          self->noise_means[g] = static_cast<int16_t>(self->noise_means[g] - noise_down);
        }
        // The caps below must see the shifted means, so both sums are taken again.
        speech_mean = WeightedMean(self->speech_means, kSpeechDataWeights, c);
        noise_mean = WeightedMean(self->noise_means, kNoiseDataWeights, c);
      }

      // And both within their bounds.
      max_speech = kMaximumSpeech[c];
      const int16_t speech_level = static_cast<int16_t>(speech_mean >> 7);
      if (speech_level > max_speech) {
        // Both components drop by the same excess, which keeps their spacing: a level of 11500
        // against 11392 lowers each by 108.
        for (int k = 0; k < 2; ++k) {
          self->speech_means[c + kNumChannels * k] = static_cast<int16_t>(
              self->speech_means[c + kNumChannels * k] - (speech_level - max_speech));
        }
      }
      const int16_t noise_level = static_cast<int16_t>(noise_mean >> 7);
      if (noise_level > kMaximumNoise[c]) {
        for (int k = 0; k < 2; ++k) {
          self->noise_means[c + kNumChannels * k] = static_cast<int16_t>(
              self->noise_means[c + kNumChannels * k] - (noise_level - kMaximumNoise[c]));
        }
      }
    }
    ++self->frame_counter;
  }

  // Hangover: a long speech run earns the longer one.
  int16_t decision = speech;
  if (speech) {
    // The run is pinned at 6, so the seventh speech frame in a row and those after it earn the
    // longer hangover. In mode 0 with 10 ms frames that is 14 instead of 8.
    if (++self->speech_run > kMaxSpeechFrames) {
      self->speech_run = kMaxSpeechFrames;
      self->hangover = hangover_2;
    } else {
      self->hangover = hangover_1;
    }
  } else {
    if (self->hangover > 0) {
      // Adding 2 keeps these results apart from plain speech: a hangover of 8 reports 10, 9 and so
      // on down to 3, then 0. These frames also reset speech_run, so they do not count towards a
      // long run.
      decision = static_cast<int16_t>(2 + self->hangover);
      --self->hangover;
    }
    self->speech_run = 0;
  }
  return decision;
}

}  // namespace

extern "C" {

int TavroRtcVad_CoreInit(VadCore* self) {
  if (self == nullptr) return -1;
  // Cleared first and set last, so the marker is present only on a fully filled state.
  self->init_marker = 0;
  self->decision = 1;
  memset(self->downsampling_states, 0, sizeof(self->downsampling_states));
  TavroRtcSpl_ResetResample48To8(self->state_48_to_8);
  memcpy(self->noise_means, kNoiseDataMeans, sizeof(self->noise_means));
  memcpy(self->speech_means, kSpeechDataMeans, sizeof(self->speech_means));
  memcpy(self->noise_stds, kNoiseDataStds, sizeof(self->noise_stds));
  memcpy(self->speech_stds, kSpeechDataStds, sizeof(self->speech_stds));
  self->frame_counter = 0;
  self->hangover = 0;
  self->speech_run = 0;
  memset(self->ages, 0, sizeof(self->ages));
  for (int16_t& v : self->smallest_values) v = TAVRO_VAD_EMPTY_VALUE;
  for (int16_t& v : self->smoothed_minimum) v = TAVRO_VAD_INITIAL_MINIMUM;
  memset(self->upper_split_states, 0, sizeof(self->upper_split_states));
  memset(self->lower_split_states, 0, sizeof(self->lower_split_states));
  memset(self->high_pass_states, 0, sizeof(self->high_pass_states));
  TavroRtcVad_CoreSetMode(self, 0);
  self->init_marker = TAVRO_VAD_INIT_MARKER;
  return 0;
}

int TavroRtcVad_CoreSetMode(VadCore* self, int mode) {
  // A refused mode returns before the copies, so the previous thresholds stay. The models are
  // untouched either way, and a mode change keeps what they have learned.
  if (self == nullptr || mode < 0 || mode > 3) return -1;
  memcpy(self->hangover_lengths_1, kHangoverLengths1[mode], sizeof(self->hangover_lengths_1));
  memcpy(self->hangover_lengths_2, kHangoverLengths2[mode], sizeof(self->hangover_lengths_2));
  memcpy(self->local_thresholds, kLocalThresholds[mode], sizeof(self->local_thresholds));
  memcpy(self->global_thresholds, kGlobalThresholds[mode], sizeof(self->global_thresholds));
  return 0;
}

int TavroRtcVad_Classify8kHz(VadCore* self, const int16_t* frame, int frame_length) {
  int16_t features[kNumChannels];
  const int16_t total_power = TavroRtcVad_CalculateFeatures(self, frame, frame_length, features);
  self->decision = Decide(self, features, total_power, frame_length);
  return self->decision;
}

int TavroRtcVad_Classify16kHz(VadCore* self, const int16_t* frame, int frame_length) {
  // The bound protects frame_8k: 480 samples halve to its 240.
  TAVRO_CHECK_LE(frame_length, 2 * kMaxFrame8k);
  int16_t frame_8k[kMaxFrame8k];
  TavroRtcVad_HalveRate(frame, frame_8k, &self->downsampling_states[0], frame_length);
  return TavroRtcVad_Classify8kHz(self, frame_8k, frame_length / 2);
}

int TavroRtcVad_Classify32kHz(VadCore* self, const int16_t* frame, int frame_length) {
  TAVRO_CHECK_LE(frame_length, 4 * kMaxFrame8k);
  int16_t frame_16k[2 * kMaxFrame8k];
  int16_t frame_8k[kMaxFrame8k];
  // The two halving stages have their own states, [2] for 32 to 16 kHz and [0] for 16 to 8 kHz;
  // sharing one would mix signals of different rates.
  TavroRtcVad_HalveRate(frame, frame_16k, &self->downsampling_states[2], frame_length);
  TavroRtcVad_HalveRate(frame_16k, frame_8k, &self->downsampling_states[0], frame_length / 2);
  return TavroRtcVad_Classify8kHz(self, frame_8k, frame_length / 4);
}

int TavroRtcVad_Classify48kHz(VadCore* self, const int16_t* frame, int frame_length) {
  TAVRO_CHECK_LE(frame_length, 6 * kMaxFrame8k);
  int32_t scratch[kScratch48To8];
  memset(scratch, 0, sizeof(scratch));
  int16_t frame_8k[kMaxFrame8k];
  // Each 10 ms block in order.
  const int blocks = frame_length / 480;
  // A 30 ms frame of 1440 samples makes three blocks of 480, which land at 0, 80 and 160 in
  // frame_8k. state_48_to_8 is passed from block to block and frame to frame, so the order
  // matters.
  for (int b = 0; b < blocks; ++b) {
    TavroRtcSpl_Resample48To8(frame + 480 * b, frame_8k + 80 * b, self->state_48_to_8, scratch);
  }
  // frame_length / 6 for every whole number of blocks; never more than was written.
  return TavroRtcVad_Classify8kHz(self, frame_8k, 80 * blocks);
}

}  // extern "C"
