/*
 * Checks that callbacks raised on the stream handler can be packed into a byte record and turned
 * back into calls. A capturing subclass keeps the records it packs, deliverTo hands a copy to
 * deliver, and a recording host writes down the calls it gets as text lines. One table of cases
 * drives this round trip for Ex hosts; the other tests try plain hosts, a consuming host, unknown
 * ids, cut or inconsistent records and records around the size limit. A refused record is judged
 * by the result of deliver, the host's call list and the captured log.
 */
#include "main/stream_rtc_event_handler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "recording_host.h"

namespace tavro {
namespace rtc {
namespace {

using testing::RecordingHost;

// null is kept apart from empty bytes because deliver treats the two differently: an event without
// fields has no record at all, while an empty string is a record too short for its own length
// field. bytes is a copy, so it stays valid after onEvent returns.
struct Captured {
  RTC_EVENT id;
  bool null;
  std::string bytes;
};

// The packing half alone: keeps every record instead of delivering it.
class CapturingHandler : public StreamRtcEventHandler {
 public:
  // No host is needed, since the onEvent override takes each record before any delivery.
  CapturingHandler() : StreamRtcEventHandler(nullptr, false) {}
  bool onEvent(RTC_EVENT id, std::string* record) override {
    records.push_back({id, record == nullptr, record ? *record : std::string()});
    return true;
  }
  std::vector<Captured> records;
};

// Formats bytes the way the case table spells them: the bytes 15 and 0 give "0F 00". The loop
// variable is unsigned because a negative char would widen to an int and print as FFFFFFF4 instead
// of F4. buf has room for exactly a space, two digits and the terminator.
std::string hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof(buf), "%s%02X", out.empty() ? "" : " ", c);
    out += buf;
  }
  return out;
}

// Plays a captured record to a host and returns what deliver returned. The local copy is needed
// because deliver takes a pointer to a mutable string while the capture is const; one capture can
// therefore be delivered again unchanged.
bool deliverTo(RecordingHost& host, bool isEx, const Captured& c) {
  RtcEventTarget target(&host, isEx);
  std::string bytes = c.bytes;
  return StreamRtcEventHandler::deliver(target, c.id, c.null ? nullptr : &bytes);
}

// The fields set here all differ in value, so two that trade places show up in the bytes or in the
// delivered line. The fractions show that usage is truncated and not rounded: 37.9 arrives as 37,
// which is 25 in hex.
RtcStats sampleStats() {
  RtcStats s{};
  s.duration = 1;
  s.txBytes = 2;
  s.rxBytes = 3;
  s.txKBitRate = 4;
  s.rxKBitRate = 5;
  s.rate1 = 0x11;
  s.rate2 = 0x22;
  s.rate3 = 0x33;
  s.rate4 = 0x44;
  s.users = 6;
  s.usage1 = 37.9;
  s.usage2 = 12.5;
  return s;
}

// One callback and what must come of it. raise takes the Ex interface rather than the packer, so a
// case can only use calls that an Ex host has too.
struct RecordCase {
  const char* name;
  std::function<void(IRtcEngineEventHandlerEx&)> raise;
  RTC_EVENT id;
  const char* bytes;      // expected record in hex, "null" for none, "" when not checked here
  const char* delivered;  // what an Ex host that consumes nothing is called with
};

// Each entry takes eight bytes in a record, uid then volume, so three of them after an 8-byte head
// make the 32 bytes (20 in hex) of the volume case.
const AudioVolumeInfo kSpeakers[3] = {{1, 10}, {2, 20}, {3, 30}};

