// Core codec API, encode side: encoder and decoder in step over speech, the control's values and
// errors, DTX, multi-frame packets, in-band redundancy and a too-small output buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "halc_analysis_signals.h"
#include "modules/audio_coding/codecs/halc/interface/halc_encoder.h"
#include "modules/audio_coding/codecs/halc/interface/halc_main.h"
#include "modules/audio_coding/codecs/halc/interface/halc_sdk.h"

namespace {

// Pairs one encoder with one decoder and drives both through the public API, so that a test can
// encode speech, decode the packet and compare the two internal states. Settings sit in ctl, which
// goes along with each Encode call, so a test may change them between frames. Both states carry
// history, so frames must be passed in order. The central check compares the encoder's quantiser
// output with the decoder's core output, sample for sample.
struct SdkEncoderFixture {
  std::unique_ptr<HALC_encoder_state> enc{new HALC_encoder_state};
  std::unique_ptr<HALC_decoder_state> dec{new HALC_decoder_state};
  HALC_SDK_EncControl ctl{};
  HALC_SDK_DecControl dctl{};

  SdkEncoderFixture(int api_hz, int max_internal_hz, int rate, int complexity, int warping) {
    // The init call receives ctl as well, so the settings are written after it and cannot be
    // overwritten by it.
    HALC_SDK_InitEncoder(enc.get(), &ctl);
    ctl.API_sample_rate = api_hz;
    ctl.max_internal_sample_rate = max_internal_hz;
    // 20 ms counted in samples at the API rate, such as 320 at 16000.
    ctl.packet_size = api_hz / 50;
    ctl.bit_rate = rate;
    ctl.packet_loss_percentage = 0;
    ctl.complexity = complexity;
    ctl.warping = warping;
    ctl.use_in_band_fec = 0;
    ctl.use_dtx = 0;
    HALC_SDK_InitDecoder(dec.get());
    dctl.API_sample_rate = api_hz;
  }

  // Returns the API's code and leaves the packet in out. Code 0 with an empty packet is normal:
  // the frame is still being collected, or DTX kept silent. room is passed on as 16 bits, so it
  // must not exceed 32767.
  int Encode(const int16_t* x, int n, std::vector<uint8_t>* out, int room = 1250,
             int16_t* refresh_out = nullptr) {
    out->assign((size_t)room, 0);
    // nb works both ways: the room goes in and the byte count comes back.
    int16_t nb = (int16_t)room, refresh = 0;
    int r = HALC_SDK_Encode(enc.get(), &ctl, x, n, out->data(), &nb, &refresh);
    // After other errors nb is not taken as a byte count, since it may still hold the room, and
    // the packet is emptied. After -4 the reported count is kept, so a test can check that it is
    // 0.
    out->resize(r == 0 || r == -4 ? (size_t)nb : 0);
    if (refresh_out) *refresh_out = refresh;
    return r;
  }

