/*
 * Plays a line-based script against an engine event handler: one thread runs the lines in order
 * and makes the handler calls, while media commands start further threads that feed encoded video,
 * PCM and raw pictures to the registered observers. The script thread and the media threads share
 * one stop flag, guarded by lock_ and signalled through wake_, so their timed waits end early when
 * the runner is destroyed. The list of media threads has a lock of its own and is emptied by
 * join_media(). After the last line the script thread stays alive to deliver periodic statistics.
 * Call start() once per runner, since assigning to a std::thread that is still joinable terminates
 * the process.
 */
#include "standin_script.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "standin_control.h"
#include "test_support.h"

namespace corvane_standin {
namespace {

// Reads the monotonic clock, so deadlines and the reported duration do not jump when the wall
// clock is set. The value has no relation to calendar time.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Thread names are cut to the 15 characters the kernel keeps.
void name_thread(const char* name) {
  // pthread_setname_np refuses a name longer than 15 characters and leaves the old one in place,
  // hence the cut: "RtcEngineNotificationThread" becomes "RtcEngineNotifi".
  char text[16];
  const size_t n = strnlen(name, sizeof(text) - 1);
  memcpy(text, name, n);
  text[n] = '\0';
  pthread_setname_np(pthread_self(), text);
}

// Full-range JFIF YUV of 0xRRGGBB, as a camera would hand it over.
void rgb_to_yuv(int32_t rgb, uint8_t yuv[3]) {
  // The casts truncate: pure red, 0xFF0000, gives Y 76, U 84 and V 255. With the offset of 128 the
  // chroma sums stay between 0.5 and 255.5, so no clamp is needed.
  const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  yuv[0] = static_cast<uint8_t>(0.299 * r + 0.587 * g + 0.114 * b);
  yuv[1] = static_cast<uint8_t>(-0.1687 * r - 0.3313 * g + 0.5 * b + 128);
  yuv[2] = static_cast<uint8_t>(0.5 * r - 0.4187 * g - 0.0813 * b + 128);
}

}  // namespace

// The handler and the trace flag are borrowed pointers and must outlive the runner. ex_handler
// states whether the handler may be cast to the extended interface; nothing here checks that
// claim.
script_runner::script_runner(tavro::rtc::IRtcEngineEventHandler* handler, bool ex_handler,
                             const std::atomic<bool>* trace_enabled, std::string channel,
                             uint32_t uid, std::string data_dir)
    : handler_(handler),
      ex_handler_(ex_handler),
      trace_enabled_(trace_enabled),
      channel_(std::move(channel)),
      uid_(uid),
      data_dir_(std::move(data_dir)) {}

// Must not run on one of the runner's own threads, for example from inside a handler callback,
// because a thread cannot join itself.
script_runner::~script_runner() {
  {
    // Set under the lock so that a thread which has just tested stop_ cannot slip into its wait
    // after the notify and miss it.
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  // The script thread has to end first, as it is the one that adds to media_; after that
  // join_media() finds the complete list. The test covers a runner that was never started.
  if (thread_.joinable()) thread_.join();
  join_media();
}

void script_runner::start(const std::string& script) {
  // Written before the thread exists, so the script thread can read it without a lock.
  joined_ms_ = now_ms();
  thread_ = std::thread(&script_runner::run, this, script);
}

// Takes the script by value, so the thread works on its own copy after start() has returned. A
// sleep or a wait holds up all later lines, while a command that starts a stream returns at once
// and lets the stream run beside them.
void script_runner::run(std::string script) {
  name_thread("RtcEngineNotificationThread");
  std::istringstream lines(script);
  std::string line;
  while (std::getline(lines, line)) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // execute() drops the result of its waits, so a stop that arrives during one is noticed
      // here, before the next line runs.
      if (stop_) return;
    }
    // A '#' starts a comment anywhere in the line, so the text of an error or trace line cannot
    // contain one. A line that is all comment becomes empty and execute() ignores it.
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    execute(line);
  }
  // Statistics go on while the channel is joined, as the engine's do.
  while (wait_ms(1000)) {
  }
}

