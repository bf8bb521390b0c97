// The media engine's exports as the recorder uses them, and the stand-in's
// shared state: the call list, the script and the registered observers.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "chat_engine_api.h"
#include "standin_control.h"

namespace corvane_standin {
namespace {

// Guards the plain variables below it. The observer pointers are atomics and are read without it.
std::mutex state_lock;
std::vector<std::string> call_lines;
std::string script_override;
std::string secret;
int calls_fd = -2;  // -2: not opened yet, -1: no file
video_profile profile;

// The exports only store these pointers: the observer stays the caller's, and has to live until
// null or another observer is registered.
std::atomic<TavroRTC::ICMFileObserver*> registered_file_observer{nullptr};
std::atomic<tavro::media::IAudioFrameObserver*> registered_audio_observer{nullptr};
std::atomic<tavro::media::IVideoFrameObserver*> registered_video_observer{nullptr};

}  // namespace

void record(const std::string& line) {
  // Held over both the append and the write, so lines from several threads have the same order in
  // the file as in memory.
  std::lock_guard<std::mutex> guard(state_lock);
  call_lines.push_back(line);
  // The environment is read at the first recorded call only. A later change of the variable has no
  // effect, and a failed open isn't tried again.
  if (calls_fd == -2) {
    const char* path = std::getenv("CORVANE_STANDIN_CALLS");
    calls_fd = path != nullptr && path[0] != '\0'
                   ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                   : -1;
  }
  if (calls_fd >= 0) {
    const std::string text = line + "\n";
    ssize_t n = ::write(calls_fd, text.data(), text.size());
    (void)n;
  }
}

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> guard(state_lock);
  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // recording.
  return call_lines;
}

void clear_calls() {
  std::lock_guard<std::mutex> guard(state_lock);
  // Empties the list in memory; lines already written to the file stay there.
  call_lines.clear();
}

void set_script(const std::string& text) {
  std::lock_guard<std::mutex> guard(state_lock);
  script_override = text;
}

std::string script_text() {
  {
    std::lock_guard<std::mutex> guard(state_lock);
    if (!script_override.empty()) return script_override;
  }
  const char* path = std::getenv("CORVANE_STANDIN_SCRIPT");
  if (path == nullptr || path[0] == '\0') return "join_success\n";
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  // A path that can't be opened gives an empty script, not the default one.
  return text.str();
}

std::string encryption_secret() {
  std::lock_guard<std::mutex> guard(state_lock);
  return secret;
}

void set_encryption_secret(const std::string& s) {
  std::lock_guard<std::mutex> guard(state_lock);
  secret = s;
}

void set_video_profile(const video_profile& p) {
  std::lock_guard<std::mutex> guard(state_lock);
  profile = p;
}

video_profile current_video_profile() {
  std::lock_guard<std::mutex> guard(state_lock);
  return profile;
}

TavroRTC::ICMFileObserver* file_observer() { return registered_file_observer.load(); }
tavro::media::IAudioFrameObserver* audio_observer() { return registered_audio_observer.load(); }
tavro::media::IVideoFrameObserver* video_observer() { return registered_video_observer.load(); }

}  // namespace corvane_standin

using corvane_standin::record;

int RegisterICMFileObserver(TavroRTC::ICMFileObserver* observer) {
  record(observer != nullptr ? "RegisterICMFileObserver(set)" : "RegisterICMFileObserver(null)");
  corvane_standin::registered_file_observer.store(observer);
  return 0;
}

int registerAudioFrameObserver(tavro::media::IAudioFrameObserver* observer) {
  record(observer != nullptr ? "registerAudioFrameObserver(set)"
                             : "registerAudioFrameObserver(null)");
  corvane_standin::registered_audio_observer.store(observer);
  return 0;
}

int registerVideoFrameObserver(tavro::media::IVideoFrameObserver* observer) {
  record(observer != nullptr ? "registerVideoFrameObserver(set)"
                             : "registerVideoFrameObserver(null)");
  corvane_standin::registered_video_observer.store(observer);
  return 0;
}

const char* getChatEngineSourceVersion() {
  record("getChatEngineSourceVersion()");
  return "0123456789abcdef0123456789abcdef01234567";
}

namespace {

// Rounds up to a multiple of 4 and clamps to [64, limit]; unsigned, so a
// negative value counts as very large.
unsigned clamp_size(int value, unsigned limit, int lowered_bit, int raised_bit, int* bits) {
  // 321 becomes 324, while 320 stays. Rounding alone sets no bit.
  unsigned v = (static_cast<unsigned>(value) + 3u) & ~3u;
  if (v > limit) {
    *bits |= lowered_bit;
    return limit;
  }
  // Tested after rounding: 61 has already become 64 and passes without a bit, whereas 60 stays 60
  // and is raised to 64 with one.
  if (v <= 63) {
    *bits |= raised_bit;
    return 64;
  }
  return v;
}

}  // namespace

// Corrects the four values in place and returns a mask of the limits that were hit. A result of 0
// can still come with a width or height rounded up to a multiple of 4.
int validateVideoParameters(int& width, int& height, int& frameRate, int& bitrate,
                            bool lowBitrate) {
  // The references are overwritten below, so the inputs are kept for the call line.
  const int in_w = width, in_h = height, in_f = frameRate, in_b = bitrate;
  int bits = 0;
  // A square counts as portrait: 3000x3000 is held to a width of 2160 and keeps its height of
  // 3000.
  const bool landscape = width > height;
  const unsigned max_w = landscape ? 4096 : 2160;
  const unsigned max_h = landscape ? 2160 : 4096;
  const unsigned w = clamp_size(width, max_w, 0x01, 0x02, &bits);
  const unsigned h = clamp_size(height, max_h, 0x04, 0x08, &bits);
  // A negative frame rate turns into a huge unsigned value and ends up at 60.
  unsigned f = static_cast<unsigned>(frameRate);
  double factor;
  if (f > 60) {
    f = 60;
    bits |= 0x10;
    factor = 4.0;
  } else if (f == 0) {
    f = 1;
    bits |= 0x20;
    factor = 1.0 / 15;
  } else {
    factor = f / 15.0;
  }
  const int pixels = static_cast<int>(w * h);
  // The reference point is 640x360 at 15 fps, where both powers are 1 and base is 200000: the
  // range is then 400000 to 1200000, or 200000 to 600000 with lowBitrate. Exponents below 1 make
  // it grow more slowly than the load: 30 fps gives about 303000, not 400000. The corrected size
  // and rate are used, not the caller's.
  const unsigned base = static_cast<unsigned>(std::pow(factor, 0.6) * 200000.0 *
                                              std::pow(pixels / 640.0 / 360.0, 0.75));
  const unsigned low = lowBitrate ? base : 2 * base;
  const unsigned high = lowBitrate ? 3 * base : 6 * base;
  unsigned b = static_cast<unsigned>(bitrate);
  // A bitrate of 0 falls below the range and becomes its lower end, with 0x80 set.
  if (b > high) {
    b = high;
    bits |= 0x40;
  } else if (b < low) {
    b = low;
    bits |= 0x80;
  }
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  frameRate = static_cast<int>(f);
  bitrate = static_cast<int>(b);
  char line[160];
  snprintf(line, sizeof(line), "validateVideoParameters(%d, %d, %d, %d, %d) -> 0x%x", in_w, in_h,
           in_f, in_b, lowBitrate ? 1 : 0, static_cast<unsigned>(bits));
  record(line);
  return bits;
}
