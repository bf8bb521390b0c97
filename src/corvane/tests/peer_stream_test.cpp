// The per-user stream as the media engine reaches it: through the event
// handler's getFile, in-process against the stand-in engine, with the media
// clocks set by the test. What the stream sends to the library is taken from
// the handler's queue; files are read back with FFmpeg.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ITavroRecordingEngine.h"
#include "corvane/codec/av_io.h"
#include "corvane/event_handler.h"
#include "corvane/media_file.h"
#include "corvane/peer_stream.h"
#include "event_handler_test_peer.h"
#include "media_file_fixture.h"
#include "protocol/ipc_protocol.h"
#include "recorder_harness.h"
#include "standin_control.h"
#include "test_support.h"

namespace corvane_test {
namespace {

using tavro::recording::event_handler;
using tavro::recording::recorder_options;
using Peer = tavro::recording::event_handler_test_peer;
namespace protocol = tavro::protocol;

class PeerStream : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane_standin::clear_calls();
    Peer::reset_stop_state();
    tavro::recording::MediaFile::setRecordingDir(dir_.path());
    tavro::recording::MediaFile::setMixedVideoAudio(false);
    setFakeClock(kTick0);
  }
  void TearDown() override {
    handler_.reset();
    tavro::Ostrel2::codec_logdir.clear();
  }

  // A handler without a router, wired to an initialised stand-in engine. With
  // fake clocks its streams and snapshot nodes run on the test's clock.
  event_handler& make(const recorder_options& options, bool live, bool fake_clocks,
                      const TempDir* folder = nullptr) {
    const std::string& path = (folder != nullptr ? *folder : dir_).path();
    handler_.reset();
    handler_.reset(new event_handler(7, kAppId, "", "c1", path, "", "", live, options, nullptr));
    if (fake_clocks) Peer::set_clocks(*handler_, &fakeClock, &fakeWallClock);
    Peer::start_engine(*handler_, kAppId, path);
    if (options.decode_video == 3 || options.decode_video == 4) Peer::make_jpeg_nodes(*handler_);
    return *handler_;
  }

  std::vector<event_handler::packet_ptr> packets() { return Peer::take_packets(*handler_); }

  size_t log_count(const std::string& text) const {
    return countInFile(dir_.file("recording_sys.log"), text);
  }

  TempDir dir_;
  std::unique_ptr<event_handler> handler_;
};

void sendVideo(TavroRTC::ICMFile* sink, const std::vector<uint8_t>& bytes, int frame_type,
               int frame_num, uint8_t payload_type = 107, bool sent = false) {
  const TavroRTC::VideoFileFrameInfo info{frame_type, frame_num, 320, 240, 0};
  if (sent) {
    sink->writeSentVideoFrame(90000, payload_type, bytes.data(), static_cast<int>(bytes.size()),
                              info);
  } else {
    sink->writeVideoFrame(90000, payload_type, bytes.data(), static_cast<int>(bytes.size()), info);
  }
}

TEST_F(PeerStream, FrameNumberGapsAreWarnedAndCounted) {
  recorder_options options;
  options.decode_video = 2;  // counted and checked, written nowhere
  event_handler& h = make(options, false, false);
  TavroRTC::ICMFile* sink = h.getFile(1001);
  const std::vector<uint8_t> bytes{0, 0, 0, 1, 0x65, 0x88};
  for (int n : {5, 6, 9}) sendVideo(sink, bytes, 0, n);

  EXPECT_EQ(1u, log_count("[frame_num exp:"));
  EXPECT_EQ(1u, log_count("[uid:1001],[frame_num exp:7,actual:9],Tot disorder:2"));
  event_handler::PeerStream* stream = Peer::stream(h, 1001);
  EXPECT_EQ(2u, stream->disorder_total.load());

  sendVideo(sink, bytes, 0, 8);  // back by one: 2 more
  EXPECT_EQ(1u, log_count("[uid:1001],[frame_num exp:10,actual:8],Tot disorder:4"));
  EXPECT_EQ(4u, stream->disorder_total.load());
  EXPECT_EQ(4u, stream->yuv_count.load());
  EXPECT_EQ(4u, stream->h264_count.load());

  // A join starts over: its first number is never reported.
  h.onUserJoined(1001, 0);
  for (int n : {100, 101, 103}) sendVideo(sink, bytes, 0, n);
  EXPECT_EQ(3u, log_count("[frame_num exp:"));
  EXPECT_EQ(1u, log_count("[uid:1001],[frame_num exp:102,actual:103],Tot disorder:1"));

  // The per-user counter report carries the gap total and the frame counts.
  for (int i = 0; i < 10; ++i) h.on_timer();
  const std::vector<std::string> calls = corvane_standin::calls();
  bool reported = false;
  for (const std::string& c : calls) {
    if (c.rfind("reportWexilCounters(uid=1001, 3200=1, 3201=1,", 0) != 0) continue;
    reported = true;
    EXPECT_NE(std::string::npos, c.find("3207=7, 3208=0, 3209=7,")) << c;
  }
  EXPECT_TRUE(reported);

  // Mode 2: nothing written, nothing sent but the join.
  EXPECT_TRUE(listFiles(dir_.path(), ".mp4").empty());
  std::vector<event_handler::packet_ptr> sent = packets();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(protocol::USER_JOINED_URI, sent[0]->uri);
}