// Each pass either finds statistics due and delivers them, or sleeps until the nearer of the
// deadline and the next statistics time. Everything is tested again after a wake, so a spurious
// one does no harm. It runs on the script thread, which keeps statistics from overlapping the
// other handler calls.
bool script_runner::wait_ms(int64_t ms) {
  const int64_t deadline = now_ms() + ms;
  for (;;) {
    uint32_t users = 0;
    bool due = false;
    {
      std::unique_lock<std::mutex> guard(lock_);
      if (stop_) return false;
      const int64_t now = now_ms();
      if (stats_interval_ms_ > 0 && now >= next_stats_ms_) {
        // Counted from now and not from the time that was missed, so a late delivery is not
        // followed by a burst. With an interval of 2000, statistics due at 5000 but noticed at
        // 5300 are next due at 7300.
        next_stats_ms_ = now + stats_interval_ms_;
        users = stats_users_;
        due = true;
      } else {
        // Tested only when no statistics are due, so those falling on the deadline still go out
        // before the wait ends. A wait of 0 ms returns here without sleeping.
        if (now >= deadline) return true;
        int64_t until = deadline;
        // With 1000 ms left and statistics due in 300, the thread sleeps 300, delivers, then
        // sleeps for what remains.
        if (stats_interval_ms_ > 0 && next_stats_ms_ < until) until = next_stats_ms_;
        wake_.wait_for(guard, std::chrono::milliseconds(until - now));
        continue;
      }
    }
    // lock_ is released by now, so a slow handler holds up neither the destructor nor the media
    // threads, which take the same lock in media_sleep().
    if (due) deliver_stats(users);
  }
}

void script_runner::deliver_stats(uint32_t users) {
  tavro::rtc::RtcStats stats;
  // Clears the fields that are not set below, so the handler reads zeros there and not stack
  // contents.
  std::memset(&stats, 0, sizeof(stats));
  // Whole seconds since start(), not since a join_success line: 2999 ms is reported as 2.
  stats.duration = static_cast<unsigned>((now_ms() - joined_ms_) / 1000);
  stats.users = users;
  handler_->onRtcStats(stats);
}

