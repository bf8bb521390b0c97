/*
 * Turns handler callbacks into length-prefixed byte records and turns such records back into
 * callbacks. On the way out a callback fills a Writer, send() closes it and passes the string to
 * the virtual onEvent, whose version here goes straight to deliver(); callbacks without arguments
 * skip the Writer and pass null. On the way in deliver() offers the record to an Ex host, then
 * settles the ids without arguments, then reads the fields through a Reader and calls the host.
 * Nothing but matching code ties the two sides together: the order and widths in a packing method
 * must equal those in the deliver() case for the same id, so change both at once.
 */
#include "main/stream_rtc_event_handler.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/log.h"
#include "common/packer.h"

namespace tavro {
namespace rtc {

namespace {

// Statistics block of the leave (13006) and call statistics (13010) records: 40 bytes, so the
// record is 42 bytes long. Rates 1/2 and 3/4 are swapped against RtcStats, usage 2 comes first.
void writeStatsBlock(commons::packer& p, const RtcStats& s, bool leave) {
  // The casts set the layout, since the block is 40 bytes only with these widths: three u32, six
  // u16 and four more 32-bit fields give 12 + 12 + 16. Reader::stats() walks the same sequence.
  p.push(static_cast<uint32_t>(s.duration));
  p.push(static_cast<uint32_t>(s.txBytes));
  p.push(static_cast<uint32_t>(s.rxBytes));
  p.push(static_cast<uint16_t>(s.txKBitRate));
  p.push(static_cast<uint16_t>(s.rxKBitRate));
  auto truncated = [](double v) -> int32_t {
    // Toward zero, as a C cast does; values an int cannot hold (NaN among them) are clamped.
    if (std::isnan(v)) return 0;
    // Converting a double outside the int range is undefined in C++, so both ends are caught
    // before the cast. 37.9 gives 37, -0.5 gives 0 and 3e9 gives 2147483647.
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
  };
  // A leave record carries zeros for rates and usages whatever the struct holds. The fields are
  // still written, so both kinds of record have the same size and the user count stays at the same
  // offset.
  p.push(static_cast<uint16_t>(leave ? 0 : s.rate2));
  p.push(static_cast<uint16_t>(leave ? 0 : s.rate1));
  p.push(static_cast<uint16_t>(leave ? 0 : s.rate4));
  p.push(static_cast<uint16_t>(leave ? 0 : s.rate3));
  p.push(static_cast<uint32_t>(0));  // reserved
  // Both arms are 32-bit ints, so the zero of a leave record takes four bytes just like a real
  // usage figure.
  p.push(leave ? 0 : truncated(s.usage2));
  p.push(leave ? 0 : truncated(s.usage1));
  p.push(static_cast<uint32_t>(s.users));
}

// Bounds-checked reader of one record. The length field must match the record's size; every read
// past the end fails the reader, which then yields zeros and stays failed.
class Reader {
 public:
  // An oversized record is handed to the unpacker with length 0, because the cast to 16 bits would
  // wrap: 65540 would become 4. The unpacker is given the record's own bytes, so the string must
  // stay in place and unchanged while the Reader is in use.
  explicit Reader(const std::string* record)
      : u_(record ? record->data() : nullptr,
           static_cast<uint16_t>(record && record->size() <= commons::packer::kMaxFrame ? record->size() : 0)) {
    size_t size = record ? record->size() : 0;
    // Works on the real size, not the one given to the unpacker. The pop also consumes the length
    // field, which leaves the first field of the event as the next read. A null record counts as
    // size 0 and fails here, so an event that needs fields is dropped when it comes without a
    // record.
    if (size < 2 || size > commons::packer::kMaxFrame || u_.pop_uint16() != size) bad_ = true;
  }
  // Tells only whether the reads so far succeeded, so ask after the last field. Bytes left over
  // behind that field do not make it false.
  bool ok() const { return !bad_ && !u_.failed(); }

  uint8_t u8() { return u_.pop_uint8(); }
  uint16_t u16() { return u_.pop_uint16(); }
  uint32_t u32() { return u_.pop_uint32(); }
  int32_t i32() { return u_.pop<int32_t>(); }
  std::string str() { return u_.pop_string(); }
  // A count of items that take item_bytes each; more than the remaining bytes hold fails.
  uint16_t count(size_t itemBytes) { return u_.pop_count(itemBytes); }

