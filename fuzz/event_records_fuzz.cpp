// Event records: the unpacking half that reads a record back into the host's callback. The first
// input byte picks the event id, the rest is the record (none when it is empty). The record is
// delivered to a plain and to an Ex host that both pack every callback they get again; what they
// pack must be well formed and must deliver and pack to itself once more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "main/stream_rtc_event_handler.h"

namespace {

using namespace tavro::rtc;

constexpr RTC_EVENT kIds[] = {
    RTC_EVENT_LOG,
    RTC_EVENT_ERROR,
    RTC_EVENT_WARNING,
    RTC_EVENT_MEDIA_ENGINE_LOAD_SUCCESS,
    RTC_EVENT_CAMERA_READY,
    RTC_EVENT_MEDIA_ENGINE_START_CALL_SUCCESS,
    RTC_EVENT_VIDEO_STOPPED,
    RTC_EVENT_TRANSPORT_QUALITY,
    RTC_EVENT_AUDIO_QUALITY,
    RTC_EVENT_MEDIA_ENGINE_EVENT,
    RTC_EVENT_AUDIO_DEVICE_STATE_CHANGED,
    RTC_EVENT_API_CALL_EXECUTED,
    RTC_EVENT_VIDEO_DEVICE_STATE_CHANGED,
    RTC_EVENT_REQUEST_CHANNEL_KEY,
    RTC_EVENT_CLIENT_ROLE_CHANGED,
    RTC_EVENT_JOIN_CHANNEL,
    RTC_EVENT_LEAVE_CHANNEL,
    RTC_EVENT_NETWORK_QUALITY,
    RTC_EVENT_USER_OFFLINE,
    RTC_EVENT_RTC_STATS,
    RTC_EVENT_USER_JOINED,
    RTC_EVENT_USER_MUTE_AUDIO,
    RTC_EVENT_USER_MUTE_VIDEO,
    RTC_EVENT_USER_ENABLE_VIDEO,
    RTC_EVENT_LASTMILE_QUALITY,
    RTC_EVENT_AUDIO_EFFECT_FINISHED,
    RTC_EVENT_USER_ENABLE_LOCAL_VIDEO,
    RTC_EVENT_RECAP,
    RTC_EVENT_AUDIO_VOLUME_INDICATION,
    RTC_EVENT_FIRST_REMOTE_VIDEO_FRAME,
    RTC_EVENT_LOCAL_VIDEO_STATS,
    RTC_EVENT_REMOTE_VIDEO_STATS,
    RTC_EVENT_FIRST_LOCAL_VIDEO_FRAME,
    RTC_EVENT_FIRST_REMOTE_VIDEO_DECODED,
    RTC_EVENT_CONNECTION_LOST,
    RTC_EVENT_STREAM_MESSAGE,
    RTC_EVENT_CONNECTION_INTERRUPTED,
    RTC_EVENT_REFRESH_RECORDING_SERVICE_STATUS,
    RTC_EVENT_STREAM_MESSAGE_ERROR,
    RTC_EVENT_VIDEO_SIZE_CHANGED,
    RTC_EVENT_FIRST_LOCAL_AUDIO_FRAME,
    RTC_EVENT_FIRST_REMOTE_AUDIO_FRAME,
    RTC_EVENT_ACTIVE_SPEAKER,
    RTC_EVENT_AUDIO_DEVICE_VOLUME_CHANGED,
    RTC_EVENT_CONNECTION_BANNED,
    static_cast<RTC_EVENT>(4242),  // no such event
};
constexpr size_t kIdCount = sizeof(kIds) / sizeof(kIds[0]);

struct Record {
  RTC_EVENT id;
  bool null;
  std::string bytes;
  bool operator==(const Record& o) const { return id == o.id && null == o.null && bytes == o.bytes; }
};

// A host that packs every callback it gets again. As an Ex host its raw slot declines, so the
// typed callbacks (the Ex-only ones among them) run too.
class Repacker : public StreamRtcEventHandler {
 public:
  explicit Repacker(bool ex) : StreamRtcEventHandler(nullptr, false), ex_(ex) {}
  bool onEvent(RTC_EVENT id, std::string* record) override {
    if (ex_ && expectRaw_) {  // the raw slot, offered first
      expectRaw_ = false;
      return false;
    }
    out.push_back({id, record == nullptr, record ? *record : std::string()});
    return true;
  }
  bool deliverTo(RTC_EVENT id, const char* data, size_t size, bool null) {
    out.clear();
    expectRaw_ = true;
    // An exactly sized heap copy, so that AddressSanitizer sees a read past the record.
    std::string* record = null ? nullptr : new std::string(data, size);
    RtcEventTarget target(this, ex_);
    bool delivered = StreamRtcEventHandler::deliver(target, id, record);
    delete record;
    return delivered;
  }
  std::vector<Record> out;