// Missing trailing arguments keep the defaults set before the read, because an extraction at the
// end of the line leaves its variable alone: "h264 5 10" means uid 5, 10 frames, 40 ms apart,
// 320x240. A word that is not a number stores 0 and makes the later reads fail, so those keep
// their defaults.
void script_runner::execute(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  if (!(in >> command)) return;
  // Takes the remainder of the line, without leading blanks but with inner and trailing ones. It
  // is empty when nothing is left or an earlier read failed.
  auto rest = [&in]() {
    std::string text;
    std::getline(in >> std::ws, text);
    return text;
  };
  if (command == "join_success" || command == "rejoin_success") {
    int elapsed = 100;
    in >> elapsed;
    if (command == "join_success") {
      handler_->onJoinChannelSuccess(channel_.c_str(), uid_, elapsed);
    } else {
      handler_->onRejoinChannelSuccess(channel_.c_str(), uid_, elapsed);
    }
  } else if (command == "sleep") {
    int64_t ms = 0;
    in >> ms;
    wait_ms(ms);
  } else if (command == "user_joined") {
    uint32_t uid = 0;
    int elapsed = 0;
    in >> uid >> elapsed;
    handler_->onUserJoined(uid, elapsed);
  } else if (command == "user_offline") {
    uint32_t uid = 0;
    int reason = 0;
    in >> uid >> reason;
    handler_->onUserOffline(uid, static_cast<tavro::rtc::USER_OFFLINE_REASON_TYPE>(reason));
  } else if (command == "stats") {
    uint32_t users = 0;
    in >> users;
    deliver_stats(users);
  } else if (command == "stats_every") {
    // An interval of 0 turns periodic statistics off. The first delivery is due one full interval
    // from now, and deliveries happen only while the script sits in wait_ms().
    int64_t ms = 0;
    uint32_t users = 0;
    in >> ms >> users;
    std::lock_guard<std::mutex> guard(lock_);
    stats_interval_ms_ = ms;
    stats_users_ = users;
    next_stats_ms_ = now_ms() + ms;
  } else if (command == "mute_video" || command == "enable_video" ||
             command == "enable_local_video") {
    // These three commands share the form "uid value", and a nonzero value means true: "mute_video
    // 7 1" calls onUserMuteVideo(7, true).
    uint32_t uid = 0;
    int value = 0;
    in >> uid >> value;
    if (command == "mute_video") handler_->onUserMuteVideo(uid, value != 0);
    if (command == "enable_video") handler_->onUserEnableVideo(uid, value != 0);
    if (command == "enable_local_video") handler_->onUserEnableLocalVideo(uid, value != 0);
  } else if (command == "first_video") {
    uint32_t uid = 0;
    int width = 0, height = 0;
    in >> uid >> width >> height;
    handler_->onFirstRemoteVideoDecoded(uid, width, height, 0);
  } else if (command == "error" || command == "warning") {
    int code = 0;
    in >> code;
    const std::string message = rest();
    // A line without text hands over a null pointer, not an empty string. Otherwise the pointer
    // refers to the local message and is valid only during the callback.
    const char* text = message.empty() ? nullptr : message.c_str();
    if (command == "error") {
      handler_->onError(code, text);
    } else {
      handler_->onWarning(code, text);
    }
  } else if (command == "trace") {
    int level = 0;
    in >> level;
    const std::string message = rest();
    // ex_handler_ is tested first because the downcast is valid only for a handler that implements
    // the extended interface. The flag is loaded for each trace line, so switching it takes effect
    // from the next one.
    if (ex_handler_ && trace_enabled_->load()) {
      static_cast<tavro::rtc::IRtcEngineEventHandlerEx*>(handler_)->onLogPrint(
          level, message.c_str(), static_cast<int>(message.size()));
    }
  } else if (command == "h264" || command == "vp8") {
    uint32_t uid = 0;
    int frames = 0, interval = 40, width = 320, height = 240;
    in >> uid >> frames >> interval >> width >> height;
    std::lock_guard<std::mutex> guard(media_lock_);
    // The thread holds `this`, which is why it goes into media_ and must be joined before the
    // runner's members are destroyed.
    media_.emplace_back(&script_runner::video_stream, this, uid, command == "vp8", frames,
                        interval, width, height);
  } else if (command == "pcm") {
    uint32_t uid = 0;
    // The default of 10 ms is real time for a block of 480 samples at 48 kHz.
    int blocks = 0, interval = 10;
    in >> uid >> blocks >> interval;
    std::lock_guard<std::mutex> guard(media_lock_);
    media_.emplace_back(&script_runner::audio_stream, this, uid, blocks, interval);
  } else if (command == "stop_audio" || command == "stop_video" || command == "rotation") {
    uint32_t uid = 0;
    int degrees = 0;
    in >> uid >> degrees;
    // Looked up again for each command. Without an observer or a sink the command has no effect
    // and the script goes on.
    TavroRTC::ICMFileObserver* observer = file_observer();
    TavroRTC::ICMFile* sink = observer != nullptr ? observer->getFile(uid) : nullptr;
    if (sink == nullptr) return;
    if (command == "stop_audio") sink->stopAudio();
    if (command == "stop_video") sink->stopVideo();
    if (command == "rotation") sink->setRotation(degrees);
  } else if (command == "wait_media") {
    // Blocks until the streams started so far have ended. This wait does not pass through
    // wait_ms(), so no periodic statistics go out meanwhile.
    join_media();
  } else if (command == "capture") {
    int frames = 0, fps = 0;
    in >> frames >> fps;
    std::lock_guard<std::mutex> guard(media_lock_);
    media_.emplace_back(&script_runner::capture_stream, this, frames, fps);
  } else if (command == "picture") {
    uint32_t uid = 0;
    int frames = 0, interval = 40, width = 320, height = 240, rotation = 0;
    // The top colour comes third and the optional bottom colour last: "picture 7 5 0xFF0000" sends
    // five red pictures. Base 0 lets strtol take hexadecimal with 0x as well as decimal.
    std::string top, bottom;
    in >> uid >> frames >> top >> interval >> width >> height >> rotation >> bottom;
    const int32_t rgb_top = static_cast<int32_t>(std::strtol(top.c_str(), nullptr, 0));
    const int32_t rgb_bottom =
        bottom.empty() ? rgb_top : static_cast<int32_t>(std::strtol(bottom.c_str(), nullptr, 0));
    std::lock_guard<std::mutex> guard(media_lock_);
    media_.emplace_back(&script_runner::picture_stream, this, uid, frames, rgb_top, interval,
                        width, height, rotation, rgb_bottom);
  } else if (command == "mix_audio") {
    int blocks = 0;
    in >> blocks;
    std::vector<uint32_t> uids;
    // Reads ids until the line ends or a word is not a number: "mix_audio 50 7 8" gives 50 blocks
    // for users 7 and 8.
    for (uint32_t uid = 0; in >> uid;) uids.push_back(uid);
    std::lock_guard<std::mutex> guard(media_lock_);
    media_.emplace_back(&script_runner::mix_audio_stream, this, uids, blocks);
  } else if (command == "wait_log") {
    wait_log(rest());
  } else {
    // An unknown command is reported and skipped; the script does not stop.
    fprintf(stderr, "stand-in script: unknown command '%s'\n", command.c_str());
  }
}