TEST_F(PeerStream, H264FramesReachTheLibraryAtLeastTenMsApart) {
  recorder_options options;
  options.decode_video = 1;
  event_handler& h = make(options, false, true);
  TavroRTC::ICMFile* sink = h.getFile(1001);
  sink->setRotation(90);
  H264Source h264(320, 240);
  Vp8Source vp8(320, 240);

  struct Step {
    uint64_t clock;      // media clock at the frame
    bool is_vp8;
    int64_t frame_ms;    // expected in the packet, -1: no packet
  };
  const Step steps[] = {
      {1000, false, 1000},
      {1000, false, 1010},  // same millisecond: 10 ms later
      {1005, false, 1020},  // still behind the last packet
      {1005, true, -1},     // VP8 is not sent in this mode
      {1100, false, 1100},  // the clock is ahead again
      {1140, false, 1140},
  };
  std::string stream_bytes;
  int number = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "clock " << s.clock << (s.is_vp8 ? " vp8" : " h264"));
    setFakeClock(s.clock);
    const AccessUnit unit = s.is_vp8 ? vp8.next(true) : h264.next();
    ++number;
    sendVideo(sink, unit.bytes, unit.frame_type, number, s.is_vp8 ? 100 : 107);
    std::vector<event_handler::packet_ptr> sent = packets();
    if (s.frame_ms < 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(1u, sent.size());
    ASSERT_EQ(protocol::H264_FRAME2_URI, sent[0]->uri);
    const auto* frame = static_cast<const protocol::h264_frame2*>(sent[0].get());
    EXPECT_EQ(1001u, frame->uid);
    EXPECT_EQ(90, frame->rotation);
    EXPECT_EQ(static_cast<uint32_t>(s.frame_ms), frame->frame_ms);
    EXPECT_EQ(static_cast<uint32_t>(number), frame->frame_num);
    EXPECT_EQ(std::string(unit.bytes.begin(), unit.bytes.end()), frame->data);
    stream_bytes += frame->data;
  }
  // The frames sent are the user's stream as it was encoded.
  writeFile(dir_.file("sent.h264"), stream_bytes);
  EXPECT_EQ(5, probeDecodedFrames(dir_.file("sent.h264"), "v:0"));
  EXPECT_TRUE(listFiles(dir_.path(), ".mp4").empty());
  EXPECT_TRUE(listFiles(dir_.path(), ".webm").empty());
}

// A user whose decoded audio comes in two channels (a stereo codec) is recorded at its own
// length and pitch: the blocks are down-mixed to the file's one channel, not taken sample by
// sample as mono (twice as long, an octave down).
TEST_F(PeerStream, StereoAudioIsRecordedAsOneChannelAtItsLength) {
  event_handler& h = make(recorder_options(), false, true);
  TavroRTC::ICMFile* sink = h.getFile(1001);
  ASSERT_NE(nullptr, sink);
  sink->enableAudio();
  SineSource sine(440);
  for (int i = 0; i < 200; ++i) {  // 2 s
    setFakeClock(kTick0 + 10u * i);
    const std::vector<int16_t> samples = sine.next();
    std::vector<int16_t> stereo;
    for (int16_t v : samples) {
      stereo.push_back(v);
      stereo.push_back(v);
    }
    sink->writeAudioFrame(0, 0, 2, stereo.data(), static_cast<int>(stereo.size() * 2));
  }
  setFakeClock(kTick0 + 2000);
  handler_.reset();  // closes the file
  const std::vector<std::string> aac = listFiles(dir_.path(), ".aac");
  ASSERT_EQ(1u, aac.size());
  std::vector<float> pcm;
  int rate = 0;
  ASSERT_TRUE(decodeAudio(dir_.file(aac[0]), &pcm, &rate));
  ASSERT_EQ(48000, rate);
  // Two seconds and the encoder's frames of delay and padding.
  EXPECT_GE(pcm.size(), 96000u);
  EXPECT_LE(pcm.size(), 96000u + 3 * 1024u);
  int crossings = 0;
  for (size_t i = 48000 + 1; i < 96000; ++i) crossings += pcm[i - 1] < 0 && pcm[i] >= 0;
  EXPECT_NEAR(440, crossings, 3) << "upward zero crossings in the second second";
}

