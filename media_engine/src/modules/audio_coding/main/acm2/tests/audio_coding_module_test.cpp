/*
 * Drives the audio coding module through its public calls and checks its return codes, the frames
 * it plays and the trace lines it writes. Tests that play audio register a receive codec first,
 * because a payload type without one is refused, then insert packets with advancing sequence
 * numbers and timestamps and pull 10 ms blocks. Time comes from a clock the tests move themselves,
 * so delays, bursts and stream lengths do not depend on the speed of the machine. Repeated
 * refusals, flushes and failures are traced once per burst; tests step the clock by
 * DropCounter::kLineMs to make the next line due. Two tests run playout against a second thread,
 * and a few call the receiver's mapping and statistics helpers directly.
 */
#include "modules/audio_coding/main/acm2/interface/audio_coding_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <random>
#include <set>
#include <thread>

#include "modules/audio_coding/codecs/opus/interface/opus_interface.h"
#include "modules/audio_coding/main/acm2/acm_receiver.h"
#include "modules/audio_coding/main/acm2/call_statistics.h"
#include "modules/audio_coding/codecs/test_support/ffmpeg_audio.h"
#include "modules/audio_coding/main/acm2/tests/acm_test_util.h"
#include "modules/audio_coding/neteq/tests/neteq_stream_util.h"
#include "tone_fit.h"

namespace TavroRTC {
namespace {

using acm_test::Row;
using acm_test::TraceLines;

// These three payload types have to agree with the codec table rows that Row() fetches: tests
// register a row and then send with the constant, and a mismatch would have the packets refused as
// unregistered.
const uint8_t kL16Wb = 108;   // "L16" at 16000 Hz
const uint8_t kL16Nb = 107;   // "L16" at 8000 Hz
const uint8_t kOpusFb = 122;  // "OPUSFB"

// One module on a manual clock that moves 10 ms per pulled frame.
struct Harness {
  // The module is created with id 7, which comes back in the id_ of the frames it plays. It also
  // gets the address of the clock, so both have to live together in this struct.
  Harness() : clock(1000000), acm(AudioCodingModule::Create(nullptr, 7, &clock)) {}

  // The clock moves before the block is asked for, so the module already sees the new time while
  // it makes the frame. The module's result is handed back unchanged; 0 means that frame holds a
  // fresh block.
  int Pull(int rate) {
    clock.AdvanceMs(10);
    return acm->PlayoutData10Ms(rate, &frame, flag);
  }

  // Plays 10 ms L16 payloads at 16 kHz until the playout point passes `until`; `ts` and `seq`
  // carry on from there.
  void PlayL16Until(uint32_t until, const std::vector<uint8_t>& payload, uint32_t& ts,
                    uint16_t& seq) {
    // The playout timestamp is compared only after the call has answered 0, thanks to the short
    // circuit, so the loop also runs through the start of the stream where no playout point is
    // known yet.
    uint32_t playout = 0;
    while (acm->PlayoutTimestamp(&playout) != 0 || playout < until) {
      // A fatal assertion in here leaves just this helper, not the test. Callers therefore wrap
      // the call in ASSERT_NO_FATAL_FAILURE to stop as well.
      ASSERT_GE(acm->IncomingPayload(payload.data(), 320, kL16Wb, ts, seq++, false), 0);
      ts += 160;
      ASSERT_EQ(0, Pull(16000));
      // Bounds the loop if the playout point stops moving: with until = 200000 it fails once ts
      // reaches 400000, after 2500 packets of 160 samples.
      ASSERT_LT(ts, 2 * until);
    }
  }

  // Declared ahead of the module that holds its address: members are built in this order and
  // destroyed in reverse, so the clock outlives the module.
  ManualClock clock;
  std::unique_ptr<AudioCodingModule> acm;
  AudioFrame frame;
  int flag = 0;
};

// Probes the whole 7-bit payload type range on a new module. A packet of each type is sent, and a
// refusal as unregistered shows that the module set up no decoder for that type by itself.
TEST(AudioCodingModule, CreateRegistersOnlyComfortNoiseAndRed) {
  TraceLines trace;
  Harness h;
  for (int pt = 0; pt < 128; ++pt) {
    // A RED packet's first byte names its primary block: comfort noise at 8 kHz here.
    const uint8_t payload[2] = {static_cast<uint8_t>(pt == 127 ? 13 : 40), 40};
    // The clock stands still during this loop, so the refusals fall into one burst. Each packet
    // gets its own sequence number and timestamp, which keeps it from looking like a repeat of the
    // one before.
    const int result = h.acm->IncomingPayload(payload, pt == 127 ? 2 : 1, static_cast<uint8_t>(pt),
                                              160u * pt, static_cast<uint16_t>(pt), false);
    const bool registered = pt == 13 || pt == 98 || pt == 99 || pt == 127;
    if (!registered) {
      // Type 127 is not judged by its result here. The count of 124 further down settles that it
      // was not refused as unregistered.
      EXPECT_EQ(-1, result) << pt;
    } else if (pt != 127) {
      EXPECT_GE(result, 0) << pt;
    }
  }
  // The refusals come as one burst: one line, the first one's.
  EXPECT_EQ(1, trace.Count("is not registered."));
  EXPECT_EQ(1, trace.Count("Payload-type 0 is not registered. 1 since the last line, 1 in all"));
  // The next burst's line counts exactly the 124 unregistered types: none of the four was refused.
  h.clock.AdvanceMs(DropCounter::kLineMs);
  const uint8_t one[1] = {40};
  EXPECT_EQ(-1, h.acm->IncomingPayload(one, 1, 0, 160u * 128, 128, false));
  // Of the 128 types four are registered, which leaves 124 refusals in the loop. The first was
  // written at once as "1 in all", 123 were counted silently, and this one makes 124 since that
  // line and 125 in total.
  EXPECT_EQ(1,
            trace.Count("Payload-type 0 is not registered. 124 since the last line, 125 in all"));
}

// Goes through the sender side in the order of an engine start: initialise, register the
// callbacks, then the codecs. Comfort noise and RED are accepted on their own, and the module
// still reports that it has no codec to send with.
TEST(AudioCodingModule, EngineInitSequenceRegistersComfortNoiseWithoutSpeechCodec) {
  TraceLines trace;
  Harness h;
  struct NullTransport : ACMSendCallback {
    int32_t SendData(FrameType, uint8_t, uint32_t, const uint8_t*, uint16_t,
                     const RTPFragmentationHeader*) override {
      return 0;
    }
  } transport;
  struct NullVad : ACMFrameTypeCallback {
    int32_t ReportFrameType(int16_t) override { return 0; }
  } vad;

  EXPECT_EQ(0, h.acm->InitSender());
  EXPECT_EQ(0, h.acm->RegisterTransportCallback(&transport));
  EXPECT_EQ(0, h.acm->RegisterVADCallback(&vad));
  EXPECT_EQ(1, trace.Count("RegisterVADCallback()"));
  struct Case {
    const char* name;
    int pltype, plfreq, channels, result;
  };
  // The last column is the expected result. The three refusals have different causes, a frequency
  // of -1, two channels for opus and three channels for L16, and each is told apart below by its
  // own trace line.
  const Case cases[] = {
      {"CN", 13, 8000, 1, 0},   {"CN", 98, 16000, 1, 0}, {"CN", 99, 32000, 1, 0},
      {"red", 127, 8000, 1, 0}, {"CN", 98, -1, 1, -1},
      {"opus", 120, 16000, 2, -1},  // beyond the Opus row's channel support
      {"L16", 108, 16000, 3, -1},
  };
  for (const Case& c : cases) {
    // The table row supplies the fields a case does not list. A frequency of -1 cannot be looked
    // up, so the 16000 Hz row is fetched instead and the invalid value is written over it
    // afterwards.
    CodecInst codec = Row(c.name, c.plfreq > 0 ? c.plfreq : 16000);
    // The name is overwritten too, so the module sees the spelling of the case, such as "red" in
    // lower case, whatever the table holds.
    strncpy(codec.plname, c.name, sizeof(codec.plname) - 1);
    codec.pltype = c.pltype;
    codec.plfreq = c.plfreq;
    codec.channels = c.channels;
    EXPECT_EQ(c.result, h.acm->RegisterSendCodec(codec)) << c.name << " " << c.plfreq;
  }
  EXPECT_EQ(1, trace.Count("RegisterSendCodec() failed, invalid frequency for CNG registration"));
  EXPECT_EQ(1, trace.Count("2 number of channels not supportedn for opus."));
  EXPECT_EQ(1, trace.Count("Wrong number of channels (3, only mono and stereo are supported) for "
                           "primary encoder"));
  CodecInst send;
  // Accepted comfort noise and RED registrations do not count as a send codec: both queries still
  // answer -1.
  EXPECT_EQ(-1, h.acm->SendCodec(&send));
  EXPECT_EQ(-1, h.acm->SendFrequency());
}

// Plays three seconds of Opus and checks the same audio twice, as frames returned by the pull and
// as data handed to the recording sink, then has ffprobe read the recorded samples back as a WAV
// file.
TEST(AudioCodingModule, OpusStreamPlaysAt48kIntoTheSinkAndAWav) {
  Harness h;
  acm_test::RecordingSink sink;
  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row("OPUSFB", 48000)));
  ASSERT_EQ(0, h.acm->RegisterAudioFileCallback(&sink));
  const auto packets = test::OpusPackets(test::SpeechSeconds(48000, 3.0));
  ASSERT_GT(packets.size(), 100u);