// The hex records share one layout: numbers are little-endian, the first two bytes give the size
// of the whole record including themselves, and a string is a two-byte count followed by its
// characters without a terminator. For join, 2 bytes of size, 2 + 2 for "ab", 4 each for 7 and 120
// and 1 flag make 15, hence 0F 00. That flag is what tells join (1) from rejoin (0) under their
// shared id; a flag byte likewise separates audio (1) from video (0) transport quality.
const std::vector<RecordCase>& recordCases() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid. Null and empty texts both come back as null, as the warning without message and the
  // error with empty message show. A null speaker list is packed with a count of 0 whatever count
  // the caller gave.
  static const std::vector<RecordCase> cases = {
      {"warning without message", [](auto& h) { h.onWarning(17, nullptr); }, RTC_EVENT_WARNING,
       "08 00 11 00 00 00 00 00", "onWarning(17,null)"},
      {"join", [](auto& h) { h.onJoinChannelSuccess("ab", 7, 120); }, RTC_EVENT_JOIN_CHANNEL,
       "0F 00 02 00 61 62 07 00 00 00 78 00 00 00 01", "onJoinChannelSuccess(ab,7,120)"},
      {"rejoin", [](auto& h) { h.onRejoinChannelSuccess("ab", 7, 120); }, RTC_EVENT_JOIN_CHANNEL,
       "0F 00 02 00 61 62 07 00 00 00 78 00 00 00 00", "onRejoinChannelSuccess(ab,7,120)"},
      {"mute audio", [](auto& h) { h.onUserMuteAudio(5, true); }, RTC_EVENT_USER_MUTE_AUDIO, "07 00 05 00 00 00 01",
       "onUserMuteAudio(5,1)"},
      // Rates 2/1 and 4/3 swapped, usage 2 (12) before usage 1 (37: the fraction is gone).
      {"call statistics", [](auto& h) { h.onRtcStats(sampleStats()); }, RTC_EVENT_RTC_STATS,
       "2A 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 05 00 22 00 11 00 44 00 33 00 00 00 00 00 0C 00 00 00 25 00 "
       "00 00 06 00 00 00",
       "onRtcStats(1 2 3 4 5 17 34 51 68 6 37 12)"},
      {"leave carries the main figures only", [](auto& h) { h.onLeaveChannel(sampleStats()); },
       RTC_EVENT_LEAVE_CHANNEL,
       "2A 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 06 00 00 00",
       "onLeaveChannel(1 2 3 4 5 0 0 0 0 6 0 0)"},
      {"volume without speakers", [](auto& h) { h.onAudioVolumeIndication(kSpeakers, 0, 9); },
       RTC_EVENT_AUDIO_VOLUME_INDICATION, "08 00 09 00 00 00 00 00", "onAudioVolumeIndication(null,0,9)"},
      {"volume with a null list", [](auto& h) { h.onAudioVolumeIndication(nullptr, 3, 9); },
       RTC_EVENT_AUDIO_VOLUME_INDICATION, "08 00 09 00 00 00 00 00", "onAudioVolumeIndication(null,0,9)"},
      {"volume", [](auto& h) { h.onAudioVolumeIndication(kSpeakers, 3, 77); }, RTC_EVENT_AUDIO_VOLUME_INDICATION,
       "20 00 4D 00 00 00 03 00 01 00 00 00 0A 00 00 00 02 00 00 00 14 00 00 00 03 00 00 00 1E 00 00 00",
       "onAudioVolumeIndication(1:10 2:20 3:30,3,77)"},
      {"audio transport quality", [](auto& h) { h.onAudioTransportQuality(18, 64, 30, 2); },
       RTC_EVENT_TRANSPORT_QUALITY, "0F 00 01 12 00 00 00 40 00 00 00 1E 00 02 00",
       "onAudioTransportQuality(18,64,30,2)"},
      {"video transport quality", [](auto& h) { h.onVideoTransportQuality(19, 500, 40, 3); },
       RTC_EVENT_TRANSPORT_QUALITY, "0F 00 00 13 00 00 00 F4 01 00 00 28 00 03 00",
       "onVideoTransportQuality(19,500,40,3)"},
      {"stream message", [](auto& h) { h.onStreamMessage(15, 3, "hello", 5); }, RTC_EVENT_STREAM_MESSAGE,
       "11 00 0F 00 00 00 03 00 00 00 05 00 68 65 6C 6C 6F", "onStreamMessage(15,3,hello,5)"},
      {"device volume", [](auto& h) { h.onAudioDeviceVolumeChanged(RECORDING_DEVICE, 80, true); },
       RTC_EVENT_AUDIO_DEVICE_VOLUME_CHANGED, "0B 00 01 00 00 00 50 00 00 00 01", "onAudioDeviceVolumeChanged(1,80,1)"},
      {"camera ready", [](auto& h) { h.onCameraReady(); }, RTC_EVENT_CAMERA_READY, "null", "onCameraReady()"},
      {"error", [](auto& h) { h.onError(5, "boom"); }, RTC_EVENT_ERROR, "", "onError(5,boom)"},
      {"error with empty message", [](auto& h) { h.onError(6, ""); }, RTC_EVENT_ERROR, "", "onError(6,null)"},
      {"audio quality", [](auto& h) { h.onAudioQuality(3, 2, 300, 10); }, RTC_EVENT_AUDIO_QUALITY, "",
       "onAudioQuality(3,2,300,10)"},
      {"audio device state", [](auto& h) { h.onAudioDeviceStateChanged("mic", 1, 2); },
       RTC_EVENT_AUDIO_DEVICE_STATE_CHANGED, "", "onAudioDeviceStateChanged(mic,1,2)"},
      {"video device state", [](auto& h) { h.onVideoDeviceStateChanged("cam", 3, 4); },
       RTC_EVENT_VIDEO_DEVICE_STATE_CHANGED, "", "onVideoDeviceStateChanged(cam,3,4)"},
      {"audio effect", [](auto& h) { h.onAudioEffectFinished(4); }, RTC_EVENT_AUDIO_EFFECT_FINISHED, "",
       "onAudioEffectFinished(4)"},
      {"network quality", [](auto& h) { h.onNetworkQuality(9, 1, 2); }, RTC_EVENT_NETWORK_QUALITY, "",
       "onNetworkQuality(9,1,2)"},
      {"last mile", [](auto& h) { h.onLastmileQuality(3); }, RTC_EVENT_LASTMILE_QUALITY, "", "onLastmileQuality(3)"},
      {"first local video", [](auto& h) { h.onFirstLocalVideoFrame(640, 480, 33); },
       RTC_EVENT_FIRST_LOCAL_VIDEO_FRAME, "", "onFirstLocalVideoFrame(640,480,33)"},
      {"first remote decoded", [](auto& h) { h.onFirstRemoteVideoDecoded(8, 320, 240, 44); },
       RTC_EVENT_FIRST_REMOTE_VIDEO_DECODED, "", "onFirstRemoteVideoDecoded(8,320,240,44)"},
      {"size changed", [](auto& h) { h.onVideoSizeChanged(8, 1280, 720, 90); }, RTC_EVENT_VIDEO_SIZE_CHANGED, "",
       "onVideoSizeChanged(8,1280,720,90)"},
      {"first remote frame", [](auto& h) { h.onFirstRemoteVideoFrame(8, 320, 240, 55); },
       RTC_EVENT_FIRST_REMOTE_VIDEO_FRAME, "", "onFirstRemoteVideoFrame(8,320,240,55)"},
      {"user joined, negative elapsed", [](auto& h) { h.onUserJoined(11, -5); }, RTC_EVENT_USER_JOINED, "",
       "onUserJoined(11,-5)"},
      {"user offline", [](auto& h) { h.onUserOffline(11, USER_OFFLINE_DROPPED); }, RTC_EVENT_USER_OFFLINE, "",
       "onUserOffline(11,1)"},
      {"mute video", [](auto& h) { h.onUserMuteVideo(12, false); }, RTC_EVENT_USER_MUTE_VIDEO, "",
       "onUserMuteVideo(12,0)"},
      {"enable video", [](auto& h) { h.onUserEnableVideo(13, true); }, RTC_EVENT_USER_ENABLE_VIDEO, "",
       "onUserEnableVideo(13,1)"},
      {"enable local video", [](auto& h) { h.onUserEnableLocalVideo(14, true); }, RTC_EVENT_USER_ENABLE_LOCAL_VIDEO,
       "", "onUserEnableLocalVideo(14,1)"},
      {"api call", [](auto& h) { h.onApiCallExecuted("rtc.api.join_channel", 7); }, RTC_EVENT_API_CALL_EXECUTED, "",
       "onApiCallExecuted(rtc.api.join_channel,7)"},
      {"local video stats", [](auto& h) { h.onLocalVideoStats({500, 15}); }, RTC_EVENT_LOCAL_VIDEO_STATS,
       "0A 00 F4 01 00 00 0F 00 00 00", "onLocalVideoStats(500,15)"},
      {"remote video stats", [](auto& h) { h.onRemoteVideoStats({21, 1, 2, 3, 4, 5, 6}); },
       RTC_EVENT_REMOTE_VIDEO_STATS, "", "onRemoteVideoStats(21,1,2,3,4,5,6)"},
      {"video stopped", [](auto& h) { h.onVideoStopped(); }, RTC_EVENT_VIDEO_STOPPED, "null", "onVideoStopped()"},
      {"connection lost", [](auto& h) { h.onConnectionLost(); }, RTC_EVENT_CONNECTION_LOST, "null",
       "onConnectionLost()"},
      {"interrupted", [](auto& h) { h.onConnectionInterrupted(); }, RTC_EVENT_CONNECTION_INTERRUPTED, "null",
       "onConnectionInterrupted()"},
      {"banned", [](auto& h) { h.onConnectionBanned(); }, RTC_EVENT_CONNECTION_BANNED, "null",
       "onConnectionBanned()"},
      {"media engine loaded", [](auto& h) { h.onMediaEngineLoadSuccess(); }, RTC_EVENT_MEDIA_ENGINE_LOAD_SUCCESS,
       "null", "onMediaEngineLoadSuccess()"},
      {"call started", [](auto& h) { h.onMediaEngineStartCallSuccess(); }, RTC_EVENT_MEDIA_ENGINE_START_CALL_SUCCESS,
       "null", "onMediaEngineStartCallSuccess()"},
      {"request key", [](auto& h) { h.onRequestChannelKey(); }, RTC_EVENT_REQUEST_CHANNEL_KEY, "null",
       "onRequestChannelKey()"},
      {"recording status", [](auto& h) { h.onRefreshRecordingServiceStatus(2); },
       RTC_EVENT_REFRESH_RECORDING_SERVICE_STATUS, "", "onRefreshRecordingServiceStatus(2)"},
      {"stream error", [](auto& h) { h.onStreamMessageError(15, 3, 117, 4, 5); }, RTC_EVENT_STREAM_MESSAGE_ERROR, "",
       "onStreamMessageError(15,3,117,4,5)"},
      {"first local audio", [](auto& h) { h.onFirstLocalAudioFrame(66); }, RTC_EVENT_FIRST_LOCAL_AUDIO_FRAME, "",
       "onFirstLocalAudioFrame(66)"},
      {"first remote audio", [](auto& h) { h.onFirstRemoteAudioFrame(16, 77); }, RTC_EVENT_FIRST_REMOTE_AUDIO_FRAME,
       "", "onFirstRemoteAudioFrame(16,77)"},
      {"active speaker", [](auto& h) { h.onActiveSpeaker(17); }, RTC_EVENT_ACTIVE_SPEAKER, "",
       "onActiveSpeaker(17)"},
      {"client role", [](auto& h) { h.onClientRoleChanged(CLIENT_ROLE_AUDIENCE, CLIENT_ROLE_BROADCASTER); },
       RTC_EVENT_CLIENT_ROLE_CHANGED, "", "onClientRoleChanged(2,1)"},
      {"recap", [](auto& h) { h.onRecap("rc", 2); }, RTC_EVENT_RECAP, "06 00 02 00 72 63", "onRecap(rc,2)"},
      {"media engine event 10", [](auto& h) { h.onMediaEngineEvent(10); }, RTC_EVENT_MEDIA_ENGINE_EVENT,
       "06 00 0A 00 00 00", "onMediaEngineEvent10(10)"},
      {"media engine event 12", [](auto& h) { h.onMediaEngineEvent(12); }, RTC_EVENT_MEDIA_ENGINE_EVENT, "",
       "onMediaEngineEvent12(12)"},
      {"media engine event 13", [](auto& h) { h.onMediaEngineEvent(13); }, RTC_EVENT_MEDIA_ENGINE_EVENT, "",
       "onMediaEngineEvent13(13)"},
      {"media engine event 11", [](auto& h) { h.onMediaEngineEvent(11); }, RTC_EVENT_MEDIA_ENGINE_EVENT, "",
       "onMediaEngineEvent(11)"},
  };
  return cases;
}