  void stats(RtcStats& s, bool leave) {
    // Resets the caller's struct first, so on a leave record the rates and usages keep their
    // initial values instead of older contents.
    s = RtcStats{};
    s.duration = u32();
    s.txBytes = u32();
    s.rxBytes = u32();
    s.txKBitRate = u16();
    s.rxKBitRate = u16();
    // Each declarator is a full expression, so these reads run left to right. Written as arguments
    // of a single call their order would be unspecified, and fields could change places.
    uint16_t rate2 = u16(), rate1 = u16(), rate4 = u16(), rate3 = u16();
    (void)u32();  // reserved
    int32_t usage2 = i32(), usage1 = i32();
    s.users = u32();
    // The rate and usage fields are read above even for a leave record, since skipping them would
    // shift the user count. Only storing them depends on the flag. Usages come back as whole
    // numbers: 37.9 was packed as 37.
    if (!leave) {
      s.rate1 = rate1;
      s.rate2 = rate2;
      s.rate3 = rate3;
      s.rate4 = rate4;
      s.usage1 = usage1;
      s.usage2 = usage2;
    }
  }

 private:
  commons::unpacker u_;
  bool bad_ = false;
};

// Returns false so that a case in deliver() can log and leave with a single return statement.
bool dropMalformed(RTC_EVENT id, const std::string* record) {
  commons::log(commons::log_warning, "drop event %d: malformed record of %zu bytes", static_cast<int>(id),
               record ? record->size() : static_cast<size_t>(0));
  return false;
}

const char* textOrEmpty(const char* s) { return s ? s : ""; }

}  // namespace

// Builds one record: the packer's zeroed buffer with the length field left for finish().
class StreamRtcEventHandler::Writer {
 public:
  // The method name picks the width on the wire. Arguments convert to the parameter type before
  // put() sees them, so a plain int literal such as the 1 in u8(1) still takes one byte.
  Writer& u8(uint8_t v) { return put(v); }
  Writer& u16(uint16_t v) { return put(v); }
  Writer& u32(uint32_t v) { return put(v); }
  Writer& i32(int32_t v) { return put(v); }
  Writer& str(const char* data, size_t n) {
    // The u16 count would wrap for a longer text, 65540 becoming 4, and the record would look
    // valid. The flag is kept instead, the rest of the chain runs on, and finish() refuses the
    // record.
    if (n > commons::packer::kMaxFrame) {
      tooLong_ = true;
      return *this;
    }
    p_.push(static_cast<uint16_t>(n));
    if (n) p_.push(data, n);
    return *this;
  }
  Writer& str(const char* text) {
    // Null becomes an empty text before strlen, which may not be given null. The reader therefore
    // cannot tell null from empty.
    text = textOrEmpty(text);
    return str(text, std::strlen(text));
  }
  Writer& stats(const RtcStats& s, bool leave) {
    writeStatsBlock(p_, s, leave);
    return *this;
  }
  // False when the record cannot be represented (it would pass 65,535 bytes).
  bool finish(std::string& out) {
    // The packer must be finished before its buffer is copied, as this step fills in the length
    // field. A refused record leaves out untouched; an accepted one is a copy, independent of the
    // Writer's lifetime.
    p_.finish();
    if (tooLong_ || p_.overflow()) return false;
    out.assign(p_.buffer(), p_.length());
    return true;
  }