  const int kTicks = 300;
  for (int tick = 0; tick < kTicks; ++tick) {
    // A packet holds 20 ms and a pull takes 10 ms, so one goes in on each even tick. The timestamp
    // steps by 960, which is 20 ms at 48 kHz.
    if (tick % 2 == 0) {
      const size_t k = tick / 2;
      ASSERT_GE(h.acm->IncomingPayload(packets[k].data(), static_cast<int>(packets[k].size()),
                                       kOpusFb, static_cast<uint32_t>(960 * k),
                                       static_cast<uint16_t>(k), false),
                0);
    }
    ASSERT_EQ(0, h.Pull(48000));
    ASSERT_EQ(480, h.frame.samples_per_channel_);
    ASSERT_EQ(48000, h.frame.sample_rate_hz_);
    ASSERT_EQ(1, h.frame.num_channels_);
    ASSERT_EQ(7, h.frame.id_);
  }
  ASSERT_EQ(kTicks, sink.calls);
  EXPECT_EQ(0, sink.odd_arguments);
  // 480 mono samples of two bytes each give 960 bytes. The sink is told bytes, not samples.
  for (int bytes : sink.byte_counts) ASSERT_EQ(960, bytes);
  // Looks at the last second alone, so the quiet start of playout cannot pull the energy down.
  std::vector<double> tail(sink.samples.end() - 48000, sink.samples.end());
  // The bound is the energy of 48000 samples with an RMS of 300, about 96.4 dB on the scale of
  // EnergyDb.
  EXPECT_GT(acm_test::EnergyDb(tail), 10 * std::log10(48000.0 * 300 * 300)) << "speech, not silence";

  AudioDecodingCallStats stats;
  h.acm->GetDecodingCallStatistics(&stats);
  EXPECT_EQ(kTicks, stats.calls_to_neteq);
  EXPECT_GT(stats.decoded_normal, kTicks / 2);

  // mkdtemp replaces the trailing X characters in place, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/acm_wav_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string wav = std::string(dir) + "/user.wav";
  ASSERT_TRUE(acm_test::WriteWav(wav, sink.samples, 48000));
  const std::string probe = acm_test::RunCommand(
      "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels,duration "
      "-of default=noprint_wrappers=1 " + wav);
  EXPECT_NE(std::string::npos, probe.find("sample_rate=48000")) << probe;
  EXPECT_NE(std::string::npos, probe.find("channels=1")) << probe;
  // 300 blocks of 480 samples are 144000 samples, exactly 3 s at 48 kHz. A block missing from the
  // sink or handed over twice would change this figure.
  EXPECT_NE(std::string::npos, probe.find("duration=3.000000")) << probe;
  // The file goes first because rmdir removes empty directories only.
  unlink(wav.c_str());
  rmdir(dir);

  // Zero and negative rates mean NetEq's own, 48 kHz for this stream.
  for (int rate : {0, -1}) {
    ASSERT_EQ(0, h.Pull(rate));
    EXPECT_EQ(480, h.frame.samples_per_channel_) << rate;
    EXPECT_EQ(48000, h.frame.sample_rate_hz_) << rate;
  }
}

// Opus of every kind the codec table offers (payload types 120, 121 and 122, each clocked at its
// row's rate), pulled at 48 kHz as the recorder pulls it: a clean stream plays with no
// concealment, and single losses whose next packet carries in-band FEC all play from the copy.
TEST(AudioCodingModule, EveryOpusKindPlaysCleanAndRecoversSingleLossesFromFec) {
  struct Kind {
    const char* name;
    int rate;
    uint8_t pt;
    int bandwidth;
  };
  const Kind kinds[] = {{"OPUS", 16000, 120, OPUS_BANDWIDTH_WIDEBAND},
                        {"OPUSSWB", 32000, 121, OPUS_BANDWIDTH_SUPERWIDEBAND},
                        {"OPUSFB", 48000, 122, OPUS_BANDWIDTH_FULLBAND}};
  const std::vector<int16_t> speech = test::SpeechSeconds(48000, 6.0);
  for (const Kind& kind : kinds) {
    const auto packets = test::OpusFecPackets(speech, kind.bandwidth);
    // Six seconds in 300 packets means 20 ms per packet, which the tick arithmetic below relies
    // on.
    ASSERT_EQ(packets.size(), 300u);
    // Every tenth packet or so, where the next one carries the FEC copy.
    std::set<size_t> lost;
    // Starts at packet 20, so playout has settled before the first loss, and stops short of the
    // end so that a dropped packet still has a successor. The starting points 20, 30 and so on up
    // to 290 give 28 candidates.
    for (size_t k = 20; k + 2 < packets.size(); k += 10) {
      size_t at = k;
      while (at + 2 < packets.size() &&
             TavroRtcOpus_PacketHasFec(packets[at + 1].data(),
                                       static_cast<int32_t>(packets[at + 1].size())) != 1) {
        // Moves the loss along until the packet after it carries a copy. Without that copy the gap
        // could not be filled from FEC, and the check for zero concealed blocks would not apply.
        ++at;
      }
      // Keeps losses single. If the search from 20 ends at 29, then 30 is skipped, because its
      // copy of 29 would be lost with it. Two searches that end on the same packet count once, as
      // lost is a set.
      if (at + 2 < packets.size() && lost.count(at - 1) == 0) lost.insert(at);
    }
    ASSERT_GE(lost.size(), 25u) << kind.name;
    for (bool lossy : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (lossy ? " with losses" : " clean"));
      // A new module for each pass, so nothing buffered or adapted in the clean run reaches the
      // lossy one.
      Harness h;
      ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row(kind.name, kind.rate)));
      // 20 ms in the clock of the codec row: 320, 640 or 960 ticks. The blocks are pulled at 48
      // kHz regardless of this rate.
      const uint32_t step = static_cast<uint32_t>(kind.rate / 50);
      const int ticks = static_cast<int>(2 * packets.size());
      int concealed = 0;
      for (int tick = 0; tick < ticks; ++tick) {
        const size_t k = static_cast<size_t>(tick / 2);
        // A lost packet is just not inserted. Sequence number and timestamp are computed from k,
        // so they still step over it and the receiver can see the gap.
        if (tick % 2 == 0 && !(lossy && lost.count(k))) {
          ASSERT_GE(h.acm->IncomingPayload(packets[k].data(), static_cast<int>(packets[k].size()),
                                           kind.pt, 1000 + step * static_cast<uint32_t>(k),
                                           static_cast<uint16_t>(k), false),
                    0);
        }
        ASSERT_EQ(0, h.Pull(48000));
        ASSERT_EQ(480, h.frame.samples_per_channel_);
        // The last blocks drain the buffer the stream no longer fills.
        if (tick < ticks - 10 && (h.frame.speech_type_ == AudioFrame::kPLC ||
                                  h.frame.speech_type_ == AudioFrame::kPLCCNG)) {
          ++concealed;
        }
      }
      // Two blocks per packet make 600 ticks, of which the first 590 are judged. A single
      // concealed block among them fails the test, with and without losses.
      EXPECT_EQ(0, concealed) << "of " << ticks - 10 << " blocks";
    }
  }
}