// Every callback packs its record under its id (byte-exact where the layout is shown) and an Ex
// host gets the same callback back from it.
TEST(StreamRtcEventHandler, RecordsAndTheirDelivery) {
  for (const RecordCase& c : recordCases()) {
    SCOPED_TRACE(c.name);
    // A fresh packer and a fresh host for each case keep one case's records and calls out of the
    // next one's counts.
    CapturingHandler packer;
    c.raise(packer);
    // An ASSERT because records[0] is read next. A failure here ends the whole test, including the
    // cases still to come.
    ASSERT_EQ(packer.records.size(), 1u);
    const Captured& rec = packer.records[0];
    EXPECT_EQ(rec.id, c.id);
    // Made a std::string so that the comparison with "null" goes by content and not by pointer.
    std::string expected = c.bytes;
    if (expected == "null") {
      EXPECT_TRUE(rec.null);
    } else {
      EXPECT_FALSE(rec.null);
      // Cases without a listed layout skip only the byte comparison; their length field is still
      // checked below.
      if (!expected.empty()) {
        EXPECT_EQ(hex(rec.bytes), expected);
      }
      // Guards the reads of the first two bytes in the next check.
      ASSERT_GE(rec.bytes.size(), 2u);
      // Reads the length field back, low byte first. The casts to unsigned char keep a byte of 80
      // hex or more from being sign-extended and spoiling the result of the OR.
      EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(rec.bytes[0]) |
                                    (static_cast<unsigned char>(rec.bytes[1]) << 8)),
                rec.bytes.size());
    }
    RecordingHost host;
    EXPECT_TRUE(deliverTo(host, true, rec));
    // Comparing the whole list also shows that no second callback came out of the same record.
    EXPECT_EQ(host.lines(), std::vector<std::string>{c.delivered});
  }
}

