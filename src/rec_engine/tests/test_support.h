// Shared pieces of the librec tests: temporary folders, a host handler that
// records every callback, a router double that keeps what the engine writes,
// and file polling for the stand-in recorder's logs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ITavroRecordingEngine.h"
#include "base/packer.h"
#include "base/pipe_router.h"

namespace librec_test {

// A fresh folder below /tmp, removed with everything in it at the end.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
std::vector<std::string> read_lines(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool is_dir(const std::string& path);
// Polls until pred() holds or timeout_ms passed; returns pred().
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 10000);
// Lines of a file that start with "<any> <uri>" as the stand-in writes them.
std::vector<std::string> received_with_uri(const std::string& path, int uri);
// "YYYYMMDD/<cname>_HHMMSS/" of a clock reading, UTC.
std::string dated_folder(time_t t, const std::string& cname);

// One recorded callback.
struct event {
  std::string name;  // "error", "leave", "joined", "offline", "audio", "video", "in_channel"
  int64_t a = 0;     // error code, leave code, uid
  int64_t b = 0;     // stat code, reason
  std::string text;  // joined: recording folder; in_channel: channel name
  std::thread::id thread;
};

struct video_copy {
  uint32_t uid = 0;
  tavro::recording::VIDEO_FRAME_TYPE type = tavro::recording::VIDEO_FRAME_RAW_YUV;
  int rotation = 0;
  uint32_t frame_ms = 0, width = 0, height = 0, ystride = 0, ustride = 0, vstride = 0;
  uint32_t frame_num = 0;
  long y_offset = -1, u_offset = -1, v_offset = -1;  // from buf_
  std::string bytes;
};

struct audio_copy {
  uint32_t uid = 0;
  tavro::recording::AUDIO_FRAME_TYPE type = tavro::recording::AUDIO_FRAME_RAW_PCM;
  uint32_t frame_ms = 0, channels = 0, sample_bits = 0, sample_rates = 0, samples = 0;
  std::string bytes;
};

class recording_handler : public tavro::recording::IRecordingEngineEventHandler {
 public:
  void onError(int error, tavro::recording::STAT_CODE_TYPE stat_code) override;
  void onJoinChannelSuccess(const char* channelId, tavro::recording::uid_t uid) override;
  void onLeaveChannel(tavro::recording::LEAVE_PATH_CODE code) override;
  void onUserJoined(tavro::recording::uid_t uid,
                    tavro::recording::UserJoinInfos& infos) override;
  void onUserOffline(tavro::recording::uid_t uid,
                     tavro::recording::USER_OFFLINE_REASON_TYPE reason) override;
  void audioFrameReceived(unsigned int uid, const tavro::recording::AudioFrame* frame) override;
  void videoFrameReceived(unsigned int uid, const tavro::recording::VideoFrame* frame) override;

  std::vector<event> events() const;
  std::vector<video_copy> videos() const;
  std::vector<audio_copy> audios() const;
  size_t count(const std::string& name) const;
  bool wait_for(const std::string& name, size_t n = 1, int timeout_ms = 10000) const;

  // Run inside the named callback, on the engine thread, after recording it.
  std::function<void()> on_joined_hook;
  std::function<void()> on_error_hook;

 private:
  void add(event e);
  template <typename Copy>
  void add_frame(std::vector<Copy>& store, Copy c, const char* name);
  size_t count_locked(const std::string& name) const;  // mutex_ held

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<event> events_;
  std::vector<video_copy> videos_;
  std::vector<audio_copy> audios_;
};

// Keeps every frame the engine writes.
class recording_router : public tavro::base::router {
 public:
  int start(std::vector<const char*>&, tavro::base::event_loop*) override { return 0; }
  int release() override { return 0; }
  int write_packet(const tavro::base::packet& p) override;

  std::vector<std::string> frames;  // whole frames, length prefix included
  std::vector<uint16_t> uris() const;
};

// Feeds one packet to a listener the way the pipe reader does.
bool deliver(tavro::base::router_listener& listener, const tavro::base::packet& p);

// Decodes a written frame into a packet of the given class.
template <typename P>
P decode(const std::string& frame) {
  tavro::base::unpacker u(frame.data(), frame.size(), false);
  u.rewind();
  P p;
  p.unmarshall(u);
  return p;
}

}  // namespace librec_test
