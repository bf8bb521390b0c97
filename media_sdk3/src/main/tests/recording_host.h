// A host handler that writes down every callback it gets as one line of text, thread-safe, with
// the name of the thread that delivered it.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IRtcEngine.h"

namespace tavro {
namespace rtc {
namespace testing {

// The app ID the tests' engines are made with, and the line a started engine reports.
constexpr char kAppId[] = "0123456789abcdef0123456789abcdef";
// Compared as a whole line, so it must match character for character what add() builds for
// onApiCallExecuted: name, bracket, the two arguments joined by a comma with no space, bracket.
constexpr char kStartLine[] = "onApiCallExecuted(rtc.api.start_engine,0)";

// Typed callbacks go through add(), which turns them into text and stores the line under m_; the
// test thread reads copies or sleeps on cv_ until a line arrives. The public fields below are read
// without the lock, so set them before the engine can deliver callbacks.
class RecordingHost : public IRtcEngineEventHandlerEx {
 public:
  // Ids whose raw record the Ex slot consumes (returns true for).
  std::set<int> consume;
  // Writes down the Ex slot's raw records too, as "onEvent(id,<size>|null)".
  bool recordRaw = false;
  // Runs inside every typed callback, after the line is written down (to block or to re-enter).
  std::function<void(const std::string&)> hook;
  // Runs inside onRtcStats with the record, after the line is written down.
  std::function<void(const RtcStats&)> statsHook;
  // Runs inside the Ex slot, before it answers.
  std::function<void(RTC_EVENT)> rawHook;

  // The copy is made under the lock, so a test can walk through it while callbacks go on adding
  // lines.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }
  // Entry i names the thread that delivered entry i of lines(). The two copies are taken under
  // separate locks, so a callback arriving between the calls can make one longer than the other.
  std::vector<std::string> threads() const {
    std::lock_guard<std::mutex> lock(m_);
    return threads_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(m_);
    return lines_.size();
  }
  // Needs the whole line to be equal and does not wait: false means that the line has not arrived
  // so far.
  bool contains(const std::string& line) const {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  // Waits up to timeout_ms for at least n lines.
  bool waitFor(size_t n, int timeout_ms = 30000) const {
    std::unique_lock<std::mutex> lock(m_);
    // The condition is tested before sleeping, so lines already written count. The result is the
    // condition's last value, which makes false a timeout. The count starts again from zero after
    // clear().
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return lines_.size() >= n; });
  }
  // Waits for a line equal to line.
  bool waitForLine(const std::string& line, int timeout_ms = 30000) const {
    std::unique_lock<std::mutex> lock(m_);
    // A line written before this call also satisfies it. Where a repeated API call gives the same
    // text twice, clear() has to come before the second call, or the wait ends on the first call's
    // line.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const auto& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }
  // Both lists are emptied under one lock, which keeps their entries paired by index.
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    lines_.clear();
    threads_.clear();
  }