TEST_F(PeerStream, AacFramesReachTheLibraryWithoutAnAudioFile) {
  recorder_options options;
  options.decode_audio = 1;
  event_handler& h = make(options, false, true);
  TavroRTC::ICMFile* sink = h.getFile(1001);
  sink->enableAudio();  // mode 1 asks for no file
  SineSource sine(440);
  std::string adts;
  size_t frames = 0;
  for (int i = 0; i < 100; ++i) {
    setFakeClock(kTick0 + 10u * i);
    std::vector<int16_t> samples = sine.next();
    sink->writeAudioFrame(0, 0, 1, samples.data(), static_cast<int>(samples.size() * 2));
    for (const event_handler::packet_ptr& p : packets()) {
      ASSERT_EQ(protocol::AAC_FRAME_URI, p->uri);
      const auto* frame = static_cast<const protocol::aac_frame*>(p.get());
      EXPECT_EQ(1001u, frame->uid);
      EXPECT_EQ(static_cast<uint32_t>(kTick0 + 10u * i), frame->frame_ms);
      ASSERT_GT(frame->data.size(), 7u);
      EXPECT_EQ(0xff, static_cast<uint8_t>(frame->data[0]));  // ADTS sync word
      EXPECT_EQ(0xf0, static_cast<uint8_t>(frame->data[1]) & 0xf0);
      adts += frame->data;
      ++frames;
    }
  }
  // One second of 48 kHz audio: about 47 frames of 1024 samples.
  EXPECT_GE(frames, 40u);
  EXPECT_LE(frames, 47u);
  EXPECT_EQ(100u, Peer::stream(h, 1001)->pcm_count.load());
  writeFile(dir_.file("sent.aac"), adts);
  auto stream = probeStream(dir_.file("sent.aac"), "a:0", "codec_name,sample_rate");
  EXPECT_EQ("aac", stream["codec_name"]);
  EXPECT_EQ("48000", stream["sample_rate"]);
  handler_.reset();
  EXPECT_EQ(std::vector<std::string>{"sent.aac"}, listFiles(dir_.path(), ".aac"));
}

// A disk so slow that a user's writes fall 10 s behind: the user's media waits in memory up to
// that bound, the file keeps everything handed in before it, is cut there and the host hears the
// cut; what comes after is dropped and counted, and the other user's file is whole.
TEST_F(PeerStream, AWriterTenSecondsBehindCutsTheUsersFileAndTheHostHearsIt) {
  recorder_options options;
  event_handler& h = make(options, false, true);
  TavroRTC::ICMFile* slow = h.getFile(1001);
  TavroRTC::ICMFile* other = h.getFile(1002);
  slow->enableAudio();
  other->enableAudio();
  SineSource sine(440);
  event_handler::PeerStream* stream = Peer::stream(h, 1001);
  {
    // The user's write blocks (its stream's write lock held, as a write stuck in the kernel
    // holds it) while 12 s of both users' audio is handed in.
    std::unique_lock<std::mutex> disk(stream->audio_lock);
    for (int i = 0; i < 1200; ++i) {
      setFakeClock(kTick0 + 10u * i);
      std::vector<int16_t> samples = sine.next();
      slow->writeAudioFrame(0, 0, 1, samples.data(), static_cast<int>(samples.size() * 2));
      if (i < 1000) other->writeAudioFrame(0, 0, 1, samples.data(), static_cast<int>(samples.size() * 2));
    }
    // The first write blocks; 10 s behind it, from the frame at 10 s on, media is refused.
    EXPECT_EQ(stream->backlog_drops(), 200u);
  }
  stream->wait_for_writes();
  Peer::stream(h, 1002)->wait_for_writes();
  bool heard = false;
  for (const event_handler::packet_ptr& p : packets()) {
    if (p->uri != protocol::RECORDER_ERROR3_URI) continue;
    const auto* e = static_cast<const protocol::recorder_error3*>(p.get());
    heard = e->error_code == ETIMEDOUT;
  }
  EXPECT_TRUE(heard);
  EXPECT_EQ(log_count("the disk is 10 s behind the user's media"), 1u);
  handler_.reset();
  for (const std::string& uid : {std::string("1001"), std::string("1002")}) {
    std::string name;
    for (const std::string& f : listFiles(dir_.path(), ".aac")) {
      if (isMediaFileName(f, uid, ".aac")) name = f;
    }
    ASSERT_FALSE(name.empty()) << uid;
    std::vector<float> pcm;
    int rate = 0;
    ASSERT_TRUE(decodeAudio(dir_.file(name), &pcm, &rate)) << uid;
    // The 10 s handed in before the cut, whole AAC frames of them.
    EXPECT_GE(pcm.size(), 48000u * 10 - 2048) << uid;
    EXPECT_LE(pcm.size(), 48000u * 10 + 2048) << uid;
  }
}

