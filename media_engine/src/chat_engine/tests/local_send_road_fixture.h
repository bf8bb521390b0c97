// The local send road suites' shared pieces (local_send_road_test.cpp,
// local_send_controls_test.cpp): the local recording sink, the painting and gating frame
// observers, the listeners of the sent packets and the local statistics, the status log, and the
// fixture of an engine over the RTC stack's configuration engine.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ICMFile.h"
#include "IChatEngine.h"
#include "IMediaFrameObserver.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine_api.h"
#include "main/rtc_parameters.h"
#include "parameter_context_test.h"
#include "modules/video_capture/interface/video_capture.h"
#include "chat_engine/tests/silent_chat_observer.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace local_send_test {

const int kRoadWidth = 640;
const int kRoadHeight = 360;
const int kNumberBits = 12;

// The local recording sink: every unit the encoder wrote, in order.
class SentUnitsFile final : public ICMFile {
 public:
  int32_t writeVideoFrame(uint32_t, uint8_t, const uint8_t*, int, VideoFileFrameInfo) override { return 0; }
  int32_t writeSentVideoFrame(uint32_t, uint8_t, const uint8_t* data, int length, VideoFileFrameInfo) override {
    std::lock_guard<std::mutex> lock(mutex);
    units.emplace_back(data, data + length);
    return 0;
  }
  int32_t flushVideo() override { return 0; }
  int32_t writeAudioFrame(uint32_t, int, int, const int16_t*, int) override { return 0; }
  int32_t writeSentAudioFrame(uint32_t, int, int, const int16_t*, int) override { return 0; }
  int32_t enableAudio() override { return 0; }
  int32_t enableVideo() override {
    ++videoEnabled;
    return 0;
  }
  int32_t stopAudio() override { return 0; }
  int32_t stopVideo() override { return 0; }
  int32_t setRotation(int) override { return 0; }
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> units;
  std::atomic<int> videoEnabled{0};
};

class SentUnitsFiles final : public ICMFileObserver {
 public:
  ICMFile* getFile(unsigned int uid) override { return uid == 0 ? &local : nullptr; }
  int onRawAudioPacket(unsigned int, const uint8_t*, uint16_t, int, uint32_t, uint16_t) override { return 0; }
  SentUnitsFile local;
};

// The luma of the moving pattern at (x, y) of picture n.
inline uint8_t PatternLuma(int x, int y, int n) {
  return static_cast<uint8_t>(40 + (((x + 3 * n) / 2 + y / 3) % 160));
}

// Paints the moving pattern with the picture's number as blocks along the top, and keeps what
// it painted by number.
class PaintingObserver final : public tavro::media::IVideoFrameObserver {
 public:
  bool deliverCapturedFrame(VideoFrame& frame) override {
    const int n = next++;
    uint8_t* y = static_cast<uint8_t*>(frame.yBuffer);
    for (int row = 0; row < frame.height; ++row)
      for (int col = 0; col < frame.width; ++col) y[row * frame.yStride + col] = PatternLuma(col, row, n);
    for (int bit = 0; bit < kNumberBits; ++bit) {
      const uint8_t value = (n >> bit) & 1 ? 235 : 16;
      for (int row = 0; row < 32; ++row)
        for (int col = bit * 48; col < bit * 48 + 40; ++col) y[row * frame.yStride + col] = value;
    }
    for (int plane = 0; plane < 2; ++plane) {
      uint8_t* c = static_cast<uint8_t*>(plane == 0 ? frame.uBuffer : frame.vBuffer);
      const int stride = plane == 0 ? frame.uStride : frame.vStride;
      for (int row = 0; row < (frame.height + 1) / 2; ++row)
        for (int col = 0; col < (frame.width + 1) / 2; ++col) c[row * stride + col] = 128;
    }
    std::vector<uint8_t> luma(static_cast<size_t>(frame.width * frame.height));
    for (int row = 0; row < frame.height; ++row)
      std::copy(y + row * frame.yStride, y + row * frame.yStride + frame.width, luma.begin() + row * frame.width);
    std::lock_guard<std::mutex> lock(mutex);
    painted[n] = std::move(luma);
    return true;
  }
  bool deliverRenderFrame(unsigned int, VideoFrame&) override { return true; }
  int next = 0;
  std::mutex mutex;
  std::map<int, std::vector<uint8_t>> painted;
};

inline int ReadNumber(const uint8_t* y, int stride) {
  int n = 0;
  for (int bit = 0; bit < kNumberBits; ++bit) {
    int sum = 0;
    for (int row = 8; row < 24; ++row)
      for (int col = bit * 48 + 8; col < bit * 48 + 32; ++col) sum += y[row * stride + col];
    if (sum / (16 * 24) > 128) n |= 1 << bit;
  }
  return n;
}