  int Decode(const std::vector<uint8_t>& p, std::vector<int16_t>* pcm) {
    // 960 samples are 20 ms at 48 kHz. One call yields one frame, so a packet with several frames
    // needs repeated calls.
    pcm->assign(960, 0);
    int16_t n = 0;
    int r = HALC_SDK_Decode(dec.get(), &dctl, 0, p.data(), (int)p.size(), pcm->data(), &n);
    pcm->resize((size_t)n);
    return r;
  }
};

struct StepCase {
  int fs_kHz, complexity, warping, rate;
  bool fec;
};

TEST(HalcSdkEncoder, DecoderCoreOutputEqualsEncoderQuantisedOutput) {
  const StepCase cases[] = {
      {8, 0, 1, 9600, false},  {8, 0, 0, 8000, false},  {12, 0, 1, 12000, false},
      {16, 0, 0, 16400, false}, {24, 0, 1, 26000, false}, {16, 1, 1, 20000, true},
      {12, 2, 1, 18000, true},  {24, 2, 1, 30000, true},  {8, 1, 1, 14000, true},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fs_kHz << " kHz complexity " << c.complexity
                                    << " warping " << c.warping << " rate " << c.rate);
    const int api = c.fs_kHz * 1000;
    // The API rate is also the highest internal rate, so n samples are one frame on both sides and
    // the states can be compared directly.
    SdkEncoderFixture fx(api, api, c.rate, c.complexity, c.warping);
    fx.ctl.use_in_band_fec = c.fec;
    fx.ctl.packet_loss_percentage = c.fec ? 10 : 0;
    std::vector<int16_t> speech = halc_test::SpeechAt(api);
    // Four seconds, which makes 200 frames.
    speech.resize((size_t)api * 4);
    const int n = api / 50;
    std::vector<uint8_t> pkt;
    std::vector<int16_t> pcm;
    std::vector<std::vector<int16_t>> lbrr_out;  // the LBRR quantiser's output per frame
    std::vector<HALC_decoder_state> dec_before;  // the decoder before each frame
    int frames = 0, mismatched = 0, lbrr_checked = 0, lbrr_mismatched = 0;
    size_t bytes = 0;
    for (int f = 0; (f + 1) * n <= (int)speech.size(); f++) {
      ASSERT_EQ(0, fx.Encode(&speech[(size_t)f * n], n, &pkt));
      ASSERT_GT(pkt.size(), 0u);
      // The comparisons below use n as the internal frame length, which holds only while the
      // encoder stays at this rate.
      ASSERT_EQ(c.fs_kHz, fx.enc->fs_kHz);
      bytes += pkt.size();
      // Kept for one round, because the redundant copy of frame f arrives with packet f + 1, when
      // the encoder has already overwritten this buffer.
      lbrr_out.emplace_back(fx.enc->nsq_lbrr.quant_out, fx.enc->nsq_lbrr.quant_out + n);
      // Taken before frame f is decoded. At f = 5 the copy describes frame 4, so it is decoded
      // from dec_before[4], the state a receiver would have if packet 4 were lost.
      dec_before.push_back(*fx.dec);
      if (c.fec && f > 0) {
        // The copy of the previous frame travels with this packet when it was voiced speech.
        uint8_t red[HALC_MAX_PACKET_BYTES];
        int16_t nred = 0;
        HALC_SDK_search_for_LBRR(pkt.data(), (int)pkt.size(), 1, red, &nred);
        if (nred > 0 && c.complexity > 0) {
          // Decoding happens on a copy, which leaves the main decoder in step with the encoder.
          HALC_decoder_state d = dec_before[(size_t)f - 1];
          HALC_SDK_DecControl dc = fx.dctl;
          std::vector<int16_t> o(960);
          int16_t no = 0;
          HALC_SDK_Decode(&d, &dc, 0, red, nred, o.data(), &no);
          ASSERT_EQ(n, no);
          lbrr_checked++;
          // Mismatches are counted instead of asserted, so a failure reports how many frames were
          // affected.
          lbrr_mismatched += std::memcmp(d.output_hist, lbrr_out[(size_t)f - 1].data(), sizeof(int16_t) * (size_t)n) != 0;
        }
      }
      ASSERT_EQ(0, fx.Decode(pkt, &pcm));
      ASSERT_EQ((size_t)n, pcm.size());
      mismatched += std::memcmp(fx.dec->output_hist, fx.enc->nsq.quant_out, sizeof(int16_t) * (size_t)n) != 0;
      frames++;
    }
    EXPECT_EQ(0, mismatched) << "of " << frames << " frames";
    if (c.fec) {
      // Without this lower bound the LBRR check would also pass if no copy had ever been found.
      EXPECT_GT(lbrr_checked, 10);
      EXPECT_EQ(0, lbrr_mismatched) << "of " << lbrr_checked;
    }
    // Payload size in the region of the target rate: the rate only sets the target SNR, and this
    // fixture is continuous speech (redundant copies come on top).
    const double mean = (double)bytes / frames;
    // 20 ms at rate bit/s are rate / 50 bits, or rate / 400 bytes: 16400 gives 41 bytes, with 16.4
    // allowed either way.
    if (!c.fec) EXPECT_NEAR(c.rate / 400.0, mean, c.rate / 400.0 * 0.4);
  }
}