 private:
  template <typename T>
  Writer& put(T v) {
    p_.push(v);
    return *this;
  }
  commons::packer p_;
  bool tooLong_ = false;
};

// The cast is tried only when the host sets the flag, so an Ex object passed with isEx false is
// treated as a plain handler. With the flag set on a plain handler the typed callbacks still work
// and only the extended ones are lost. A null handler is accepted without a log line.
RtcEventTarget::RtcEventTarget(IRtcEngineEventHandler* h, bool isEx)
    : handler(h), exHandler(isEx && h ? dynamic_cast<IRtcEngineEventHandlerEx*>(h) : nullptr) {
  if (isEx && h && !exHandler) {
    commons::log(commons::log_warning, "event handler is not an extended handler; extended events are not delivered");
  }
}

StreamRtcEventHandler::StreamRtcEventHandler(IRtcEngineEventHandler* handler, bool isEx)
    : target_(std::make_shared<const RtcEventTarget>(handler, isEx)) {}

StreamRtcEventHandler::~StreamRtcEventHandler() = default;

void StreamRtcEventHandler::send(RTC_EVENT id, Writer& writer) {
  // The string lives only until this method returns, so an onEvent override that wants to keep the
  // record has to take over or copy its contents. The result of onEvent is not passed on to the
  // callback's caller.
  std::string record;
  if (!writer.finish(record)) {
    commons::log(commons::log_warning, "drop event %d: its record would pass 65535 bytes", static_cast<int>(id));
    return;
  }
  onEvent(id, &record);
}

// ---- Packing half ------------------------------------------------------------------------------

void StreamRtcEventHandler::onJoinChannelSuccess(const char* channel, uid_t uid, int elapsed) {
  Writer w;
  // Join and rejoin share one id and differ in this last byte, which deliver() uses to pick the
  // callback. For channel "abc" the record is 2 + 2 + 3 + 4 + 4 + 1 = 16 bytes long.
  w.str(channel).u32(uid).i32(elapsed).u8(1);
  send(RTC_EVENT_JOIN_CHANNEL, w);
}

void StreamRtcEventHandler::onRejoinChannelSuccess(const char* channel, uid_t uid, int elapsed) {
  Writer w;
  w.str(channel).u32(uid).i32(elapsed).u8(0);
  send(RTC_EVENT_JOIN_CHANNEL, w);
}

void StreamRtcEventHandler::onWarning(int warn, const char* msg) {
  Writer w;
  // A null message travels as an empty text, and deliver() hands an empty text to the host as
  // null.
  w.i32(warn).str(msg);
  send(RTC_EVENT_WARNING, w);
}

void StreamRtcEventHandler::onError(int err, const char* msg) {
  Writer w;
  w.i32(err).str(msg);
  send(RTC_EVENT_ERROR, w);
}

void StreamRtcEventHandler::onAudioQuality(uid_t uid, int quality, unsigned short delay, unsigned short gradeInput) {
  Writer w;
  w.u32(uid).i32(quality).u16(delay).u16(gradeInput);
  send(RTC_EVENT_AUDIO_QUALITY, w);
}

void StreamRtcEventHandler::onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int speakerNumber,
                                                    int totalVolume) {
  // A null list is sent as an empty one, so the loop below never reads through it, whatever count
  // came along.
  if (!speakers) speakerNumber = 0;
  if (speakerNumber > 0xFFFF) {
    // The count field cannot describe the list, and the entries could not fit anyway.
    commons::log(commons::log_warning, "drop event %d: its record would pass 65535 bytes",
                 static_cast<int>(RTC_EVENT_AUDIO_VOLUME_INDICATION));
    return;
  }
  Writer w;
  // The total goes before the count although it is the last argument, which keeps the count next
  // to its entries. Two speakers give 2 + 4 + 2 + 2 * 8 = 24 bytes. The record has room for 8190
  // entries; a longer list that passed the check above is refused in finish().
  w.i32(totalVolume).u16(static_cast<uint16_t>(speakerNumber));
  for (unsigned int i = 0; i < speakerNumber; ++i) w.u32(speakers[i].uid).u32(speakers[i].volume);
  send(RTC_EVENT_AUDIO_VOLUME_INDICATION, w);
}

void StreamRtcEventHandler::onLeaveChannel(const RtcStats& stats) {
  Writer w;
  // The flag zeroes the rates and usages; deliver() derives the same flag from the event id.
  w.stats(stats, true);
  send(RTC_EVENT_LEAVE_CHANNEL, w);
}

void StreamRtcEventHandler::onRtcStats(const RtcStats& stats) {
  Writer w;
  w.stats(stats, false);
  send(RTC_EVENT_RTC_STATS, w);
}

void StreamRtcEventHandler::onAudioDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) {
  Writer w;
  w.str(deviceId).i32(deviceType).i32(deviceState);
  send(RTC_EVENT_AUDIO_DEVICE_STATE_CHANGED, w);
}

void StreamRtcEventHandler::onAudioEffectFinished(int soundId) {
  Writer w;
  w.i32(soundId);
  send(RTC_EVENT_AUDIO_EFFECT_FINISHED, w);
}

void StreamRtcEventHandler::onVideoDeviceStateChanged(const char* deviceId, int deviceType, int deviceState) {
  Writer w;
  w.str(deviceId).i32(deviceType).i32(deviceState);
  send(RTC_EVENT_VIDEO_DEVICE_STATE_CHANGED, w);
}

void StreamRtcEventHandler::onNetworkQuality(uid_t uid, int txQuality, int rxQuality) {
  Writer w;
  w.u32(uid).i32(txQuality).i32(rxQuality);
  send(RTC_EVENT_NETWORK_QUALITY, w);
}

void StreamRtcEventHandler::onLastmileQuality(int quality) {
  Writer w;
  w.i32(quality);
  send(RTC_EVENT_LASTMILE_QUALITY, w);
}

void StreamRtcEventHandler::onFirstLocalVideoFrame(int width, int height, int elapsed) {
  Writer w;
  w.i32(width).i32(height).i32(elapsed);
  send(RTC_EVENT_FIRST_LOCAL_VIDEO_FRAME, w);
}

void StreamRtcEventHandler::onFirstRemoteVideoDecoded(uid_t uid, int width, int height, int elapsed) {
  Writer w;
  w.u32(uid).i32(width).i32(height).i32(elapsed);
  send(RTC_EVENT_FIRST_REMOTE_VIDEO_DECODED, w);
}