TEST_F(PeerStream, MixedOutputIsRecordedOnlyOnceARemoteUserExists) {
  recorder_options options;
  options.mix = true;
  event_handler& h = make(options, false, false);
  TavroRTC::ICMFile* mixed = h.getFile(0);
  ASSERT_NE(nullptr, mixed);
  mixed->enableAudio();
  SineSource sine(440);
  auto sendAudio = [&sine](TavroRTC::ICMFile* sink, int blocks, bool sent) {
    for (int i = 0; i < blocks; ++i) {
      std::vector<int16_t> samples = sine.next();
      const int bytes = static_cast<int>(samples.size() * 2);
      if (sent) {
        sink->writeSentAudioFrame(0, 0, 1, samples.data(), bytes);
      } else {
        sink->writeAudioFrame(0, 0, 1, samples.data(), bytes);
      }
    }
  };

  // The mixed output alone: the gate stays shut.
  H264Source before(320, 240);
  for (int i = 0; i < 10; ++i) sendVideo(mixed, before.next().bytes, i == 0 ? 2 : 0, i + 1, 107, true);
  sendAudio(mixed, 50, true);
  EXPECT_TRUE(listFiles(dir_.path(), ".mp4").empty());
  EXPECT_TRUE(listFiles(dir_.path(), ".aac").empty());

  // A remote user's stream opens it; the user's own media records nothing.
  TavroRTC::ICMFile* user = h.getFile(1001);
  user->enableAudio();
  H264Source after(320, 240);
  for (int i = 0; i < 20; ++i) {
    const AccessUnit unit = after.next();
    sendVideo(mixed, unit.bytes, unit.frame_type, i + 1, 107, true);
    sendVideo(user, unit.bytes, unit.frame_type, i + 1);
  }
  sendAudio(mixed, 100, true);
  sendAudio(user, 100, false);
  handler_.reset();  // closes the files

  const std::vector<std::string> mp4 = listFiles(dir_.path(), ".mp4");
  const std::vector<std::string> aac = listFiles(dir_.path(), ".aac");
  ASSERT_EQ(1u, mp4.size());
  ASSERT_EQ(1u, aac.size());
  EXPECT_TRUE(isMediaFileName(mp4[0], "0", ".mp4")) << mp4[0];
  EXPECT_TRUE(isMediaFileName(aac[0], "0", ".aac")) << aac[0];
  EXPECT_EQ(20, probeDecodedFrames(dir_.file(mp4[0]), "v:0"));
  std::vector<float> samples;
  int rate = 0;
  ASSERT_TRUE(decodeAudio(dir_.file(aac[0]), &samples, &rate));
  // One second came after the gate opened (the encoder keeps its last frame).
  EXPECT_GE(samples.size(), 40000u);
  EXPECT_LE(samples.size(), 49152u);
}