// With ms at 0 or below it only looks at the stop flag, so a stream without pacing can still be
// stopped between two items. The predicate keeps a spurious wake from cutting the interval short.
bool script_runner::media_sleep(int ms) {
  std::unique_lock<std::mutex> guard(lock_);
  if (ms > 0) wake_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stop_; });
  return !stop_;
}

void script_runner::join_media() {
  std::vector<std::thread> threads;
  {
    // Swapping the list out means media_lock_ is not held during the joins, and a later call finds
    // only threads started since, so none is joined twice.
    std::lock_guard<std::mutex> guard(media_lock_);
    threads.swap(media_);
  }
  for (std::thread& t : threads) t.join();
}

// uid 0 stands for the local side, whose frames go to writeSentVideoFrame with `extra` set to 1;
// other ids go to writeVideoFrame after enableVideo(). The sink is fetched once, so it has to be
// available when the command runs and stay valid until the stream ends.
void script_runner::video_stream(uint32_t uid, bool vp8, int frames, int interval_ms, int width,
                                 int height) {
  name_thread("VideoDecodingThread");
  TavroRTC::ICMFileObserver* observer = file_observer();
  TavroRTC::ICMFile* sink = observer != nullptr ? observer->getFile(uid) : nullptr;
  if (sink == nullptr) return;
  if (uid != 0) sink->enableVideo();
  std::unique_ptr<corvane_test::H264Source> h264;
  std::unique_ptr<corvane_test::Vp8Source> vpx;
  if (vp8) {
    vpx.reset(new corvane_test::Vp8Source(width, height));
  } else {
    h264.reset(new corvane_test::H264Source(width, height));
  }
  uint32_t timestamp = 90000;
  for (int i = 0; i < frames; ++i) {
    // Waits before each frame but the first, so the stream starts at once and ends without a
    // trailing delay: 10 frames at 40 ms need about 360 ms.
    if (i > 0 && !media_sleep(interval_ms)) return;
    const corvane_test::AccessUnit unit = vp8 ? vpx->next() : h264->next();
    TavroRTC::VideoFileFrameInfo info;
    info.frame_type = unit.frame_type;
    // VP8 numbers start at 0 and stay within 15 bits, going from 32767 back to 0; H.264 numbers
    // start at 1.
    info.frame_num = vp8 ? static_cast<int16_t>(i & 0x7fff) : i + 1;
    info.width = width;
    info.height = height;
    info.extra = uid == 0 ? 1 : 0;
    const uint8_t payload_type = vp8 ? 100 : 107;
    if (uid == 0) {
      sink->writeSentVideoFrame(timestamp, payload_type, unit.bytes.data(),
                                static_cast<int>(unit.bytes.size()), info);
    } else {
      sink->writeVideoFrame(timestamp, payload_type, unit.bytes.data(),
                            static_cast<int>(unit.bytes.size()), info);
    }
    // The clock runs at 90 ticks per millisecond, so 40 ms adds 3600. Without pacing it still
    // advances by 40 ms per frame, which keeps the timestamps distinct.
    timestamp += static_cast<uint32_t>(90 * (interval_ms > 0 ? interval_ms : 40));
  }
}