// A plain host gets neither transport qualities nor recaps nor media-engine codes other than
// 10, 12 and 13; the records still count as handled.
TEST(StreamRtcEventHandler, ExOnlyRecordsReachAPlainHostAsNothing) {
  CapturingHandler packer;
  packer.onAudioTransportQuality(1, 2, 3, 4);
  packer.onVideoTransportQuality(1, 2, 3, 4);
  packer.onRecap("xyz", 3);
  packer.onMediaEngineEvent(11);
  // Code 12 has a callback of its own that plain hosts have as well, while 11 goes to the general
  // onMediaEngineEvent, which is kept for Ex hosts.
  packer.onMediaEngineEvent(12);
  ASSERT_EQ(packer.records.size(), 5u);
  RecordingHost host;
  for (const Captured& c : packer.records) EXPECT_TRUE(deliverTo(host, false, c));
  EXPECT_EQ(host.lines(), std::vector<std::string>{"onMediaEngineEvent12(12)"});
}

// An Ex host is offered the raw record through onEvent before the matching callback, and consuming
// it there stops that callback. deliver returns true either way.
TEST(StreamRtcEventHandler, ExHostSeesTheRawRecordFirstAndMayConsumeIt) {
  CapturingHandler packer;
  packer.onUserJoined(5, 10);
  packer.onUserMuteVideo(5, true);
  RecordingHost host;
  // Makes the host list these raw offers as well; the other tests leave it off and see only the
  // typed callbacks.
  host.recordRaw = true;
  host.consume = {RTC_EVENT_USER_JOINED};
  for (const Captured& c : packer.records) EXPECT_TRUE(deliverTo(host, true, c));
  // The second number is the record size: 2 + 4 + 4 = 10 for a length, a uid and an elapsed time,
  // and 2 + 4 + 1 = 7 for a length, a uid and a flag. No onUserJoined line follows the first offer
  // because that id is in consume.
  EXPECT_EQ(host.lines(), (std::vector<std::string>{"onEvent(13013,10)", "onEvent(13015,7)", "onUserMuteVideo(5,1)"}));
}