// `seconds` of 25 fps H.264 of one user through its sink, on the fake clock
// from the stream's creation. With `late_key`, the engine's first two frames
// are P frames and the key frame comes third. Returns the media clock at
// which each JPEG frame packet came out.
std::vector<uint64_t> feedSnapshots(event_handler& h, TavroRTC::ICMFile* sink, int width,
                                    int height, int seconds, bool late_key,
                                    std::vector<std::string>* images) {
  H264Source h264(width, height, 30);
  std::vector<AccessUnit> head;
  if (late_key) {
    for (int i = 0; i < 3; ++i) head.push_back(h264.next());
    std::swap(head[0], head[2]);
    std::swap(head[0], head[1]);  // P P I
  }
  std::vector<uint64_t> at;
  for (int i = 0; i < seconds * 25; ++i) {
    setFakeClock(kTick0 + static_cast<uint64_t>(i) * 40);
    const AccessUnit unit = static_cast<size_t>(i) < head.size() ? head[i] : h264.next();
    const TavroRTC::VideoFileFrameInfo info{unit.frame_type, i + 1, width, height, 0};
    sink->writeVideoFrame(90000 + 3600u * i, 107, unit.bytes.data(),
                          static_cast<int>(unit.bytes.size()), info);
    for (const event_handler::packet_ptr& p : Peer::take_packets(h)) {
      if (p->uri != protocol::JPG_FRAME_URI) continue;
      const auto* frame = static_cast<const protocol::jpg_frame*>(p.get());
      EXPECT_EQ(static_cast<uint32_t>(fakeClock()), frame->frame_ms);
      at.push_back(fakeClock() - kTick0);
      if (images != nullptr) images->push_back(frame->data);
    }
  }
  return at;
}

TEST_F(PeerStream, JpegFilesAtTheCaptureInterval) {
  struct Case {
    bool live;
    std::vector<uint64_t> seconds;  // wall seconds of the images after kWall0
  };
  // A live channel hands over only the latest key frame once per interval,
  // and the frame source passes each on when the next one comes.
  const Case cases[] = {{false, {0, 5, 10}}, {true, {5, 10}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.live ? "live" : "communication");
    TempDir dir;
    tavro::recording::MediaFile::setRecordingDir(dir.path());
    recorder_options options;
    options.decode_video = 4;
    options.capture_interval = 5;
    setFakeClock(kTick0);
    event_handler& h = make(options, c.live, true, &dir);
    TavroRTC::ICMFile* sink = h.getFile(1234);
    EXPECT_TRUE(feedSnapshots(h, sink, 640, 360, 12, false, nullptr).empty());
    handler_.reset();

    std::vector<std::string> expected;
    for (uint64_t s : c.seconds) expected.push_back(snapshotName(1234, kWall0 + s));
    ASSERT_EQ(expected, listFiles(dir.path(), ".jpg"));
    for (const std::string& name : expected) {
      SCOPED_TRACE(name);
      auto stream = probeStream(dir.file(name), "v:0", "codec_name,width,height");
      EXPECT_EQ("mjpeg", stream["codec_name"]);
      EXPECT_EQ("640", stream["width"]);
      EXPECT_EQ("360", stream["height"]);
      EXPECT_EQ(1, probeDecodedFrames(dir.file(name), "v:0"));
    }
    EXPECT_TRUE(listFiles(dir.path(), ".mp4").empty());
  }
}

