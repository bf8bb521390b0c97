// The engine's packet handling, counters, confirm reports and host-facing
// results, driven on the test thread through a router that keeps what the
// engine writes.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "base/async_pipe.h"
#include "protocol/ipc_protocol.h"
#include "rec_engine/RecordingEngineImpl.h"
#include "syslog_capture.h"
#include "test_support.h"

namespace {

using namespace tavro::recording;
using namespace tavro::protocol;
using librec_test::decode;
using librec_test::deliver;
using librec_test::recording_handler;
using librec_test::recording_router;

// A join announcement with just the uid filled in, for tests that don't look at the attachment.
user_joined joined(uint32_t uid) {
  user_joined j;
  j.uid = uid;
  return j;
}

// Gives a test one engine wired to a handler and a router that record what reaches them. Members
// are initialised in the order they are declared, so router has to stay ahead of engine, whose
// construction takes it.
class EnginePackets : public ::testing::Test {
 protected:
  EnginePackets() : router(new recording_router()), engine(new RecordingEngineImpl("app", &handler, router)) {}
  // The destructor body runs before the members are destroyed, so the handler is still alive while
  // the engine shuts down.
  ~EnginePackets() override { engine->release(); }

  recording_handler handler;
  recording_router* router;  // owned by the engine
  RecordingEngineImpl* engine;
};

// The factory must refuse a missing app id or handler with a null result and a log line. The
// second half follows a valid engine from its creation line to its release line, both of which
// carry its address.
TEST(RecordingEngineFactory, RefusesEmptyAppIdAndNullHandler) {
  tavro::testing::syslog_capture logs;
  recording_handler handler;
  EXPECT_EQ(IRecordingEngine::createTavroRecordingEngine("", &handler), nullptr);
  EXPECT_EQ(IRecordingEngine::createTavroRecordingEngine(nullptr, &handler), nullptr);
  // The empty and the null app id share one message, hence two.
  EXPECT_EQ(logs.count("app id is empty"), 2u);
  EXPECT_EQ(IRecordingEngine::createTavroRecordingEngine("app", nullptr), nullptr);
  EXPECT_EQ(logs.count("event handler is empty"), 1u);

  IRecordingEngine* engine = IRecordingEngine::createTavroRecordingEngine("app", &handler);
  ASSERT_NE(engine, nullptr);
  // The address as %x prints it: plain hexadecimal of its low 32 bits.
  char address[16];
  // The cast goes to the implementation class first, because an interface pointer need not hold
  // the same address as the whole object.
  snprintf(address, sizeof(address), "%x",
           static_cast<unsigned>(
               reinterpret_cast<uintptr_t>(static_cast<RecordingEngineImpl*>(engine))));
  const std::string created = std::string("A recorder instance created: ") + address;
  bool found = false;
  for (const std::string& line : logs.lines()) {
    // Compares just the end of the line, since syslog text may stand in front. Matching at the end
    // also rules out a longer address that merely starts with the same digits.
    if (line.size() >= created.size() &&
        line.compare(line.size() - created.size(), created.size(), created) == 0) {
      found = true;
    }
  }
  EXPECT_TRUE(found) << "no line ending in " << created;
  ASSERT_NE(engine->getProperties(), nullptr);
  EXPECT_EQ(engine->getProperties()->recordingDir, nullptr);
  // Leaving before any join only marks the engine stopped.
  EXPECT_EQ(engine->leaveChannel(), 0);
  EXPECT_EQ(engine->release(), 0);
  // Uses the text formatted earlier; after release the pointer can no longer be used.
  EXPECT_TRUE(logs.contains(std::string("Recorder ") + address + " is ready to be release"));
}

// Sends one packet to a fresh engine per row, so the expected counts are absolute and one row
// can't disturb the next. The result column is what deliver returns: true for the kinds handled
// here, false for a leave and for unknown uris, which both land in the "other" counter.
TEST_F(EnginePackets, EachUriRaisesItsCounter) {
  struct row {
    const char* name;
    std::function<bool(RecordingEngineImpl&)> send;
    bool result;
    // total, pcm, pcmTotal, aac, yuv, h264, yuvF2, h264F2, jpg, err, other
    std::vector<uint32_t> counts;
  };
  auto raw_uri = [](uint16_t uri) {
    // A bare packet carrying nothing but the uri, for numbers that the engine has no handling for.
    return [uri](RecordingEngineImpl& e) {
      tavro::base::packet p(uri);
      return deliver(e, p);
    };
  };
  auto pcm_of = [](uint32_t uid) {
    // The two pcm rows differ in the uid alone: 0 raises pcmTotalPackets besides pcmPackets, 5
    // raises pcmPackets alone.
    return [uid](RecordingEngineImpl& e) {
      pcm_frame p;
      p.uid = uid;
      return deliver(e, p);
    };
  };
  const std::vector<row> rows = {
      {"leave", [](RecordingEngineImpl& e) { return deliver(e, leave_packet()); }, false,
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"joined", [](RecordingEngineImpl& e) { return deliver(e, user_joined()); }, true,
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"dropped", [](RecordingEngineImpl& e) { return deliver(e, user_dropped()); }, true,
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"pcm uid 0", pcm_of(0), true, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"pcm uid 5", pcm_of(5), true, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"yuv", [](RecordingEngineImpl& e) { return deliver(e, yuv_frame()); }, true,
       {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"error3", [](RecordingEngineImpl& e) { return deliver(e, recorder_error3()); }, true,
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"h264", [](RecordingEngineImpl& e) { return deliver(e, h264_frame()); }, true,
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"aac", [](RecordingEngineImpl& e) { return deliver(e, aac_frame()); }, true,
       {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"yuv2", [](RecordingEngineImpl& e) { return deliver(e, yuv_frame2()); }, true,
       {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"h264_2", [](RecordingEngineImpl& e) { return deliver(e, h264_frame2()); }, true,
       {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"jpg", [](RecordingEngineImpl& e) { return deliver(e, jpg_frame()); }, true,
       {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"uri 0", raw_uri(0), false, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"uri 6", raw_uri(6), false, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"uri 13", raw_uri(13), false, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"uri 20", raw_uri(20), false, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    recording_handler h;
    // There is no router here, so the joined and dropped rows also show that the engine copes when
    // it has nowhere to write a confirm.
    RecordingEngineImpl* e = new RecordingEngineImpl("app", &h, nullptr);
    EXPECT_EQ(r.send(*e), r.result);
    const PacketStats& s = e->packet_stats();
    // The order has to match the list of names in row, as the vectors are compared position by
    // position.
    std::vector<uint32_t> got = {s.totalPackets,  s.pcmPackets,    s.pcmTotalPackets,
                                 s.aacPackets,    s.yuvPackets,    s.h264Packets,
                                 s.yuvF2Packets,  s.h264F2Packets, s.jpgPackets,
                                 s.errPackets,    s.otherPackets};
    EXPECT_EQ(got, r.counts);
    e->release();
  }
}

// Sends one frame of each kind for a known user and compares the records the host gets, field by
// field. Values such as frame_ms differ between the frames, so a mixed-up field shows.
TEST_F(EnginePackets, FramesReachTheHostAsRecords) {
  user_joined join;
  join.uid = 7;
  join.attachment = "/rec/20240101/demo_000000/";
  deliver(*engine, join);

  pcm_frame pcm;
  pcm.uid = 7;
  pcm.frame_ms = 40;
  // Two channels and 8 bits are sent on purpose: the record is expected to say one channel and 16
  // bits regardless. The 1920 bytes then make 960 samples of two bytes.
  pcm.channels = 2;
  pcm.bits = 8;
  pcm.sample_rates = 48000;
  pcm.data.assign(1920, '\x01');
  deliver(*engine, pcm);

  aac_frame aac;
  aac.uid = 7;
  aac.frame_ms = 41;
  aac.data = "aac-bytes";
  deliver(*engine, aac);

  yuv_frame2 yuv;
  yuv.rotation = 90;
  yuv.uid = 7;
  yuv.frame_ms = 42;
  yuv.width = 640;
  yuv.height = 360;
  yuv.ystride = 640;
  yuv.ustride = 320;
  yuv.vstride = 320;
  // The Y plane takes 640 * 360 = 230400 bytes. U and V have half the rows, 320 * 180 = 57600
  // bytes each, which adds up to 345600.
  yuv.data.assign(230400, 'Y');
  yuv.data.append(57600, 'U');
  yuv.data.append(57600, 'V');
  ASSERT_EQ(yuv.data.size(), 345600u);
  deliver(*engine, yuv);

  yuv_frame old_yuv;  // older form: rotation 0, not counted per user
  old_yuv.uid = 7;
  old_yuv.width = old_yuv.ystride = 4;
  old_yuv.height = 2;
  old_yuv.ustride = old_yuv.vstride = 2;
  // The smallest useful picture: 4 * 2 = 8 bytes of Y and 2 * 1 = 2 bytes each of U and V make 12.
  old_yuv.data.assign(12, 'o');
  deliver(*engine, old_yuv);

  h264_frame2 h264;
  h264.rotation = 180;
  h264.uid = 7;
  h264.frame_ms = 43;
  h264.frame_num = 12;
  h264.data = "nal";
  deliver(*engine, h264);

  jpg_frame jpg;
  jpg.rotation = 270;
  jpg.uid = 7;
  jpg.frame_ms = 44;
  jpg.data = "jpeg";
  deliver(*engine, jpg);

  // Audio and video records are kept in separate lists, each in order of delivery, so the indexes
  // below follow the order of the sends above.
  auto audios = handler.audios();
  ASSERT_EQ(audios.size(), 2u);
  EXPECT_EQ(audios[0].type, AUDIO_FRAME_RAW_PCM);
  EXPECT_EQ(audios[0].frame_ms, 40u);
  EXPECT_EQ(audios[0].samples, 960u);
  EXPECT_EQ(audios[0].channels, 1u);
  EXPECT_EQ(audios[0].sample_bits, 16u);
  EXPECT_EQ(audios[0].sample_rates, 48000u);
  EXPECT_EQ(audios[0].bytes, pcm.data);
  EXPECT_EQ(audios[1].type, AUDIO_FRAME_AAC);
  EXPECT_EQ(audios[1].frame_ms, 41u);
  EXPECT_EQ(audios[1].bytes, "aac-bytes");

  auto videos = handler.videos();
  ASSERT_EQ(videos.size(), 4u);
  EXPECT_EQ(videos[0].type, VIDEO_FRAME_RAW_YUV);
  EXPECT_EQ(videos[0].rotation, 90);
  EXPECT_EQ(videos[0].frame_ms, 42u);
  EXPECT_EQ(videos[0].y_offset, 0);
  EXPECT_EQ(videos[0].u_offset, 230400);
  // V starts after Y and U: 230400 + 57600 = 288000.
  EXPECT_EQ(videos[0].v_offset, 288000);
  EXPECT_EQ(videos[0].bytes, yuv.data);
  EXPECT_EQ(videos[1].rotation, 0);
  // The same sums for the small frame: U begins after 8 bytes of Y, and V two bytes later.
  EXPECT_EQ(videos[1].u_offset, 8);
  EXPECT_EQ(videos[1].v_offset, 10);
  EXPECT_EQ(videos[2].type, VIDEO_FRAME_H264);
  EXPECT_EQ(videos[2].rotation, 180);
  EXPECT_EQ(videos[2].frame_num, 12u);
  EXPECT_EQ(videos[2].bytes, "nal");
  EXPECT_EQ(videos[3].type, VIDEO_FRAME_JPG);
  EXPECT_EQ(videos[3].rotation, 270);
  EXPECT_EQ(videos[3].frame_ms, 44u);
  EXPECT_EQ(videos[3].bytes, "jpeg");

  const mediaFrameCnt* c = engine->frame_counts(7);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->pcmCnt, 1u);
  EXPECT_EQ(c->yuvCnt, 1u);  // the older uri 5 frame is not counted
  EXPECT_EQ(c->h264Cnt, 1u);
  EXPECT_EQ(c->jpgCnt, 1u);
  auto events = handler.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].name, "joined");
  EXPECT_EQ(events[0].text, join.attachment);
}

// Plane pointers beyond the bytes would make the host read foreign memory.
TEST_F(EnginePackets, YuvFrameShorterThanItsPlanesIsDropped) {
  tavro::testing::syslog_capture logs;
  // The user has to be announced first, otherwise there would be no count entry to look at below.
  deliver(*engine, joined(3));
  yuv_frame2 yuv;
  yuv.uid = 3;
  yuv.width = yuv.ystride = 640;
  yuv.height = 360;
  yuv.ustride = yuv.vstride = 320;
  // One byte less than the 345600 that the strides and the height call for.
  yuv.data.assign(345599, 'x');
  deliver(*engine, yuv);
  EXPECT_TRUE(handler.videos().empty());
  // A dropped frame reaches neither the host nor the user's count, so the recorder isn't told that
  // it arrived.
  EXPECT_EQ(engine->frame_counts(3)->yuvCnt, 0u);
  EXPECT_TRUE(logs.contains("Dropped a YUV frame of uid 3"));
  // The single missing byte makes the same frame acceptable, which pins the limit to the exact
  // size.
  yuv.data.push_back('x');
  deliver(*engine, yuv);
  EXPECT_EQ(handler.videos().size(), 1u);
}

// Follows two users through join, drop and a second join. A drop must clear the counts but keep
// the entry, so looking up a user who has left still gives a result, while a uid that never joined
// has none.
TEST_F(EnginePackets, UsersAreConfirmedAndKeepTheirEntryAcrossADrop) {
  deliver(*engine, joined(7));
  deliver(*engine, joined(3));
  jpg_frame jpg;
  jpg.uid = 7;
  deliver(*engine, jpg);
  deliver(*engine, jpg);
  jpg.uid = 99;  // never announced: not counted
  deliver(*engine, jpg);

  user_dropped d;
  d.uid = 7;
  deliver(*engine, d);
  ASSERT_NE(engine->frame_counts(7), nullptr);
  // Two pictures were counted before the drop, so a zero here means that the drop reset them.
  EXPECT_EQ(engine->frame_counts(7)->jpgCnt, 0u);
  EXPECT_EQ(engine->frame_counts(99), nullptr);
  deliver(*engine, joined(7));
  jpg.uid = 7;
  deliver(*engine, jpg);
  // One and not three: counting starts afresh after the second join.
  EXPECT_EQ(engine->frame_counts(7)->jpgCnt, 1u);

  // Joins and drops are answered in the order they came in. The pictures sent in between write
  // nothing.
  ASSERT_EQ(router->uris(), (std::vector<uint16_t>{USER_JOIN_CONFIRM, USER_JOIN_CONFIRM,
                                                   USER_DROP_CONFIRM, USER_JOIN_CONFIRM}));
  EXPECT_EQ(decode<user_join_confirm_packet>(router->frames[0]).uid, 7u);
  EXPECT_EQ(decode<user_join_confirm_packet>(router->frames[1]).uid, 3u);
  EXPECT_EQ(decode<user_drop_confirm_packet>(router->frames[2]).uid, 7u);
  size_t offline = 0;
  for (const auto& e : handler.events()) {
    if (e.name != "offline") continue;
    ++offline;
    // For this event a holds the uid and b the reason.
    EXPECT_EQ(e.a, 7);
    EXPECT_EQ(e.b, USER_OFFLINE_QUIT);
  }
  EXPECT_EQ(offline, 1u);
}

// The report's type depends on which media the host has decoded, and nothing is sent when both
// settings are 0. Any of the nonzero settings used here, 1 or 2, switches its medium on.
TEST_F(EnginePackets, ConfirmReportFollowsTheDecodeSettingsEveryFourthTick) {
  struct row {
    uint32_t audio, video;
    int uri;  // 0: none
  };
  const row rows[] = {{2, 2, MEDIA_FRAME_CONFIRM},
                      {0, 2, VIDEO_FRAME_CONFIRM},
                      {1, 0, AUDIO_FRAME_CONFIRM},
                      {0, 0, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.uri);
    recording_handler h;
    recording_router* rr = new recording_router();
    RecordingEngineImpl* e = new RecordingEngineImpl("app", &h, rr);
    // Set directly on the engine, because these tests never join a channel.
    e->config().decodeAudio = r.audio;
    e->config().decodeVideo = r.video;
    // Runs through a whole period without users. The counting goes on from there, so the next
    // report is due on the eighth tick.
    for (int i = 0; i < 4; ++i) e->on_timer();
    EXPECT_TRUE(rr->frames.empty());  // nobody known yet
    deliver(*e, joined(9));
    deliver(*e, joined(2));
    // Without a size the planes need no bytes, so even this empty frame passes the length check
    // and is counted.
    yuv_frame2 yuv;
    yuv.uid = 9;
    deliver(*e, yuv);
    pcm_frame pcm;
    pcm.uid = 2;
    deliver(*e, pcm);
    deliver(*e, pcm);
    // Throws away the two join confirms, so that what remains is the report alone.
    rr->frames.clear();
    // Ticks five to seven must stay silent; the one after them is the eighth.
    for (int i = 0; i < 3; ++i) e->on_timer();
    EXPECT_TRUE(rr->frames.empty());
    e->on_timer();
    if (r.uri == 0) {
      EXPECT_TRUE(rr->frames.empty());
    } else {
      ASSERT_EQ(rr->uris(), std::vector<uint16_t>{static_cast<uint16_t>(r.uri)});
      // Uids are listed in ascending order although 9 joined first. The count lists run parallel
      // to them: pcmCnts {2, 0} means two frames for uid 2 and none for uid 9.
      const std::vector<uint32_t> uids = {2, 9};
      if (r.uri == MEDIA_FRAME_CONFIRM) {
        auto p = decode<media_frame_confirm_packet>(rr->frames[0]);
        EXPECT_EQ(p.uids, uids);
        EXPECT_EQ(p.pcmCnts, (std::vector<uint32_t>{2, 0}));
        EXPECT_EQ(p.yuvCnts, (std::vector<uint32_t>{0, 1}));
        EXPECT_EQ(p.h264Cnts, (std::vector<uint32_t>{0, 0}));
        EXPECT_EQ(p.jpgCnts, (std::vector<uint32_t>{0, 0}));
      } else if (r.uri == VIDEO_FRAME_CONFIRM) {
        auto p = decode<video_frame_confirm_packet>(rr->frames[0]);
        EXPECT_EQ(p.uids, uids);
        EXPECT_EQ(p.yuvCnts, (std::vector<uint32_t>{0, 1}));
        // A list has one entry per user even when no picture arrived.
        EXPECT_EQ(p.jpgCnts.size(), 2u);
      } else {
        auto p = decode<audio_frame_confirm_packet>(rr->frames[0]);
        EXPECT_EQ(p.uids, uids);
        EXPECT_EQ(p.pcmCnts, (std::vector<uint32_t>{2, 0}));
      }
    }
    e->release();
  }
}

// The statistics have a period of their own, twenty ticks, and start again from zero once they are
// printed.
TEST_F(EnginePackets, StatisticsLineEveryTwentyTicksThenCountersRestart) {
  tavro::testing::syslog_capture logs;
  pcm_frame pcm;
  // A default frame counts as uid 0, so both pcm counters stand at 1 in the line below.
  deliver(*engine, pcm);
  deliver(*engine, aac_frame());
  // No packet type has uri 20, which makes it the one "other" packet among the three.
  deliver(*engine, tavro::base::packet(20));
  for (int i = 0; i < 19; ++i) engine->on_timer();
  EXPECT_FALSE(logs.contains("packet stats"));
  engine->on_timer();
  // No channel was joined, so the id is empty and two spaces are left after the colon.
  EXPECT_EQ(logs.count("[Wrapper] channel id:  packet stats, total: 3, "
                       "callback_->AudioFrameReceived: pcmPackets: 1, pcmTotalPackets: 1, "
                       "aacPackets: 1, yuvF2Packets: 0, h264F2Packets: 0, errPackets: 0, "
                       "otherPackets: 1"),
            1u);
  EXPECT_EQ(engine->packet_stats().totalPackets, 0u);
  // The tick count is not part of the statistics and goes on past the printout.
  EXPECT_EQ(engine->loop_count(), 20u);
}

// The host must see the recorder's own numbers, without translation.
TEST_F(EnginePackets, LeaveAndRecorderErrorsReachTheHostUnchanged) {
  leave_packet leave;
  leave.reason = 10;  // signal + timer catch
  // False is the result for a leave even though the host is told about it; the value doesn't mean
  // that the packet was lost.
  EXPECT_FALSE(deliver(*engine, leave));
  recorder_error3 err;
  err.error_code = 1;
  err.reason = "Failed to create the channel";
  err.stat_code = STAT_ERR_QEV_JOIN_CHANNEL;
  deliver(*engine, err);
  auto events = handler.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "leave");
  EXPECT_EQ(events[0].a, 10);
  EXPECT_EQ(events[1].name, "error");
  EXPECT_EQ(events[1].a, 1);
  EXPECT_EQ(events[1].b, STAT_ERR_QEV_JOIN_CHANNEL);
}

// The recorder back in the channel after a loss it reported: the host hears
// it as a join success with the recorder's uid.
TEST_F(EnginePackets, RecorderBackInTheChannelIsAJoinSuccess) {
  // Unlike an ordinary join announcement, this packet speaks of the recorder itself. It is a known
  // type, so it raises the total but not the "other" counter.
  channel_rejoined back;
  back.uid = 10001;
  back.channel = "demo";
  EXPECT_TRUE(deliver(*engine, back));
  auto events = handler.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "in_channel");
  EXPECT_EQ(events[0].a, 10001);
  EXPECT_EQ(events[0].text, "demo");
  EXPECT_EQ(engine->packet_stats().totalPackets, 1u);
  EXPECT_EQ(engine->packet_stats().otherPackets, 0u);
}

// Both ends of a dead recorder's pipes break; the host hears it once, and
// then that nothing records any more (a leave without cause bits), while a
// refused frame length is a report of its own.
TEST_F(EnginePackets, BrokenPipeIsReportedOnce) {
  // Comes first to show that a refused length doesn't use up the single report of a broken pipe:
  // four calls lead to three events.
  EXPECT_TRUE(engine->on_error(tavro::base::kIllegalPacketSize));
  EXPECT_TRUE(engine->on_error(POLLHUP));
  EXPECT_TRUE(engine->on_error(tavro::base::kPipeNoReader));
  EXPECT_TRUE(engine->on_error(POLLERR));
  auto events = handler.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].a, ERR_INTERNAL_FAILED);
  EXPECT_EQ(events[0].b, 4096);
  EXPECT_EQ(events[1].name, "error");
  EXPECT_EQ(events[1].a, ERR_INTERNAL_FAILED);
  EXPECT_EQ(events[1].b, STAT_POLL_HANG_UP);
  EXPECT_EQ(events[2].name, "leave");
  EXPECT_EQ(events[2].a, LEAVE_CODE_INIT);
}

