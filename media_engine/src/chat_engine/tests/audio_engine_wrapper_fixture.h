// The audio engine wrapper's test fixture: the real engine over fake modules, the real parameter
// collection, and stand-ins recording what reaches the observer, the transport, the codec control
// and the file observer.
#pragma once

#include "chat_engine/audio_engine_wrapper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ICMFile.h"
#include "chat_engine/tests/silent_chat_observer.h"
#include "IChatEngine.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine_api.h"
#include "fake_audio_modules.h"
#include "main/rtc_parameters.h"
#include "modules/vbfec/interface/bc_manager.h"
#include "modules/vbfec/interface/feedback_message.h"
#include "system_wrappers/interface/clock.h"
#include "trace_collector.h"

namespace tavro {
namespace media {
namespace wrapper_test {

using C = MediaEngineParameterCollection;
using TavroRTC::che::ProcessingModule;

// Builds an audio engine wrapper for a test and captures the calls it makes outward, so tests
// assert on lists and counters. SetUp resets process-wide state, then creates the config engine
// and the parameter collection on top of it; make() creates the wrapper and wires it, and
// makeInitialised() also runs its init. Settings go in as JSON through set() and packets through
// send(), which needs make() first. Results are read from the recorders, the collection or the
// fake near-end module. Recorded calls accumulate until a test clears them.
class RecordingObserver : public IChatEngineObserver {
 public:
  void OnChatEngineEvent(int event) override { events.push_back(event); }
  void OnChatEngineError(int error) override { errors.push_back(error); }
  void OnChatEngineWarning(int warning) override { warnings.push_back(warning); }
  void OnChatEngineStatus(int status) override { statuses.push_back(status); }
  void OnAudioDeviceStateChange(const char*, int, int) override {}
  void OnAudioCurrentDeviceChange(const char*, const char*, int) override {}
  void OnVideoDeviceStateChange(const char*, int, int) override {}
  void OnAudioEffectFinished(int id) override { effects.push_back(id); }
  void onVideoDeviceDataReport(const std::vector<_tagCameraInfo>&) override {}
  int count(int event) const {
    int n = 0;
    for (int e : events) n += e == event;
    return n;
  }
  std::vector<int> events, errors, warnings, statuses, effects;
};

struct SentPacket {
  // The pointer as received, not a copy, so it is readable only while the sender's buffer lives;
  // null when the wrapper sends an empty packet.
  const uint8_t* data;
  uint16_t length;
  int flags;
  int kind;
  uint32_t timestamp;
  uint16_t sequence;
};

class RecordingTransport : public IAudioTransport {
 public:
  int sendAudioPacket(const uint8_t* data, uint16_t length, int flags, int kind,
                      uint32_t timestamp, uint16_t sequence) override {
    packets.push_back({data, length, flags, kind, timestamp, sequence});
    // A distinctive result, so a test can tell that the wrapper handed back the transport's own
    // answer.
    return 7;
  }
  std::vector<SentPacket> packets;
};

class RecordingCodec : public AudioCodecControl {
 public:
  int setCodecByName(const char* name) override {
    calls.push_back(std::string("codec ") + name);
    return 0;
  }
  int setPacketization(int frames, int interleave) override {
    calls.push_back("pack " + std::to_string(frames) + " " + std::to_string(interleave));
    return 0;
  }
  int setDtxMode(int mode) override {
    calls.push_back("dtx " + std::to_string(mode));
    return 0;
  }
  int codecPolicy(int index) override {
    calls.push_back("policy " + std::to_string(index));
    return 0;
  }
  // One list for all four calls, so their relative order can be checked, as in "codec HALC"
  // followed by "pack 8 0".
  std::vector<std::string> calls;
};

// The recorder's file observer: the uid-0 sink and the raw audio tap.
class FileObserver : public TavroRTC::ICMFileObserver, public TavroRTC::test::SilentFile {
 public:
  TavroRTC::ICMFile* getFile(unsigned int) override { return this; }
  int onRawAudioPacket(unsigned int, const uint8_t*, uint16_t, int, uint32_t, uint16_t) override {
    ++rawPackets;
    return 33;
  }
  // Returns the running count, so the first start answers 1 and not 0.
  int32_t enableAudio() override { return ++enabled; }
  int32_t stopAudio() override { return ++stopped; }
  int rawPackets = 0;
  int enabled = 0;
  int stopped = 0;
};

class AudioEngineWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Event data and network condition outlive a test, and tests compare absolute values, so
    // leftovers from an earlier one would shift the results.
    engineEventData().clear();
    networkCondition().conditionClass = 0;
    networkCondition().quality = -1;
    setFileObserver(&files_);
    configEngine_.reset(rtc::createConfigEngine());
    collection_ = createParameterCollection(configEngine_.get());
    ASSERT_NE(collection_, nullptr);
    context_.parameters = collection_;
  }
  void TearDown() override {
    // The wrapper goes first because its handlers are connected to the collection's parameters,
    // which must still exist while it disconnects.
    wrapper_.reset();
    collection_->release();
    setFileObserver(nullptr);
    networkCondition().conditionClass = 0;
    networkCondition().quality = -1;
  }
  AudioEngineWrapper* make() {
    wrapper_.reset(AudioEngineWrapper::Create(&context_, &observer_));
    wrapper_->setCodecControl(&codec_);
    wrapper_->setClock(&clock_);
    wrapper_->registerTransport(&transport_);
    return wrapper_.get();
  }
  AudioEngineWrapper* makeInitialised() {
    make();
    EXPECT_EQ(wrapper_->init(), 0);
    return wrapper_.get();
  }
  // On an initialised wrapper the bound handler runs inside this call and its result comes back: a
  // capture interval of 3841 gives -1. Before init the value waits and reaches the handler at
  // binding.
  int set(const std::string& json) { return configEngine_->setParameters(json.c_str()); }
  bool readBool(config::IParameter* p) {
    bool v = false;
    EXPECT_TRUE(C::readBool(p, v));
    return v;
  }
  int readInt(config::IParameter* p) {
    int v = 0;
    EXPECT_TRUE(C::readInt(p, v));
    return v;
  }
  // Reads what actually arrived in the near-end module, not what the collection holds. Some
  // settings carry a pair: for kApmMagicIdRouting, device 990 on route 3 gives 990 as the value
  // and 1 in second.
  int nearEndValue(TavroRTC::che::ProcessingSetting setting, int* second = nullptr) {
    int value = -1, value2 = -1;
    EXPECT_EQ(modules_.nearEnd()->Read(setting, &value, &value2), 0);
    if (second) *second = value2;
    return value;
  }
  // The recorder, live as audience.
  void liveAudience() {
    collection_->applicationMode = C::kApplicationModeLive;
    ASSERT_EQ(set("{\"che.audienceMode\":true}"), 0);
  }
  int send(int flags, int kind) {
    // Static, so the pointer kept in a SentPacket stays valid after send() returns.
    static const uint8_t kPayload[4] = {1, 2, 3, 4};
    return wrapper_->sendAudioPacket(kPayload, 4, flags, kind, 960, 99);
  }

  TavroRTC::test::FakeModuleFactory modules_;
  test::TraceCollector traces_;
  FileObserver files_;
  RecordingObserver observer_;
  RecordingTransport transport_;
  RecordingCodec codec_;
  // Moves only when a test advances it, which makes limits exact: 12000 ms after a codec switch is
  // still too early, 12001 ms is enough.
  TavroRTC::ManualClock clock_{0};
  std::unique_ptr<rtc::RtcParameters> configEngine_;
  MediaEngineParameterCollection* collection_ = nullptr;
  MediaEngineContext context_;
  // Declared last, so it is destroyed before the members whose addresses it was given.
  std::unique_ptr<AudioEngineWrapper> wrapper_;
};

}  // namespace wrapper_test
}  // namespace media
}  // namespace tavro