// Sends two tones as 16 kHz L16 and pulls the first two thirds at 48 kHz and the rest at NetEq's
// own rate. Fitting the tones in both outputs shows that level and purity survive with and without
// resampling.
TEST(AudioCodingModule, TwoToneL16IsResampledOnPlayout) {
  Harness h;
  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row("L16", 16000)));
  const auto pcm = tavro_test::Tones({{440.0, 8000.0}, {3000.0, 6000.0}}, 16000, 16000 * 3);
  const auto packets = test::Pcm16Packets(pcm, 160);
  std::vector<int16_t> out48;
  std::vector<int16_t> out16;
  for (size_t k = 0; k < packets.size(); ++k) {
    ASSERT_GE(h.acm->IncomingPayload(packets[k].data(), 320, kL16Wb,
                                     static_cast<uint32_t>(160 * k), static_cast<uint16_t>(k),
                                     false),
              0);
    // Of the 300 packets, 0 to 199 are played at 48 kHz and 200 to 299 at -1, the stream's own 16
    // kHz. Switching in the middle also shows that one module can change its output rate between
    // two pulls.
    const bool wide = k < packets.size() * 2 / 3;
    ASSERT_EQ(0, h.Pull(wide ? 48000 : -1));
    ASSERT_EQ(wide ? 480 : 160, h.frame.samples_per_channel_) << k;
    ASSERT_EQ(wide ? 48000 : 16000, h.frame.sample_rate_hz_) << k;
    auto& out = wide ? out48 : out16;
    out.insert(out.end(), h.frame.data_, h.frame.data_ + h.frame.samples_per_channel_);
  }
  struct Check {
    const std::vector<int16_t>* signal;
    double rate;
    size_t start;
  };
  // The fit starts half a second into the 48 kHz part and a quarter second into the 16 kHz part,
  // which leaves out the start of playout and the moment of the switch.
  for (const Check& c : {Check{&out48, 48000, 48000 / 2}, Check{&out16, 16000, 16000 / 4}}) {
    const tavro_test::Fit fit = tavro_test::FitTones(*c.signal, c.start, {440.0, 3000.0}, c.rate);
    EXPECT_NEAR(0, tavro_test::Db(fit.amplitude[0] / 8000.0), 0.5) << c.rate;
    EXPECT_NEAR(0, tavro_test::Db(fit.amplitude[1] / 6000.0), 0.5) << c.rate;
    // The RMS of two sines with amplitudes 8000 and 6000 is the root of half the sum of their
    // squares, about 7071. What the fit cannot explain is measured against this.
    const double signal_rms = std::sqrt((8000.0 * 8000.0 + 6000.0 * 6000.0) / 2);
    EXPECT_LE(tavro_test::Db(fit.residual_rms / signal_rms), -40) << c.rate;
  }
}

// Payloads far behind the playout point are counted while they come in a row, and the eleventh one
// flushes the buffer. A payload ahead of the playout point sets the count back to zero.
TEST(AudioCodingModule, SmallTimestampsFlushOnTheEleventh) {
  TraceLines trace;
  Harness h;
  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row("L16", 16000)));
  const std::vector<uint8_t> payload(320, 0);
  uint16_t seq = 0;
  uint32_t ts = 0;
  // Brings playout to 200000 first, so that the timestamp 1000 used below lies far in the past.
  ASSERT_NO_FATAL_FAILURE(h.PlayL16Until(200000, payload, ts, seq));
  const char kFlush[] = "More than 20 small ts frames arrived, flush neteq buffer";
  // The timestamp stays at 1000 while the sequence number goes on rising, so it is the timestamp
  // alone that makes these payloads stale.
  auto send_small = [&](int n) {
    for (int i = 0; i < n; ++i) h.acm->IncomingPayload(payload.data(), 320, kL16Wb, 1000, seq++, false);
  };
  // Five stale payloads, then one ahead of the playout point restarts the count.
  send_small(5);
  h.acm->IncomingPayload(payload.data(), 320, kL16Wb, ts, seq++, false);
  ts += 160;
  // Ten more give no flush. Had the live payload not restarted the count, the total would be 15 by
  // now and the flush would already have happened.
  send_small(10);
  EXPECT_EQ(0, trace.Count(kFlush));
  send_small(1);
  EXPECT_EQ(1, trace.Count(kFlush));
  // The flushed buffer starts over at timestamp 1000, which is then no longer stale.
  send_small(12);
  // Twelve more would be enough for another flush if they were still stale. The unchanged count
  // shows that playout now follows the new timeline.
  EXPECT_EQ(1, trace.Count(kFlush));
}

// A sender that keeps switching between a live timeline and a stale one has the buffer flushed
// again and again: written once per burst, with the counts.
TEST(AudioCodingModule, RepeatedSmallTimestampFlushesAreLoggedOncePerBurst) {
  TraceLines trace;
  Harness h;
  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row("L16", 16000)));
  const std::vector<uint8_t> payload(320, 0);
  uint16_t seq = 0;
  uint32_t ts = 0;
  ASSERT_NO_FATAL_FAILURE(h.PlayL16Until(200000, payload, ts, seq));
  const char kFlush[] = "More than 20 small ts frames arrived, flush neteq buffer";
  int flushes = 0;
  // One round sends a live payload, which restarts the count, and then the eleven stale ones that
  // flush. Each round moves the clock by 20 ms, half of it inside Pull.
  auto cycle = [&](int n) {
    for (int k = 0; k < n; ++k) {
      int buffered = 0;
      h.acm->IncomingPayload(payload.data(), 320, kL16Wb, ts, seq++, false);
      ts += 160;
      for (int i = 0; i < 11; ++i) {
        h.acm->IncomingPayload(payload.data(), 320, kL16Wb, 1000, seq++, false);
      }
      h.acm->GetBufferedPacketCount(&buffered);
      // Detects a flush from outside: a round inserts twelve payloads, so finding at most one
      // buffered means the others were thrown away. The comparison adds 0 or 1.
      flushes += buffered <= 1;
      h.Pull(16000);
      h.clock.AdvanceMs(10);
    }
  };
  cycle(100);  // 2 s
  EXPECT_GT(flushes, 50);
  EXPECT_EQ(1, trace.Count(kFlush));
  h.clock.AdvanceMs(DropCounter::kLineMs);
  const int before = flushes;
  cycle(20);
  // Without a new flush after the pause, the second trace line expected below would prove nothing.
  ASSERT_GT(flushes, before);
  EXPECT_EQ(2, trace.Count(kFlush));
}

// The switch is polled by playout, not pushed to the module. One pull sees it set, empties the
// jitter buffer and writes false back, so a single request gives a single flush.
TEST(AudioCodingModule, MuteAllSwitchFlushesAndIsCleared) {
  TraceLines trace;
  Harness h;
  acm_test::BoolParameter mute_all;
  h.acm->SetMuteAllRemoteAudioSwitch(&mute_all);
  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row("L16", 16000)));
  const auto pcm = tavro_test::Tones({{440.0, 8000.0}}, 16000, 16000);
  const auto packets = test::Pcm16Packets(pcm, 160);
  for (size_t k = 0; k < 20; ++k) {
    h.acm->IncomingPayload(packets[k].data(), 320, kL16Wb, static_cast<uint32_t>(160 * k),
                           static_cast<uint16_t>(k), false);
  }
  ASSERT_EQ(0, h.Pull(16000));
  int buffered = 0;
  h.acm->GetBufferedPacketCount(&buffered);
  // The buffer must hold something before the switch is set, or finding it empty afterwards would
  // not show a flush.
  ASSERT_GT(buffered, 5);

  mute_all.value = true;
  ASSERT_EQ(0, h.Pull(16000));
  EXPECT_EQ(160, h.frame.samples_per_channel_) << "the frame just made is still returned";
  // The module itself clears the parameter. If it stayed true, the buffer would be emptied again
  // on each following block and no audio could build up.
  EXPECT_FALSE(mute_all.value.load());
  EXPECT_EQ(1, trace.Count("flush neteq buffer due to MuteAllRemoteAudioStreams"));
  h.acm->GetBufferedPacketCount(&buffered);
  EXPECT_EQ(0, buffered);
  ASSERT_EQ(0, h.Pull(16000));
  // The count is still one after another pull, which confirms that the cleared switch does not
  // trigger again.
  EXPECT_EQ(1, trace.Count("flush neteq buffer due to MuteAllRemoteAudioStreams"));
}

