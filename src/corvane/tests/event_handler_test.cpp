// The event handler driven directly on the test thread: engine events, pipe
// commands, the timer and the recording sinks, against the stand-in engine.
// The loop does not run here; what the handler queues for the library is
// taken from its queue.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "ITavroRecordingEngine.h"
#include "base/event_loop.h"
#include "corvane/event_handler.h"
#include "corvane/media_file.h"
#include "corvane/peer_stream.h"
#include "event_handler_test_peer.h"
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

// A handler without a router, wired to an initialised stand-in engine.
class EventHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane_standin::clear_calls();
    Peer::reset_stop_state();
    tavro::recording::MediaFile::setRecordingDir(dir_.path());
    tavro::recording::MediaFile::setMixedVideoAudio(false);
  }

  event_handler& make(const recorder_options& options, bool live = false) {
    handler_.reset(new event_handler(7, kAppId, "", "c1", dir_.path(), "", "", live, options,
                                     nullptr));
    handler_->set_mix_resolution(360, 640, 15, 500);
    Peer::start_engine(*handler_, kAppId, dir_.path());
    corvane_standin::clear_calls();
    return *handler_;
  }

  std::vector<event_handler::packet_ptr> packets() { return Peer::take_packets(*handler_); }

  void deliver(const tavro::base::packet& p) {
    tavro::base::packer pk;
    p.pack(pk);
    tavro::base::unpacker u(pk.buffer(), pk.length(), false);
    u.rewind();
    handler_->on_receive_packet(u, p.uri);
  }

  // Call lines that contain text.
  std::vector<std::string> calls_with(const std::string& text) const {
    std::vector<std::string> out;
    for (const std::string& c : corvane_standin::calls()) {
      if (c.find(text) != std::string::npos) out.push_back(c);
    }
    return out;
  }

  size_t log_count(const std::string& text) const {
    return countInFile(dir_.file("recording_sys.log"), text);
  }

  TempDir dir_;
  std::unique_ptr<event_handler> handler_;
};

TEST_F(EventHandler, UserJoinRequestsTheStreamAndReportsTheUser) {
  recorder_options options;
  options.streamType = 5;  // passed on as it is, not reduced to 0 or 1
  event_handler& h = make(options);

  h.onUserJoined(1001, 20);
  h.onUserOffline(1001, tavro::rtc::USER_OFFLINE_BECOME_AUDIENCE);
  h.onUserJoined(1001, 30);

  const std::string request =
      "setParameters({\"rtc.video.set_remote_video_stream\":{\"uid\":1001,\"stream\":5}, "
      "\"che.video.setstream\":{\"uid\":1001,\"stream\":5}})";
  EXPECT_EQ(2u, calls_with(request).size());
  EXPECT_EQ(2u, log_count("User 1001 request 5 stream"));
  EXPECT_EQ(1u, log_count("User 1001 dropped"));

  std::vector<event_handler::packet_ptr> sent = packets();
  ASSERT_EQ(3u, sent.size());
  ASSERT_EQ(protocol::USER_JOINED_URI, sent[0]->uri);
  auto* joined = static_cast<protocol::user_joined*>(sent[0].get());
  EXPECT_EQ(1001u, joined->uid);
  EXPECT_EQ(dir_.path(), joined->attachment);
  ASSERT_EQ(protocol::USER_DROPPED_URI, sent[1]->uri);
  EXPECT_EQ(1001u, static_cast<protocol::user_dropped*>(sent[1].get())->uid);
  EXPECT_EQ(protocol::USER_JOINED_URI, sent[2]->uri);

  ASSERT_EQ(1u, Peer::stream_count(h));
  event_handler::PeerStream* stream = Peer::stream(h, 1001);
  EXPECT_EQ(2u, stream->joined_count.load());
  EXPECT_EQ(1u, stream->offline_count.load());
}

TEST_F(EventHandler, OfflineOfAnUnknownUserCreatesItsStream) {
  event_handler& h = make(recorder_options());
  h.onUserOffline(77, tavro::rtc::USER_OFFLINE_QUIT);
  ASSERT_NE(nullptr, Peer::stream(h, 77));
  EXPECT_EQ(1u, Peer::stream(h, 77)->offline_count.load());
  EXPECT_EQ(1u, log_count("User 77 quit"));
  std::vector<event_handler::packet_ptr> sent = packets();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(protocol::USER_DROPPED_URI, sent[0]->uri);
}