TEST(HalcSdkEncoder, LagsPast18MsStayInStepWithTheDecoder) {
  // A voice near the lowest pitch: rising contours take the last subframe's lag past 18 ms, and
  // the quantisers, the LTP analysis and the decoder read it back from their histories.
  const StepCase cases[] = {{8, 0, 1, 9600, false},  {8, 2, 1, 9600, false},
                            {12, 0, 1, 12000, false}, {12, 2, 1, 12000, false},
                            {16, 0, 0, 16400, false}, {16, 2, 1, 16400, false},
                            {24, 0, 1, 26000, false}, {24, 2, 1, 26000, false}};
  // Counted over all cases together, so one case that reaches such a lag is enough.
  int past_18_ms = 0;
  for (const StepCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fs_kHz << " kHz complexity " << c.complexity);
    const int api = c.fs_kHz * 1000, n = api / 50;
    SdkEncoderFixture fx(api, api, c.rate, c.complexity, c.warping);
    std::vector<int16_t> tone = halc_test::GlidingHarmonicTone(api, 17.0, api * 3, 3000);
    std::vector<uint8_t> pkt;
    std::vector<int16_t> pcm;
    int mismatched = 0;
    for (int f = 0; (f + 1) * n <= (int)tone.size(); f++) {
      ASSERT_EQ(0, fx.Encode(&tone[(size_t)f * n], n, &pkt));
      ASSERT_EQ(c.fs_kHz, fx.enc->fs_kHz);
      // The limit is in samples at the internal rate, for example 288 at 16 kHz.
      if (fx.enc->prev_lag > 18 * c.fs_kHz) past_18_ms++;
      ASSERT_EQ(0, fx.Decode(pkt, &pcm));
      ASSERT_EQ((size_t)n, pcm.size());
      mismatched += std::memcmp(fx.dec->output_hist, fx.enc->nsq.quant_out, sizeof(int16_t) * (size_t)n) != 0;
    }
    EXPECT_EQ(0, mismatched);
  }
  // Proves that the input really reached the long lags; otherwise matching outputs would say
  // nothing about them.
  EXPECT_GT(past_18_ms, 0);
}

// The quantiser by setting: complexity 0 keeps HALC_NSQ_Mode0 (its own shaping history) even with
// warping on; complexity 1 and 2 use the delayed-decision quantiser on the prefiltered frame.
TEST(HalcSdkEncoder, QuantiserFollowsComplexityNotWarping) {
  for (int complexity : {0, 1}) {
    SCOPED_TRACE(complexity);
    SdkEncoderFixture fx(16000, 16000, 16400, complexity, 1);
    std::vector<int16_t> speech = halc_test::SpeechAt(16000);
    std::vector<uint8_t> pkt;
    // Starts 50 frames, or one second, into the speech.
    for (int f = 0; f < 20; f++) ASSERT_EQ(0, fx.Encode(&speech[(size_t)(f + 50) * 320], 320, &pkt));
    // The factor is the same for both complexities, so a choice of quantiser based on warping
    // would fail the checks below.
    EXPECT_EQ(983 * 16, fx.enc->warp_factor_Q16);
    bool mode0_history = false, shaped_history = false;
    for (int i = 0; i < 640; i++) {
      // A single nonzero entry marks a history as used. The two flags must come out opposite, so
      // the other quantiser's history has to stay entirely zero.
      mode0_history |= fx.enc->nsq.harm_hist_Q10[i] != 0;
      shaped_history |= fx.enc->nsq.ltp_shape_Q10[i] != 0;
    }
    EXPECT_EQ(complexity == 0, mode0_history);
    EXPECT_EQ(complexity != 0, shaped_history);
  }
}