// deliver returns false when there is no handler or the id is unknown, but true for a log event,
// which it accepts without a record and without calling the host.
TEST(StreamRtcEventHandler, UnknownIdsAndMissingHandlersDeliverNothing) {
  CapturingHandler packer;
  packer.onUserJoined(5, 10);
  // A well-formed record, so that the refusals below can only come from the missing handler or the
  // unknown id.
  std::string bytes = packer.records[0].bytes;
  RecordingHost host;
  RtcEventTarget none(nullptr, true);
  EXPECT_FALSE(StreamRtcEventHandler::deliver(none, RTC_EVENT_USER_JOINED, &bytes));
  RtcEventTarget plain(&host, false);
  EXPECT_FALSE(StreamRtcEventHandler::deliver(plain, static_cast<RTC_EVENT>(4242), &bytes));
  EXPECT_TRUE(StreamRtcEventHandler::deliver(plain, RTC_EVENT_LOG, nullptr));
  EXPECT_EQ(host.size(), 0u);
}

// A handler that is not an Ex handler stays a plain host whatever the flag says: its table has no
// Ex slots to call.
TEST(StreamRtcEventHandler, ExFlagOnAPlainHandlerIsNotTrusted) {
  // Overrides only the callback the test counts; the interface's own bodies take the rest.
  struct PlainHost : IRtcEngineEventHandler {
    int joined = 0;
    void onUserJoined(uid_t, int) override { ++joined; }
  } host;
  // In place before the handler is built, so that a line logged by the constructor is caught.
  commons::testing::log_capture capture;
  StreamRtcEventHandler handler(&host, true);
  EXPECT_FALSE(handler.isExHandler());
  EXPECT_EQ(handler.getExHandler(), nullptr);
  EXPECT_TRUE(capture.contains("is not an extended handler"));
  handler.onAudioTransportQuality(1, 2, 3, 4);  // would call slot 47
  handler.onUserJoined(1, 2);
  // Read right after the call, so the handler has to reach its host before onUserJoined returns.
  EXPECT_EQ(host.joined, 1);
}