TEST_F(EventHandler, EngineErrorsReachTheLibraryWarningsOnlyTheLog) {
  event_handler& h = make(recorder_options());
  h.onWarning(104, "slow link");
  h.onError(17, "boom");
  std::vector<event_handler::packet_ptr> sent = packets();
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(protocol::RECORDER_ERROR3_URI, sent[0]->uri);
  auto* error = static_cast<protocol::recorder_error3*>(sent[0].get());
  EXPECT_EQ(17, error->error_code);
  EXPECT_EQ("Error occured in media SDK", error->reason);
  EXPECT_EQ(static_cast<uint32_t>(tavro::recording::STAT_ERR_FROM_ENGINE), error->stat_code);
  EXPECT_EQ(1u, log_count("code: 104, slow link"));
  EXPECT_EQ(1u, calls_with("printLog(1, Error in mediasdk: 17, boom)").size());

  // The media engine's own trace lines are logged, not mirrored back into it.
  h.onLogPrint(2, "decoder reset", 13);
  EXPECT_EQ(1u, log_count("level 2: decoder reset"));
  EXPECT_TRUE(calls_with("decoder reset").empty());
}

// The recorder keeps trying after the lost-connection period; the host is told once per loss.
TEST_F(EventHandler, LostConnectionReachesTheLibraryAsAnEngineError) {
  event_handler& h = make(recorder_options());
  h.onConnectionLost();
  std::vector<event_handler::packet_ptr> sent = packets();
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(protocol::RECORDER_ERROR3_URI, sent[0]->uri);
  auto* error = static_cast<protocol::recorder_error3*>(sent[0].get());
  EXPECT_EQ(14008, error->error_code);
  EXPECT_EQ(static_cast<uint32_t>(tavro::recording::STAT_ERR_FROM_ENGINE), error->stat_code);
  EXPECT_EQ(1u, log_count("Lost the connection to the media servers"));
}

// A full disk cuts every file being written; the host hears of it once for the recording, with
// the system's error number, while each file's cut is logged by its media file.
TEST_F(EventHandler, FileCutsReachTheLibraryOnce) {
  event_handler& h = make(recorder_options());
  h.on_file_cut(1001, "1001_20240101000000000.mp4", ENOSPC);
  h.on_file_cut(1002, "1002_20240101000000001.webm", ENOSPC);
  h.on_file_cut(1001, "1001_20240101000000002.aac", EIO);
  std::vector<event_handler::packet_ptr> sent = packets();
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(protocol::RECORDER_ERROR3_URI, sent[0]->uri);
  auto* error = static_cast<protocol::recorder_error3*>(sent[0].get());
  EXPECT_EQ(ENOSPC, error->error_code);
  EXPECT_EQ("Failed to write 1001_20240101000000000.mp4: No space left on device", error->reason);
  EXPECT_EQ(static_cast<uint32_t>(tavro::recording::STAT_ERR_WRITE_FILE), error->stat_code);
  EXPECT_EQ(1u, log_count("could not be written"));
}

// A link lost and back within seconds: the host hears the loss when the link is lost (the
// engine's interruption, long before its lost-connection period) and the return when the engine
// is in the channel again; once each per outage.
TEST_F(EventHandler, LossAndReturnOfTheLinkReachTheLibraryOncePerOutage) {
  event_handler& h = make(recorder_options());
  auto uris = [this] {
    std::vector<uint16_t> out;
    for (const auto& p : packets()) out.push_back(p->uri);
    return out;
  };
  // A return the host never heard lost is no news.
  h.onRejoinChannelSuccess("c1", 10001, 50);
  EXPECT_TRUE(uris().empty());

  h.onConnectionInterrupted();
  h.onConnectionLost();  // the same outage, at the end of the period
  std::vector<event_handler::packet_ptr> sent = packets();
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(protocol::RECORDER_ERROR3_URI, sent[0]->uri);
  EXPECT_EQ(14008, static_cast<protocol::recorder_error3*>(sent[0].get())->error_code);

  h.onRejoinChannelSuccess("c1", 10001, 4200);
  sent = packets();
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(protocol::CHANNEL_REJOINED_URI, sent[0]->uri);
  auto* back = static_cast<protocol::channel_rejoined*>(sent[0].get());
  EXPECT_EQ(10001u, back->uid);
  EXPECT_EQ("c1", back->channel);

  // The next outage is heard again.
  h.onConnectionInterrupted();
  h.onRejoinChannelSuccess("c1", 10001, 9000);
  EXPECT_EQ(uris(), (std::vector<uint16_t>{protocol::RECORDER_ERROR3_URI,
                                           protocol::CHANNEL_REJOINED_URI}));
  EXPECT_EQ(2u, log_count("Lost the connection to the media servers; looking for one"));
}