TEST(HalcSdkEncoder, ControlValues) {
  {
    SdkEncoderFixture fx(16000, 16000, 16400, 0, 1);
    std::vector<int16_t> x(320, 0);
    std::vector<uint8_t> pkt;
    ASSERT_EQ(0, fx.Encode(x.data(), 320, &pkt));
    EXPECT_EQ(16, fx.enc->fs_kHz);
  }
  {
    SdkEncoderFixture fx(16000, 16000, 12000, 0, 1);
    std::vector<int16_t> x(320, 0);
    std::vector<uint8_t> pkt;
    // 16 kHz is allowed here too, but 12000 bit/s makes the encoder settle for 12 kHz, whereas
    // 16400 above was enough for 16.
    ASSERT_EQ(0, fx.Encode(x.data(), 320, &pkt));
    EXPECT_EQ(12, fx.enc->fs_kHz);
  }
  {
    SdkEncoderFixture fx(8000, 8000, 1000, 0, 1);  // raised to 5000
    std::vector<int16_t> x(160, 0);
    std::vector<uint8_t> pkt;
    ASSERT_EQ(0, fx.Encode(x.data(), 160, &pkt));
    EXPECT_EQ(8, fx.enc->fs_kHz);
    EXPECT_EQ(5000, fx.enc->target_rate_bps);
    EXPECT_EQ(983 * 8, fx.enc->warp_factor_Q16);
    EXPECT_EQ(0, fx.enc->complexity);
  }
  {
    HALC_encoder_state st;
    HALC_init_encoder_FIX(&st);
    st.API_fs_Hz = 8000;
    st.max_internal_fs_kHz = 8;
    // Called below the SDK layer, so both rates must be set by hand between the init and this
    // call.
    EXPECT_EQ(0, HALC_control_encoder_FIX(&st, 20, 9500, 0, 0, 0, 0));
    // 18 in Q7, as 18 * 128 = 2304.
    EXPECT_EQ(2304, st.target_snr_Q7);
    EXPECT_EQ(0, st.warp_factor_Q16);
  }
  {
    // Redundancy at 20000 bit/s, 16 kHz, loss 10.
    HALC_encoder_state st;
    HALC_init_encoder_FIX(&st);
    st.API_fs_Hz = 16000;
    st.max_internal_fs_kHz = 16;
    st.use_in_band_fec = 1;
    EXPECT_EQ(0, HALC_control_encoder_FIX(&st, 20, 20000, 10, 0, 1, 1));
    EXPECT_EQ(16, st.fs_kHz);
    EXPECT_EQ(3, st.lbrr_gain_increase);
    // 4.5 in Q8, as 4.5 * 256 = 1152.
    EXPECT_EQ(1152, st.fec_snr_comp_Q8);
    EXPECT_EQ(1, st.lbrr_enabled);
    // 100000 bit/s lies past the table and keeps the SNR.
    HALC_encoder_state fresh;
    // A new state is needed because the call is expected to leave the SNR alone: only here is the
    // earlier value known to be 0, while st already holds one from its own rate.
    HALC_init_encoder_FIX(&fresh);
    fresh.API_fs_Hz = 16000;
    fresh.max_internal_fs_kHz = 16;
    EXPECT_EQ(0, HALC_control_encoder_FIX(&fresh, 20, 100000, 0, 0, 0, 0));
    EXPECT_EQ(0, fresh.target_snr_Q7);
  }
}

// Durations are in milliseconds and become samples at the row's API rate, so the 22050 row still
// has a proper 20 ms packet and input of 441 samples and fails for its rate alone.
struct ErrorCase {
  const char* what;
  int api, complexity, loss, packet_ms, input_ms;
  int expected;
};

