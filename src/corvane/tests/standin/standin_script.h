// Plays the stand-in's script for one joined channel: events on the
// notification thread, media on threads of their own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IRtcEngine.h"

namespace corvane_standin {

class script_runner {
 public:
  script_runner(tavro::rtc::IRtcEngineEventHandler* handler, bool ex_handler,
                const std::atomic<bool>* trace_enabled, std::string channel, uint32_t uid,
                std::string data_dir);
  // Stops the script and the media threads and waits for them.
  ~script_runner();
  script_runner(const script_runner&) = delete;
  script_runner& operator=(const script_runner&) = delete;

  void start(const std::string& script);

 private:
  void run(std::string script);
  void execute(const std::string& line);
  // Waits until `ms` have passed, delivering periodic statistics meanwhile;
  // false when stopped.
  bool wait_ms(int64_t ms);
  void deliver_stats(uint32_t users);
  void video_stream(uint32_t uid, bool vp8, int frames, int interval_ms, int width, int height);
  void audio_stream(uint32_t uid, int blocks, int interval_ms);
  void capture_stream(int frames, int fps);
  void picture_stream(uint32_t uid, int frames, int32_t rgb_top, int interval_ms, int width,
                      int height, int rotation, int32_t rgb_bottom);
  void mix_audio_stream(std::vector<uint32_t> uids, int blocks);
  void wait_log(const std::string& text);
  // Sleeps on the stop signal; false when stopped.
  bool media_sleep(int ms);
  void join_media();

  tavro::rtc::IRtcEngineEventHandler* handler_;
  bool ex_handler_;
  const std::atomic<bool>* trace_enabled_;
  std::string channel_;
  uint32_t uid_;
  std::string data_dir_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  int64_t stats_interval_ms_ = 0;
  uint32_t stats_users_ = 0;
  int64_t next_stats_ms_ = 0;
  int64_t joined_ms_ = 0;
  std::thread thread_;
  std::mutex media_lock_;
  std::vector<std::thread> media_;
};

}  // namespace corvane_standin