TEST_F(PeerStream, JpegFramesReachTheLibraryAtTheSameCadence) {
  struct Case {
    const char* name;
    bool live;
    bool late_key;
    std::vector<uint64_t> at_ms;  // media clock of the images after the start
  };
  const Case cases[] = {
      {"communication: every frame is decoded", false, false, {40, 5040, 10040}},
      // The first frame (0 ms) finds the interval due and no key frame yet:
      // that interval has no snapshot, the next one is due at 5000. The key
      // frame of 80 ms is handed over then, and comes out with the handover
      // at 10000.
      {"live, key frame third", true, true, {10000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_options options;
    options.decode_video = 3;
    options.capture_interval = 5;
    setFakeClock(kTick0);
    event_handler& h = make(options, c.live, true);
    TavroRTC::ICMFile* sink = h.getFile(77);
    std::vector<std::string> images;
    EXPECT_EQ(c.at_ms, feedSnapshots(h, sink, 320, 240, 12, c.late_key, &images));
    EXPECT_TRUE(listFiles(dir_.path(), ".jpg").empty());
    for (size_t i = 0; i < images.size(); ++i) {
      SCOPED_TRACE(i);
      writeFile(dir_.file("received.jpeg"), images[i]);
      auto stream = probeStream(dir_.file("received.jpeg"), "v:0", "codec_name,width,height");
      EXPECT_EQ("mjpeg", stream["codec_name"]);
      EXPECT_EQ("320", stream["width"]);
      EXPECT_EQ("240", stream["height"]);
    }
  }
}

TEST_F(PeerStream, FramesWithoutBytesAreDroppedQuietly) {
  struct Case {
    uint32_t decode_video;
    bool live;
  };
  const Case cases[] = {{0, false}, {1, false}, {3, false}, {3, true}, {4, true}};
  const uint8_t byte = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "decode_video " << c.decode_video << " live " << c.live);
    recorder_options options;
    options.decode_video = c.decode_video;
    options.decode_audio = 1;
    event_handler& h = make(options, c.live, true);
    TavroRTC::ICMFile* sink = h.getFile(1001);
    for (int frame_type : {2, 0}) {
      const TavroRTC::VideoFileFrameInfo info{frame_type, 1, 320, 240, 0};
      EXPECT_NO_THROW(sink->writeVideoFrame(0, 107, nullptr, 100, info));
      EXPECT_NO_THROW(sink->writeVideoFrame(0, 107, &byte, -1, info));
      EXPECT_NO_THROW(sink->writeVideoFrame(0, 100, &byte, 0, info));
    }
    EXPECT_NO_THROW(sink->writeAudioFrame(0, 0, 1, nullptr, 960));
    EXPECT_NO_THROW(sink->writeAudioFrame(0, 0, 1, nullptr, -2));
    EXPECT_TRUE(packets().empty());
    EXPECT_EQ(6u, Peer::stream(h, 1001)->h264_count.load());
  }
  handler_.reset();
  EXPECT_TRUE(listFiles(dir_.path(), ".mp4").empty());
  EXPECT_TRUE(listFiles(dir_.path(), ".webm").empty());
}

// With mixedVideoAudio a user's audio and video share the MP4, the later stream placed after the
// one that began the file by the distance of their own times, whichever came first. The audio
// clock hands a user's blocks in several steps per wake-up, and late when it stalled: the blocks
// carry their playout steps, so the offset between the streams is that of a punctual clock however
// the audio came.
TEST_F(PeerStream, MixedMp4KeepsTheAudioVideoOffsetOfAPunctualClock) {
  struct Row {
    const char* name;
    bool video_first;     // the video begins the file, the audio comes 500 ms later
    int steps_per_wake;   // audio blocks handed in together
    int first_wake_late;  // steps the clock's first wake-up came late by (a stall)
  };
  const Row rows[] = {{"audio first, punctual", false, 1, 0},
                      {"audio first, 10 steps per wake-up", false, 10, 0},
                      {"audio first, stalled 350 ms, then catching up", false, 10, 35},
                      {"video first, punctual", true, 1, 0},
                      {"video first, 10 steps per wake-up", true, 10, 0},
                      {"video first, stalled 350 ms, then catching up", true, 10, 35}};
  const int kLaterStartStep = 50;  // the later stream starts 500 ms after the first
  double punctual_offset[2] = {0, 0};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    tavro::recording::MediaFile::setRecordingDir(dir.path());
    tavro::recording::MediaFile::setMixedVideoAudio(true);
    recorder_options options;
    event_handler& h = make(options, false, true, &dir);
    TavroRTC::ICMFile* sink = h.getFile(1001);
    sink->enableAudio();
    SineSource sine(440);
    H264Source video(320, 240, 30);
    const int audio_start = row.video_first ? kLaterStartStep : 0;
    const int video_start = row.video_first ? 0 : kLaterStartStep;
    std::vector<std::vector<int16_t>> waiting;  // blocks the clock has not handed in yet
    int frames = 0;
    for (int step = 0; step < 200; ++step) {
      setFakeClock(kTick0 + 10u * step);
      if (step >= audio_start) {
        waiting.push_back(sine.next());
        const int due_from = step - static_cast<int>(waiting.size()) + 1;
        const int since = step - audio_start - row.first_wake_late;
        const bool wake = since >= 0 && since % row.steps_per_wake == row.steps_per_wake - 1;
        if (wake) {
          for (size_t i = 0; i < waiting.size(); ++i) {
            sink->writeAudioFrameAt(
                static_cast<int64_t>(kTick0) + 10 * (due_from + static_cast<int>(i)), 0, 1,
                waiting[i].data(), static_cast<int>(waiting[i].size() * 2));
          }
          waiting.clear();
        }
      }
      if (step >= video_start && (step - video_start) % 3 == 0) {
        const AccessUnit unit = video.next();
        const TavroRTC::VideoFileFrameInfo info{unit.frame_type, frames + 1, 320, 240, 0};
        sink->writeVideoFrameAt(static_cast<int64_t>(fakeClock()), 90000 + 2700u * frames, 107,
                                unit.bytes.data(), static_cast<int>(unit.bytes.size()), info);
        ++frames;
      }
    }
    handler_.reset();
    tavro::recording::MediaFile::setMixedVideoAudio(false);

    const std::vector<std::string> names = listFiles(dir.path(), ".mp4");
    ASSERT_EQ(1u, names.size());
    std::vector<PacketInfo> packets;
    std::vector<StreamInfo> streams;
    ASSERT_TRUE(readPackets(dir.file(names[0]), &packets, &streams));
    double first[2] = {1e9, 1e9};  // audio, video: the earliest presentation time
    for (const PacketInfo& p : packets) {
      const int kind = streams[static_cast<size_t>(p.stream)].codec == "h264" ? 1 : 0;
      first[kind] = std::min(first[kind], p.pts * p.time_base);
    }
    ASSERT_LT(first[0], 1e9);
    ASSERT_LT(first[1], 1e9);
    // The later stream's start after the earlier one's.
    const double offset = row.video_first ? first[0] - first[1] : first[1] - first[0];
    double& punctual = punctual_offset[row.video_first ? 1 : 0];
    if (row.steps_per_wake == 1) {
      punctual = offset;
      // The AAC encoder's priming may move the audio by up to a frame.
      EXPECT_NEAR(0.5, offset, 0.025);
    } else {
      EXPECT_NEAR(punctual, offset, 0.0005);
    }
  }
}

