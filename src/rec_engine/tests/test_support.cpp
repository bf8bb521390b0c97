/*
 * Turns engine callbacks into plain records that a test can inspect from its own thread, and moves
 * packets around as bytes. Each recording_handler callback copies what it is given into an event,
 * plus a frame copy for audio and video, under one mutex, then wakes waiters; the test reads
 * snapshots or blocks in wait_for. deliver packs a packet and feeds the bytes to a listener, while
 * recording_router packs what is written to it and keeps the bytes. The other helpers manage
 * scratch folders and files.
 */
#include "test_support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace librec_test {

using namespace tavro::recording;

temp_dir::temp_dir() {
  // mkdtemp replaces the X's in place, so the pattern has to be a writable array, not a literal.
  char pattern[] = "/tmp/librec_test_XXXXXX";
  char* made = mkdtemp(pattern);
  path_ = made != nullptr ? made : "/tmp";
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // /tmp is the constructor's fallback when mkdtemp fails and must not be wiped. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

// A file that can't be opened reads as an empty string, just like an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A last line without its newline is returned too, so polling a file while it is being written can
// yield a partial line.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Catches a condition that came true during the last sleep, and gives a zero timeout its one
  // check.
  return pred();
}

std::vector<std::string> received_with_uri(const std::string& path, int uri) {
  std::vector<std::string> out;
  for (const std::string& line : read_lines(path)) {
    std::istringstream in(line);
    std::string ms, u;
    in >> ms >> u;
    // Compares the whole second word, so 7 doesn't match 71; a line with fewer than two words
    // leaves u empty and is skipped.
    if (u == std::to_string(uri)) out.push_back(line);
  }
  return out;
}

// For t = 0 and cname "room" the result is "19700101/room_000000/".
std::string dated_folder(time_t t, const std::string& cname) {
  struct tm utc;
  gmtime_r(&t, &utc);
  char date[16], clock[16];
  strftime(date, sizeof(date), "%Y%m%d/", &utc);
  strftime(clock, sizeof(clock), "_%H%M%S/", &utc);
  return std::string(date) + cname + clock;
}

void recording_handler::add(event e) {
  e.thread = std::this_thread::get_id();
  std::lock_guard<std::mutex> g(mutex_);
  events_.push_back(std::move(e));
  cv_.notify_all();
}

// The copy and its event go in together, so a waiter that saw the event
// finds the frame.
template <typename Copy>
void recording_handler::add_frame(std::vector<Copy>& store, Copy c, const char* name) {
  event e;
  e.name = name;
  // The uid has to be read before c is moved into the store.
  e.a = c.uid;
  e.thread = std::this_thread::get_id();
  std::lock_guard<std::mutex> g(mutex_);
  store.push_back(std::move(c));
  events_.push_back(std::move(e));
  cv_.notify_all();
}

void recording_handler::onError(int error, STAT_CODE_TYPE stat_code) {
  event e;
  e.name = "error";
  e.a = error;
  e.b = stat_code;
  add(e);
  // add has released mutex_ by now, so the hook can call events() or count() without deadlocking.
  if (on_error_hook) on_error_hook();
}

void recording_handler::onJoinChannelSuccess(const char* channelId, uid_t uid) {
  event e;
  e.name = "in_channel";
  e.a = uid;
  e.text = channelId != nullptr ? channelId : "<null>";
  add(e);
}

void recording_handler::onLeaveChannel(LEAVE_PATH_CODE code) {
  event e;
  e.name = "leave";
  e.a = code;
  add(e);
}

void recording_handler::onUserJoined(uid_t uid, UserJoinInfos& infos) {
  event e;
  e.name = "joined";
  e.a = uid;
  e.text = infos.recordingDir != nullptr ? infos.recordingDir : "<null>";
  add(e);
  if (on_joined_hook) on_joined_hook();
}

void recording_handler::onUserOffline(uid_t uid, USER_OFFLINE_REASON_TYPE reason) {
  event e;
  e.name = "offline";
  e.a = uid;
  e.b = reason;
  add(e);
}