// Two layers can refuse a delay, and the trace line tells which one did. 10001 and -1 stop at the
// module's range check, while 10000 passes it and is turned down further in.
TEST(AudioCodingModule, DelayAndRoutingLimits) {
  TraceLines trace;
  Harness h;
  EXPECT_EQ(-1, h.acm->SetMinimumPlayoutDelay(10001));
  EXPECT_EQ(1, trace.Count("Delay must be in the range of 0-1000 milliseconds."));
  EXPECT_EQ(-1, h.acm->SetMinimumPlayoutDelay(-1));
  EXPECT_EQ(2, trace.Count("Delay must be in the range of 0-1000 milliseconds."));
  // Passes the module's range; the jitter buffer itself stops minimum delays at 9999 ms.
  EXPECT_EQ(-1, h.acm->SetMinimumPlayoutDelay(10000));
  EXPECT_EQ(2, trace.Count("Delay must be in the range of 0-1000 milliseconds."));
  EXPECT_EQ(1, trace.Count("\"AcmReceiver::SetExtraDelay\" failed: delay_ms=10000"));
  EXPECT_EQ(0, h.acm->SetMinimumPlayoutDelay(1000));
  EXPECT_EQ(0, h.acm->SetMaximumPlayoutDelay(10000));
  EXPECT_EQ(-1, h.acm->SetMaximumPlayoutDelay(10001));
  // 5 is the highest routing value accepted; 6 and -1 are both refused with a trace line.
  EXPECT_EQ(0, h.acm->SetAudioRouting(5));
  EXPECT_EQ(-1, h.acm->SetAudioRouting(6));
  EXPECT_EQ(-1, h.acm->SetAudioRouting(-1));
  EXPECT_EQ(2, trace.Count("Audio routing value invalid."));
  EXPECT_EQ(-1, h.acm->SetExternalJitterInfo(-1, false));
}

// The first byte of a RED payload names the codec of its block, and that type has to be registered
// too. An unregistered type inside RED is traced under its own number, 96 here, and not under 127.
TEST(AudioCodingModule, RedIsDispatchedByItsFirstByte) {
  TraceLines trace;
  Harness h;
  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row("L16", 16000)));
  const auto pcm = tavro_test::Tones({{1000.0, 10000.0}}, 16000, 1600);
  const auto blocks = test::Pcm16Packets(pcm, 160);
  int accepted = 0;
  for (size_t k = 0; k < blocks.size(); ++k) {
    // RFC 2198 with one (primary) block: a one-byte header with F clear, then the block.
    std::vector<uint8_t> red(1, kL16Wb);
    red.insert(red.end(), blocks[k].begin(), blocks[k].end());
    // The comparison binds tighter than the assignment, so this adds 1 for each accepted packet.
    accepted += h.acm->IncomingPayload(red.data(), static_cast<int>(red.size()), 127,
                                       static_cast<uint32_t>(160 * k), static_cast<uint16_t>(k),
                                       false) >= 0;
  }
  EXPECT_EQ(static_cast<int>(blocks.size()), accepted);
  double energy = 0;
  // Pulls 8 of the 10 blocks sent, so the stream does not run out before the energy is measured.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(0, h.Pull(16000));
    for (int n = 0; n < 160; ++n) energy += double(h.frame.data_[n]) * h.frame.data_[n];
  }
  // The bound is a mean square of 1000 squared over 1280 samples, 1.28e9 in all. One block of the
  // tone with amplitude 10000 has about 8e9, so a delayed start does not matter, whereas silence
  // or very faint output fails.
  EXPECT_GT(energy, 160.0 * 8 * 1000 * 1000) << "the L16 blocks were decoded";

  const uint8_t unknown[3] = {96, 0, 0};
  EXPECT_EQ(-1, h.acm->IncomingPayload(unknown, 3, 127, 99999, 500, false));
  EXPECT_EQ(1, trace.Count("Payload-type 96 is not registered."));
  // With a length of zero there is no first byte to read a block type from, so the packet is
  // refused. The negative length below is refused for a plain payload type as well.
  EXPECT_EQ(-1, h.acm->IncomingPayload(unknown, 0, 127, 99999, 501, false));
  EXPECT_EQ(-1, h.acm->IncomingPayload(unknown, -1, kL16Wb, 99999, 502, false));
  EXPECT_EQ(1, trace.Count("IncomingPacket() Error, payload-length cannot be negative"));
}

// Runs one table through both conversion functions and through the module's setter and getter, so
// a mode mapped differently in one direction is caught.
TEST(AudioCodingModule, PlayoutModesMapBothWays) {
  struct Case {
    AudioPlayoutMode module;
    NetEqPlayoutMode neteq;
  };
  const Case cases[] = {
      {voice, kPlayoutOn}, {fax, kPlayoutFax}, {streaming, kPlayoutStreaming}, {off, kPlayoutOff}};
  Harness h;
  for (const Case& c : cases) {
    EXPECT_EQ(c.neteq, acm2::ToNetEqPlayoutMode(c.module));
    EXPECT_EQ(c.module, acm2::FromNetEqPlayoutMode(c.neteq));
    EXPECT_EQ(0, h.acm->SetPlayoutMode(c.module));
    EXPECT_EQ(c.module, h.acm->PlayoutMode());
  }
}

// The activity of a new frame can depend on the one before it, which the function reads from the
// frame it is about to update. Each output type is therefore tried with both earlier states.
TEST(AcmReceiver, FrameTypeAndActivityFromNetEqOutput) {
  struct Case {
    NetEqOutputType type;
    AudioFrame::SpeechType speech;
    AudioFrame::VADActivity from_active, from_passive;
  };
  // The last two columns are the activity expected after an active and after a passive frame. They
  // differ for plain concealment alone, which keeps the earlier state; the other types set a fixed
  // one.
  const Case cases[] = {
      {kOutputSpeech, AudioFrame::kNormalSpeech, AudioFrame::kVadActive, AudioFrame::kVadActive},
      {kOutputConcealment, AudioFrame::kPLC, AudioFrame::kVadActive, AudioFrame::kVadPassive},
      {kOutputComfortNoise, AudioFrame::kCNG, AudioFrame::kVadPassive, AudioFrame::kVadPassive},
      {kOutputConcealmentFaded, AudioFrame::kPLCCNG, AudioFrame::kVadPassive,
       AudioFrame::kVadPassive},
      {kOutputPassive, AudioFrame::kNormalSpeech, AudioFrame::kVadPassive, AudioFrame::kVadPassive},
  };
  for (const Case& c : cases) {
    for (bool vad : {true, false}) {
      AudioFrame frame;
      // Sets the earlier activity that the call below reads. The expected values are the same for
      // both values of vad.
      frame.vad_activity_ = AudioFrame::kVadActive;
      acm2::SetAudioFrameActivityAndType(vad, c.type, &frame);
      EXPECT_EQ(c.speech, frame.speech_type_) << c.type;
      EXPECT_EQ(c.from_active, frame.vad_activity_) << c.type;
      frame.vad_activity_ = AudioFrame::kVadPassive;
      acm2::SetAudioFrameActivityAndType(vad, c.type, &frame);
      EXPECT_EQ(c.from_passive, frame.vad_activity_) << c.type;
    }
  }
}

// Checks the minimum, maximum, median and mean of packet waiting times, including the -1 that
// stands for "no data".
TEST(AcmReceiver, WaitingTimeSummary) {
  struct Case {
    std::vector<int> times;
    int min, max, median, mean;
  };
  // With an even count the median is the mean of the middle two: 10, 20, 30, 40 gives 25. Integer
  // division cuts fractions, so 1 and 2 give a median and a mean of 1. An empty list gives -1 in
  // all four fields.
  const Case cases[] = {
      {{}, -1, -1, -1, -1},
      {{30, 10, 20, 40}, 10, 40, 25, 25},
      {{7, 3, 5}, 3, 7, 5, 5},
      {{1, 2}, 1, 2, 1, 1},
  };
  for (const Case& c : cases) {
    ACMNetworkStatistics stats;
    acm2::SummariseWaitingTimes(c.times, &stats);
    EXPECT_EQ(c.min, stats.min_waiting_time_ms);
    EXPECT_EQ(c.max, stats.max_waiting_time_ms);
    EXPECT_EQ(c.median, stats.median_waiting_time_ms);
    EXPECT_EQ(c.mean, stats.mean_waiting_time_ms);
  }
  Harness h;
  ACMNetworkStatistics stats;
  // The query succeeds on a module that has received nothing, so callers have to look for -1 in
  // the fields and not for a failed call.
  EXPECT_EQ(0, h.acm->NetworkStatistics(&stats));
  EXPECT_EQ(-1, stats.mean_waiting_time_ms);
}

