#include "audio_engine_wrapper_fixture.h"

namespace tavro {
namespace media {
namespace {

using namespace wrapper_test;

// The recorder's own settings, then the wrapper's init over the real engine and collection.
TEST_F(AudioEngineWrapperTest, RecorderSettingsThenInit) {
  ASSERT_EQ(set("{\"che.audio.external_device\":true}"), 0);
  ASSERT_EQ(set("{\"che.audio.audioSampleRate\":48000}"), 0);
  ASSERT_EQ(set("{\"che.audienceMode\":true}"), 0);
  ASSERT_EQ(set("{\"che.audio.set_capture_raw_audio_format\":{\"sampleRate\":48000,"
                "\"channelCnt\":1,\"mode\":2,\"samplesPerCall\":480}}"),
            0);
  ASSERT_EQ(set("{\"che.audio.set_render_raw_audio_format\":{\"sampleRate\":48000,"
                "\"channelCnt\":1,\"mode\":2,\"samplesPerCall\":480}}"),
            0);
  ASSERT_EQ(set("{\"che.audio.mute_me\":true}"), 0);
  make();
  ASSERT_EQ(wrapper_->init(), 0);
  EXPECT_EQ(traces_.Count("Audio Engine Init success"), 1);
  EXPECT_TRUE(modules_.device->externalSelected);
  // A key set before init reached its handler once, at binding.
  EXPECT_EQ(traces_.Count("setMuteStatus, muted: On"), 1);
  // The selection handed over at binding keeps the rate the recorder set after it.
  EXPECT_EQ(readInt(collection_->audio_audioSampleRate.parameter), 48000);
  EXPECT_TRUE(readBool(collection_->audio_external_device.parameter));
  // A second init changes nothing.
  EXPECT_EQ(wrapper_->init(), 0);
  EXPECT_EQ(traces_.Count("Audio Engine Init success"), 1);

  // After deletion no handler stays connected.
  wrapper_.reset();
  ASSERT_EQ(set("{\"che.audio.mute_me\":false}"), 0);
  EXPECT_EQ(traces_.Count("setMuteStatus, muted: Off"), 0);
}

// The external device's own rate (32000) goes with a selection made on the running engine, and
// with one made before init that left the rate at its default; a rate the host set stays.
TEST_F(AudioEngineWrapperTest, ExternalDeviceRate) {
  struct Case {
    const char* before;  // set before init
    const char* after;   // set on the running engine, or null
    int rate;
  } cases[] = {
      {"{\"che.audio.external_device\":true,\"che.audio.audioSampleRate\":48000}", nullptr, 48000},
      {"{\"che.audio.external_device\":true}", nullptr, 32000},
      {"{\"che.audio.audioSampleRate\":48000}", "{\"che.audio.external_device\":true}", 32000},
      {"{\"che.audio.external_device\":false,\"che.audio.audioSampleRate\":44100}", nullptr, 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    TearDown();
    SetUp();
    ASSERT_EQ(set(c.before), 0);
    makeInitialised();
    if (c.after) ASSERT_EQ(set(c.after), 0);
    EXPECT_EQ(readInt(collection_->audio_audioSampleRate.parameter), c.rate);
  }
}

TEST_F(AudioEngineWrapperTest, InitWithoutADeviceBindsNothing) {
  modules_.failDevice = true;
  make();
  EXPECT_EQ(wrapper_->init(), -1);
  EXPECT_EQ(wrapper_->connectedCount(), 0u);
  ASSERT_EQ(set("{\"che.audio.mute_me\":true}"), 0);
  EXPECT_EQ(traces_.Count("setMuteStatus"), 0);
  // A failed init leaves no engine behind: the next one fails again rather than answering 0
  // with nothing bound, and succeeds once the device can be made.
  EXPECT_EQ(wrapper_->init(), -1);
  EXPECT_EQ(wrapper_->connectedCount(), 0u);
  EXPECT_FALSE(wrapper_->isCalling());
  EXPECT_EQ(wrapper_->startCall(), -1);
  modules_.failDevice = false;
  EXPECT_EQ(wrapper_->init(), 0);
  EXPECT_EQ(wrapper_->connectedCount(), 80u);  // every handler row
  EXPECT_EQ(traces_.Count("Audio Engine Init success"), 1);
}

// Keys set before init reach their handlers at binding, one after the other in the order the
// wrapper binds them (a handler may rely on what an earlier one set up).
TEST_F(AudioEngineWrapperTest, KeysSetBeforeInitReachTheirHandlersInBindingOrder) {
  const char* const settings[] = {
      "{\"che.audio.set_mixed_raw_audio_format\":{\"sampleRate\":11111}}",
      "{\"che.audio.set_render_raw_audio_format\":{\"sampleRate\":33333}}",
      "{\"che.audio.set_capture_raw_audio_format\":{\"sampleRate\":22222}}",
      "{\"che.audio.specify.codec\":\"HALC\"}",
      "{\"che.audio.microphone.sensitivity\":5}",
      "{\"che.audio.mute_output\":true}",
      "{\"che.audio.mute_me\":true}",
  };
  for (const char* json : settings) ASSERT_EQ(set(json), 0) << json;
  makeInitialised();
  const std::string lines = traces_.Lines("");
  // In binding order.
  const char* const expected[] = {
      "setMuteStatus, muted: On",       "setMuteOutput, muted: true",
      "setMicSensitivity, Gain = 10 dB", "SetCodec is specified to be HALC",
      "raw sample rate = 22222",        "raw sample rate = 33333",
      "raw sample rate = 11111",
  };
  size_t previous = 0;
  for (const char* text : expected) {
    const size_t at = lines.find(text);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_GE(at, previous) << text << " came too early:\n" << lines;
    previous = at;
  }
}

TEST_F(AudioEngineWrapperTest, ReinitBindsEachKeyOnce) {
  makeInitialised();
  const size_t bound = wrapper_->connectedCount();
  EXPECT_EQ(bound, 80u);
  wrapper_->terminate();
  ASSERT_EQ(wrapper_->init(), 0);
  EXPECT_EQ(wrapper_->connectedCount(), bound);
  const int before = traces_.Count("setMuteStatus, muted: On");
  ASSERT_EQ(set("{\"che.audio.mute_me\":true}"), 0);
  EXPECT_EQ(traces_.Count("setMuteStatus, muted: On"), before + 1);
}

// The recorder's call: application mode 1, audience.
TEST_F(AudioEngineWrapperTest, RecorderCallStartsStopsAndRestores) {
  liveAudience();
  ASSERT_EQ(set("{\"che.audio.external_device\":true}"), 0);
  makeInitialised();

  ASSERT_EQ(set("{\"che.disable.audio\":true}"), 0);
  EXPECT_EQ(wrapper_->setupCall(), 0);
  EXPECT_EQ(wrapper_->startCall(), 0);
  EXPECT_FALSE(wrapper_->isCalling());
  EXPECT_NE(engineEventData().load(ChatEngineEventData::kStateFlags) & 0x400, 0);
  EXPECT_EQ(files_.enabled, 0);
  EXPECT_FALSE(modules_.device->playing);

  ASSERT_EQ(set("{\"che.disable.audio\":false}"), 0);
  observer_.events.clear();
  codec_.calls.clear();
  EXPECT_EQ(wrapper_->setupCall(), 0);
  EXPECT_EQ(traces_.Count("Set Application Mode in RTC Engine to No. 6"), 2);
  EXPECT_EQ(observer_.events, (std::vector<int>{22}));
  EXPECT_FALSE(readBool(collection_->audio_enable_aec.parameter));
  EXPECT_FALSE(readBool(collection_->audio_agcOn.parameter));
  EXPECT_FALSE(readBool(collection_->audio_enable_ns.parameter));
  // The codec named by "che.audio.codec.name", then live mode's DTX off and one frame.
  EXPECT_EQ(codec_.calls, (std::vector<std::string>{"codec PESK", "dtx 0", "pack 1 0"}));
  EXPECT_EQ(wrapper_->startCall(), 0);
  EXPECT_TRUE(wrapper_->isCalling());
  EXPECT_EQ(engineEventData().load(ChatEngineEventData::kStateFlags) & 0x400, 0);
  EXPECT_EQ(files_.enabled, 1);
  EXPECT_TRUE(modules_.device->playing);
  EXPECT_EQ(wrapper_->startCall(), -1);
  EXPECT_EQ(files_.enabled, 1);

  EXPECT_EQ(wrapper_->stopCall(), 0);
  EXPECT_EQ(files_.stopped, 1);
  EXPECT_FALSE(wrapper_->isCalling());
  EXPECT_EQ(wrapper_->stopCall(), -1);
  EXPECT_EQ(files_.stopped, 1);

  // The restore writes silently: the collection's processing handlers do not run.
  const int overrides = traces_.Count("APM is overrided");
  ASSERT_EQ(set("{\"che.audio.codec.name\":\"OPUS\"}"), 0);
  EXPECT_EQ(wrapper_->restoreCodec(), 0);
  EXPECT_EQ(traces_.Count("APM is overrided"), overrides);
  EXPECT_TRUE(readBool(collection_->audio_enable_aec.parameter));
  EXPECT_TRUE(readBool(collection_->audio_agcOn.parameter));
  EXPECT_TRUE(readBool(collection_->audio_enable_ns.parameter));
  EXPECT_FALSE(readBool(collection_->audio_override_apm));
  std::string name;
  ASSERT_TRUE(C::readString(collection_->audio_codec_name.parameter, name));
  EXPECT_EQ(name, "PESK");
}

TEST_F(AudioEngineWrapperTest, AudioSwitchStopsAndRestartsTheCall) {
  liveAudience();
  makeInitialised();
  ASSERT_EQ(wrapper_->startCall(), 0);
  ASSERT_EQ(set("{\"che.disable.audio\":true}"), 0);
  EXPECT_FALSE(wrapper_->isCalling());
  EXPECT_EQ(files_.stopped, 1);
  ASSERT_EQ(set("{\"che.disable.audio\":false}"), 0);
  EXPECT_TRUE(wrapper_->isCalling());
  EXPECT_EQ(files_.enabled, 2);
  EXPECT_TRUE(readBool(collection_->audio_mute_speakerphone));
  ASSERT_EQ(set("{\"che.disable.audio\":false}"), 0);
  EXPECT_TRUE(wrapper_->isCalling());
  EXPECT_EQ(files_.enabled, 2);
  EXPECT_EQ(files_.stopped, 1);
  // "che.pause.audio" is the same switch.
  ASSERT_EQ(set("{\"che.pause.audio\":true}"), 0);
  EXPECT_FALSE(wrapper_->isCalling());
}

// The transport view, one row per case.
TEST_F(AudioEngineWrapperTest, TransportViewTable) {
  makeInitialised();
  struct Row {
    int dtx;
    int flags;
    int kind;
    bool wantNull;
    int wantKind;
    uint16_t wantSequence;
  };
  const Row rows[] = {
      {0, 0, 0, false, 1, 1},      // DTX off: every kind goes as 1
      {0, 0, 2, false, 1, 2},
      {0, 0x80, 1, false, 1, 2},   // secondary stream: the sequence stays
      {2, 0, 0, true, 0, 2},       // DTX on: kind 0 is an empty packet
      {2, 0, 2, false, 0, 2},      // kind 2 goes as kind 0, current sequence
      {2, 0, 1, false, 1, 3},
      {2, 0x80, 1, false, 1, 3},
  };
  int counted = 0;
  for (const Row& row : rows) {
    ASSERT_EQ(wrapper_->setDtxMode(row.dtx), 0);
    transport_.packets.clear();
    EXPECT_EQ(send(row.flags, row.kind), 7);
    ASSERT_EQ(transport_.packets.size(), 1u);
    const SentPacket& p = transport_.packets[0];
    EXPECT_EQ(p.data == nullptr, row.wantNull) << row.dtx << "/" << row.kind;
    EXPECT_EQ(p.length, row.wantNull ? 0 : 4);
    EXPECT_EQ(p.flags, row.flags);
    EXPECT_EQ(p.kind, row.wantKind) << row.dtx << "/" << row.kind;
    EXPECT_EQ(p.timestamp, 960u);
    EXPECT_EQ(p.sequence, row.wantSequence) << row.dtx << "/" << row.kind;
    EXPECT_EQ(engineEventData().load(ChatEngineEventData::kSentPackets), counted++);
  }

  // Muted: counted, never sent.
  ASSERT_EQ(set("{\"che.audio.mute_me\":true}"), 0);
  transport_.packets.clear();
  EXPECT_EQ(send(0, 1), 0);
  EXPECT_EQ(send(0, 1), 0);
  EXPECT_TRUE(transport_.packets.empty());
  EXPECT_EQ(engineEventData().load(ChatEngineEventData::kSentPackets), counted + 1);

  wrapper_->deregisterTransport();
  EXPECT_EQ(send(0, 1), -1);
}

TEST_F(AudioEngineWrapperTest, ReceivePacketReachesTheEngineOrTheRawTap) {
  make();
  // One frame per packet (byte 2 = 0x10): the frame follows the three header bytes.
  const uint8_t payload[5] = {9, 8, 0x10, 6, 5};
  EXPECT_EQ(wrapper_->receivePacket(42, payload, 5, 101, 4800, 17), -1);
  ASSERT_EQ(wrapper_->init(), 0);
  modules_.mixer->receiveResult = 5;
  EXPECT_EQ(wrapper_->receivePacket(42, payload, 5, 101, 4800, 17), 5);
  ASSERT_EQ(modules_.mixer->packets.size(), 1u);
  const auto& p = modules_.mixer->packets[0];
  EXPECT_EQ(p.uid, 42u);
  EXPECT_EQ(p.data, (std::vector<uint8_t>{6, 5}));
  EXPECT_EQ(p.payloadType, 101);
  EXPECT_EQ(p.timestamp, 4800u);
  EXPECT_EQ(p.sequence, 17);
  EXPECT_EQ(engineEventData().load(ChatEngineEventData::kReceivedPackets), 1);
  // The engine refuses packets under 3 bytes.
  EXPECT_EQ(wrapper_->receivePacket(42, payload, 2, 101, 4800, 18), -1);
  EXPECT_EQ(modules_.mixer->packets.size(), 1u);

  ASSERT_EQ(set("{\"che.audio.use_raw_stream\":true}"), 0);
  EXPECT_EQ(wrapper_->receivePacket(42, payload, 5, 101, 4800, 19), 33);
  EXPECT_EQ(files_.rawPackets, 1);
  EXPECT_EQ(modules_.mixer->packets.size(), 1u);
  EXPECT_EQ(engineEventData().load(ChatEngineEventData::kReceivedPackets), 2);
}

TEST_F(AudioEngineWrapperTest, ObserverAndJitterViewsForward) {
  makeInitialised();
  AudioEngineWrapper& w = *wrapper_;
  w.OnEngineStatus(3, 5);
  w.OnEngineStatus(1, 0x12345678);
  EXPECT_EQ(observer_.statuses, (std::vector<int>{0x03000005, 0x01345678}));
  w.OnEngineError(1015);
  w.OnEngineWarning(1040);
  w.OnEffectFinished(4);
  EXPECT_EQ(observer_.errors, (std::vector<int>{1015}));
  EXPECT_EQ(observer_.warnings, (std::vector<int>{1040}));
  EXPECT_EQ(observer_.effects, (std::vector<int>{4}));
  w.OnAudioInterrupted(true, 0);
  EXPECT_TRUE(w.isInterrupted());
  EXPECT_EQ(traces_.Count("call is interrupted"), 1);
  w.deregisterObserver();
  w.OnEngineError(1);
  EXPECT_EQ(observer_.errors.size(), 1u);

  // Without a jitter callback: -1 for the statistics, 0 for the reports.
  IJitterStatistics::JitterStatistics stats = {};
  EXPECT_EQ(w.GetJitterStatistics(1, &stats), -1);
  EXPECT_EQ(w.GetJitterStatisticsByPkt(1, nullptr, nullptr), -1);
  EXPECT_EQ(w.GetRecapStatistics(nullptr, 0), 0);
  EXPECT_EQ(w.GetActiveSpeakerUid(1), 0);
  // The speakers array holds exactly the report's pairs.
  IJitterStatistics::SpeakerInfo speakers[3] = {{1, 10}, {2, 20}, {3, 30}};
  EXPECT_EQ(w.GetSpeakersReport(speakers, 2, 50), 0);
  ASSERT_EQ(w.speakers().size(), 2u);
  EXPECT_EQ(w.speakers()[1].uid, 2u);
  EXPECT_EQ(w.GetSpeakersReport(speakers, 0, 0), 0);
  EXPECT_TRUE(w.speakers().empty());
}

// The users' report comes on the playout thread and the local speaker's on the capture thread;
// the kept speakers are always one whole report.
TEST_F(AudioEngineWrapperTest, SpeakersReportsFromPlayoutAndCaptureThreads) {
  makeInitialised();
  AudioEngineWrapper& w = *wrapper_;
  IJitterStatistics::SpeakerInfo users[3] = {{1, 10}, {2, 20}, {3, 30}};
  IJitterStatistics::SpeakerInfo local[1] = {{0, 99}};
  constexpr int kReports = 2000;
  std::thread playout([&] {
    for (int i = 0; i < kReports; ++i) w.GetSpeakersReport(users, 3, 60);
  });
  std::thread capture([&] {
    for (int i = 0; i < kReports; ++i) w.GetSpeakersReport(local, 1, 99);
  });
  int torn = 0;
  for (int i = 0; i < kReports; ++i) {
    const std::vector<IJitterStatistics::SpeakerInfo> kept = w.speakers();
    const bool whole = kept.empty() || (kept.size() == 1 && kept[0].uid == 0) ||
                       (kept.size() == 3 && kept[2].uid == 3 && kept[0].level == 10);
    if (!whole) ++torn;
  }
  playout.join();
  capture.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(AudioEngineWrapperTest, AutomaticCodecSwitch) {
  ASSERT_EQ(set("{\"che.extSmoothMode\":true}"), 0);
  makeInitialised();
  ASSERT_EQ(wrapper_->setPacketization(2, 1), 0);
  codec_.calls.clear();
  networkCondition().quality = 50;
  networkCondition().conditionClass = 2;
  send(0, 1);
  EXPECT_EQ(codec_.calls, (std::vector<std::string>{"codec HALC", "pack 8 0"}));
  // The kept packetisation is the one before the switch.
  EXPECT_EQ(wrapper_->framesPerPacket(), 2);
  codec_.calls.clear();
  networkCondition().quality = 100;
  clock_.AdvanceMs(12000);
  send(0, 1);
  EXPECT_TRUE(codec_.calls.empty()) << "not yet more than 12 s";
  networkCondition().quality = 99;
  clock_.AdvanceMs(1);
  send(0, 1);
  EXPECT_TRUE(codec_.calls.empty()) << "not the best quality";
  networkCondition().quality = 100;
  send(0, 1);
  EXPECT_EQ(codec_.calls, (std::vector<std::string>{"codec PESK", "pack 2 1"}));

  codec_.calls.clear();
  networkCondition().conditionClass = 3;
  send(0, 1);
  EXPECT_EQ(codec_.calls, (std::vector<std::string>{"codec HALC", "pack 8 0"}));
  EXPECT_EQ(wrapper_->framesPerPacket(), 8);
  codec_.calls.clear();
  send(0, 1);
  EXPECT_TRUE(codec_.calls.empty());

  ASSERT_EQ(set("{\"che.extSmoothMode\":false}"), 0);
  networkCondition().conditionClass = 2;
  networkCondition().quality = 10;
  clock_.AdvanceMs(60000);
  send(0, 1);
  networkCondition().quality = 100;
  send(0, 1);
  EXPECT_TRUE(codec_.calls.empty());
}

// The whole road: a peer's loss reports reach the video FEC manager, which publishes the
// network condition that the switch reads on every packet (20 ms apart, a report per second).
TEST_F(AudioEngineWrapperTest, LossReportsOfAPeerDriveTheAutomaticCodecSwitch) {
  ASSERT_EQ(set("{\"che.extSmoothMode\":true}"), 0);
  makeInitialised();
  ASSERT_EQ(wrapper_->setPacketization(2, 1), 0);
  codec_.calls.clear();
  TavroRTC::BcManager manager(nullptr, &clock_);
  int64_t firstCallMs = -1;
  auto second = [&](double loss) {
    TavroRTC::LossReport report;
    report.loss_rate = loss;
    const std::vector<uint8_t> m = TavroRTC::BuildLossReport(report).Serialize();
    ASSERT_EQ(manager.IncomingFeedbackPacket(7, m.data(), static_cast<uint32_t>(m.size()), 0), 1);
    for (int i = 0; i < 50; ++i) {
      clock_.AdvanceMs(20);
      const size_t before = codec_.calls.size();
      send(0, 1);
      if (firstCallMs < 0 && codec_.calls.size() > before) firstCallMs = clock_.NowMs();
    }
  };
  const struct {
    double loss;
    int conditionClass;
    int quality;
    std::vector<std::string> calls;
  } rising[] = {
      {0.0, 1, 100, {}},
      {0.03, 2, 90, {}},
      // Poor quality: the robust codec, the packetisation kept for the way back.
      {0.06, 2, 75, {"codec HALC", "pack 8 0"}},
      // The worst class: robust again, and 8 frames become the kept packetisation.
      {0.12, 3, 45, {"codec HALC", "pack 8 0"}},
      {0.20, 3, 5, {}},
  };
  int64_t switchedMs = -1;
  for (const auto& step : rising) {
    codec_.calls.clear();
    firstCallMs = -1;
    second(step.loss);
    EXPECT_EQ(networkCondition().conditionClass.load(), step.conditionClass) << step.loss;
    EXPECT_EQ(networkCondition().quality.load(), step.quality) << step.loss;
    EXPECT_EQ(codec_.calls, step.calls) << step.loss;
    if (step.conditionClass == 3 && !step.calls.empty()) switchedMs = firstCallMs;
  }
  EXPECT_EQ(wrapper_->framesPerPacket(), 8);
  ASSERT_GE(switchedMs, 0);

  // Good quality from here on: the normal codec returns with the first packet sent more than
  // 12 s after the last switch, and only then.
  codec_.calls.clear();
  firstCallMs = -1;
  for (int s = 0; s < 12; ++s) second(0.0);
  EXPECT_EQ(networkCondition().conditionClass.load(), 1);
  EXPECT_EQ(networkCondition().quality.load(), 100);
  EXPECT_EQ(codec_.calls, (std::vector<std::string>{"codec PESK", "pack 8 0"}));
  EXPECT_EQ(firstCallMs - switchedMs, 12020);
  codec_.calls.clear();
  second(0.0);
  EXPECT_TRUE(codec_.calls.empty());
}

TEST_F(AudioEngineWrapperTest, ProcessingConfigByRoute) {
  makeInitialised();
  struct Row {
    int route;
    int agcMode;
    int routingMode;
  };
  const Row rows[] = {{0, 3, 0}, {1, 3, 1}, {2, 3, 2}, {3, 3, 3}, {4, 2, 4}, {7, 3, 1}};
  for (const Row& row : rows) {
    // The mobile echo control shows the routing mode it was given.
    wrapper_->setEchoMode(AudioEngineWrapper::kEchoMobile);
    EXPECT_EQ(wrapper_->applyProcessingConfig(row.route), 0);
    EXPECT_EQ(nearEndValue(TavroRTC::che::kApmGainMode), row.agcMode) << row.route;
    EXPECT_EQ(nearEndValue(TavroRTC::che::kApmMobileEchoRoutingMode), row.routingMode)
        << row.route;
    int routing = -1;
    EXPECT_EQ(nearEndValue(TavroRTC::che::kApmMagicIdRouting, &routing), 0);
    EXPECT_EQ(routing, row.route);
    EXPECT_EQ(engineEventData().load(ChatEngineEventData::kRoute), row.route);
  }
  // Device 990 runs its processing on route 1, exception detection and howling control
  // included: on route 3 another device gets howling control, this one does not.
  ASSERT_TRUE(C::storeBool(collection_->audio_enable_howling_control, true));
  wrapper_->applyProcessingConfig(3);
  EXPECT_EQ(nearEndValue(TavroRTC::che::kApmHowlingControl), 1);
  ASSERT_TRUE(C::storeInt(collection_->audio_magicId, 990));
  wrapper_->applyProcessingConfig(3);
  int routing = -1;
  EXPECT_EQ(nearEndValue(TavroRTC::che::kApmMagicIdRouting, &routing), 990);
  EXPECT_EQ(routing, 1);
  EXPECT_EQ(nearEndValue(TavroRTC::che::kApmExceptionDetectionParameters, &routing), 990);
  EXPECT_EQ(routing, 1);
  EXPECT_EQ(nearEndValue(TavroRTC::che::kApmHowlingControl), 0);
  EXPECT_EQ(engineEventData().load(ChatEngineEventData::kRoute), 3);
}

TEST_F(AudioEngineWrapperTest, MuteStatusRestoresExceptionDetection) {
  makeInitialised();
  EXPECT_EQ(wrapper_->setMuteStatus(true), 0);
  EXPECT_EQ(nearEndValue(TavroRTC::che::kApmExceptionDetectionEnable), 0);
  EXPECT_EQ(wrapper_->setMuteStatus(false), 0);
  EXPECT_EQ(nearEndValue(TavroRTC::che::kApmExceptionDetectionEnable), 1);
}

// Each raw-audio row ends in its engine operation: the capture side keeps the format and the
// interval (a format without an interval is refused at the interval), the render side reaches
// the output mixer.
TEST_F(AudioEngineWrapperTest, RawAudioRowsReachTheirEngineOperation) {
  makeInitialised();
  struct Row {
    const char* json;
    int result;
  };
  const Row rows[] = {
      {"{\"che.audio.set_capture_raw_audio_interval\":480}", 0},
      {"{\"che.audio.set_capture_raw_audio_interval\":3841}", -1},
      {"{\"che.audio.set_capture_raw_audio_format\":{\"sampleRate\":48000,"
       "\"samplesPerCall\":480}}", 0},
      {"{\"che.audio.set_capture_raw_audio_format\":{\"sampleRate\":48000}}", -1},
      {"{\"che.audio.set_capture_raw_audio_format\":{\"sampleRate\":22050,"
       "\"samplesPerCall\":480}}", -1},
  };
  for (const Row& row : rows) EXPECT_EQ(set(row.json), row.result) << row.json;
  ASSERT_EQ(set("{\"che.audio.set_render_raw_audio_format\":{\"sampleRate\":32000,"
                "\"channelCnt\":2,\"mode\":1,\"samplesPerCall\":640}}"),
            0);
  EXPECT_EQ(modules_.mixer->renderRate, 32000);
  EXPECT_EQ(modules_.mixer->renderChannels, 2);
  ASSERT_EQ(set("{\"che.audio.set_render_raw_audio_interval\":480}"), 0);
  EXPECT_EQ(modules_.mixer->renderInterval, 480);
}

TEST_F(AudioEngineWrapperTest, CaptureFormatMakesTheRecordingBufferOnce) {
  ASSERT_EQ(set("{\"che.audio.external_capture.push\":true}"), 0);
  makeInitialised();
  const bool existed = recordingAudioBuffer() != nullptr;
  // The buffer made here is the process's: the suites after this one run without it, as they
  // would alone (with it, the send path's raw tap reads the buffer instead of the observer).
  struct Forget {
    bool existed;
    ~Forget() {
      if (!existed) setRecordingAudioBuffer(nullptr);
    }
  } forget{existed};
  // The engine itself does not support a capture format (-1); the buffer is made all the same.
  ASSERT_EQ(set("{\"che.audio.set_capture_raw_audio_format\":{\"sampleRate\":48000,"
                "\"channelCnt\":2}}"),
            -1);
  ExternalAudioFrameBuffer* buffer = recordingAudioBuffer();
  ASSERT_NE(buffer, nullptr);
  if (!existed) {
    // A stereo 48 kHz frame fits its format.
    int16_t samples[960] = {};
    IAudioFrameObserver::AudioFrame frame{0, 480, 2, 2, 48000, samples, 0};
    EXPECT_EQ(buffer->pushAudioFrame(frame, false), 0);
  }
  ASSERT_EQ(set("{\"che.audio.set_capture_raw_audio_format\":{\"sampleRate\":16000,"
                "\"channelCnt\":1}}"),
            -1);
  EXPECT_EQ(recordingAudioBuffer(), buffer);
}

TEST_F(AudioEngineWrapperTest, WebPeerAndApmOverride) {
  makeInitialised();
  wrapper_->onWebPeerJoined(true);
  EXPECT_TRUE(codec_.calls.empty());
  ASSERT_EQ(set("{\"che.audio.live_for_comm\":true}"), 0);
  wrapper_->onWebPeerJoined(false);
  EXPECT_TRUE(codec_.calls.empty());
  wrapper_->onWebPeerJoined(true);
  EXPECT_EQ(codec_.calls, (std::vector<std::string>{"codec OPUS", "dtx 0", "pack 1 0"}));

  ASSERT_EQ(set("{\"che.audio.magicId\":4}"), 0);
  EXPECT_EQ(wrapper_->applyApmOverride(kAudioProcessingEchoCancellation, true), 0);
  EXPECT_EQ(wrapper_->echoDelay(), 192);
  EXPECT_EQ(nearEndValue(TavroRTC::che::kApmEchoEnable), 1);
  EXPECT_EQ(wrapper_->applyApmOverride(kAudioProcessingGainControl, true), 0);
  EXPECT_EQ(nearEndValue(TavroRTC::che::kApmGainTargetLevel), 3);
  EXPECT_EQ(nearEndValue(TavroRTC::che::kApmGainMode), 3);
  wrapper_->applyDeviceEchoDelay(12345);
  EXPECT_EQ(wrapper_->echoDelay(), 0);
}

}  // namespace
}  // namespace media
}  // namespace tavro

namespace tavro {
namespace media {
namespace {

TEST_F(AudioEngineWrapperTest, RestartAndTerminateDuringACall) {
  EXPECT_EQ(make()->restartEngine(), 0);
  ASSERT_EQ(wrapper_->init(), 0);
  ASSERT_EQ(wrapper_->startCall(), 0);
  codec_.calls.clear();
  EXPECT_EQ(wrapper_->restartEngine(), 0);
  EXPECT_TRUE(wrapper_->isCalling());
  EXPECT_EQ(codec_.calls, (std::vector<std::string>{"policy 0"}));
  EXPECT_EQ(files_.enabled, 2);
  // Without its engine no call runs: a new init starts from a stopped call.
  EXPECT_EQ(wrapper_->terminate(), 0);
  EXPECT_FALSE(wrapper_->isCalling());
  EXPECT_EQ(wrapper_->stopCall(), -1);
  ASSERT_EQ(wrapper_->init(), 0);
  EXPECT_EQ(wrapper_->startCall(), 0);
  EXPECT_TRUE(wrapper_->isCalling());
}

TEST_F(AudioEngineWrapperTest, GameSoundSuppressionByDevice) {
  bool needed = false;
  make();
  EXPECT_EQ(wrapper_->needsGameSoundSuppression(needed), -1);
  ASSERT_EQ(wrapper_->init(), 0);
  EXPECT_EQ(wrapper_->needsGameSoundSuppression(needed), -1);
  collection_->applicationMode = C::kApplicationModeThird;
  struct Row {
    int device;
    bool needed;
    int audioMode;
    bool music;
    int recordingDevice;
  };
  const Row rows[] = {{9, true, 3, false, -2},  {47, true, 0, true, -2}, {93, true, 0, true, 1},
                      {5, false, 3, false, 1}, {0, false, 3, false, 1}};
  for (const Row& row : rows) {
    ASSERT_TRUE(C::storeInt(collection_->audio_magicId, row.device));
    EXPECT_EQ(wrapper_->needsGameSoundSuppression(needed), 0);
    EXPECT_EQ(needed, row.needed) << row.device;
    EXPECT_EQ(readInt(collection_->audio_audioMode), row.audioMode) << row.device;
    EXPECT_EQ(readBool(collection_->audio_stream_music), row.music) << row.device;
    EXPECT_EQ(readInt(collection_->audio_recordingDevice), row.recordingDevice) << row.device;
  }
}

}  // namespace
}  // namespace media
}  // namespace tavro
