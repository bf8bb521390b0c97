// A recording media engine for the bridge's tests: the fourteen exports the loader binds, a
// chat-engine object, and a binding that stands for the audio and video engine. Every call is
// written down in one locked record; switches make it refuse a start, fail to make its video
// engine, answer with chosen results or hold a received packet for a while. Test-only: it is
// never linked into a shipped program.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IChatEngine.h"
#include "IConfigEngine.h"
#include "call_engine/chat_engine_binding.h"

namespace tavro {
namespace rtc {
namespace testing {

class ParameterRecorder;

struct FakeAudioPacket {
  unsigned uid = 0;
  std::string payload;
  int codec = 0;
  uint32_t timestamp = 0;
  uint16_t seq = 0;
  std::string thread;
};

struct FakeVideoPacket {
  unsigned uid = 0;
  std::string payload;
  uint32_t frameNumber = 0;
  int desc1 = 0, desc2 = 0, codec = 0, frameType = 0, streamType = 0, desc4 = 0, desc5 = 0;
  std::string thread;
};

class FakeMediaEngine : public che::ChatEngineBinding {
 public:
  static FakeMediaEngine& instance();
  ~FakeMediaEngine() override;

  // Switches, set by a test before the engine runs.
  struct Switches {
    bool createReturnsNull = false;
    int initializeResult = 0;
    int startCallResult = 0;
    int initVideoResult = 0;
    int audioReceiveResult = 17;
    int startCaptureResult = 0;
    int switchCodecResult = 0;
    // The next received audio packet holds its thread until releaseHeldAudio() (at most 60 s).
    bool holdNextAudio = false;
    std::string parameterAnswer = "{\"answer\":1}";
  };

  void reset();
  // The chat engine's parameters, made in the registry by createParameterCollection and ended
  // with the chat engine object.
  void makeParameters(config::IConfigEngine* engine);
  void releaseParameters();
  Switches& switches() { return switches_; }
  std::mutex& lock() { return lock_; }

  // Counters and records (read under lock()).
  std::map<std::string, int> calls;
  std::vector<FakeAudioPacket> audio;
  std::vector<FakeVideoPacket> video;
  std::vector<int> codecSwitches;
  std::vector<std::vector<int>> captureProfiles;
  bool calling = false;
  bool capturing = false;
  bool remoteRendering = false;
  int peerCount = -1;
  // Values the chat engine's parameters took through the registry, in order ("key=value").
  std::vector<std::string> parameters;
  std::vector<int> engineModes;
  // Video send rates the bridge set: setMaxBitrate's bit/s, setActualSendBitrate's pairs.
  std::vector<int> maxBitrates;
  std::vector<std::pair<int, int>> actualSendBitrates;
  std::string parametersText() {
    std::lock_guard<std::mutex> g(lock_);
    std::string all;
    for (const std::string& p : parameters) all += p + ";";
    return all;
  }
  media::IChatEngineObserver* observer = nullptr;
  media::IAudioTransport* transport = nullptr;
  media::IVideoListener* listener = nullptr;
  media::IJitterStatistics* jitter = nullptr;
  std::atomic<bool> holding{false};
  void releaseHeldAudio();
  // For measurements: runs first in every received audio packet (set while no call runs), and
  // a light mode that only counts received audio packets.
  std::function<void()> audioEntryHook;
  // Runs in the chat engine's terminate, as a real engine ends its media threads there (set
  // while no call runs).
  std::function<void()> terminateHook;
  std::atomic<bool> lightAudio{false};
  std::atomic<uint64_t> audioCount{0};

  int count(const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = calls.find(name);
    return it == calls.end() ? 0 : it->second;
  }
  void note(const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    ++calls[name];
  }

  // ChatEngineBinding.
  int setAudioTransport(Audio*, media::IAudioTransport* t) override;
  int registerJitterStatistics(Audio*, media::IJitterStatistics* s) override;
  int receiveAudioPacket(Audio*, unsigned uid, const uint8_t* data, uint16_t length, int codec, uint32_t timestamp,
                         uint16_t seq) override;
  int setDtxMode(Audio*, int) override;
  int setPacketization(Audio*, int, int) override;
  int setMinPlayoutDelay(Audio*, int) override;
  int setMaxPlayoutDelay(Audio*, int) override;
  int receiveVideoPacket(Video*, unsigned uid, const media::IVideoListener::PacketInfo& info) override;
  int receiveVideoRtcp(Video*, unsigned, const uint8_t*, uint16_t, bool) override;
  int setVideoListener(Video*, media::IVideoListener* l) override;
  int runVideoStatistics(Video*) override;
  int startCapture(Video*, int) override;
  int stopCapture(Video*) override;
  bool isCapturing(Video*) override;
  int startRender(Video*, unsigned) override;
  int startLocalRender(Video*) override;
  bool isRemoteRendering(Video*) override;
  int stopLocalRender(Video*) override;
  int switchCodec(Video*, int index) override;
  int setVideoSize(Video*, uint16_t, uint16_t) override;
  int setMaxBitrate(Video*, int) override;
  int setActualSendBitrate(Video*, int, int) override;
  int applyCaptureProfile(Video*, int w, int h, int fps, int bps) override;
  int setFrameRate(Video*, int) override;
  int notifyNetworkType(Video*, unsigned, int) override;

 private:
  std::mutex lock_;
  std::condition_variable heldCv_;
  bool held_ = false;
  Switches switches_;
  std::vector<config::IParameter*> made_;
  std::vector<std::unique_ptr<ParameterRecorder>> observers_;
};

// The calling thread's name as the system keeps it.
std::string currentThreadName();
// Names of every thread of this process (/proc/self/task/*/comm).
std::vector<std::string> processThreadNames();
// Whether a thread of this process has that name.
bool hasThread(const std::string& name);

}  // namespace testing
}  // namespace rtc
}  // namespace tavro