// The first join came later than the lost-connection period: the host heard of the loss, and
// the join is the return. Every later outage is heard again, loss and return.
TEST_F(EventHandler, JoinAfterAHeardLossIsHeardAsTheReturn) {
  event_handler& h = make(recorder_options());
  auto uris = [this] {
    std::vector<uint16_t> out;
    for (const auto& p : packets()) out.push_back(p->uri);
    return out;
  };
  h.onJoinChannelSuccess("c1", 10001, 300);  // a join with nothing lost is no news
  EXPECT_TRUE(uris().empty());

  make(recorder_options());
  handler_->onConnectionLost();
  handler_->onJoinChannelSuccess("c1", 10001, 12000);
  handler_->onConnectionInterrupted();
  handler_->onRejoinChannelSuccess("c1", 10001, 4000);
  const std::vector<uint16_t> heard = uris();
  EXPECT_EQ(heard, (std::vector<uint16_t>{protocol::RECORDER_ERROR3_URI,
                                          protocol::CHANNEL_REJOINED_URI,
                                          protocol::RECORDER_ERROR3_URI,
                                          protocol::CHANNEL_REJOINED_URI}));
}

// The recorder leaves by itself (a signal here): its files are closed before the leave goes
// out, so a cut that closing finds (the last second of a user's AAC file meets a full disk) is
// heard by the host, ahead of the leave.
TEST_F(EventHandler, CutFoundWhileTheFilesCloseIsHeardBeforeTheLeave) {
  setFakeClock(5000000);
  event_handler& h = make(recorder_options());
  Peer::set_clocks(h, &fakeClock, nullptr);
  h.onUserJoined(1001, 0);
  packets();
  TavroRTC::ICMFile* sink = h.getFile(1001);
  ASSERT_NE(nullptr, sink);
  sink->enableAudio();
  SineSource sine(440);
  for (int block = 0; block < 150; ++block) {  // 1.5 s: the last half second waits for the close
    std::vector<int16_t> samples = sine.next();
    sink->writeAudioFrame(0, 0, 1, samples.data(), static_cast<int>(samples.size() * 2));
    advanceFakeClock(10);
  }
  // The disk is full from now on: the AAC file's descriptor writes to /dev/full. The writes
  // handed in so far run first (the writer's thread makes the file).
  Peer::stream(h, 1001)->wait_for_writes();
  const std::vector<std::string> aac = listFiles(dir_.path(), ".aac");
  ASSERT_EQ(1u, aac.size());
  int file_fd = -1;
  for (int fd = 3; fd < 1024 && file_fd < 0; ++fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == dir_.file(aac[0])) file_fd = fd;
  }
  ASSERT_GE(file_fd, 0);
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_EQ(file_fd, dup2(full, file_fd));
  close(full);

  Peer::raise_signal(SIGTERM);
  h.on_timer();
  std::vector<event_handler::packet_ptr> sent = packets();
  ASSERT_EQ(2u, sent.size());
  ASSERT_EQ(protocol::RECORDER_ERROR3_URI, sent[0]->uri);
  auto* error = static_cast<protocol::recorder_error3*>(sent[0].get());
  EXPECT_EQ(ENOSPC, error->error_code);
  EXPECT_EQ(static_cast<uint32_t>(tavro::recording::STAT_ERR_WRITE_FILE), error->stat_code);
  EXPECT_NE(std::string::npos, error->reason.find(aac[0])) << error->reason;
  ASSERT_EQ(protocol::LEAVE_URI, sent[1]->uri);
  EXPECT_EQ(10u, static_cast<protocol::leave_packet*>(sent[1].get())->reason);
}