// Feeds two consumers, the file sink and the audio frame observer. Unlike video_stream() it
// carries on without a sink, because the observer may still want the blocks.
void script_runner::audio_stream(uint32_t uid, int blocks, int interval_ms) {
  name_thread("external_audio_module_thread");
  TavroRTC::ICMFileObserver* observer = file_observer();
  TavroRTC::ICMFile* sink = observer != nullptr ? observer->getFile(uid) : nullptr;
  if (sink != nullptr && uid != 0) sink->enableAudio();
  // The tone follows from the id and lies between 440 and 839 Hz: user 7 gets 447 Hz, and so does
  // user 407.
  corvane_test::SineSource sine(440.0 + uid % 400);
  std::vector<int16_t> silence(480, 0);
  uint32_t timestamp = 0;
  for (int i = 0; i < blocks; ++i) {
    if (i > 0 && !media_sleep(interval_ms)) return;
    std::vector<int16_t> samples = sine.next(480);
    const int bytes = static_cast<int>(samples.size() * sizeof(int16_t));
    // The sink is served before the observer receives a pointer to the same samples, so it gets
    // the tone as generated.
    if (sink != nullptr) {
      if (uid == 0) {
        sink->writeSentAudioFrame(timestamp, 0, 1, samples.data(), bytes);
      } else {
        sink->writeAudioFrame(timestamp, 0, 1, samples.data(), bytes);
      }
    }
    // Asked for on each block, so an observer registered or removed during the stream counts from
    // the next block on. Blocks of uid 0 go to the sink alone.
    tavro::media::IAudioFrameObserver* audio = audio_observer();
    if (audio != nullptr && uid != 0) {
      // The timestamp counts samples, and dividing by 48 turns it into milliseconds: the fourth
      // block starts at 1440, which is 30 ms.
      tavro::media::IAudioFrameObserver::AudioFrame frame{0,     480, 2, 1, 48000,
                                                          samples.data(), timestamp / 48};
      audio->deliverUserPlaybackFrame(uid, frame);
      audio->deliverPlaybackFrame(frame);
      tavro::media::IAudioFrameObserver::AudioFrame captured{0,     480, 2, 1, 48000,
                                                             silence.data(), timestamp / 48};
      audio->deliverRecordedFrame(captured);
    }
    timestamp += 480;
  }
}

}  // namespace corvane_standin