  void onJoinChannelSuccess(const char* channel, uid_t uid, int elapsed) override {
    add("onJoinChannelSuccess", channel, uid, elapsed);
  }
  void onRejoinChannelSuccess(const char* channel, uid_t uid, int elapsed) override {
    add("onRejoinChannelSuccess", channel, uid, elapsed);
  }
  // The message goes through text() because it may be null.
  void onWarning(int warn, const char* msg) override { add("onWarning", warn, text(msg)); }
  void onError(int err, const char* msg) override { add("onError", err, text(msg)); }
  void onAudioQuality(uid_t uid, int quality, unsigned short delay, unsigned short input) override {
    add("onAudioQuality", uid, quality, delay, input);
  }
  void onAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int n, int total) override {
    std::ostringstream s;
    // Speakers are joined by spaces into a single argument, so uids 7 and 9 at volumes 30 and 12
    // give "7:30 9:12". The count is written separately, so a null list with a nonzero count stays
    // visible.
    if (!speakers) {
      s << "null";
    } else {
      for (unsigned int i = 0; i < n; ++i) s << (i ? " " : "") << speakers[i].uid << ":" << speakers[i].volume;
    }
    add("onAudioVolumeIndication", s.str(), n, total);
  }
  void onLeaveChannel(const RtcStats& st) override { add("onLeaveChannel", stats(st)); }
  void onRtcStats(const RtcStats& st) override {
    add("onRtcStats", stats(st));
    // Runs after add(), so after the general hook too, on the delivering thread and without the
    // lock held.
    if (statsHook) statsHook(st);
  }
  void onAudioDeviceStateChanged(const char* id, int type, int state) override {
    add("onAudioDeviceStateChanged", id, type, state);
  }
  void onMediaEngineEvent10(int code) override { add("onMediaEngineEvent10", code); }
  void onMediaEngineEvent12(int code) override { add("onMediaEngineEvent12", code); }
  void onMediaEngineEvent13(int code) override { add("onMediaEngineEvent13", code); }
  void onAudioEffectFinished(int id) override { add("onAudioEffectFinished", id); }
  void onVideoDeviceStateChanged(const char* id, int type, int state) override {
    add("onVideoDeviceStateChanged", id, type, state);
  }
  void onNetworkQuality(uid_t uid, int tx, int rx) override { add("onNetworkQuality", uid, tx, rx); }
  void onLastmileQuality(int q) override { add("onLastmileQuality", q); }
  void onFirstLocalVideoFrame(int w, int h, int e) override { add("onFirstLocalVideoFrame", w, h, e); }
  void onFirstRemoteVideoDecoded(uid_t uid, int w, int h, int e) override {
    add("onFirstRemoteVideoDecoded", uid, w, h, e);
  }
  void onVideoSizeChanged(uid_t uid, int w, int h, int f) override { add("onVideoSizeChanged", uid, w, h, f); }
  void onFirstRemoteVideoFrame(uid_t uid, int w, int h, int e) override {
    add("onFirstRemoteVideoFrame", uid, w, h, e);
  }
  void onUserJoined(uid_t uid, int e) override { add("onUserJoined", uid, e); }
  void onUserOffline(uid_t uid, USER_OFFLINE_REASON_TYPE r) override { add("onUserOffline", uid, static_cast<int>(r)); }
  // Flags are streamed as digits: muting user 7 is written as onUserMuteAudio(7,1).
  void onUserMuteAudio(uid_t uid, bool m) override { add("onUserMuteAudio", uid, m); }
  void onUserMuteVideo(uid_t uid, bool m) override { add("onUserMuteVideo", uid, m); }
  void onUserEnableVideo(uid_t uid, bool m) override { add("onUserEnableVideo", uid, m); }
  void onUserEnableLocalVideo(uid_t uid, bool m) override { add("onUserEnableLocalVideo", uid, m); }
  void onApiCallExecuted(const char* api, int error) override { add("onApiCallExecuted", api, error); }
  void onLocalVideoStats(const LocalVideoStats& s) override { add("onLocalVideoStats", s.figure1, s.figure2); }
  void onRemoteVideoStats(const RemoteVideoStats& s) override {
    add("onRemoteVideoStats", s.uid, s.figure1, s.figure2, s.figure3, s.figure4, s.figure5, s.figure6);
  }
  void onCameraReady() override { add("onCameraReady"); }
  void onVideoStopped() override { add("onVideoStopped"); }
  void onConnectionLost() override { add("onConnectionLost"); }
  void onConnectionInterrupted() override { add("onConnectionInterrupted"); }
  void onConnectionBanned() override { add("onConnectionBanned"); }
  void onRefreshRecordingServiceStatus(int status) override { add("onRefreshRecordingServiceStatus", status); }
  void onStreamMessage(uid_t uid, int stream, const char* data, size_t length) override {
    // Built from pointer and length, so the payload needs no terminator and zero bytes inside it
    // are kept.
    add("onStreamMessage", uid, stream, std::string(data, length), length);
  }
  void onStreamMessageError(uid_t uid, int stream, int code, int missed, int cached) override {
    add("onStreamMessageError", uid, stream, code, missed, cached);
  }
  void onMediaEngineLoadSuccess() override { add("onMediaEngineLoadSuccess"); }
  void onMediaEngineStartCallSuccess() override { add("onMediaEngineStartCallSuccess"); }
  void onRequestChannelKey() override { add("onRequestChannelKey"); }
  void onFirstLocalAudioFrame(int e) override { add("onFirstLocalAudioFrame", e); }
  void onFirstRemoteAudioFrame(uid_t uid, int e) override { add("onFirstRemoteAudioFrame", uid, e); }
  void onActiveSpeaker(uid_t uid) override { add("onActiveSpeaker", uid); }
  void onClientRoleChanged(CLIENT_ROLE_TYPE o, CLIENT_ROLE_TYPE n) override {
    add("onClientRoleChanged", static_cast<int>(o), static_cast<int>(n));
  }
  void onAudioDeviceVolumeChanged(MEDIA_DEVICE_TYPE t, int volume, bool muted) override {
    add("onAudioDeviceVolumeChanged", static_cast<int>(t), volume, muted);
  }
  void onAudioTransportQuality(uid_t uid, unsigned int bitrate, unsigned short delay, unsigned short lost) override {
    add("onAudioTransportQuality", uid, bitrate, delay, lost);
  }
  void onVideoTransportQuality(uid_t uid, unsigned int bitrate, unsigned short delay, unsigned short lost) override {
    add("onVideoTransportQuality", uid, bitrate, delay, lost);
  }
  void onRecap(const char* data, int length) override { add("onRecap", std::string(data, length), length); }
  bool onEvent(RTC_EVENT id, std::string* record) override {
    // Called whether or not raw records are written down; blocking here holds back the answer to
    // the engine.
    if (rawHook) rawHook(id);
    if (recordRaw) {
      // The record's size is written, not its bytes, and a null record is told apart from an empty
      // one: "null" against "0".
      add("onEvent", static_cast<int>(id), record ? std::to_string(record->size()) : std::string("null"));
    }
    return consume.count(static_cast<int>(id)) != 0;
  }
  void onMediaEngineEvent(int code) override { add("onMediaEngineEvent", code); }