// The video decode thread takes the ready frames in batches after a pause. Each frame comes with
// its due time, and the MP4 times its samples by those: the file is byte for byte that of frames
// handed in one at a time as each became due, their durations still following the jittery due
// times.
TEST_F(PeerStream, Mp4IsTheSameWhenTheFramesComeInBatches) {
  const int kJitterMs[] = {0, 6, -4, 11, 2, -7, 9, 0, -2, 15, 3, -5};
  std::string punctual;
  std::vector<int64_t> punctual_durations;
  for (int batch : {1, 3, 9}) {
    SCOPED_TRACE(testing::Message() << batch << " frames per hand-in");
    TempDir dir;
    tavro::recording::MediaFile::setRecordingDir(dir.path());
    recorder_options options;
    event_handler& h = make(options, false, true, &dir);
    TavroRTC::ICMFile* sink = h.getFile(1001);
    H264Source video(320, 240, 30);
    std::vector<AccessUnit> units;
    std::vector<int64_t> due;
    for (int i = 0; i < 90; ++i) {
      units.push_back(video.next());
      due.push_back(static_cast<int64_t>(kTick0) + 33 * i + kJitterMs[i % 12]);
      if ((i + 1) % batch != 0) continue;
      // The batch is handed in once the thread's pause is over, after the last frame was due.
      setFakeClock(static_cast<uint64_t>(due.back()) + 100);
      for (size_t k = 0; k < units.size(); ++k) {
        const int n = i + 1 - static_cast<int>(units.size()) + static_cast<int>(k);
        const TavroRTC::VideoFileFrameInfo info{units[k].frame_type, n + 1, 320, 240, 0};
        sink->writeVideoFrameAt(due[k], 90000 + 3000u * n, 107, units[k].bytes.data(),
                                static_cast<int>(units[k].bytes.size()), info);
      }
      units.clear();
      due.clear();
    }
    handler_.reset();
    const std::vector<std::string> names = listFiles(dir.path(), ".mp4");
    ASSERT_EQ(1u, names.size());
    const std::string bytes = readFile(dir.file(names[0]));
    const std::vector<int64_t> durations = durationsMs(dir.file(names[0]));
    ASSERT_EQ(90u, durations.size());
    if (batch == 1) {
      punctual = bytes;
      punctual_durations = durations;
      // Pulled toward the due times: not all 33 ms.
      EXPECT_NE(*std::min_element(durations.begin(), durations.end() - 1),
                *std::max_element(durations.begin(), durations.end() - 1));
      continue;
    }
    EXPECT_EQ(punctual_durations, durations);
    EXPECT_TRUE(punctual == bytes) << "the MP4 differs from the punctual one";
  }
}

}  // namespace
}  // namespace corvane_test