 private:
  bool ex_;
  bool expectRaw_ = false;
};

void check(bool ok) {
  if (!ok) std::abort();
}

void run(bool ex, RTC_EVENT id, const char* data, size_t size) {
  Repacker host(ex);
  bool delivered = host.deliverTo(id, data, size, size == 0);
  if (!delivered) check(host.out.empty());
  for (const Record& r : host.out) {
    if (r.null) continue;
    check(r.bytes.size() >= 2);
    check((static_cast<unsigned char>(r.bytes[0]) | (static_cast<unsigned char>(r.bytes[1]) << 8)) ==
          static_cast<int>(r.bytes.size()));
    Repacker again(ex);
    check(again.deliverTo(r.id, r.bytes.data(), r.bytes.size(), false));
    check(again.out.size() == 1 && again.out[0] == r);
  }
}

// Sample callbacks, one per record layout, for the seeds.
std::vector<Record> sampleRecords() {
  Repacker p(false);
  RtcStats stats{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11.5, 12.5};
  AudioVolumeInfo speakers[2] = {{1, 10}, {2, 20}};
  p.onError(5, "boom");
  p.onWarning(17, nullptr);
  p.onAudioTransportQuality(1, 2, 3, 4);
  p.onAudioQuality(3, 2, 300, 10);
  p.onMediaEngineEvent(11);
  p.onAudioDeviceStateChanged("mic", 1, 2);
  p.onApiCallExecuted("rtc.api.join_channel", 7);
  p.onClientRoleChanged(CLIENT_ROLE_AUDIENCE, CLIENT_ROLE_BROADCASTER);
  p.onJoinChannelSuccess("channel", 7, 120);
  p.onLeaveChannel(stats);
  p.onNetworkQuality(9, 1, 2);
  p.onUserOffline(11, USER_OFFLINE_DROPPED);
  p.onRtcStats(stats);
  p.onUserJoined(11, 1500);
  p.onUserMuteAudio(5, true);
  p.onLastmileQuality(3);
  p.onRecap("recap", 5);
  p.onAudioVolumeIndication(speakers, 2, 77);
  p.onFirstRemoteVideoFrame(8, 320, 240, 55);
  p.onLocalVideoStats({500, 15});
  p.onRemoteVideoStats({21, 1, 2, 3, 4, 5, 6});
  p.onFirstLocalVideoFrame(640, 480, 33);
  p.onStreamMessage(15, 3, "hello", 5);
  p.onStreamMessageError(15, 3, 117, 4, 5);
  p.onAudioDeviceVolumeChanged(RECORDING_DEVICE, 80, true);
  p.onCameraReady();
  return p.out;
}

}  // namespace

// One seed per sample record: the index of its id, then its bytes.
std::vector<std::string> tavroFuzzSeeds() {
  std::vector<std::string> seeds;
  for (const Record& r : sampleRecords()) {
    size_t index = 0;
    while (index < kIdCount && kIds[index] != r.id) ++index;
    seeds.push_back(std::string(1, static_cast<char>(index)) + r.bytes);
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  RTC_EVENT id = kIds[data[0] % kIdCount];
  std::vector<char> record(data + 1, data + size);
  run(false, id, record.data(), record.size());
  run(true, id, record.data(), record.size());
  return 0;
}