// Covers the limits of the NACK list size and the life of the initial delay, which can be changed
// freely until the first packet arrives and after that can only be switched off.
TEST(AudioCodingModule, NackAndInitialDelaySettings) {
  TraceLines trace;
  Harness h;
  EXPECT_EQ(-1, h.acm->EnableNack(0));
  EXPECT_EQ(-1, h.acm->EnableNack(501));
  EXPECT_EQ(0, h.acm->EnableNack(500));
  EXPECT_EQ(0, h.acm->EnableNack(10));
  EXPECT_EQ(-1, h.acm->EnableNack(0)) << "a list of size 0 is refused with NACK on too";
  // A negative round trip time gives an empty list and a trace line, which a caller could
  // otherwise mistake for "nothing missing".
  EXPECT_TRUE(h.acm->GetNackList(-1).empty());
  EXPECT_EQ(1, trace.Count("GetNackList: round trip time cannot be negative. round_trip_time_ms=-1"));
  h.acm->DisableNack();
  EXPECT_TRUE(h.acm->GetNackList(0).empty());

  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row("L16", 16000)));
  // The initial delay offered is what the jitter buffer takes as a minimum delay (0 to 9999
  // ms); beyond it the answer is the refusal every caller checks for (-1), with a trace.
  for (int out_of_range : {10000, 10001, -1}) {
    EXPECT_EQ(-1, h.acm->SetInitialPlayoutDelay(out_of_range)) << out_of_range;
  }
  EXPECT_EQ(3, trace.Count("Initial delay must be in the range of 0-9999 milliseconds."));
  EXPECT_EQ(0, h.acm->SetInitialPlayoutDelay(9999));
  EXPECT_EQ(0, h.acm->SetInitialPlayoutDelay(5000));
  EXPECT_EQ(0, h.acm->SetInitialPlayoutDelay(3000)) << "no packet yet";
  const std::vector<uint8_t> payload(320, 0);
  ASSERT_GE(h.acm->IncomingPayload(payload.data(), 320, kL16Wb, 0, 0, false), 0);
  // Once a packet is in, a new delay other than zero is refused. Zero is still accepted further
  // down, even twice in a row.
  EXPECT_EQ(-1, h.acm->SetInitialPlayoutDelay(2000));
  // While the initial delay is buffered the module plays silence.
  ASSERT_EQ(0, h.Pull(16000));
  // The silence is labelled as comfort noise and counted by the silence generator, so neither the
  // frame type nor the statistics pass it off as decoded speech.
  EXPECT_EQ(AudioFrame::kCNG, h.frame.speech_type_);
  AudioDecodingCallStats stats;
  h.acm->GetDecodingCallStatistics(&stats);
  EXPECT_EQ(1, stats.calls_to_silence_generator);
  EXPECT_EQ(0, h.acm->SetInitialPlayoutDelay(0));
  EXPECT_EQ(0, h.acm->SetInitialPlayoutDelay(0));
}

}  // namespace
}  // namespace TavroRTC