TEST(HalcSdkEncoder, ErrorsAndPartialInput) {
  const ErrorCase cases[] = {
      {"complexity 3", 16000, 3, 0, 20, 20, -6},
      {"30 ms packet", 16000, 0, 0, 30, 20, -3},
      {"loss 101", 16000, 0, 101, 20, 20, -5},
      {"API 22050", 22050, 0, 0, 20, 20, -2},
      {"15 ms input", 16000, 0, 0, 20, 15, -1},
      {"30 ms into a 20 ms packet", 16000, 0, 0, 20, 30, -1},
      {"10 ms input", 16000, 0, 0, 20, 10, 0},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from settings that work and then applies the row, so the code returned can be traced
    // to the one value that is off.
    SdkEncoderFixture fx(16000, 16000, 16000, 0, 1);
    fx.ctl.API_sample_rate = c.api;
    fx.ctl.complexity = c.complexity;
    fx.ctl.packet_loss_percentage = c.loss;
    fx.ctl.packet_size = c.api * c.packet_ms / 1000;
    std::vector<int16_t> x((size_t)c.api * c.input_ms / 1000, 100);
    std::vector<uint8_t> pkt;
    EXPECT_EQ(c.expected, fx.Encode(x.data(), (int)x.size(), &pkt));
    // Holds for the accepted 10 ms input too, since half a frame produces no packet.
    EXPECT_EQ(0u, pkt.size());
    if (c.expected == 0) {
      // The 10 ms were kept: another 10 ms completes the frame.
      EXPECT_EQ(160, fx.enc->input_buf_ix);
      // The second 160 samples fill the frame of 320, and the packet comes out.
      EXPECT_EQ(0, fx.Encode(x.data(), (int)x.size(), &pkt));
      EXPECT_GT(pkt.size(), 0u);
    }
  }
  // Coding mode 3 keeps the earlier settings in force.
  SdkEncoderFixture fx(16000, 16000, 16000, 1, 1);
  std::vector<int16_t> x(320, 0);
  std::vector<uint8_t> pkt;
  ASSERT_EQ(0, fx.Encode(x.data(), 320, &pkt));
  fx.ctl.complexity = 3;
  // The refused value must not reach the encoder state, which keeps complexity 1 from the
  // successful call.
  EXPECT_EQ(-6, fx.Encode(x.data(), 320, &pkt));
  EXPECT_EQ(1, fx.enc->complexity);
}

// With resampling, a call that ends part-way into a frame takes only what it was given: 30 ms
// twice fill a 60 ms packet of three 16 kHz frames from 48 kHz input, and no call reads past
// its own samples (each call's input is its own exact-size allocation).
TEST(HalcSdkEncoder, ResampledInputEndingMidFrameIsKeptForTheNextCall) {
  SdkEncoderFixture fx(48000, 16000, 16000, 0, 1);
  fx.ctl.packet_size = 48000 * 60 / 1000;
  const std::vector<int16_t> speech = halc_test::SpeechAt(48000);
  std::vector<uint8_t> pkt;
  for (int half = 0; half < 2; half++) {
    // 1440 samples are 30 ms at 48 kHz and become 480 at 16 kHz: one frame of 320 is coded and 160
    // samples wait. The second call adds 480 to them, which makes exactly two more frames.
    std::vector<int16_t> x(speech.begin() + 48000 + half * 1440,
                           speech.begin() + 48000 + (half + 1) * 1440);
    ASSERT_EQ(0, fx.Encode(x.data(), (int)x.size(), &pkt));
    if (half == 0) {
      EXPECT_EQ(0u, pkt.size());
      EXPECT_EQ(160, fx.enc->input_buf_ix);  // 10 ms at 16 kHz waiting
    }
  }
  ASSERT_GT(pkt.size(), 0u);
  HALC_SDK_TOC toc;
  HALC_SDK_get_TOC(pkt.data(), (int)pkt.size(), &toc);
  EXPECT_EQ(0, toc.corrupt);
  EXPECT_EQ(3, toc.frames_in_packet);
  // Three frames used up all 960 resampled samples, so nothing may be left over.
  EXPECT_EQ(0, fx.enc->input_buf_ix);
}

