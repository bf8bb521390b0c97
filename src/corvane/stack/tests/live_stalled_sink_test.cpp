// The recorder over a live loopback link with a disk that stalls: the real RTC stack and media
// engine, set up by the recorder's event handler as the shipped program sets them up, record two
// talkers through the media-server stand-in into their own files, while one user's file writes
// are held for 3 s on the recorder's writer thread ("RecorderWriter") as a write blocked in the
// kernel holds it. The packets go on into the engine, the link's keep-alives go on, and once the
// writes return both users' files hold everything the talkers sent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_engine/vos_client.h"
#include "call_engine/vos_protocol.h"
#include "chat_engine_api.h"
#include "common/ip.h"
#include "common/sys_utils.h"
#include "common/tests/eventually.h"
#include "corvane/event_handler.h"
#include "corvane/peer_stream.h"
#include "corvane/recorder_options.h"
#include "corvane/stack/media_engine_binding.h"
#include "event_handler_test_peer.h"
#include "live_call.h"
#include "recording_check.h"
#include "test_support.h"

namespace corvane_test {
namespace {

using tavro::commons::steady_now_ms;
using tavro::commons::testing::eventually;
using tavro::recording::event_handler;
using Peer = tavro::recording::event_handler_test_peer;

constexpr char kStallChannel[] = "stalled-sink";
constexpr uint32_t kStalledUid = 1001;
constexpr uint32_t kOtherUid = 1002;
constexpr double kToneHz[] = {440, 660};
constexpr uint64_t kStallMs = 3000;

// The media engine's binding as the recorder installs it, timing each packet it hands in to the
// engine (the call the RTC stack's receive thread makes) while measuring.
class TimedHandIn : public tavro::recording::media_engine_binding {
 public:
  struct Record {
    int packets = 0;
    int64_t longestUs = 0;
  };
  int receiveAudioPacket(Audio* audio, unsigned uid, const uint8_t* data, uint16_t length,
                         int codec, uint32_t timestamp, uint16_t seq) override {
    return timed(uid, [&] {
      return media_engine_binding::receiveAudioPacket(audio, uid, data, length, codec, timestamp,
                                                      seq);
    });
  }
  int receiveAudioPacketAt(Audio* audio, unsigned uid, const uint8_t* data, uint16_t length,
                           int codec, uint32_t timestamp, uint16_t seq, int64_t handOnUs) override {
    return timed(uid, [&] {
      return media_engine_binding::receiveAudioPacketAt(audio, uid, data, length, codec, timestamp,
                                                        seq, handOnUs);
    });
  }
  int receiveVideoPacket(Video* video, unsigned uid,
                         const tavro::media::IVideoListener::PacketInfo& packet) override {
    return timed(uid, [&] { return media_engine_binding::receiveVideoPacket(video, uid, packet); });
  }
  void measure(bool on) { measuring_ = on; }
  Record of(unsigned uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_[uid];
  }

 private:
  template <typename Call>
  int timed(unsigned uid, Call call) {
    // A hand-in that began while measuring counts, however late it returns.
    const bool measured = measuring_;
    const auto before = std::chrono::steady_clock::now();
    const int result = call();
    if (measured || measuring_) {
      const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - before)
                             .count();
      std::lock_guard<std::mutex> lock(mutex_);
      Record& r = records_[uid];
      ++r.packets;
      r.longestUs = std::max(r.longestUs, us);
    }
    return result;
  }
  std::atomic<bool> measuring_{false};
  std::mutex mutex_;
  std::map<unsigned, Record> records_;
};

class LiveStalledSink : public LiveCallTest {
 protected:
  void SetUp() override {
    LiveCallTest::SetUp();
    if (HasFatalFailure()) return;
    installed_ = &tavro::rtc::che::chatEngineBinding();
    tavro::rtc::che::setChatEngineBinding(&handIn_);
  }
  void TearDown() override {
    if (installed_) tavro::rtc::che::setChatEngineBinding(installed_);
    RegisterICMFileObserver(nullptr);  // a test that ended early left its handler there
    LiveCallTest::TearDown();
  }

  // The arrival times at the media server of the keep-alive pings from `address`.
  static std::vector<uint64_t> pingsFrom(const tavro::standin::testing::StandIns& s,
                                         const std::string& address) {
    std::vector<uint64_t> at;
    for (const tavro::standin::VosReceived& r : s.vos->received()) {
      if (r.uri == tavro::rtc::protocol::PPing1_v5::URI &&
          tavro::commons::ip::to_string(r.from) == address) {
        at.push_back(r.atMs);
      }
    }
    return at;
  }