// A host that leaves inside the error callback hears nothing more.
TEST_F(EnginePackets, LeaveInsideThePipeErrorEndsTheReports) {
  // The hook calls back into the engine while its error callback is still running. The leave event
  // that would follow the error must then stay away.
  handler.on_error_hook = [this] { engine->leaveChannel(); };
  EXPECT_TRUE(engine->on_error(POLLHUP));
  auto events = handler.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "error");
}

// A recorder that leaves by itself (idle channel, signal) ends next: the
// hang-up of its pipes, on either end, is expected and no error. An error
// packet it sends is still passed on.
TEST_F(EnginePackets, HangUpAfterTheRecordersOwnLeaveIsNoError) {
  leave_packet leave;
  leave.reason = 12;  // idle channel + timer catch
  // From here on a closed pipe is expected, so the three on_error calls below add no event.
  EXPECT_FALSE(deliver(*engine, leave));
  recorder_error3 err;
  err.error_code = 1;
  err.stat_code = STAT_ERR_QEV_JOIN_CHANNEL;
  deliver(*engine, err);
  // POLLIN together with POLLHUP is what poll gives when the other end has closed and unread data
  // remains.
  EXPECT_TRUE(engine->on_error(POLLIN | POLLHUP));
  EXPECT_TRUE(engine->on_error(tavro::base::kPipeNoReader));
  EXPECT_TRUE(engine->on_error(POLLERR));
  auto events = handler.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "leave");
  EXPECT_EQ(events[0].a, 12);
  EXPECT_EQ(events[1].name, "error");
  EXPECT_EQ(events[1].b, STAT_ERR_QEV_JOIN_CHANNEL);
}