namespace TavroRTC {
namespace {

using acm_test::Row;

// Windowed 256-point power spectra summed over the signal: energy below low_below and from
// high_from up (apart, so that window leakage across 4 kHz does not count as a new band).
struct Bands {
  // Both sums are left unscaled and grow with the number of windows, so they can be compared only
  // between signals measured over the same length.
  double low = 0;
  double high = 0;
};
// Takes a plain DFT of overlapping windows. Frequencies from low_below up to high_from go into
// neither sum, and a remainder shorter than one window is ignored.
Bands BandEnergies(const std::vector<int16_t>& x, size_t start, size_t length, double rate,
                   double low_below, double high_from) {
  const int n = 256;
  Bands bands;
  std::vector<double> window(n);
  // A Hann window, which fades each segment to zero at its start and end and so limits how far
  // strong low tones leak into the upper band.
  for (int i = 0; i < n; ++i) window[i] = 0.5 - 0.5 * std::cos(2 * tavro_test::kPi * i / n);
  for (size_t pos = start; pos + n <= start + length && pos + n <= x.size(); pos += n / 2) {
    // Leaves out bin 0, so a constant offset does not count as low band energy, and ends below
    // half the sampling rate.
    for (int k = 1; k < n / 2; ++k) {
      double re = 0, im = 0;
      for (int i = 0; i < n; ++i) {
        const double v = x[pos + i] * window[i];
        re += v * std::cos(2 * tavro_test::kPi * k * i / n);
        im -= v * std::sin(2 * tavro_test::kPi * k * i / n);
      }
      // At 16 kHz the bins lie 62.5 Hz apart. With limits of 4000 and 4500 Hz, bins 1 to 63 are
      // low, bins 72 and up are high, and 64 to 71 are skipped.
      const double f = k * rate / n;
      if (f < low_below) bands.low += re * re + im * im;
      if (f >= high_from) bands.high += re * re + im * im;
    }
  }
  return bands;
}

// Plays 8 kHz speech with the extension on and compares it with the same speech merely resampled
// to 16 kHz. The lower band has to match and the upper band has to hold energy that resampling
// alone does not produce.
TEST(AudioCodingModule, BandwidthExtensionWidensNarrowbandSpeech) {
  Harness h;
  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row("L16", 8000)));
  EXPECT_EQ(0, h.acm->SetBweEnable(1));
  const std::vector<int16_t> speech = test::SpeechSeconds(8000, 6.0);
  const auto packets = test::Pcm16Packets(speech, 80);
  std::vector<int16_t> out;
  for (size_t k = 0; k < packets.size(); ++k) {
    ASSERT_GE(h.acm->IncomingPayload(packets[k].data(), 160, kL16Nb,
                                     static_cast<uint32_t>(80 * k), static_cast<uint16_t>(k),
                                     false),
              0);
    // Asked for NetEq's own rate, the extended frame still comes out at 16 kHz.
    ASSERT_EQ(0, h.Pull(k % 2 ? -1 : 0));
    ASSERT_EQ(160, h.frame.samples_per_channel_) << k;
    ASSERT_EQ(16000, h.frame.sample_rate_hz_) << k;
    out.insert(out.end(), h.frame.data_, h.frame.data_ + 160);
  }
  // The narrowband input at 16 kHz, to align with and to compare the lower band against.
  const std::vector<int16_t> reference = codec_test::Resample(speech, 8000, 16000, 1);
  size_t best_lag = 0;
  double best = -1;
  // Finds the delay as the shift with the largest correlation, tried over 3200 samples or 200 ms.
  // Every second sample is enough for this and halves the work.
  for (size_t lag = 0; lag < 3200; ++lag) {
    double c = 0;
    for (size_t i = 16000; i < 48000; i += 2) c += double(out[i + lag]) * reference[i];
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  EXPECT_GE(best_lag, 160u) << "the extender delays by one block";
  const size_t start = 16000;  // after warm-up
  // The lag is taken off because the aligned copy is shorter by that much, and 512 more samples
  // keep the windows clear of the end in both signals.
  const size_t length = out.size() - start - best_lag - 512;
  std::vector<int16_t> aligned(out.begin() + best_lag, out.end());
  const Bands produced = BandEnergies(aligned, start, length, 16000, 4000, 4500);
  const Bands expected = BandEnergies(reference, start, length, 16000, 4000, 4500);
  // The extender must leave the original band alone: its energy may differ from the resampled
  // input by at most 1 dB.
  EXPECT_NEAR(0, 10 * std::log10(produced.low / expected.low), 1.0);
  // A factor of 100 is 20 dB more than the little that resampling leaves above 4500 Hz. The check
  // after it ties the new band to the lower one, so a tiny amount over an almost empty reference
  // does not pass.
  EXPECT_GT(produced.high, 100 * expected.high)
      << "a synthesised upper band: " << produced.high << " vs " << expected.high;
  EXPECT_GT(10 * std::log10(produced.high / produced.low), -40);

  // Switched off, NetEq's own 8 kHz comes through again.
  EXPECT_EQ(0, h.acm->SetBweEnable(0));
  ASSERT_EQ(0, h.Pull(-1));
  EXPECT_EQ(80, h.frame.samples_per_channel_);
  EXPECT_EQ(8000, h.frame.sample_rate_hz_);
}

// 60 s of real Opus from just below the sequence-number wrap, 5 % of the packets dropped: the
// list names only dropped RTP sequence numbers, each from the arrival of the packet three
// numbers on (two beyond the next, the list's threshold) until shortly before it would play.
TEST(AudioCodingModule, NackListsDroppedSequenceNumbersAcrossTheWrap) {
  Harness h;
  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row("OPUSFB", 48000)));
  ASSERT_EQ(0, h.acm->EnableNack(500));
  // 300 ms of delay leaves time between noticing a loss and its playout, so a dropped number has a
  // stretch of ticks in which it can be listed.
  ASSERT_EQ(0, h.acm->SetMinimumPlayoutDelay(300));
  const auto packets = test::OpusPackets(test::SpeechSeconds(48000, 60.0));
  ASSERT_EQ(3000u, packets.size());

  // This is 65495, so packet 40 has number 65535 and packet 41 has number 0.
  const uint16_t kFirstSeq = 65535 - 40;
  // 65536 ticks before the timestamp wraps. At 960 per packet, packet 69 is the first one past the
  // wrap.
  const uint32_t kFirstTs = 0xFFFF0000u;
  // A fixed seed and the raw generator output give the same losses in every run, as the C++
  // standard defines the sequence of mt19937.
  std::mt19937 rng(42);
  std::vector<bool> dropped(packets.size());
  // The first three packets always arrive, so the stream has a firm start before anything can be
  // missing.
  for (size_t k = 3; k < packets.size(); ++k) dropped[k] = rng() % 100 < 5;

  // Ticks are stored here, with -1 for "not yet": first and last are when the number was seen in
  // the list, expected_first is when the test's own record says it should appear.
  struct Listing {
    int first = -1, last = -1, count = 0;
    int expected_first = -1;
  };
  std::vector<Listing> listing(packets.size());
  // Highest packet index already settled as arrived or missing; the loop below goes on from the
  // one after it.
  int scanned = -1;
  size_t unknown = 0;
  size_t not_contiguous = 0;
  size_t listed_after_playout = 0;
  std::vector<uint32_t> playout_at_tick;
  for (int tick = 0; tick < static_cast<int>(2 * packets.size()); ++tick) {
    if (tick % 2 == 0) {
      const int k = tick / 2;
      if (!dropped[k]) {
        ASSERT_GE(h.acm->IncomingPayload(packets[k].data(), static_cast<int>(packets[k].size()),
                                         kOpusFb, kFirstTs + 960u * k,
                                         static_cast<uint16_t>(kFirstSeq + k), false),
                  0);
        // Missing (not just late) once a packet three numbers on has arrived.
        for (int m = scanned + 1; m <= k - 3; ++m) {
          // If 10 and 13 are dropped, it is packet 14 that settles 10, since 13 never arrives, so
          // the expected tick is 28.
          if (dropped[m]) listing[m].expected_first = tick;
        }
        // The first packets give negative values for k - 3. The maximum keeps the mark from moving
        // back below its start of -1.
        scanned = std::max(scanned, k - 3);
      }
    }
    ASSERT_EQ(0, h.Pull(48000));
    uint32_t playout = 0;
    h.acm->PlayoutTimestamp(&playout);
    playout_at_tick.push_back(playout);
    for (uint16_t seq : h.acm->GetNackList(0)) {
      // Subtracting in 16 bits undoes the wrap: number 0 minus 65495 gives index 41.
      const size_t k = static_cast<uint16_t>(seq - kFirstSeq);
      // A number from outside the stream turns into a large index, so the range test has to come
      // before the look into dropped.
      if (k >= packets.size() || !dropped[k]) {
        ++unknown;
        continue;
      }
      Listing& l = listing[k];
      if (l.first < 0) l.first = tick;
      // A number must stay listed from tick to tick until it goes for good. Leaving and coming
      // back counts as an error.
      if (l.last >= 0 && l.last != tick - 1) ++not_contiguous;
      l.last = tick;
      ++l.count;
      // The signed difference orders timestamps across the 32-bit wrap; zero or more means playout
      // has already reached the missing packet.
      if (static_cast<int32_t>(playout - (kFirstTs + 960u * k)) >= 0) ++listed_after_playout;
    }
  }
  EXPECT_EQ(0u, unknown) << "only dropped numbers are listed";
  EXPECT_EQ(0u, not_contiguous);
  EXPECT_EQ(0u, listed_after_playout);
  size_t checked = 0;
  // The last 100 packets are left out because their listing can be cut off by the end of the run.
  // It also leaves room for the look at the tick after the last listing.
  for (size_t k = 0; k + 100 < packets.size(); ++k) {
    if (!dropped[k]) continue;
    const Listing& l = listing[k];
    ASSERT_GE(l.first, 0) << "never listed: " << k;
    EXPECT_EQ(l.expected_first, l.first) << k;
    // Listed until its playout is near: the list's own estimate drops it 10 ms ahead, and
    // NetEq's stretching moves the real playout by a little more.
    const uint32_t due = kFirstTs + 960u * k;
    // The playout point at the first tick where the number was gone from the list.
    const uint32_t playout_after = playout_at_tick[l.last + 1];
    // 4 * 480 samples are 40 ms, the earliest that a number may leave the list before its packet
    // is due.
    EXPECT_GE(static_cast<int32_t>(playout_after + 4 * 480 - due), 0) << k;
    ++checked;
  }
  // About 145 of the 2900 packets looked at are dropped at 5 %, so this makes sure that the loop
  // really checked a fair number of them.
  EXPECT_GT(checked, 100u);
}

// One thread sets and clears the recording sink (deleting each removed one) while the playout
// thread pulls frames: a removed sink is never called (ASan would report the freed one).
TEST(AudioCodingModule, SinkCanBeRemovedWhilePlayoutRuns) {
  Harness h;
  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row("L16", 16000)));
  struct Sink final : ACMAudioFileCallback {
    explicit Sink(std::atomic<int>* calls) : calls_(calls) {}
    // Runs on the playout thread while the other thread may be removing this sink, so the counters
    // it touches are atomic.
    int32_t writeAudioFrame(uint32_t, int, int, const int16_t* data, int bytes) override {
      if (removed.load()) late.fetch_add(1);
      // Reads the last sample of the block, so a length that does not fit the buffer would show
      // too. The volatile keeps the compiler from dropping the read.
      volatile int16_t last = data[bytes / 2 - 1];
      (void)last;
      calls_->fetch_add(1);
      return 0;
    }
    int32_t writeSentAudioFrame(uint32_t, int, int, const int16_t*, int) override { return 0; }
    std::atomic<bool> removed{false};
    std::atomic<int> late{0};
    // Points to a counter owned by the test, since the sink itself is deleted after each round.
    std::atomic<int>* calls_;
  };
  std::atomic<int> calls{0};
  std::atomic<int> late_calls{0};
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    for (int i = 0; i < 10000; ++i) {
      Sink* sink = new Sink(&calls);
      h.acm->RegisterAudioFileCallback(sink);
      if (i % 64 == 0) std::this_thread::yield();
      // Relies on this call not returning while a callback is still running. Only then may the
      // sink be marked as removed and deleted.
      h.acm->RegisterAudioFileCallback(nullptr);
      sink->removed = true;
      // Has to be read before the delete, because the counter lives inside the sink.
      late_calls += sink->late.load();
      delete sink;
    }
    done = true;
  });
  AudioFrame frame;
  int flag = 0;
  int pulls = 0;
  while (!done.load()) {
    ASSERT_EQ(0, h.acm->PlayoutData10Ms(16000, &frame, flag));
    ++pulls;
  }
  toggler.join();
  EXPECT_EQ(0, late_calls.load());
  EXPECT_GT(pulls, 0);
  // A pull calls the sink at most once, and blocks played while none was registered add nothing.
  EXPECT_LE(calls.load(), pulls);
}