TEST(HalcSdkEncoder, DtxDeliversFiveThenRefreshesEveryTwentySixth) {
  SdkEncoderFixture fx(16000, 16000, 16000, 0, 1);
  fx.ctl.use_dtx = 1;
  std::vector<int16_t> silence(320, 0);
  std::vector<uint8_t> pkt;
  std::string pattern;
  // Five delivered frames, then three rounds of 20 silent ones and a refresh, 68 in all. The
  // refreshes fall on frames 26, 47 and 68.
  for (int f = 0; f < 5 + 21 * 3; f++) {
    int16_t refresh = 0;
    ASSERT_EQ(0, fx.Encode(silence.data(), 320, &pkt, 1250, &refresh));
    // An empty packet is tested first, so the refresh flag counts only when bytes were sent.
    pattern += pkt.empty() ? '.' : (refresh ? 'R' : 'D');
  }
  std::string expected = "DDDDD";
  for (int i = 0; i < 3; i++) expected += std::string(20, '.') + "R";
  EXPECT_EQ(expected, pattern);
}

TEST(HalcSdkEncoder, FortyMillisecondPacketsHoldTwoFrames) {
  SdkEncoderFixture fx(16000, 16000, 16000, 0, 1);
  // 640 samples are 40 ms at 16 kHz, while each call below still supplies only 20 ms.
  fx.ctl.packet_size = 640;
  std::vector<int16_t> speech = halc_test::SpeechAt(16000);
  std::vector<uint8_t> pkt;
  std::vector<int16_t> pcm;
  int packets = 0;
  for (int f = 0; f < 40; f++) {
    ASSERT_EQ(0, fx.Encode(&speech[(size_t)f * 320 + 16000], 320, &pkt));
    // Even calls bring the first frame of a packet, which is held until the next call completes
    // it.
    if (f % 2 == 0) {
      EXPECT_EQ(0u, pkt.size());
      continue;
    }
    ASSERT_GT(pkt.size(), 0u);
    HALC_SDK_TOC toc;
    HALC_SDK_get_TOC(pkt.data(), (int)pkt.size(), &toc);
    EXPECT_EQ(0, toc.corrupt);
    EXPECT_EQ(2, toc.frames_in_packet);
    EXPECT_EQ(16, toc.fs_kHz);
    ASSERT_EQ(0, fx.Decode(pkt, &pcm));
    // The same packet is passed twice, as each call decodes one frame. The flag says whether
    // another frame is waiting, so it must be 1 and then 0.
    EXPECT_EQ(1, fx.dctl.more_internal_frames);
    ASSERT_EQ(0, fx.Decode(pkt, &pcm));
    EXPECT_EQ(0, fx.dctl.more_internal_frames);
    // 640 bytes are the 320 samples of the second frame. The comparison has to wait for the second
    // Decode because quant_out now holds that frame.
    EXPECT_EQ(0, std::memcmp(fx.dec->output_hist, fx.enc->nsq.quant_out, 640));
    packets++;
  }
  EXPECT_EQ(20, packets);
}

TEST(HalcSdkEncoder, RedundancyFollowsVoicedPacketsWithTerminatorTwo) {
  SdkEncoderFixture fx(16000, 16000, 20000, 1, 1);
  fx.ctl.use_in_band_fec = 1;
  fx.ctl.packet_loss_percentage = 10;
  std::vector<int16_t> speech = halc_test::SpeechAt(16000);
  std::vector<uint8_t> pkt;
  int with_copy = 0;
  for (int f = 0; f < 150; f++) {
    ASSERT_EQ(0, fx.Encode(&speech[(size_t)f * 320], 320, &pkt));
    HALC_SDK_TOC toc;
    HALC_SDK_get_TOC(pkt.data(), (int)pkt.size(), &toc);
    ASSERT_EQ(0, toc.corrupt);
    // An offset of 1 means that the copy belongs to the packet directly before this one.
    if (toc.in_band_fec_offset == 1) with_copy++;
  }
  // More than one packet in five of the 150 must carry a copy.
  EXPECT_GT(with_copy, 30);
}

