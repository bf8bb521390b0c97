// The recorder's own per-user files over the real media engine: two users' Opus streams enter
// through the audio engine wrapper's receive entry, the external device pulls playout at
// 48 kHz, and the event handler (the registered file observer, set up as for the per-user
// stream tests, without a router) writes each user's decoded audio to its AAC file.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ICMFile.h"
#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/media_engine_context.h"
#include "chat_engine/media_engine_globals.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine_api.h"
#include "corvane/event_handler.h"
#include "corvane/media_file.h"
#include "corvane/peer_stream.h"
#include "main/rtc_parameters.h"
#include "media_engine_recorder.h"
#include "system_wrappers/tests/test_helpers.h"
#include "test_support.h"
#include "chat_engine/tests/silent_chat_observer.h"

namespace corvane_test {
namespace {

using tavro::recording::event_handler;

using NullChatObserver = TavroRTC::test::SilentChatObserver;

// 3 s chirp from 200 Hz to 8 kHz at 48 kHz mono in 20 ms Opus packets, each behind the
// three-byte audio header of one frame per packet.
std::vector<std::vector<uint8_t>> ChirpPackets() {
  const int rate = 48000;
  std::vector<int16_t> chirp(3 * rate);
  for (size_t i = 0; i < chirp.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    chirp[i] = static_cast<int16_t>(
        16000.0 * std::sin(2.0 * M_PI * (200.0 * t + (8000.0 - 200.0) * t * t / 6.0)));
  }
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(rate, 1, OPUS_APPLICATION_AUDIO, &error);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t at = 0; encoder && at + 960 <= chirp.size(); at += 960) {
    uint8_t out[1500];
    const int n = opus_encode(encoder, chirp.data() + at, 960, out, sizeof(out));
    if (n <= 0) break;
    std::vector<uint8_t> packet = {0, 0, 0x10};
    packet.insert(packet.end(), out, out + n);
    packets.push_back(packet);
  }
  if (encoder) opus_encoder_destroy(encoder);
  return packets;
}

TEST(MediaEngineAudio, OpusStreamsBecomeTheUsersAacFiles) {
  RecorderOverEngine r;
  HandlerFiles files(*r.handler);
  tavro::media::setFileObserver(&files);

  ASSERT_NE(r.collection, nullptr);
  const char* kRecorderKeys[] = {
      "{\"che.audio.external_device\":true}", "{\"che.audio.audioSampleRate\":48000}",
      "{\"che.audienceMode\":true}",
      "{\"che.audio.set_render_raw_audio_format\":{\"sampleRate\":48000,\"channelCnt\":1,"
      "\"mode\":0,\"samplesPerCall\":480}}"};
  for (const char* key : kRecorderKeys) ASSERT_EQ(r.config->setParameters(key), 0) << key;
  NullChatObserver observer;
  std::unique_ptr<tavro::media::AudioEngineWrapper> wrapper(
      tavro::media::AudioEngineWrapper::Create(&r.context, &observer));
  ASSERT_NE(wrapper, nullptr);
  ASSERT_EQ(wrapper->init(), 0);
  // The recorder's rate, set before the engine was made, holds through the wrapper's init.
  int rate = 0;
  ASSERT_TRUE(tavro::media::MediaEngineParameterCollection::readInt(
      r.collection->audio_audioSampleRate.parameter, rate));
  ASSERT_EQ(rate, 48000);
  ASSERT_EQ(wrapper->startCall(), 0);

  const std::vector<std::vector<uint8_t>> packets = ChirpPackets();
  ASSERT_EQ(packets.size(), 150u);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < packets.size(); ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
    for (unsigned uid : {1u, 2u}) {
      const std::vector<uint8_t>& p = packets[i];
      wrapper->receivePacket(uid, p.data(), static_cast<uint16_t>(p.size()), 122,
                             static_cast<uint32_t>(960 * i), static_cast<uint16_t>(i));
    }
  }
  // The playout clock pulls 10 ms blocks: each user's file has had the 3 s sent and the jitter
  // buffer's delay after it once 3.3 s of blocks have gone by.
  const int kDrainedBlocks = static_cast<int>(2 * packets.size()) + 30;
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] {
    return files.of(1).pcmBlocks.load() >= kDrainedBlocks && files.of(2).pcmBlocks.load() >= kDrainedBlocks;
  }));
  wrapper->stopCall();
  wrapper->terminate();  // the players end: each user's audio is stopped
  wrapper.reset();
  tavro::media::setFileObserver(nullptr);
  r.finish();  // closes the files

  const std::vector<std::string> aac = listFiles(r.dir.path(), ".aac");
  ASSERT_EQ(aac.size(), 2u);
  for (const std::string& uid : {std::string("1"), std::string("2")}) {
    const std::string* name = nullptr;
    for (const std::string& file : aac) {
      if (isMediaFileName(file, uid, ".aac")) name = &file;
    }
    ASSERT_NE(name, nullptr) << uid;
    const std::string path = r.dir.file(*name);
    auto stream = probeStream(path, "a:0", "codec_name,profile,sample_rate,channels");
    EXPECT_EQ(stream["codec_name"], "aac") << *name;
    EXPECT_EQ(stream["profile"], "LC") << *name;
    EXPECT_EQ(stream["sample_rate"], "48000") << *name;
    EXPECT_EQ(stream["channels"], "1") << *name;
    std::vector<float> samples;
    int rate = 0;
    ASSERT_TRUE(decodeAudio(path, &samples, &rate));
    const double seconds = static_cast<double>(samples.size()) / rate;
    EXPECT_GT(seconds, 2.8) << *name;
    EXPECT_LT(seconds, 4.0) << *name;
  }
}