// A write that meets the closed pipe waits for the reader's verdict: the
// recorder's last frames, read before its hang-up, may hold its leave. A
// write end that breaks alone is reported on the second tick after.
TEST_F(EnginePackets, FailedWriteWaitsForTheReadersVerdict) {
  struct verdict_case {
    // One letter per step, played from left to right on a new engine.
    const char* steps;  // w: failed write, e: write-end error, h: hang-up, l: leave, t: tick
    std::vector<std::pair<std::string, int64_t>> events;  // name, stat code or reason
  };
  // In "wth" the hang-up comes before the second tick, so the error carries the poll bits and not
  // kPipeNoReader. In "wlhtttt" the leave arrives while the failed write is still held back, and
  // no error follows however many ticks pass. In "wtttth" the error is already out by the second
  // tick, so the late hang-up adds nothing.
  const verdict_case cases[] = {
      // Killed recorder: one error, with the hang-up bit, and the end of the recording.
      {"wth", {{"error", POLLIN | POLLHUP}, {"leave", 0}}},
      {"hw", {{"error", POLLIN | POLLHUP}, {"leave", 0}}},
      // Its own leave was still in the pipe.
      {"wlhtttt", {{"leave", 12}}},
      {"ewtt", {{"error", POLLERR}, {"leave", 0}}},
      // Only its reading end closed.
      {"wtt", {{"error", tavro::base::kPipeNoReader}, {"leave", 0}}},
      {"wtttth", {{"error", tavro::base::kPipeNoReader}, {"leave", 0}}},
  };
  for (const verdict_case& c : cases) {
    SCOPED_TRACE(c.steps);
    recording_handler h;
    RecordingEngineImpl* e = new RecordingEngineImpl("app", &h, new recording_router());
    for (const char* p = c.steps; *p != '\0'; ++p) {
      switch (*p) {
        case 'w': EXPECT_TRUE(e->on_error(tavro::base::kPipeNoReader)); break;
        case 'e': EXPECT_TRUE(e->on_error(POLLERR)); break;
        case 'h': EXPECT_TRUE(e->on_error(POLLIN | POLLHUP)); break;
        case 't': e->on_timer(); break;
        case 'l': {
          leave_packet leave;
          leave.reason = 12;
          deliver(*e, leave);
          break;
        }
      }
    }
    std::vector<std::pair<std::string, int64_t>> got;
    // The number of interest sits in a different field for each kind: an error has its stat code
    // in b, a leave has its reason in a.
    for (const auto& ev : h.events()) got.emplace_back(ev.name, ev.name == "error" ? ev.b : ev.a);
    EXPECT_EQ(got, c.events);
    e->release();
  }
}