TEST_F(EventHandler, IdleChannelRaisesTheStopRequest) {
  struct Case {
    uint32_t idle;
    int64_t since_active;  // seconds before now
    uint32_t users;
    bool stops;
  };
  const Case cases[] = {
      {30, 31, 1, true},   // alone longer than the limit
      {30, 10, 1, false},  // alone, within the limit
      {0, 2, 1, true},     // idle 0: a second without company is enough
      {3, 0, 1, false},
      {0, 100, 2, false},  // someone else is there: re-armed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "idle " << c.idle << ", since " << c.since_active
                                    << ", users " << c.users);
    Peer::reset_stop_state();
    event_handler& h = make(recorder_options());
    const size_t warnings_before = log_count("No users in channel for");
    h.set_idle_limit(c.idle);
    const uint64_t now = tavro::base::tick_seconds();
    Peer::set_last_active(h, now - static_cast<uint64_t>(c.since_active));
    tavro::rtc::RtcStats stats{};
    stats.users = c.users;
    h.onRtcStats(stats);
    EXPECT_EQ(c.stops, Peer::term_sig());
    if (c.users >= 2) {
      EXPECT_GE(Peer::last_active(h), now);
    }
    h.on_timer();
    std::vector<event_handler::packet_ptr> sent = packets();
    if (!c.stops) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(1u, sent.size());
    ASSERT_EQ(protocol::LEAVE_URI, sent[0]->uri);
    EXPECT_EQ(12u, static_cast<protocol::leave_packet*>(sent[0].get())->reason);
    EXPECT_EQ(warnings_before + 1, log_count("No users in channel for"));
  }
}

TEST_F(EventHandler, SignalGivesExactlyOneLeavePacket) {
  event_handler& h = make(recorder_options());
  Peer::raise_signal(SIGINT);
  h.on_timer();
  Peer::raise_signal(SIGINT);
  h.on_timer();
  h.on_timer();
  std::vector<event_handler::packet_ptr> sent = packets();
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(protocol::LEAVE_URI, sent[0]->uri);
  EXPECT_EQ(10u, static_cast<protocol::leave_packet*>(sent[0].get())->reason);
}

TEST_F(EventHandler, RefusedLeavePacketIsRetriedOnTheNextTick) {
  event_handler& h = make(recorder_options());
  const uint8_t jpeg[4] = {0xff, 0xd8, 0xff, 0xd9};
  for (size_t i = 0; i < event_handler::kQueueCapacity; ++i) h.OnCapture(5, jpeg, 4, 16, 16);
  Peer::raise_signal(SIGTERM);

  h.on_timer();  // the full queue refuses the leave packet
  EXPECT_FALSE(Peer::leave_notified());
  EXPECT_EQ(event_handler::kQueueCapacity, packets().size());

  h.on_timer();
  EXPECT_TRUE(Peer::leave_notified());
  std::vector<event_handler::packet_ptr> sent = packets();
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(protocol::LEAVE_URI, sent[0]->uri);
  EXPECT_EQ(10u, static_cast<protocol::leave_packet*>(sent[0].get())->reason);
  EXPECT_EQ(1u, log_count("retrying on the next tick"));
}

TEST_F(EventHandler, VideoSwitchesChangeTheFileOnlyInLiveChannels) {
  for (bool live : {true, false}) {
    SCOPED_TRACE(live ? "live" : "communication");
    TempDir dir;
    tavro::recording::MediaFile::setRecordingDir(dir.path());
    handler_.reset(new event_handler(7, kAppId, "", "c1", dir.path(), "", "", live,
                                     recorder_options(), nullptr));
    event_handler& h = *handler_;
    h.onUserMuteVideo(5, true);
    h.onUserMuteVideo(5, true);  // the same value again: logged, not applied
    h.onUserEnableLocalVideo(5, false);
    auto count = [&dir](const std::string& text) {
      return countInFile(dir.file("recording_sys.log"), text);
    };
    EXPECT_EQ(2u, count("User 5 mute video 1"));
    EXPECT_EQ(1u, count("User 5 enabled local video 0"));
    if (live) {
      EXPECT_EQ(2u, count("status changed"));
      EXPECT_EQ(1u, count("uid:5 isMuteVideo:1 enabledVideo:1 enabledLocalVideo:0"));
    } else {
      EXPECT_EQ(0u, count("status changed"));
      EXPECT_EQ(nullptr, Peer::stream(h, 5));
    }
    handler_.reset();
  }
}