// A clock both threads read while the playout thread moves it 10 ms per pulled block.
class SharedClock : public Clock {
 public:
  // The time is one atomic value, so a thread that reads it while the other moves it gets either
  // the old or the new time.
  explicit SharedClock(int64_t ms) : ms_(ms) {}
  int64_t NowMs() override { return ms_.load(); }
  int64_t NowUs() override { return ms_.load() * 1000; }
  void NowNtp(uint32_t& seconds, uint32_t& fractions) override {
    // Whole seconds only; the part below a second is dropped and the fractions are given as zero.
    seconds = static_cast<uint32_t>(NowNtpMs() / 1000);
    fractions = 0;
  }
  // Shifts the time by the seconds between the NTP epoch of 1900 and the Unix epoch of 1970,
  // converted to milliseconds.
  int64_t NowNtpMs() override { return ms_.load() + 1000LL * kNtpJan1970; }
  void AdvanceMs(int64_t ms) { ms_ += ms; }

 private:
  std::atomic<int64_t> ms_;
};

// The receive thread inserts refused packets (a payload type nobody registered, RED without a
// payload) among valid ones while the playout thread pulls blocks and moves the clock: the
// refusals are counted under the receiver's lock and written after it, the valid stream plays,
// and each kind of refusal gives one line for the burst with every packet counted.
TEST(AudioCodingModule, RefusedPacketsAmidValidOnesWhilePlayoutRuns) {
  TraceLines trace;
  SharedClock clock(1000000);
  std::unique_ptr<AudioCodingModule> acm(AudioCodingModule::Create(nullptr, 7, &clock));
  ASSERT_EQ(0, acm->RegisterReceiveCodec(Row("L16", 16000)));
  const int kBlocks = 400;  // 4 s of the clock: one burst
  const int kLead = 5;      // packets the receive thread may be ahead of playout
  const int16_t kLevel = 1000;
  // A constant level can be recognised in any output block without first lining the output up with
  // the input.
  const auto packets = test::Pcm16Packets(std::vector<int16_t>(160 * kBlocks, kLevel), 160);
  ASSERT_EQ(static_cast<size_t>(kBlocks), packets.size());
  // Real time, unlike the clock of the module. Both waiting loops give up at this point, so a
  // stalled thread ends in a failed check and not in a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const auto late = [&] { return std::chrono::steady_clock::now() > deadline; };
  // The two counters pace the threads: block k is inserted once k is below pulled + 5, and block p
  // is pulled once p is below inserted. They cannot wait for each other, since a receiver level
  // with playout is always free to insert.
  std::atomic<int> inserted{0};
  std::atomic<int> pulled{0};
  std::atomic<int> wrong_results{0};
  std::thread receiver([&] {
    const std::vector<uint8_t> stray(320, 0);
    for (int k = 0; k < kBlocks; ++k) {
      while (k >= pulled.load() + kLead && !late()) std::this_thread::yield();
      const uint16_t seq = static_cast<uint16_t>(k);
      const uint32_t ts = 160u * static_cast<uint32_t>(k);
      // The refused packets carry the same sequence number and timestamp as the valid one that
      // follows. If they left a trace in the receiver's state, the valid packet could be taken for
      // a repeat.
      if (acm->IncomingPayload(stray.data(), 320, 50, ts, seq, false) != -1) ++wrong_results;
      if (acm->IncomingPayload(nullptr, 0, 127, ts, seq, false) != -1) ++wrong_results;
      if (acm->IncomingPayload(packets[k].data(), 320, kL16Wb, ts, seq, false) < 0) ++wrong_results;
      // Published after the valid packet is in, so the playout thread does not pull a block before
      // its data is there.
      inserted.store(k + 1);
    }
  });
  AudioFrame frame;
  int flag = 0;
  // Failed pulls are counted, not asserted: a fatal assertion would leave the test with the
  // receiver thread still running, and destroying a std::thread that was not joined ends the
  // program.
  int failed_pulls = 0;
  int level_blocks = 0;
  for (int p = 0; p < kBlocks; ++p) {
    while (p >= inserted.load() && !late()) std::this_thread::yield();
    clock.AdvanceMs(10);
    if (acm->PlayoutData10Ms(16000, &frame, flag) != 0) {
      ++failed_pulls;
    } else if (frame.speech_type_ == AudioFrame::kNormalSpeech &&
               frame.samples_per_channel_ == 160 &&
               std::all_of(frame.data_, frame.data_ + 160,
                           [&](int16_t s) { return std::abs(s - kLevel) <= kLevel / 10; })) {
      ++level_blocks;
    }
    pulled.store(p + 1);
  }
  receiver.join();
  // Checked after the join for the same reason. Past the deadline the threads no longer keep step,
  // and the results below would mean little.
  ASSERT_FALSE(late());
  EXPECT_EQ(0, wrong_results.load());
  EXPECT_EQ(0, failed_pulls);
  // Never more than kLead packets ahead: all but the first blocks and a few stretched ones
  // are the sent level.
  EXPECT_GT(level_blocks, kBlocks * 3 / 4);
  EXPECT_EQ(1, trace.Count("is not registered."));
  EXPECT_EQ(1, trace.Count("RED packet without a payload"));
  // The next burst's line counts every refusal of the first one.
  clock.AdvanceMs(DropCounter::kLineMs);
  const std::vector<uint8_t> stray(320, 0);
  EXPECT_EQ(-1, acm->IncomingPayload(stray.data(), 320, 50, 0, 0, false));
  EXPECT_EQ(-1, acm->IncomingPayload(nullptr, 0, 127, 0, 0, false));
  // The burst held 400 refusals of each kind, the first of them written at once. The other 399 and
  // this one make 400 since that line and 401 in all.
  EXPECT_EQ(1,
            trace.Count("Payload-type 50 is not registered. 400 since the last line, 401 in all"));
  EXPECT_EQ(1, trace.Count("RED packet without a payload; 400 since the last line, 401 in all"));
}

}  // namespace
}  // namespace TavroRTC