 private:
  // Streaming a null char pointer is undefined, so it becomes the word null. A message that really
  // reads "null" looks the same in the line.
  static std::string text(const char* s) { return s ? std::string(s) : std::string("null"); }
  // Fields are separated by spaces, not commas, so the whole record stays one argument of the
  // line.
  static std::string stats(const RtcStats& s) {
    std::ostringstream o;
    o << s.duration << " " << s.txBytes << " " << s.rxBytes << " " << s.txKBitRate << " " << s.rxKBitRate << " "
      << s.rate1 << " " << s.rate2 << " " << s.rate3 << " " << s.rate4 << " " << s.users << " " << s.usage1 << " "
      << s.usage2;
    return o.str();
  }

  // The common path of the typed callbacks: format, store under the lock, wake the waiters, then
  // run the hook.
  template <typename... A>
  void add(const char* name, const A&... args) {
    std::ostringstream o;
    o << name << "(";
    // Still zero at the first argument, so no comma goes in front of it. Arguments 7 and 20 to
    // onUserJoined give "onUserJoined(7,20)", and a callback without arguments gives
    // "onCameraReady()".
    int i = 0;
    ((o << (i++ ? "," : "") << args), ...);
    o << ")";
    std::string line = o.str();
    // Zero-filled, so a failed lookup leaves an empty name. Linux thread names take at most 16
    // bytes with the terminator, so 32 is enough.
    char thread[32] = {0};
    pthread_getname_np(pthread_self(), thread, sizeof(thread));
    {
      // The lock ends with this block. The hook may call lines() or cause another callback on the
      // same thread, and locking this non-recursive mutex twice would deadlock.
      std::lock_guard<std::mutex> lock(m_);
      lines_.push_back(line);
      threads_.push_back(thread);
    }
    cv_.notify_all();
    // Comes after the notification, so a waiting test can see the line and go on while the hook
    // still blocks the delivering thread.
    if (hook) hook(line);
  }

  // Mutable, like the condition variable, so that the const readers can lock and wait.
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> threads_;
};

}  // namespace testing
}  // namespace rtc
}  // namespace tavro