namespace corvane_standin {

// Runs each picture through the whole local path: fill the planes, let the observer change them,
// encode the result, write it to the sink of uid 0. The profile is read once, so a change made
// later does not affect a running capture.
void script_runner::capture_stream(int frames, int fps) {
  name_thread("ViECaptureThread");
  const video_profile profile = current_video_profile();
  // The rate comes from the script if positive, else from the profile, else it is 15.
  if (fps <= 0) fps = profile.fps > 0 ? profile.fps : 15;
  const int w = profile.width;
  const int h = profile.height;
  if (w <= 0 || h <= 0) return;
  TavroRTC::ICMFileObserver* observer = file_observer();
  TavroRTC::ICMFile* sink = observer != nullptr ? observer->getFile(0) : nullptr;
  // Chroma planes are half size rounded up, so an odd width of 321 still has a chroma sample for
  // its last column: 161.
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(static_cast<size_t>(cw) * ch),
      v(static_cast<size_t>(cw) * ch);
  corvane_test::H264Source encoder(w, h);
  uint32_t timestamp = 90000;
  for (int i = 0; i < frames; ++i) {
    // Whole milliseconds: 15 frames per second gives a pause of 66 ms.
    if (i > 0 && !media_sleep(1000 / fps)) return;
    // What the camera would have captured; the observer paints over it.
    std::fill(y.begin(), y.end(), 0x50);
    std::fill(u.begin(), u.end(), 0x60);
    std::fill(v.begin(), v.end(), 0xA0);
    // The frame points into the planes, so what the observer paints is what the encoder reads
    // below. That is also why the planes are filled anew on each pass.
    tavro::media::IVideoFrameObserver::VideoFrame frame{
        0, w, h, w, cw, cw, y.data(), u.data(), v.data(), 0, now_ms()};
    tavro::media::IVideoFrameObserver* video = video_observer();
    // A false return from the observer drops the picture before it is encoded. With no observer
    // the filled picture is encoded as it stands.
    if (video != nullptr && !video->deliverCapturedFrame(frame)) continue;
    const corvane_test::AccessUnit unit = encoder.encode(y.data(), w, u.data(), cw, v.data(), cw);
    if (sink != nullptr && !unit.bytes.empty()) {
      TavroRTC::VideoFileFrameInfo info;
      info.frame_type = unit.frame_type;
      info.frame_num = i + 1;
      info.width = w;
      info.height = h;
      info.extra = 1;
      sink->writeSentVideoFrame(timestamp, 107, unit.bytes.data(),
                                static_cast<int>(unit.bytes.size()), info);
    }
    timestamp += static_cast<uint32_t>(90000 / fps);
  }
}

// Paints the planes once and delivers the same buffers for each frame; only the render time
// changes. width and height describe the upright picture, and a rotation other than 90, 180 or 270
// is painted like 0.
void script_runner::picture_stream(uint32_t uid, int frames, int32_t rgb_top, int interval_ms,
                                   int width, int height, int rotation, int32_t rgb_bottom) {
  name_thread("VideoDecodingThread");
  if (width <= 0 || height <= 0) return;
  const bool turned = rotation == 90 || rotation == 270;
  // The picture as the decoder hands it over: turning it clockwise by
  // `rotation` shows it upright.
  const int rw = turned ? height : width;
  // An upright 320x240 picture with rotation 90 is stored as 240 wide and 320 high.
  const int rh = turned ? width : height;
  const int cw = (rw + 1) / 2;
  const int ch = (rh + 1) / 2;
  uint8_t top[3], bottom[3];
  rgb_to_yuv(rgb_top, top);
  rgb_to_yuv(rgb_bottom, bottom);
  // Upright row of the sample at (x, y) of the turned picture.
  auto upright_row = [&](int x, int y) {
    // At 90 the stored column is the upright row, so the left half holds the top colour. At 270 it
    // runs the other way: with 240 stored columns, column 0 is upright row 239 and holds the
    // bottom colour.
    switch (rotation) {
      case 90:
        return x;
      case 180:
        return rh - 1 - y;
      case 270:
        return rw - 1 - x;
      default:
        return y;
    }
  };
  std::vector<uint8_t> planes[3] = {std::vector<uint8_t>(static_cast<size_t>(rw) * rh),
                                    std::vector<uint8_t>(static_cast<size_t>(cw) * ch),
                                    std::vector<uint8_t>(static_cast<size_t>(cw) * ch)};
  for (int y = 0; y < rh; ++y) {
    for (int x = 0; x < rw; ++x) {
      const uint8_t* c = upright_row(x, y) < height / 2 ? top : bottom;
      planes[0][static_cast<size_t>(y) * rw + x] = c[0];
      // One chroma sample per 2x2 block, taken from its even corner. Odd sizes are covered too:
      // width 5 visits columns 0, 2 and 4, which fills the 3 chroma columns.
      if (x % 2 == 0 && y % 2 == 0) {
        planes[1][static_cast<size_t>(y / 2) * cw + x / 2] = c[1];
        planes[2][static_cast<size_t>(y / 2) * cw + x / 2] = c[2];
      }
    }
  }
  for (int i = 0; i < frames; ++i) {
    if (i > 0 && !media_sleep(interval_ms)) return;
    tavro::media::IVideoFrameObserver::VideoFrame frame{0,
                                                        rw,
                                                        rh,
                                                        rw,
                                                        cw,
                                                        cw,
                                                        planes[0].data(),
                                                        planes[1].data(),
                                                        planes[2].data(),
                                                        rotation,
                                                        now_ms()};
    tavro::media::IVideoFrameObserver* video = video_observer();
    if (video != nullptr) video->deliverRenderFrame(uid, frame);
  }
}

// For each 10 ms block the observer sees every user's tone, then their mix, then the recorded
// block, in that order. The ids are passed by value so that the thread has its own list.
void script_runner::mix_audio_stream(std::vector<uint32_t> uids, int blocks) {
  name_thread("external_audio_module_thread");
  TavroRTC::ICMFileObserver* observer = file_observer();
  TavroRTC::ICMFile* sink = observer != nullptr ? observer->getFile(0) : nullptr;
  if (sink != nullptr) sink->enableAudio();
  // sines[k] belongs to uids[k], so the two lists must keep the same order and length.
  std::vector<corvane_test::SineSource> sines;
  for (uint32_t uid : uids) sines.emplace_back(440.0 + uid % 400);
  const int kSamples = 480;
  uint32_t timestamp = 0;
  for (int i = 0; i < blocks; ++i) {
    if (i > 0 && !media_sleep(10)) return;
    tavro::media::IAudioFrameObserver* audio = audio_observer();
    std::vector<int32_t> sum(kSamples, 0);
    for (size_t k = 0; k < uids.size(); ++k) {
      std::vector<int16_t> block = sines[k].next(kSamples);
      tavro::media::IAudioFrameObserver::AudioFrame frame{
          0, kSamples, 2, 1, 48000, block.data(), timestamp / 48};
      if (audio != nullptr) audio->deliverUserPlaybackFrame(uids[k], frame);
      // Summed in 32 bits so that loud users cannot overflow before the clamp: two samples of
      // 20000 make 40000, which plays out as 32767. The block is read after its delivery, so
      // changes made by the observer are part of the mix.
      for (int n = 0; n < kSamples; ++n) sum[n] += block[n];
    }
    std::vector<int16_t> playout(kSamples);
    for (int n = 0; n < kSamples; ++n) {
      playout[n] = static_cast<int16_t>(std::max(-32768, std::min(32767, sum[n])));
    }
    tavro::media::IAudioFrameObserver::AudioFrame mixed{
        0, kSamples, 2, 1, 48000, playout.data(), timestamp / 48};
    if (audio != nullptr) audio->deliverPlaybackFrame(mixed);
    // Then the capture side: the recorder captures silence.
    std::vector<int16_t> captured(kSamples, 0);
    tavro::media::IAudioFrameObserver::AudioFrame recorded{
        0, kSamples, 2, 1, 48000, captured.data(), timestamp / 48};
    // The observer may write into the silent block, and the sink then gets the result. A false
    // return keeps the block from the sink; with no observer it is written as silence.
    const bool keep = audio == nullptr || audio->deliverRecordedFrame(recorded);
    if (keep && sink != nullptr) {
      sink->writeSentAudioFrame(timestamp, 0, 1, captured.data(), kSamples * 2);
    }
    timestamp += kSamples;
  }
}

// Polls through wait_ms(), so statistics go on and a stop ends the wait. The whole file is
// searched each time, so text logged before this command counts as well. data_dir_ must end in a
// separator, since the file name is simply appended.
void script_runner::wait_log(const std::string& text) {
  const std::string path = data_dir_ + "recording_sys.log";
  const int64_t deadline = now_ms() + 30000;
  while (now_ms() < deadline) {
    // Opened anew on each pass to see what was added since; a log that does not exist yet reads as
    // empty and is tried again.
    std::ifstream in(path);
    std::ostringstream content;
    content << in.rdbuf();
    if (content.str().find(text) != std::string::npos) return;
    if (!wait_ms(10)) return;
  }
  // Running out of time is only reported; the script goes on with its next line.
  fprintf(stderr, "stand-in script: '%s' not logged within 30 s\n", text.c_str());
}

}  // namespace corvane_standin