TEST(HalcSdkEncoder, TooSmallRoomDropsOnePacket) {
  SdkEncoderFixture fx(16000, 16000, 16000, 0, 1);
  std::vector<int16_t> speech = halc_test::SpeechAt(16000);
  std::vector<uint8_t> pkt;
  std::vector<int16_t> pcm;
  // Gets the encoder going on speech. These packets are never decoded, so the decoder meets the
  // stream for the first time below.
  for (int f = 0; f < 30; f++) ASSERT_EQ(0, fx.Encode(&speech[(size_t)f * 320], 320, &pkt));
  // The frame is lost but the encoder stays usable: the call reports -4 and a count of 0 instead
  // of a truncated packet.
  EXPECT_EQ(-4, fx.Encode(&speech[30 * 320], 320, &pkt, 10));
  EXPECT_EQ(0u, pkt.size());
  ASSERT_EQ(0, fx.Encode(&speech[31 * 320], 320, &pkt));
  // A neighbouring packet needs more than 10 bytes, which confirms that the room was the cause of
  // the drop.
  EXPECT_GT(pkt.size(), 10u);
  // The next packet still decodes (as after a loss).
  EXPECT_EQ(0, fx.Decode(pkt, &pcm));
  EXPECT_EQ(320u, pcm.size());
}

// A packet that outgrows the range coder is reported with -9 and no bytes, and the encoder goes
// on: the next packet decodes. The coder's room is cut after the first frame of a 40 ms packet,
// as 1024 bytes are out of reach of the rate control.
TEST(HalcSdkEncoder, OverlongPacketIsReportedEmptyAndTheStreamGoesOn) {
  SdkEncoderFixture fx(16000, 16000, 16000, 0, 1);
  fx.ctl.packet_size = 640;
  const std::vector<int16_t> speech = halc_test::SpeechAt(16000);
  std::vector<uint8_t> out;
  int16_t room = 0, refresh = 0;
  for (int f = 0; f < 4; f++) {
    out.assign(1250, 0xAB);
    // The call replaces room with the byte count, so it is set again for each frame.
    room = 1250;
    const int16_t* x = &speech[(size_t)f * 320 + 16000];
    // Must happen between the two frames of the packet: position then shows what the first frame
    // used, and the second gets just 4 more bytes.
    if (f == 1) fx.enc->rc.length = fx.enc->rc.position + 4;
    const int r = HALC_SDK_Encode(fx.enc.get(), &fx.ctl, x, 320, out.data(), &room, &refresh);
    if (f == 1) {
      EXPECT_EQ(-9, r);
      EXPECT_EQ(0, room);
      // The failed packet is closed, so frame 2 opens a new one instead of joining it.
      EXPECT_EQ(0, fx.enc->frames_in_packet_so_far);
    } else {
      ASSERT_EQ(0, r) << "frame " << f;
      // Frame 0 and frame 2 are first halves and return no bytes; only frame 3 completes a packet.
      EXPECT_EQ(f == 3, room > 0) << "frame " << f;
    }
  }
  // room still holds the count from frame 3, the last pass of the loop.
  out.resize((size_t)room);
  std::vector<int16_t> pcm;
  // The decoder has seen nothing before this packet, and both of its frames must come out.
  EXPECT_EQ(0, fx.Decode(out, &pcm));
  EXPECT_EQ(1, fx.dctl.more_internal_frames);
  EXPECT_EQ(0, fx.Decode(out, &pcm));
  EXPECT_EQ(320u, pcm.size());
}

}  // namespace