void StreamRtcEventHandler::onVideoSizeChanged(uid_t uid, int width, int height, int fourth) {
  Writer w;
  // Same layout as the two first-remote-frame events, whose last field is the elapsed time. All
  // three are read by one case in deliver(), so their fields must change together.
  w.u32(uid).i32(width).i32(height).i32(fourth);
  send(RTC_EVENT_VIDEO_SIZE_CHANGED, w);
}

void StreamRtcEventHandler::onFirstRemoteVideoFrame(uid_t uid, int width, int height, int elapsed) {
  Writer w;
  w.u32(uid).i32(width).i32(height).i32(elapsed);
  send(RTC_EVENT_FIRST_REMOTE_VIDEO_FRAME, w);
}

void StreamRtcEventHandler::onUserJoined(uid_t uid, int elapsed) {
  Writer w;
  w.u32(uid).i32(elapsed);
  send(RTC_EVENT_USER_JOINED, w);
}

void StreamRtcEventHandler::onUserOffline(uid_t uid, USER_OFFLINE_REASON_TYPE reason) {
  Writer w;
  // Enums are widened to a fixed 32-bit field, which makes the layout independent of the type the
  // enum is stored in. deliver() casts the number back.
  w.u32(uid).i32(static_cast<int32_t>(reason));
  send(RTC_EVENT_USER_OFFLINE, w);
}

void StreamRtcEventHandler::onUserMuteAudio(uid_t uid, bool muted) {
  Writer w;
  // A bool takes one byte, and the reading side takes any nonzero value as true. The four on/off
  // events of a user share this layout and one case in deliver().
  w.u32(uid).u8(muted ? 1 : 0);
  send(RTC_EVENT_USER_MUTE_AUDIO, w);
}

void StreamRtcEventHandler::onUserMuteVideo(uid_t uid, bool muted) {
  Writer w;
  w.u32(uid).u8(muted ? 1 : 0);
  send(RTC_EVENT_USER_MUTE_VIDEO, w);
}

void StreamRtcEventHandler::onUserEnableVideo(uid_t uid, bool enabled) {
  Writer w;
  w.u32(uid).u8(enabled ? 1 : 0);
  send(RTC_EVENT_USER_ENABLE_VIDEO, w);
}

void StreamRtcEventHandler::onUserEnableLocalVideo(uid_t uid, bool enabled) {
  Writer w;
  w.u32(uid).u8(enabled ? 1 : 0);
  send(RTC_EVENT_USER_ENABLE_LOCAL_VIDEO, w);
}

void StreamRtcEventHandler::onApiCallExecuted(const char* api, int error) {
  Writer w;
  w.str(api).i32(error);
  send(RTC_EVENT_API_CALL_EXECUTED, w);
}

void StreamRtcEventHandler::onLocalVideoStats(const LocalVideoStats& stats) {
  Writer w;
  w.u32(stats.figure1).u32(stats.figure2);
  send(RTC_EVENT_LOCAL_VIDEO_STATS, w);
}

void StreamRtcEventHandler::onRemoteVideoStats(const RemoteVideoStats& stats) {
  Writer w;
  w.u32(stats.uid).u32(stats.figure1).u32(stats.figure2).u32(stats.figure3).u32(stats.figure4).u32(stats.figure5).u32(
      stats.figure6);
  send(RTC_EVENT_REMOTE_VIDEO_STATS, w);
}

// These callbacks have nothing to pack, so they bypass send(). An Ex host gets a null record with
// the id, and deliver() settles them in its first switch, before a Reader would reject the null.
void StreamRtcEventHandler::onCameraReady() { onEvent(RTC_EVENT_CAMERA_READY, nullptr); }
void StreamRtcEventHandler::onVideoStopped() { onEvent(RTC_EVENT_VIDEO_STOPPED, nullptr); }
void StreamRtcEventHandler::onConnectionLost() { onEvent(RTC_EVENT_CONNECTION_LOST, nullptr); }
void StreamRtcEventHandler::onConnectionInterrupted() { onEvent(RTC_EVENT_CONNECTION_INTERRUPTED, nullptr); }
void StreamRtcEventHandler::onConnectionBanned() { onEvent(RTC_EVENT_CONNECTION_BANNED, nullptr); }
void StreamRtcEventHandler::onMediaEngineLoadSuccess() { onEvent(RTC_EVENT_MEDIA_ENGINE_LOAD_SUCCESS, nullptr); }
void StreamRtcEventHandler::onMediaEngineStartCallSuccess() {
  onEvent(RTC_EVENT_MEDIA_ENGINE_START_CALL_SUCCESS, nullptr);
}
void StreamRtcEventHandler::onRequestChannelKey() { onEvent(RTC_EVENT_REQUEST_CHANNEL_KEY, nullptr); }