namespace TavroRTC {
namespace {

using acm_test::Row;
using acm_test::TraceLines;

// Builds a codec description by hand for combinations that the table lookup of Row() is not asked
// for. The packet size is 20 ms of the given rate, 320 samples at 16000 Hz.
CodecInst Codec(const char* name, int pltype, int plfreq, int channels, int rate) {
  CodecInst c;
  strncpy(c.plname, name, sizeof(c.plname) - 1);
  c.pltype = pltype;
  c.plfreq = plfreq;
  c.pacsize = plfreq / 50;
  c.channels = channels;
  c.rate = rate;
  return c;
}

TEST(AudioCodingModule, ReceiveCodecRegistration) {
  TraceLines trace;
  Harness h;
  EXPECT_EQ(0, h.acm->ChangeUniqueId(42));
  ASSERT_EQ(0, h.Pull(16000));
  // The new id shows up in the next frame, so the change takes effect on a module that already
  // exists.
  EXPECT_EQ(42, h.frame.id_);
  struct Case {
    CodecInst codec;
    int result;
    const char* trace;
  };
  // The cases run in order on one module. The second one reuses payload type 82 with three
  // channels; its refusal must leave the first registration in place, which the HALC packet below
  // depends on. Opus with two channels is accepted here for receiving.
  const Case cases[] = {
      {Codec("HALC", 82, 16000, 1, 9600), 0, nullptr},
      {Codec("HALC", 82, 16000, 3, 9600), -1, "Unsupported number of channels, 3."},
      {Codec("ISAC", 103, 16000, 1, -1), -1, "Wrong codec params to be registered as receive codec"},
      {Codec("L16", 200, 16000, 1, -1), -1, "Invalid payload-type 200 for L16."},
      {Codec("opus", 120, 16000, 2, -1), 0, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, h.acm->RegisterReceiveCodec(c.codec)) << c.codec.plname;
    if (c.trace) {
      EXPECT_EQ(1, trace.Count(c.trace)) << c.trace;
    }
  }
  CodecInst codec;
  // ReceiveCodec tells which codec the last received audio used, not which ones are registered, so
  // it fails until a packet has come in.
  EXPECT_EQ(-1, h.acm->ReceiveCodec(&codec)) << "no audio received yet";
  const uint8_t payload[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The bytes are arbitrary, because nothing is pulled afterwards: accepting a packet is enough to
  // make its codec the current one.
  ASSERT_GE(h.acm->IncomingPayload(payload, 10, 82, 0, 0, false), 0);
  ASSERT_EQ(0, h.acm->ReceiveCodec(&codec));
  EXPECT_STREQ("HALC", codec.plname);
  EXPECT_EQ(82, codec.pltype);
  EXPECT_EQ(16000, h.acm->ReceiveFrequency());
  EXPECT_EQ(-1, h.acm->DecoderEstimatedBandwidth());

  EXPECT_EQ(0, h.acm->UnregisterReceiveCodec(82));
  // Removing the codec in use also clears the record of the last received one, so no description
  // of a decoder that is gone is handed out.
  EXPECT_EQ(-1, h.acm->ReceiveCodec(&codec));
  EXPECT_EQ(-1, h.acm->IncomingPayload(payload, 10, 82, 320, 1, false));
  EXPECT_EQ(0, h.acm->UnregisterReceiveCodec(82)) << "nothing left to remove";
}

// Comfort noise is accepted or dropped depending on the audio codec received last, so the order of
// packets matters: none, then mono, then stereo.
TEST(AudioCodingModule, ComfortNoiseAfterStereoAudioIsDropped) {
  Harness h;
  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Codec("opus", 120, 16000, 2, -1)));
  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row("L16", 8000)));
  const uint8_t sid[1] = {40};
  int before = 0, after = 0;
  // Before any audio, and after mono audio, comfort noise reaches the jitter buffer.
  h.acm->GetBufferedPacketCount(&before);
  ASSERT_EQ(0, h.acm->IncomingPayload(sid, 1, 13, 0, 0, false));
  h.acm->GetBufferedPacketCount(&after);
  EXPECT_EQ(before + 1, after);
  const std::vector<uint8_t> pcm(160, 0);
  ASSERT_GE(h.acm->IncomingPayload(pcm.data(), 160, kL16Nb, 160, 1, false), 0);
  h.acm->GetBufferedPacketCount(&before);
  ASSERT_EQ(0, h.acm->IncomingPayload(sid, 1, 13, 320, 2, false));
  h.acm->GetBufferedPacketCount(&after);
  EXPECT_EQ(before + 1, after);
  // After stereo audio it is dropped, and the answer is still 0.
  const auto opus = test::OpusPackets(test::SpeechSeconds(48000, 0.1));
  // The opus entry was registered with two channels, so this packet makes the last received audio
  // stereo.
  ASSERT_GE(h.acm->IncomingPayload(opus[0].data(), static_cast<int>(opus[0].size()), 120, 480, 3,
                                   false),
            0);
  h.acm->GetBufferedPacketCount(&before);
  EXPECT_EQ(0, h.acm->IncomingPayload(sid, 1, 13, 800, 4, false));
  h.acm->GetBufferedPacketCount(&after);
  // Since the call still answers 0, the buffer count is the one sign that the packet was dropped.
  EXPECT_EQ(before, after);
}

// A sender can have every packet refused, by the receiver itself or by the jitter buffer: each
// kind of refusal is written once per burst, with the counts, not once per packet.
TEST(AudioCodingModule, RefusedPacketsAreLoggedOncePerBurst) {
  struct Case {
    const char* what;
    uint8_t payload_type;
    std::vector<uint8_t> payload;
    const char* line;
  };
  // RED whose one block claims 1023 bytes of a 5-byte packet passes the receiver and is
  // refused by the jitter buffer.
  const std::vector<uint8_t> broken_red = {0x80 | kL16Wb, 0x00, 0x03, 0xFF, kL16Wb, 0, 0};
  const Case cases[] = {
      {"unregistered", 50, std::vector<uint8_t>(320, 0), "Payload-type 50 is not registered."},
      {"empty RED", 127, {}, "InsertPacket: RED packet without a payload"},
      {"broken RED", 127, broken_red, "\"AcmReceiver::InsertPacket\" failed"},
  };
  for (const Case& c : cases) {
    // The collector and the module are new for each case, so the counts in the trace lines start
    // from zero.
    TraceLines trace;
    Harness h;
    ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row("L16", 16000)));
    auto send = [&](int n, uint16_t first) {
      for (int i = 0; i < n; ++i) {
        const uint16_t seq = static_cast<uint16_t>(first + i);
        // The timestamp steps by 320, 20 ms at 16 kHz, in line with the clock below. The packets
        // look like a regular stream and are refused for their content alone.
        ASSERT_EQ(-1, h.acm->IncomingPayload(c.payload.data(), static_cast<int>(c.payload.size()),
                                             c.payload_type, seq * 320u, seq, false))
            << c.what;
        h.clock.AdvanceMs(20);
      }
    };
    send(200, 0);  // 4 s: one burst
    EXPECT_EQ(1, trace.Count(c.line)) << c.what;
    h.clock.AdvanceMs(DropCounter::kLineMs);
    send(1, 200);
    EXPECT_EQ(2, trace.Count(c.line)) << c.what;
    // The first of the 200 was written at once as number one. The 199 silent ones and the packet
    // after the pause make 200 since then and 201 in all.
    EXPECT_EQ(1, trace.Count("200 since the last line, 201 in all")) << c.what;
  }
}

// Payloads that fail to decode make playout fail block after block: written once per burst.
TEST(AudioCodingModule, FailedPlayoutsAreLoggedOncePerBurst) {
  TraceLines trace;
  Harness h;
  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row("L16", 16000)));
  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Codec("opus", 120, 16000, 2, -1)));
  // Code 3 (a frame count follows) with 63 frames in two bytes: no decoder takes it.
  const uint8_t broken[] = {0x03, 0xBF};
  int failures = 0;
  // Takes the number of the first block, so sequence numbers and timestamps go on where the call
  // before stopped. A packet goes in on every second block, as it stands for 20 ms.
  auto play = [&](int first, int blocks) {
    for (int b = first; b < first + blocks; ++b) {
      if (b % 2 == 0) {
        // The result is ignored on purpose: the failure looked for here shows up when the block is
        // played, not when the packet is inserted.
        h.acm->IncomingPayload(broken, sizeof(broken), 120, static_cast<uint32_t>(b / 2) * 960,
                               static_cast<uint16_t>(b / 2), false);
      }
      failures += h.Pull(48000) != 0;
    }
  };
  play(0, 400);  // 4 s: one burst
  // Not each block has to fail, but more than a quarter of the 400 must, so that one line for the
  // burst really stands for many failures.
  EXPECT_GT(failures, 100);
  EXPECT_EQ(1, trace.Count("PlayoutData failed, RecOut Failed"));
  h.clock.AdvanceMs(DropCounter::kLineMs);
  const int before = failures;
  play(400, 10);
  ASSERT_GT(failures, before);
  EXPECT_EQ(2, trace.Count("PlayoutData failed, RecOut Failed"));
}

TEST(AudioCodingModule, NewCodecRestartsTheNackList) {
  Harness h;
  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row("L16", 16000)));
  ASSERT_EQ(0, h.acm->RegisterReceiveCodec(Row("L16", 8000)));
  ASSERT_EQ(0, h.acm->EnableNack(100));
  // With half a second of delay the missing packet is far from its playout, so it cannot drop off
  // the list for being due.
  ASSERT_EQ(0, h.acm->SetMinimumPlayoutDelay(500));
  const std::vector<uint8_t> wide(320, 0);
  ASSERT_GE(h.acm->IncomingPayload(wide.data(), 320, kL16Wb, 1600, 10, false), 0);
  ASSERT_GE(h.acm->IncomingPayload(wide.data(), 320, kL16Wb, 1600 + 4 * 160, 14, false), 0);
  // Packets 11, 12 and 13 are missing. A number is listed once a packet three numbers on has
  // arrived: 14 is enough for 11, while 12 would need 15 and 13 would need 16.
  EXPECT_EQ(std::vector<uint16_t>({11}), h.acm->GetNackList(0)) << "12 and 13 are only late";
  const std::vector<uint8_t> narrow(160, 0);
  ASSERT_GE(h.acm->IncomingPayload(narrow.data(), 160, kL16Nb, 5000, 20, false), 0);
  // Packet 20 leaves 15 to 19 open as well, but it uses another codec. The list starts over with
  // it, and neither the old entry nor the new gap is reported.
  EXPECT_TRUE(h.acm->GetNackList(0).empty());
}

}  // namespace
}  // namespace TavroRTC