// A leave asked for from a host thread is carried out by the next tick; no
// callback follows it.
TEST_F(EnginePackets, TickWritesTheRequestedLeaveOnceAndLaterPacketsAreSilent) {
  EXPECT_EQ(engine->leaveChannel(), 0);
  // The call merely notes the request; nothing is written until the timer runs.
  EXPECT_TRUE(router->frames.empty());
  engine->on_timer();
  // A second tick must not write the leave again.
  engine->on_timer();
  ASSERT_EQ(router->uris(), std::vector<uint16_t>{LEAVE_URI});
  EXPECT_EQ(decode<leave_packet>(router->frames[0]).reason, 0u);
  // After a requested leave the packet is refused, so there is neither a callback nor a confirm.
  EXPECT_FALSE(deliver(*engine, joined(5)));
  EXPECT_TRUE(engine->on_error(POLLHUP));
  EXPECT_TRUE(handler.events().empty());
  EXPECT_EQ(router->frames.size(), 1u);  // no join confirm either
}

// Before a join the setters still return 0 although nothing is written, so a host can't tell from
// the result that the recorder received anything. Null parameters are accepted in the same way.
TEST_F(EnginePackets, HostPacketsWithoutARunningRecorderAreNotWritten) {
  VideoMixingLayout layout;
  EXPECT_EQ(engine->setVideoMixingLayout(layout), 0);
  EXPECT_EQ(engine->setParameters("{\"che.audio.mute\":true}"), 0);
  EXPECT_EQ(engine->setParameters(nullptr), 0);
  EXPECT_TRUE(router->frames.empty());

  // This text alone exceeds the 65535 bytes that the layout's length field can hold, so encoding
  // fails and the host gets -2 even with no recorder running.
  std::string app(70000, 'a');
  // The layout keeps just the pointer, so app has to outlive the call below.
  layout.appData = app.c_str();
  EXPECT_EQ(engine->setVideoMixingLayout(layout), -2);
}

}  // namespace