// Every cut of a record, with its length field as it was and with the length field rewritten to
// the cut size, is dropped with one log line and no callback; ASan sees any read past the end.
TEST(StreamRtcEventHandler, TruncatedRecordsAreDroppedWithoutCallback) {
  CapturingHandler packer;
  // One record carries a string and the other a repeated list, so cuts fall inside both kinds of
  // variable part. They are 20 and 32 bytes long, which makes (20 + 32) * 2 = 104 deliveries.
  packer.onJoinChannelSuccess("channel", 7, 120);
  packer.onAudioVolumeIndication(kSpeakers, 3, 77);
  commons::testing::log_capture capture;
  for (const Captured& full : packer.records) {
    // Stops short of the full size, since the uncut record is valid and would be delivered.
    for (size_t len = 0; len < full.bytes.size(); ++len) {
      // With the old length field, a cut can be noticed by comparing that field with the real
      // size. Once the field is rewritten the two agree, and the cut only shows when the fields
      // run out of bytes.
      for (bool fixLength : {false, true}) {
        SCOPED_TRACE(::testing::Message() << full.id << " cut to " << len << (fixLength ? " (length fixed)" : ""));
        // A heap copy of exactly len bytes, so that any over-read leaves the allocation.
        std::string cut(full.bytes.data(), len);
        // Below two bytes there is no whole length field to rewrite, so both passes try the same
        // cut.
        if (fixLength && len >= 2) {
          cut[0] = static_cast<char>(len & 0xFF);
          cut[1] = static_cast<char>(len >> 8);
        }
        // The capture spans all cuts, so it is emptied here to make the count below belong to this
        // cut alone.
        capture.clear();
        RecordingHost host;
        RtcEventTarget target(&host, true);
        EXPECT_FALSE(StreamRtcEventHandler::deliver(target, full.id, &cut));
        EXPECT_EQ(host.size(), 0u);
        EXPECT_EQ(capture.count("drop event"), 1u);
      }
    }
  }
}