// The RTC layer's side of the engine: the packets it was asked to send.
class SentPacketListener final : public tavro::media::NullVideoListener {
 public:
  int sendVideoPacket(const PacketInfo& info) override {
    std::lock_guard<std::mutex> lock(mutex);
    infos.push_back(info);
    bytes.emplace_back(info.payload, info.payload + info.length);
    return 0;
  }
  void onVideoSizeChanged(unsigned int uid, int width, int height, int rotation) override {
    std::lock_guard<std::mutex> lock(mutex);
    sizes.push_back({static_cast<int>(uid), width, height, rotation});
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return infos.size();
  }
  std::mutex mutex;
  std::vector<std::array<int, 4>> sizes;  // uid, width, height, rotation
  std::vector<PacketInfo> infos;
  std::vector<std::vector<uint8_t>> bytes;
};

class StatusLog final : public TavroRTC::test::SilentChatObserver {
 public:
  void OnChatEngineStatus(int code) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(code);
  }
  bool Has(int code) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
  std::mutex mutex;
  std::vector<int> codes;
};

class GatedCaptureObserver;
class LocalStatsListener;

// The engine over the RTC stack's configuration engine, as in the recorder.
class LocalSendRoadTest : public test::ParameterContextTest {
 protected:
  void TearDown() override {
    engine_.reset();
    registerVideoFrameObserver(nullptr);
    RegisterICMFileObserver(nullptr);
    CaptureModuleFactory::SetDeviceInfoMakerForTesting(nullptr);
    ParameterContextTest::TearDown();
  }
  void Set(const std::string& json) { ASSERT_EQ(0, configEngine_->setParameters(json.c_str())); }
  // The mixing road's check, in local_send_road_test.cpp (`wanted` pictures painted, after the
  // role switch when asked).
  void RunMixingRoad(bool unifiedRoleSwitch, size_t wanted);
  void MakeEngine() {
    engine_.reset(static_cast<tavro::media::VideoEngineImpl*>(
        tavro::media::createVideoEngine(&context_, &status_, nullptr)));
  }
  // Starts the recorder's mixing capture, sending on, its pictures through `gate` and its period
  // figures to `listener`; `engineFirst` drops the engine and the observer before those two go.
  void StartGatedMixingCapture(GatedCaptureObserver& gate, LocalStatsListener& listener,
                               std::shared_ptr<void>& engineFirst);

  StatusLog status_;
  std::unique_ptr<tavro::media::VideoEngineImpl> engine_;
};

inline double LumaPsnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / sum);
}

// Lets the captured pictures through to the encoder, or holds them back, and counts both.
class GatedCaptureObserver final : public tavro::media::IVideoFrameObserver {
 public:
  bool deliverCapturedFrame(VideoFrame& frame) override {
    width = frame.width;
    height = frame.height;
    if (hold) {
      ++held;
      return false;
    }
    ++passed;
    return true;
  }
  bool deliverRenderFrame(unsigned int, VideoFrame&) override { return true; }
  // Holds the pictures back and waits until one was refused: the capture thread has finished
  // whatever picture it was encoding before.
  bool HoldAndSettle() {
    hold = true;
    const int before = held;
    return test::WaitUntil([&] { return held > before; }, 60000);
  }
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};
  std::atomic<int> passed{0};
  std::atomic<int> width{0};
  std::atomic<int> height{0};
};

class LocalStatsListener final : public tavro::media::NullVideoListener {
 public:
  void onVideoStat(const LocalVideoStat& local, RemoteVideoStat*, int) override {
    std::lock_guard<std::mutex> lock(mutex);
    last = local;
    ++reports;
  }
  std::mutex mutex;
  LocalVideoStat last{};
  int reports = 0;
};

inline void LocalSendRoadTest::StartGatedMixingCapture(GatedCaptureObserver& gate,
                                                       LocalStatsListener& listener,
                                                       std::shared_ptr<void>& engineFirst) {
  Set("{\"che.video.local.camera_index\":1024,\"che.video.local.send\":true,"
      "\"che.video.recording\":true,\"che.video.videoCodecIndex\":1}");
  registerVideoFrameObserver(&gate);
  engineFirst = std::shared_ptr<void>(nullptr, [this](void*) {
    engine_.reset();
    registerVideoFrameObserver(nullptr);
  });
  MakeEngine();
  engine_->registerVideoListener(&listener);
  ASSERT_EQ(0, engine_->init());
  Set("{\"che.audienceMode\":false,\"che.video.recording\":false}");
  ASSERT_EQ(0, engine_->startCapture(nullptr));
}

}  // namespace local_send_test
}  // namespace TavroRTC