void StreamRtcEventHandler::onRefreshRecordingServiceStatus(int status) {
  Writer w;
  w.i32(status);
  send(RTC_EVENT_REFRESH_RECORDING_SERVICE_STATUS, w);
}

void StreamRtcEventHandler::onStreamMessage(uid_t uid, int streamId, const char* data, size_t length) {
  Writer w;
  // The payload is binary: its length is passed along, so zero bytes inside it survive. Null data
  // forces the length to 0 and the empty message is still sent. The largest payload that fits is
  // 65535 - 2 - 4 - 4 - 2 = 65523 bytes.
  w.u32(uid).i32(streamId).str(data ? data : "", data ? length : 0);
  send(RTC_EVENT_STREAM_MESSAGE, w);
}

void StreamRtcEventHandler::onStreamMessageError(uid_t uid, int streamId, int code, int missed, int cached) {
  Writer w;
  w.u32(uid).i32(streamId).i32(code).i32(missed).i32(cached);
  send(RTC_EVENT_STREAM_MESSAGE_ERROR, w);
}

void StreamRtcEventHandler::onFirstLocalAudioFrame(int elapsed) {
  Writer w;
  w.i32(elapsed);
  send(RTC_EVENT_FIRST_LOCAL_AUDIO_FRAME, w);
}

void StreamRtcEventHandler::onFirstRemoteAudioFrame(uid_t uid, int elapsed) {
  Writer w;
  w.u32(uid).i32(elapsed);
  send(RTC_EVENT_FIRST_REMOTE_AUDIO_FRAME, w);
}

void StreamRtcEventHandler::onActiveSpeaker(uid_t uid) {
  Writer w;
  w.u32(uid);
  send(RTC_EVENT_ACTIVE_SPEAKER, w);
}

void StreamRtcEventHandler::onClientRoleChanged(CLIENT_ROLE_TYPE oldRole, CLIENT_ROLE_TYPE newRole) {
  Writer w;
  w.i32(static_cast<int32_t>(oldRole)).i32(static_cast<int32_t>(newRole));
  send(RTC_EVENT_CLIENT_ROLE_CHANGED, w);
}

void StreamRtcEventHandler::onAudioDeviceVolumeChanged(MEDIA_DEVICE_TYPE deviceType, int volume, bool muted) {
  Writer w;
  w.i32(static_cast<int32_t>(deviceType)).i32(volume).u8(muted ? 1 : 0);
  send(RTC_EVENT_AUDIO_DEVICE_VOLUME_CHANGED, w);
}

void StreamRtcEventHandler::onAudioTransportQuality(uid_t uid, unsigned int bitrate, unsigned short delay,
                                                    unsigned short lost) {
  Writer w;
  // Audio and video share one id. The kind byte comes first, 1 here and 0 for video, and the
  // remaining fields are the same.
  w.u8(1).u32(uid).u32(bitrate).u16(delay).u16(lost);
  send(RTC_EVENT_TRANSPORT_QUALITY, w);
}

void StreamRtcEventHandler::onVideoTransportQuality(uid_t uid, unsigned int bitrate, unsigned short delay,
                                                    unsigned short lost) {
  Writer w;
  w.u8(0).u32(uid).u32(bitrate).u16(delay).u16(lost);
  send(RTC_EVENT_TRANSPORT_QUALITY, w);
}

void StreamRtcEventHandler::onRecap(const char* recapData, int length) {
  // An empty recap produces no event at all, unlike an empty stream message. The test also keeps a
  // negative length from turning into a huge size_t in the cast below.
  if (!recapData || length <= 0) return;
  Writer w;
  w.str(recapData, static_cast<size_t>(length));
  send(RTC_EVENT_RECAP, w);
}

void StreamRtcEventHandler::onMediaEngineEvent(int code) {
  Writer w;
  w.i32(code);
  send(RTC_EVENT_MEDIA_ENGINE_EVENT, w);
}

bool StreamRtcEventHandler::onEvent(RTC_EVENT id, std::string* record) { return deliver(*target_, id, record); }

// ---- Unpacking half ----------------------------------------------------------------------------