// The type picks the pointer to read: anything but raw PCM is taken as AAC, which leaves channels,
// sample_bits, sample_rates and samples at 0.
void recording_handler::audioFrameReceived(unsigned int uid, const AudioFrame* frame) {
  audio_copy c;
  c.uid = uid;
  c.type = frame->type;
  if (frame->type == AUDIO_FRAME_RAW_PCM) {
    const AudioPcmFrame* p = frame->frame.pcm;
    c.frame_ms = p->frame_ms_;
    c.channels = p->channels_;
    c.sample_bits = p->sample_bits_;
    c.sample_rates = p->sample_rates_;
    c.samples = p->samples_;
    c.bytes.assign(reinterpret_cast<const char*>(p->pcmBuf_), p->pcmBufSize_);
  } else {
    const AudioAacFrame* p = frame->frame.aac;
    c.frame_ms = p->frame_ms_;
    c.bytes.assign(reinterpret_cast<const char*>(p->aacBuf_), p->aacBufSize_);
  }
  add_frame(audios_, std::move(c), "audio");
}

void recording_handler::videoFrameReceived(unsigned int uid, const VideoFrame* frame) {
  video_copy c;
  c.uid = uid;
  c.type = frame->type;
  c.rotation = frame->rotation;
  if (frame->type == VIDEO_FRAME_RAW_YUV) {
    const VideoYuvFrame* y = frame->frame.yuv;
    c.frame_ms = y->frame_ms_;
    c.width = y->width_;
    c.height = y->height_;
    c.ystride = y->ystride_;
    c.ustride = y->ustride_;
    c.vstride = y->vstride_;
    // Plane pointers become offsets from buf_, which also index the copied bytes: the U plane
    // starts at bytes[u_offset].
    c.y_offset = y->ybuf_ - y->buf_;
    c.u_offset = y->ubuf_ - y->buf_;
    c.v_offset = y->vbuf_ - y->buf_;
    c.bytes.assign(reinterpret_cast<const char*>(y->buf_), y->bufSize_);
  } else if (frame->type == VIDEO_FRAME_H264) {
    const VideoH264Frame* h = frame->frame.h264;
    c.frame_ms = h->frame_ms;
    c.frame_num = h->frame_num;
    c.bytes.assign(reinterpret_cast<const char*>(h->buf_), h->bufSize_);
  } else {
    const VideoJpgFrame* j = frame->frame.jpg;
    c.frame_ms = j->frame_ms;
    c.bytes.assign(reinterpret_cast<const char*>(j->buf_), j->bufSize_);
  }
  add_frame(videos_, std::move(c), "video");
}

std::vector<event> recording_handler::events() const {
  std::lock_guard<std::mutex> g(mutex_);
  return events_;
}

std::vector<video_copy> recording_handler::videos() const {
  std::lock_guard<std::mutex> g(mutex_);
  return videos_;
}

std::vector<audio_copy> recording_handler::audios() const {
  std::lock_guard<std::mutex> g(mutex_);
  return audios_;
}

size_t recording_handler::count_locked(const std::string& name) const {
  size_t n = 0;
  for (const event& e : events_) n += e.name == name;
  return n;
}

size_t recording_handler::count(const std::string& name) const {
  std::lock_guard<std::mutex> g(mutex_);
  return count_locked(name);
}

// Counts events since the handler was made, not since this call: one that has already arrived
// satisfies the wait at once, and waiting for a second "joined" takes n = 2.
bool recording_handler::wait_for(const std::string& name, size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return count_locked(name) >= n; });
}

int recording_router::write_packet(const tavro::base::packet& p) {
  tavro::base::packer pk;
  p.pack(pk);
  frames.emplace_back(pk.buffer(), pk.length());
  return 0;
}

std::vector<uint16_t> recording_router::uris() const {
  std::vector<uint16_t> out;
  for (const std::string& f : frames) {
    // The uri sits little-endian in bytes 4 and 5, so 0x2C 0x01 gives 300. Without the unsigned
    // char casts a byte of 0x80 or more could sign-extend and spoil the other half. Each frame
    // needs at least six bytes.
    out.push_back(static_cast<uint16_t>(static_cast<unsigned char>(f[4]) |
                                        (static_cast<unsigned char>(f[5]) << 8)));
  }
  return out;
}

// Goes through packed bytes so that the listener's own decoding runs too; the result is the
// listener's answer.
bool deliver(tavro::base::router_listener& listener, const tavro::base::packet& p) {
  tavro::base::packer pk;
  p.pack(pk);
  tavro::base::unpacker u(pk.buffer(), pk.length(), false);
  u.rewind();
  return listener.on_receive_packet(u, p.uri);
}

}  // namespace librec_test