TEST_F(EventHandler, JoinInMixingModeSetsTheMixingParameters) {
  struct Case {
    bool mix;
    bool audio_only;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {true, false,
       {"p1.setString(che.audio.specify.codec, AACLC)", "p1.setBool(che.audienceMode, false)",
        "p1.setBool(che.video.server_mode, true)"}},
      {true, true,
       {"p1.setString(che.audio.specify.codec, AACLC)", "p1.setBool(che.audienceMode, false)"}},
      {false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mix " << c.mix << " audio_only " << c.audio_only);
    recorder_options options;
    options.mix = c.mix;
    options.audio_only = c.audio_only;
    event_handler& h = make(options);
    h.onJoinChannelSuccess("c1", 7, 120);
    EXPECT_EQ(c.expected, calls_with("p1.set"));
  }
}

TEST_F(EventHandler, ConfirmPacketsReplaceTheCountsOfKnownUsers) {
  event_handler& h = make(recorder_options());
  h.onUserJoined(1001, 0);
  h.onUserJoined(1002, 0);
  packets();

  protocol::user_join_confirm_packet join_confirm;
  join_confirm.uid = 1001;
  deliver(join_confirm);
  deliver(join_confirm);
  protocol::user_drop_confirm_packet drop_confirm;
  drop_confirm.uid = 1002;
  deliver(drop_confirm);
  protocol::media_frame_confirm_packet media;
  media.uids = {1001, 4242, 1002};
  media.pcmCnts = {5, 6, 7};
  media.yuvCnts = {8};  // shorter than the uid list: only index 0 gets a value
  media.h264Cnts = {9, 9, 10};
  media.jpgCnts = {1, 2, 3};
  deliver(media);
  protocol::audio_frame_confirm_packet audio;
  audio.uids = {1002};
  audio.pcmCnts = {70};
  deliver(audio);
  protocol::video_frame_confirm_packet video;
  video.uids = {1002, 1001};
  video.yuvCnts = {11, 12};
  video.h264Cnts = {13};
  video.jpgCnts = {};
  deliver(video);

  EXPECT_EQ(2u, Peer::stream_count(h));  // 4242 never joined: no stream
  event_handler::PeerStream* a = Peer::stream(h, 1001);
  event_handler::PeerStream* b = Peer::stream(h, 1002);
  EXPECT_EQ(2u, a->join_confirm_count.load());
  EXPECT_EQ(1u, b->drop_confirm_count.load());
  EXPECT_EQ(5u, a->pcm_confirm_count.load());
  EXPECT_EQ(12u, a->yuv_confirm_count.load());
  EXPECT_EQ(9u, a->h264_confirm_count.load());
  EXPECT_EQ(1u, a->jpg_confirm_count.load());
  EXPECT_EQ(70u, b->pcm_confirm_count.load());
  EXPECT_EQ(11u, b->yuv_confirm_count.load());
  EXPECT_EQ(13u, b->h264_confirm_count.load());
  EXPECT_EQ(3u, b->jpg_confirm_count.load());

  // The per-user report every 10 ticks carries the 13 counters of each user.
  for (int i = 0; i < 9; ++i) h.on_timer();
  EXPECT_TRUE(calls_with("reportWexilCounters(uid=1001").empty());
  h.on_timer();
  EXPECT_EQ(
      std::vector<std::string>{"reportWexilCounters(uid=1001, 3200=0, 3201=1, 3202=2, 3203=0, "
                               "3204=0, 3205=0, 3206=5, 3207=0, 3208=12, 3209=0, 3210=9, 0=0, "
                               "0=1)"},
      calls_with("reportWexilCounters(uid=1001"));
  EXPECT_EQ(1u, log_count("user: 1001 ,join Count: 1 ,joinConfirm count: 2 ,drop count: 0"));
}

TEST_F(EventHandler, LibraryCommandsReachTheEngineAndTheCounters) {
  event_handler& h = make(recorder_options());
  protocol::parameters_packet parameters;
  parameters.parameters = "{\"che.video.lowBitRateStreamParameter\":1}";
  deliver(parameters);
  parameters.parameters.clear();  // an empty text is not passed on
  deliver(parameters);
  EXPECT_EQ(std::vector<std::string>{"setParameters({\"che.video.lowBitRateStreamParameter\":1})"},
            calls_with("setParameters("));

  protocol::video_mixing_layout_packet layout;  // no bytes: still counted
  deliver(layout);
  EXPECT_EQ(1u, calls_with("reportWexilCounters(uid=0, 3225=1)").size());
  EXPECT_EQ(1u, log_count("set mixing video layout count: 1"));

  protocol::leave_packet leave;
  deliver(leave);
  EXPECT_EQ(16u, Peer::leave_path_code());
  EXPECT_EQ(1u, log_count("event_loop Required to stop :0"));
  EXPECT_TRUE(packets().empty());  // no leave packet goes back
  (void)h;
}

TEST_F(EventHandler, AudioDumpIsOnForThirtySecondsEveryTenMinutes) {
  event_handler& h = make(recorder_options());
  std::vector<std::pair<int, std::string>> switches;
  size_t seen = 0;
  for (int tick = 1; tick <= 2460; ++tick) {
    h.on_timer();
    const std::vector<std::string> calls = corvane_standin::calls();
    for (; seen < calls.size(); ++seen) {
      if (calls[seen].find("che.audio.dump") != std::string::npos) {
        switches.emplace_back(tick, calls[seen].substr(calls[seen].find(", ") + 2));
      }
    }
  }
  const std::vector<std::pair<int, std::string>> expected{
      {1200, "true)"}, {1260, "false)"}, {2400, "true)"}, {2460, "false)"}};
  EXPECT_EQ(expected, switches);
  EXPECT_EQ(2460u / 30, log_count("[QEV/15s]event cnts:"));
}

TEST_F(EventHandler, RecordingSinksFollowTheMixingMode) {
  recorder_options options;
  event_handler& plain = make(options);
  EXPECT_EQ(nullptr, plain.getFile(0));  // nothing records the local streams
  EXPECT_EQ(0u, Peer::stream_count(plain));
  TavroRTC::ICMFile* user = plain.getFile(1001);
  ASSERT_NE(nullptr, user);
  EXPECT_EQ(user, plain.getFile(1001));
  EXPECT_TRUE(plain.has_user_streams());

  options.mix = true;
  event_handler& mixing = make(options);
  EXPECT_NE(nullptr, mixing.getFile(0));
  EXPECT_FALSE(mixing.has_user_streams());  // the mixed output alone
  mixing.getFile(1001);
  EXPECT_TRUE(mixing.has_user_streams());
}

TEST_F(EventHandler, UserMediaIsWrittenToTheUsersFiles) {
  event_handler& h = make(recorder_options());
  h.onUserJoined(1001, 0);
  TavroRTC::ICMFile* sink = h.getFile(1001);
  ASSERT_NE(nullptr, sink);
  sink->enableVideo();
  sink->enableAudio();
  H264Source video(320, 240);
  SineSource sine(440);
  for (int i = 0; i < 30; ++i) {
    const AccessUnit unit = video.next();
    TavroRTC::VideoFileFrameInfo info{unit.frame_type, i + 1, 320, 240, 0};
    sink->writeVideoFrame(90000 + 3600u * i, 107, unit.bytes.data(),
                          static_cast<int>(unit.bytes.size()), info);
    for (int block = 0; block < 4; ++block) {
      std::vector<int16_t> samples = sine.next();
      sink->writeAudioFrame(0, 0, 1, samples.data(), static_cast<int>(samples.size() * 2));
    }
  }
  handler_.reset();  // closes the files

  const std::vector<std::string> mp4 = listFiles(dir_.path(), ".mp4");
  const std::vector<std::string> aac = listFiles(dir_.path(), ".aac");
  ASSERT_EQ(1u, mp4.size());
  ASSERT_EQ(1u, aac.size());
  EXPECT_EQ("h264", probeStream(dir_.file(mp4[0]), "v:0", "codec_name")["codec_name"]);
  EXPECT_EQ(30, probeDecodedFrames(dir_.file(mp4[0]), "v:0"));
  EXPECT_EQ("aac", probeStream(dir_.file(aac[0]), "a:0", "codec_name")["codec_name"]);
}

TEST_F(EventHandler, SnapshotBecomesAJpegFramePacket) {
  event_handler& h = make(recorder_options());
  const uint8_t jpeg[6] = {0xff, 0xd8, 1, 2, 0xff, 0xd9};
  h.OnCapture(42, jpeg, 6, 320, 240);
  std::vector<event_handler::packet_ptr> sent = packets();
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(protocol::JPG_FRAME_URI, sent[0]->uri);
  auto* frame = static_cast<protocol::jpg_frame*>(sent[0].get());
  EXPECT_EQ(42u, frame->uid);
  EXPECT_EQ(0, frame->rotation);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(jpeg), 6), frame->data);
}

}  // namespace
}  // namespace corvane_test