bool StreamRtcEventHandler::deliver(const RtcEventTarget& target, RTC_EVENT id, std::string* record) {
  // Only the target passed in is used, no handler object, so the call does not depend on one being
  // alive.
  IRtcEngineEventHandler* h = target.handler;
  IRtcEngineEventHandlerEx* ex = target.exHandler;
  if (!h) return false;
  // The Ex host comes before any check of the record, so it is also offered malformed records and
  // ids unknown to the switches below. When it returns false, the typed path goes on with the same
  // string.
  if (ex && ex->onEvent(id, record)) return true;

  switch (id) {  // no arguments, no record to read
    // Only an Ex host can see this event, through the raw offer above. For others it counts as
    // handled, without a callback.
    case RTC_EVENT_LOG:
      return true;
    case RTC_EVENT_MEDIA_ENGINE_LOAD_SUCCESS:
      h->onMediaEngineLoadSuccess();
      return true;
    case RTC_EVENT_CAMERA_READY:
      h->onCameraReady();
      return true;
    case RTC_EVENT_MEDIA_ENGINE_START_CALL_SUCCESS:
      h->onMediaEngineStartCallSuccess();
      return true;
    case RTC_EVENT_VIDEO_STOPPED:
      h->onVideoStopped();
      return true;
    case RTC_EVENT_REQUEST_CHANNEL_KEY:
      h->onRequestChannelKey();
      return true;
    case RTC_EVENT_CONNECTION_LOST:
      h->onConnectionLost();
      return true;
    case RTC_EVENT_CONNECTION_INTERRUPTED:
      h->onConnectionInterrupted();
      return true;
    case RTC_EVENT_CONNECTION_BANNED:
      h->onConnectionBanned();
      return true;
    default:
      break;
  }

  // From here on a record is required.
  Reader r(record);
  // Every case reads all its fields first and calls the host only when they were all there.
#define TAVRO_RECORD_READ_OK() \
  if (!r.ok()) return dropMalformed(id, record)

  switch (id) {
    case RTC_EVENT_ERROR:
    case RTC_EVENT_WARNING: {
      int32_t code = r.i32();
      std::string msg = r.str();
      TAVRO_RECORD_READ_OK();
      // Errors and warnings without text reach the host as null, while channel, device and api
      // names arrive as an empty string. The pointer leads into a local string and is valid only
      // during the callback.
      const char* text = msg.empty() ? nullptr : msg.c_str();
      if (id == RTC_EVENT_ERROR) {
        h->onError(code, text);
      } else {
        h->onWarning(code, text);
      }
      return true;
    }
    case RTC_EVENT_TRANSPORT_QUALITY: {
      uint8_t kind = r.u8();
      uint32_t uid = r.u32(), bitrate = r.u32();
      uint16_t delay = r.u16(), loss = r.u16();
      TAVRO_RECORD_READ_OK();
      // Tested after the read check, so a malformed record is logged and gives false for a plain
      // host too. A well-formed one counts as handled even though nobody is called.
      if (!ex) return true;  // Ex hosts only
      if (kind != 0) {
        ex->onAudioTransportQuality(uid, bitrate, delay, loss);
      } else {
        ex->onVideoTransportQuality(uid, bitrate, delay, loss);
      }
      return true;
    }
    case RTC_EVENT_AUDIO_QUALITY: {
      uint32_t uid = r.u32();
      int32_t quality = r.i32();
      uint16_t delay = r.u16(), input = r.u16();
      TAVRO_RECORD_READ_OK();
      h->onAudioQuality(uid, quality, delay, input);
      return true;
    }
    case RTC_EVENT_MEDIA_ENGINE_EVENT: {
      int32_t code = r.i32();
      TAVRO_RECORD_READ_OK();
      // Codes 10, 12 and 13 have callbacks of their own in the plain interface, so every host gets
      // them and an Ex host does not see them through onMediaEngineEvent. Code 11, for example,
      // goes to an Ex host only and is passed over for a plain one.
      if (code == 10) {
        h->onMediaEngineEvent10(code);
      } else if (code == 12) {
        h->onMediaEngineEvent12(code);
      } else if (code == 13) {
        h->onMediaEngineEvent13(code);
      } else if (ex) {
        ex->onMediaEngineEvent(code);
      }
      return true;
    }
    case RTC_EVENT_AUDIO_DEVICE_STATE_CHANGED:
    case RTC_EVENT_VIDEO_DEVICE_STATE_CHANGED: {
      std::string device = r.str();
      int32_t first = r.i32(), second = r.i32();
      TAVRO_RECORD_READ_OK();
      if (id == RTC_EVENT_AUDIO_DEVICE_STATE_CHANGED) {
        h->onAudioDeviceStateChanged(device.c_str(), first, second);
      } else {
        h->onVideoDeviceStateChanged(device.c_str(), first, second);
      }
      return true;
    }
    case RTC_EVENT_API_CALL_EXECUTED: {
      std::string api = r.str();
      int32_t error = r.i32();
      TAVRO_RECORD_READ_OK();
      h->onApiCallExecuted(api.c_str(), error);
      return true;
    }
    case RTC_EVENT_CLIENT_ROLE_CHANGED: {
      int32_t oldRole = r.i32(), newRole = r.i32();
      TAVRO_RECORD_READ_OK();
      h->onClientRoleChanged(static_cast<CLIENT_ROLE_TYPE>(oldRole), static_cast<CLIENT_ROLE_TYPE>(newRole));
      return true;
    }
    case RTC_EVENT_JOIN_CHANNEL: {
      std::string channel = r.str();
      uint32_t uid = r.u32();
      int32_t elapsed = r.i32();
      uint8_t first = r.u8();
      TAVRO_RECORD_READ_OK();
      // Nonzero is a first join, zero a rejoin, as the two packing methods write it.
      if (first != 0) {
        h->onJoinChannelSuccess(channel.c_str(), uid, elapsed);
      } else {
        h->onRejoinChannelSuccess(channel.c_str(), uid, elapsed);
      }
      return true;
    }
    case RTC_EVENT_LEAVE_CHANNEL:
    case RTC_EVENT_RTC_STATS: {
      RtcStats stats;
      // Both ids have the same field layout, so the flag decides only which values are kept, not
      // where they are read.
      r.stats(stats, id == RTC_EVENT_LEAVE_CHANNEL);
      TAVRO_RECORD_READ_OK();
      if (id == RTC_EVENT_LEAVE_CHANNEL) {
        h->onLeaveChannel(stats);
      } else {
        h->onRtcStats(stats);
      }
      return true;
    }
    case RTC_EVENT_NETWORK_QUALITY: {
      uint32_t uid = r.u32();
      int32_t tx = r.i32(), rx = r.i32();
      TAVRO_RECORD_READ_OK();
      h->onNetworkQuality(uid, tx, rx);
      return true;
    }
    case RTC_EVENT_USER_OFFLINE: {
      uint32_t uid = r.u32();
      int32_t reason = r.i32();
      TAVRO_RECORD_READ_OK();
      h->onUserOffline(uid, static_cast<USER_OFFLINE_REASON_TYPE>(reason));
      return true;
    }
    case RTC_EVENT_USER_JOINED: {
      uint32_t uid = r.u32();
      int32_t elapsed = r.i32();
      TAVRO_RECORD_READ_OK();
      h->onUserJoined(uid, elapsed);
      return true;
    }
    case RTC_EVENT_USER_MUTE_AUDIO:
    case RTC_EVENT_USER_MUTE_VIDEO:
    case RTC_EVENT_USER_ENABLE_VIDEO:
    case RTC_EVENT_USER_ENABLE_LOCAL_VIDEO: {
      uint32_t uid = r.u32();
      // Read the uid first: the flag is the byte behind it for all four ids.
      bool on = r.u8() != 0;
      TAVRO_RECORD_READ_OK();
      if (id == RTC_EVENT_USER_MUTE_AUDIO) {
        h->onUserMuteAudio(uid, on);
      } else if (id == RTC_EVENT_USER_MUTE_VIDEO) {
        h->onUserMuteVideo(uid, on);
      } else if (id == RTC_EVENT_USER_ENABLE_VIDEO) {
        h->onUserEnableVideo(uid, on);
      } else {
        h->onUserEnableLocalVideo(uid, on);
      }
      return true;
    }
    case RTC_EVENT_LASTMILE_QUALITY:
    case RTC_EVENT_AUDIO_EFFECT_FINISHED:
    case RTC_EVENT_REFRESH_RECORDING_SERVICE_STATUS:
    case RTC_EVENT_FIRST_LOCAL_AUDIO_FRAME: {
      // These four events consist of a single 32-bit value, so only the choice of callback
      // differs.
      int32_t value = r.i32();
      TAVRO_RECORD_READ_OK();
      if (id == RTC_EVENT_LASTMILE_QUALITY) {
        h->onLastmileQuality(value);
      } else if (id == RTC_EVENT_AUDIO_EFFECT_FINISHED) {
        h->onAudioEffectFinished(value);
      } else if (id == RTC_EVENT_REFRESH_RECORDING_SERVICE_STATUS) {
        h->onRefreshRecordingServiceStatus(value);
      } else {
        h->onFirstLocalAudioFrame(value);
      }
      return true;
    }
    case RTC_EVENT_RECAP: {
      std::string data = r.str();
      TAVRO_RECORD_READ_OK();
      // The data pointer has no life beyond this call, and the size is at most a u16 count, so it
      // fits an int. For a plain host the record is read, checked and then passed over.
      if (ex) ex->onRecap(data.data(), static_cast<int>(data.size()));
      return true;
    }
    case RTC_EVENT_AUDIO_VOLUME_INDICATION: {
      int32_t total = r.i32();
      // Eight bytes per entry, a u32 uid and a u32 volume. The count is held against the remaining
      // bytes before the vector is sized: a count of 3 with only 20 bytes left fails, as it needs
      // 24.
      uint16_t n = r.count(8);
      std::vector<AudioVolumeInfo> speakers(n);
      for (auto& s : speakers) {
        s.uid = r.u32();
        s.volume = r.u32();
      }
      TAVRO_RECORD_READ_OK();
      // An empty list is given to the host as null with count 0, the same form the packing side
      // accepts.
      h->onAudioVolumeIndication(n ? speakers.data() : nullptr, n, total);
      return true;
    }
    case RTC_EVENT_FIRST_REMOTE_VIDEO_FRAME:
    case RTC_EVENT_FIRST_REMOTE_VIDEO_DECODED:
    case RTC_EVENT_VIDEO_SIZE_CHANGED: {
      uint32_t uid = r.u32();
      // The last value is the elapsed time for the two first-frame events and the fourth argument
      // of the size change.
      int32_t width = r.i32(), height = r.i32(), fourth = r.i32();
      TAVRO_RECORD_READ_OK();
      if (id == RTC_EVENT_FIRST_REMOTE_VIDEO_FRAME) {
        h->onFirstRemoteVideoFrame(uid, width, height, fourth);
      } else if (id == RTC_EVENT_FIRST_REMOTE_VIDEO_DECODED) {
        h->onFirstRemoteVideoDecoded(uid, width, height, fourth);
      } else {
        h->onVideoSizeChanged(uid, width, height, fourth);
      }
      return true;
    }
    case RTC_EVENT_LOCAL_VIDEO_STATS: {
      LocalVideoStats stats;
      // Fields are assigned one by one in the order onLocalVideoStats() writes them, so the order
      // of the struct's members does not matter.
      stats.figure1 = r.u32();
      stats.figure2 = r.u32();
      TAVRO_RECORD_READ_OK();
      h->onLocalVideoStats(stats);
      return true;
    }
    case RTC_EVENT_REMOTE_VIDEO_STATS: {
      RemoteVideoStats stats;
      // Seven u32 fields, 30 bytes with the length field. The order must follow
      // onRemoteVideoStats().
      stats.uid = r.u32();
      stats.figure1 = r.u32();
      stats.figure2 = r.u32();
      stats.figure3 = r.u32();
      stats.figure4 = r.u32();
      stats.figure5 = r.u32();
      stats.figure6 = r.u32();
      TAVRO_RECORD_READ_OK();
      h->onRemoteVideoStats(stats);
      return true;
    }
    case RTC_EVENT_FIRST_LOCAL_VIDEO_FRAME: {
      int32_t width = r.i32(), height = r.i32(), elapsed = r.i32();
      TAVRO_RECORD_READ_OK();
      h->onFirstLocalVideoFrame(width, height, elapsed);
      return true;
    }
    case RTC_EVENT_STREAM_MESSAGE: {
      uint32_t uid = r.u32();
      int32_t stream = r.i32();
      std::string data = r.str();
      TAVRO_RECORD_READ_OK();
      // Size and pointer go together, as the payload may contain zero bytes. The host has to copy
      // what it wants to keep, since the string ends with this case. An empty message arrives with
      // size 0 and a non-null pointer.
      h->onStreamMessage(uid, stream, data.data(), data.size());
      return true;
    }
    case RTC_EVENT_STREAM_MESSAGE_ERROR: {
      uint32_t uid = r.u32();
      // Four neighbouring fields of the same type: a swap here would compile and go unnoticed, so
      // compare with onStreamMessageError() when changing it.
      int32_t stream = r.i32(), code = r.i32(), missed = r.i32(), cached = r.i32();
      TAVRO_RECORD_READ_OK();
      h->onStreamMessageError(uid, stream, code, missed, cached);
      return true;
    }
    case RTC_EVENT_FIRST_REMOTE_AUDIO_FRAME: {
      uint32_t uid = r.u32();
      int32_t elapsed = r.i32();
      TAVRO_RECORD_READ_OK();
      h->onFirstRemoteAudioFrame(uid, elapsed);
      return true;
    }
    case RTC_EVENT_ACTIVE_SPEAKER: {
      uint32_t uid = r.u32();
      TAVRO_RECORD_READ_OK();
      h->onActiveSpeaker(uid);
      return true;
    }
    case RTC_EVENT_AUDIO_DEVICE_VOLUME_CHANGED: {
      int32_t type = r.i32(), volume = r.i32();
      bool muted = r.u8() != 0;
      TAVRO_RECORD_READ_OK();
      h->onAudioDeviceVolumeChanged(static_cast<MEDIA_DEVICE_TYPE>(type), volume, muted);
      return true;
    }
    default:
      // An unknown id gives false like a malformed record, but without a log line.
      return false;
  }
#undef TAVRO_RECORD_READ_OK
}

}  // namespace rtc
}  // namespace tavro