// One user's file write stalls for 3 s (its stream's write is held as a slow disk would hold it)
// while two users' packets go on arriving every 20 ms: the packets are handed in without waiting
// for the disk, the other user's audio goes on reaching its sink, and once the write returns
// both files keep every frame their sinks were given.
TEST(MediaEngineAudio, AStalledFileWriteHoldsUpNeitherThePacketsNorTheOtherUser) {
  RecorderOverEngine r;
  HandlerFiles files(*r.handler);
  tavro::media::setFileObserver(&files);
  ASSERT_NE(r.collection, nullptr);
  const char* kRecorderKeys[] = {
      "{\"che.audio.external_device\":true}", "{\"che.audio.audioSampleRate\":48000}",
      "{\"che.audienceMode\":true}", "{\"che.audio.per_user_only\":true}"};
  for (const char* key : kRecorderKeys) ASSERT_EQ(r.config->setParameters(key), 0) << key;
  NullChatObserver observer;
  std::unique_ptr<tavro::media::AudioEngineWrapper> wrapper(
      tavro::media::AudioEngineWrapper::Create(&r.context, &observer));
  ASSERT_NE(wrapper, nullptr);
  ASSERT_EQ(wrapper->init(), 0);
  ASSERT_EQ(r.config->setParameters("{\"che.audio.audioSampleRate\":48000}"), 0);
  ASSERT_EQ(wrapper->startCall(), 0);

  const std::vector<std::vector<uint8_t>> packets = ChirpPackets();
  ASSERT_EQ(packets.size(), 150u);
  std::thread disk;  // holds user 1's write for 3 s
  std::atomic<bool> stalled{false};
  int64_t longestHandInUs = 0;
  int otherBlocksAtStall = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < packets.size(); ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
    if (i == 25) {
      // User 1's writes stall from here: its stream's write lock is held as a write blocked in
      // the kernel holds it.
      auto* stream = static_cast<event_handler::PeerStream*>(r.handler->getFile(1));
      ASSERT_NE(stream, nullptr);
      disk = std::thread([stream, &stalled] {
        std::lock_guard<std::mutex> hold(stream->audio_lock);
        stalled = true;
        std::this_thread::sleep_for(std::chrono::seconds(3));
      });
      ASSERT_TRUE(TavroRTC::test::WaitUntil([&] { return stalled.load(); }));
      otherBlocksAtStall = files.of(2).pcmBlocks.load();
    }
    if (i == 25 + 75) {
      // 1.5 s into the stall user 2's audio has gone on reaching its sink.
      EXPECT_GT(files.of(2).pcmBlocks.load(), otherBlocksAtStall + 50);
    }
    for (unsigned uid : {1u, 2u}) {
      const std::vector<uint8_t>& p = packets[i];
      const auto before = std::chrono::steady_clock::now();
      wrapper->receivePacket(uid, p.data(), static_cast<uint16_t>(p.size()), 122,
                             static_cast<uint32_t>(960 * i), static_cast<uint16_t>(i));
      longestHandInUs = std::max<int64_t>(
          longestHandInUs, std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - before)
                               .count());
    }
  }
  disk.join();
  // A hand-in never waits for the disk (3 s here); a loaded machine may still be slow.
  EXPECT_LT(longestHandInUs, 1000000);
  const int kDrainedBlocks = static_cast<int>(2 * packets.size()) + 30;
  ASSERT_TRUE(TavroRTC::test::WaitUntil([&] {
    return files.of(1).pcmBlocks.load() >= kDrainedBlocks &&
           files.of(2).pcmBlocks.load() >= kDrainedBlocks;
  }));
  wrapper->stopCall();
  wrapper->terminate();
  wrapper.reset();
  tavro::media::setFileObserver(nullptr);
  const int blocks[2] = {files.of(1).pcmBlocks.load(), files.of(2).pcmBlocks.load()};
  r.finish();

  const std::vector<std::string> aac = listFiles(r.dir.path(), ".aac");
  ASSERT_EQ(aac.size(), 2u);
  for (int u = 0; u < 2; ++u) {
    const std::string uid = std::to_string(u + 1);
    const std::string* name = nullptr;
    for (const std::string& file : aac) {
      if (isMediaFileName(file, uid, ".aac")) name = &file;
    }
    ASSERT_NE(name, nullptr) << uid;
    std::vector<float> samples;
    int rate = 0;
    ASSERT_TRUE(decodeAudio(r.dir.file(*name), &samples, &rate));
    ASSERT_EQ(rate, 48000);
    // Every 10 ms block the sink was given, in 1024-sample AAC frames (the last one padded).
    const long given = static_cast<long>(blocks[u]) * 480;
    EXPECT_GE(static_cast<long>(samples.size()), given) << uid;
    EXPECT_LT(static_cast<long>(samples.size()), given + 2048) << uid;
  }
}

}  // namespace
}  // namespace corvane_test