// The length field stays correct here and only the speaker count is inflated, so the count itself
// has to be held against the bytes that are left.
TEST(StreamRtcEventHandler, SpeakerCountBeyondTheBytesIsDropped) {
  CapturingHandler packer;
  packer.onAudioVolumeIndication(kSpeakers, 3, 77);
  commons::testing::log_capture capture;
  // The record has 32 bytes. A count of 4 would need 8 + 4 * 8 = 40, just one speaker too many. A
  // count of 65,535 would need 524,288, which is 0 modulo 65,536, so the needed size cannot be
  // worked out in 16 bits.
  for (uint16_t count : {uint16_t{4}, uint16_t{0xFFFF}}) {
    std::string bytes = packer.records[0].bytes;
    // The count sits at offset 6, after the 2-byte length and the 4-byte total volume.
    bytes[6] = static_cast<char>(count & 0xFF);
    bytes[7] = static_cast<char>(count >> 8);
    RecordingHost host;
    RtcEventTarget target(&host, false);
    EXPECT_FALSE(StreamRtcEventHandler::deliver(target, RTC_EVENT_AUDIO_VOLUME_INDICATION, &bytes));
    EXPECT_EQ(host.size(), 0u);
  }
  std::string none;
  RecordingHost host;
  RtcEventTarget target(&host, false);
  EXPECT_FALSE(StreamRtcEventHandler::deliver(target, RTC_EVENT_WARNING, nullptr));  // a warning needs fields
  EXPECT_FALSE(StreamRtcEventHandler::deliver(target, RTC_EVENT_WARNING, &none));
  EXPECT_EQ(host.size(), 0u);
  // Two inflated counts, the null record and the empty one; the capture is not cleared in between.
  EXPECT_EQ(capture.count("drop event"), 4u);
}

// A record can describe at most 65,535 bytes: one byte more is refused with a log line, never cut.
TEST(StreamRtcEventHandler, RecordsPastTheLengthLimitAreRefused) {
  // Comes to 65,523 bytes, the room left after a 12-byte head.
  const size_t kMaxMessage = 65535 - 2 - 4 - 4 - 2;  // length, uid, stream id, count
  // Long enough for the recap case as well: 65,544 characters, a count that would shrink to 8 if
  // cut to 16 bits, so the limit has to be tested on the full size.
  std::string message(kMaxMessage + 21, 'm');
  // All 8191 speakers would take 8 + 8 * 8191 = 65,536 bytes, one past the limit and 0 when cut to
  // a 16-bit length.
  std::vector<AudioVolumeInfo> speakers(8191, AudioVolumeInfo{1, 2});  // 8 + 8 * 8190 fits
  struct Case {
    const char* name;
    std::function<void(StreamRtcEventHandler&)> raise;
    bool fits;
  } cases[] = {
      {"largest stream message", [&](auto& h) { h.onStreamMessage(1, 2, message.data(), kMaxMessage); }, true},
      {"one byte more", [&](auto& h) { h.onStreamMessage(1, 2, message.data(), kMaxMessage + 1); }, false},
      {"largest volume list", [&](auto& h) { h.onAudioVolumeIndication(speakers.data(), 8190, 0); }, true},
      {"one speaker more", [&](auto& h) { h.onAudioVolumeIndication(speakers.data(), 8191, 0); }, false},
      {"huge recap", [&](auto& h) { h.onRecap(message.data(), static_cast<int>(message.size())); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commons::testing::log_capture capture;
    CapturingHandler packer;
    c.raise(packer);
    if (c.fits) {
      ASSERT_EQ(packer.records.size(), 1u);
      RecordingHost host;
      // A record of the largest size must be readable as well as packable, so it makes the full
      // round trip.
      EXPECT_TRUE(deliverTo(host, true, packer.records[0]));
      EXPECT_EQ(host.size(), 1u);
      EXPECT_FALSE(capture.contains("would pass 65535 bytes"));
    } else {
      EXPECT_TRUE(packer.records.empty());
      EXPECT_EQ(capture.count("would pass 65535 bytes"), 1u);
    }
  }
}

// A null text, a zero length and a negative length each end without a record. Volume without
// speakers differs: it still yields a record, with a count of 0.
TEST(StreamRtcEventHandler, EmptyRecapSendsNothing) {
  CapturingHandler packer;
  packer.onRecap(nullptr, 5);
  packer.onRecap("x", 0);
  packer.onRecap("x", -1);
  EXPECT_TRUE(packer.records.empty());
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