  static std::string userFile(const std::string& dir, uint32_t uid, const char* extension) {
    for (const std::string& f : listFiles(dir, extension)) {
      if (isMediaFileName(f, std::to_string(uid), extension)) return dir + f;
    }
    return std::string();
  }

  static long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }

  TimedHandIn handIn_;
  tavro::rtc::che::ChatEngineBinding* installed_ = nullptr;
};

// The span (seconds) from the first to the last sample above a tenth of the peak.
double loudSpan(const std::vector<float>& pcm, int rate) {
  float peak = 0;
  for (float v : pcm) peak = std::max(peak, std::fabs(v));
  size_t first = pcm.size(), last = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    if (std::fabs(pcm[i]) <= peak / 10) continue;
    first = std::min(first, i);
    last = i;
  }
  return first < pcm.size() && rate > 0 ? static_cast<double>(last - first + 1) / rate : 0.0;
}

// One user's file writes stall for 3 s while two talkers send over the live link: both users'
// packets go on into the engine, the link's keep-alives go on, and both files hold what was sent.
TEST_F(LiveStalledSink, AStalledUsersWritesHoldUpNeitherTheLinkNorTheOtherUser) {
  tavro::standin::testing::StandIns s;
  TempDir recordings;
  TempDir sent;
  std::unique_ptr<event_handler> handler(
      new event_handler(0, kLiveAppId, "", kStallChannel, recordings.path(), "", "", false,
                        tavro::recording::recorder_options(), nullptr));
  handler->set_mix_resolution(360, 640, 15, 500);  // the program's default
  tavro::rtc::IRtcEngineEx* engine = createEngine(s.vocs->port(), handler.get());
  ASSERT_NE(engine, nullptr);
  Peer::take_engine(*handler, engine);
  ASSERT_EQ(0, engine->joinChannel("recorder-key", kStallChannel, nullptr, 0));
  // The recorder is the channel's first member: its address at the media server is the one its
  // login came from.
  std::string recorder;
  ASSERT_TRUE(eventually(
      [&] {
        for (const tavro::standin::VosReceived& r : s.vos->received()) {
          if (r.uri == tavro::rtc::protocol::PLoginVos_v7::URI)
            recorder = tavro::commons::ip::to_string(r.from);
        }
        return !recorder.empty() && s.vos->sessionCount() == 1;
      },
      kLiveDeadlineMs))
      << "the recorder never logged in";

  // Two talkers, each sending its tone and H.264 pictures until it is stopped.
  std::unique_ptr<RunningTalker> talkers[2];
  const uint32_t uids[2] = {kStalledUid, kOtherUid};
  for (int i = 0; i < 2; ++i) {
    talkers[i].reset(
        new RunningTalker(s, kStallChannel, 600000, [&](tavro::talker::TalkerConfig& c) {
          c.uid = uids[i];
          c.unifiedCommunication = true;  // the standard road, which the recorder's engine takes
          c.toneHz = kToneHz[i];
          c.recordVideoPath = sent.file("sent-" + std::to_string(uids[i]) + ".h264");
        }));
  }
  // Both users' media reaches their sinks.
  event_handler::PeerStream* stalled = nullptr;
  ASSERT_TRUE(eventually(
      [&] {
        stalled = Peer::stream(*handler, kStalledUid);
        event_handler::PeerStream* other = Peer::stream(*handler, kOtherUid);
        return stalled && other && stalled->pcm_count >= 100 && other->pcm_count >= 100 &&
               fileSize(userFile(recordings.path(), kStalledUid, ".aac")) > 0;
      },
      kLiveDeadlineMs))
      << "the talkers' media never reached the recorder";

  // User 1's writes stall: the writer's next write of the user waits for the user's file locks,
  // held here as a write blocked in the kernel holds the writer. The stall lasts 3 s, and until
  // the media server has had two of the recorder's keep-alives since it began (a recorder whose
  // link waits for the disk sends none: the deadline then ends it).
  uint64_t stallStartMs = 0;
  uint64_t stallEndMs = 0;
  bool keptAlive = false;
  const std::string stalledAac = userFile(recordings.path(), kStalledUid, ".aac");
  long sizeAtStall = -1, sizeAtRelease = -1;
  std::thread disk([&] {
    std::lock_guard<std::mutex> audio(stalled->audio_lock);
    std::lock_guard<std::mutex> video(stalled->video_lock);
    stallStartMs = steady_now_ms();
    sizeAtStall = fileSize(stalledAac);
    handIn_.measure(true);
    // The media server's record is read a few times a second: it holds every datagram.
    for (const uint64_t deadline = stallStartMs + 20000;
         !keptAlive && steady_now_ms() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (steady_now_ms() - stallStartMs < kStallMs) continue;
      const std::vector<uint64_t> pings = pingsFrom(s, recorder);
      keptAlive = std::count_if(pings.begin(), pings.end(),
                                [&](uint64_t at) { return at > stallStartMs; }) >= 2;
    }
    handIn_.measure(false);
    sizeAtRelease = fileSize(stalledAac);
    stallEndMs = steady_now_ms();
  });
  disk.join();

  // A while after the stall, the talkers leave and the recorder hears them go.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int audioSent[2], videoSent[2];
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(0, talkers[i]->finish()) << talkers[i]->error();
    audioSent[i] = talkers[i]->observer.audioPackets;
    videoSent[i] = talkers[i]->observer.videoFrames;
  }
  EXPECT_TRUE(eventually(
      [&] {
        for (uint32_t uid : uids) {
          event_handler::PeerStream* p = Peer::stream(*handler, uid);
          if (!p || p->offline_count == 0) return false;
        }
        return true;
      },
      kLiveDeadlineMs))
      << "the recorder never heard the talkers leave";
  Peer::leave_and_close(*handler);  // the files are closed
  const std::vector<uint64_t> pings = pingsFrom(s, recorder);
  handler.reset();

  // The hook held the writes: the stalled user's file did not grow while it was held.
  EXPECT_EQ(sizeAtStall, sizeAtRelease) << stalledAac;
  // The link's keep-alives went on through the stall at their period (every 2 s; the longest gap
  // would be the whole stall and more if the link waited for the disk).
  EXPECT_TRUE(keptAlive) << "the media server had no keep-alive of the recorder during the stall";
  uint64_t longestGapMs = 0;
  for (size_t i = 1; i < pings.size(); ++i) {
    if (pings[i] < stallStartMs || pings[i - 1] > stallEndMs) continue;
    longestGapMs = std::max(longestGapMs, pings[i] - pings[i - 1]);
  }
  std::printf(
      "stall of %llu ms: longest keep-alive gap %llu ms; longest hand-in %lld us (user %u), %lld "
      "us (user %u)\n",
      static_cast<unsigned long long>(stallEndMs - stallStartMs),
      static_cast<unsigned long long>(longestGapMs),
      static_cast<long long>(handIn_.of(kStalledUid).longestUs), kStalledUid,
      static_cast<long long>(handIn_.of(kOtherUid).longestUs), kOtherUid);
  EXPECT_LT(longestGapMs, 2 * tavro::rtc::VosClient::kPingEveryMs)
      << "stall of " << stallEndMs - stallStartMs << " ms";
  // Both users' packets went on into the engine during the stall, none waiting for the disk (a
  // loaded machine may be slow, but not by the stall).
  for (uint32_t uid : uids) {
    const TimedHandIn::Record r = handIn_.of(uid);
    EXPECT_GT(r.packets, 50) << uid;
    EXPECT_LT(r.longestUs, 1000000) << uid;
  }

  // Once the writes returned, each file holds what its talker sent: every H.264 frame with its
  // bytes, and the tone for as long as it was sent.
  tavro::tools::CheckRequest request;
  request.folder = recordings.path();
  for (int i = 0; i < 2; ++i) {
    EXPECT_GT(videoSent[i], 0) << uids[i];
    request.h264[uids[i]] = sent.file("sent-" + std::to_string(uids[i]) + ".h264");
    request.toneHz[uids[i]] = kToneHz[i];
  }
  std::string report;
  EXPECT_TRUE(tavro::tools::checkRecording(request, &report)) << report;
  // No hole in either tone where the stall was (the user's first few hundred ms may have one,
  // while the jitter buffer settles).
  for (int i = 0; i < 2; ++i) {
    const tavro::tools::recording_check::Verdict gap = tavro::tools::recording_check::checkToneGap(
        recordings.path(), uids[i], kToneHz[i], 100, 1000);
    EXPECT_TRUE(gap.passed) << gap.line;
  }
  for (int i = 0; i < 2; ++i) {
    const std::string aac = userFile(recordings.path(), uids[i], ".aac");
    std::vector<float> pcm;
    int rate = 0;
    ASSERT_TRUE(decodeAudio(aac, &pcm, &rate)) << aac;
    // 20 ms per packet sent; the codecs' edges may take a little.
    EXPECT_GE(loudSpan(pcm, rate), audioSent[i] * 0.02 - 0.06)
        << aac << ": " << audioSent[i] << " packets sent";
  }
}

}  // namespace
}  // namespace corvane_test
