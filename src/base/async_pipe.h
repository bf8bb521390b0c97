// Non-blocking framed reader and writer of one pipe descriptor each, served on
// the thread of an event loop. Frames are the packer's: u32 total length
// (7 .. 6,815,744), u16 uri, fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "base/buffered_pipe.h"
#include "base/event_loop.h"
#include "base/packer.h"

namespace tavro {
namespace base {

class async_pipe_reader;
class async_pipe_writer;

// Frame lengths both ends accept: the reader ends the channel on any other
// length, so the writer never sends one.
constexpr uint32_t kMinFrameSize = 7;
constexpr uint32_t kMaxFrameSize = 0x680000;  // 6,815,744

// Codes given to on_error besides the poll event bits.
enum pipe_error_code {
  kIllegalPacketSize = 0x1000,  // a frame length outside 7 .. 6,815,744
  kPipeNoReader = 0x4000,       // a write found the pipe without reader
};

class pipe_read_listener {
 public:
  // The unpacker stands at the uri and is valid only during the call.
  virtual bool on_receive_packet(async_pipe_reader* reader, unpacker& pkr, uint16_t uri) = 0;
  virtual bool on_error(async_pipe_reader* reader, int events) = 0;

 protected:
  ~pipe_read_listener() = default;
};

class pipe_write_listener {
 public:
  virtual bool on_error(async_pipe_writer* writer, int events) = 0;

 protected:
  ~pipe_write_listener() = default;
};

class async_pipe_reader {
 public:
  static const uint32_t kMinPacketSize = kMinFrameSize;
  static const uint32_t kMaxPacketSize = kMaxFrameSize;

  async_pipe_reader(event_loop* loop, int fd, pipe_read_listener* listener);
  ~async_pipe_reader();
  async_pipe_reader(const async_pipe_reader&) = delete;
  async_pipe_reader& operator=(const async_pipe_reader&) = delete;

  bool close();
  bool is_closed() const { return closed_; }
  int get_pipe_fd() const { return pipe_fd_; }

  void setup_callback();
  void remove_callback();

  void on_read();
  void on_error(int events);
  void destroy();

  static void read_callback(int fd, void* context);
  static void error_callback(int fd, void* context, int events);

 private:
  // Delivers every complete frame; false when the reader deleted itself.
  bool read_frames();

  event_loop* loop_;
  int pipe_fd_;
  buffered_pipe* fp_;
  uint32_t packet_size_;
  uint32_t readed_;
  char* buffer_;  // the frame being assembled, in frame_storage_; null between frames
  pipe_read_listener* listener_;
  bool closed_;
  // A refused frame length leaves the stream without frame boundaries: the
  // reader stops for good instead of parsing what follows.
  bool broken_;
  // Kept between frames: a fresh multi-megabyte block per video frame costs
  // more in page faults than the copy itself.
  std::vector<char> frame_storage_;
};

// Queued frames are of two kinds. Media frames (the uris given to
// set_media_uris) are worth only as much as they are fresh: when the reader
// falls behind, the oldest of them are dropped once the queue holds more than
// kMaxPendingMediaFrames of them or kMaxPendingMediaBytes in them. Every
// other frame (control packets) is kept until it is written.
class async_pipe_writer {
 public:
  static constexpr size_t kMaxPendingMediaFrames = 4096;
  static constexpr size_t kMaxPendingMediaBytes = 64u << 20;

  async_pipe_writer(event_loop* loop, int fd, pipe_write_listener* listener);
  ~async_pipe_writer();
  async_pipe_writer(const async_pipe_writer&) = delete;
  async_pipe_writer& operator=(const async_pipe_writer&) = delete;

  // True when the whole frame was accepted at once; false when it was held
  // back or queued behind a held-back frame, refused (longer than
  // kMaxFrameSize, or beyond what the packer can build), or dropped on a
  // broken pipe. A refused frame leaves the channel as it was.
  bool write_packet(const packet& p);
  // Uris whose frames may be dropped when the reader is slow.
  void set_media_uris(std::set<uint16_t> uris) { media_uris_ = std::move(uris); }

  bool close();
  bool is_closed() const { return closed_; }
  int get_pipe_fd() const { return pipe_fd_; }
  // No frame held back.
  bool is_writable() const { return writable_; }
  // Frames queued behind the held-back one.
  size_t pending_count() const { return pending_packets_.size(); }
  // Media frames among them and their bytes.
  size_t pending_media_count() const { return pending_media_frames_; }
  size_t pending_media_bytes() const { return pending_media_bytes_; }
  // The reading end is gone; further frames are dropped.
  bool is_broken() const { return broken_; }
  // Frames refused for their length since construction.
  uint64_t refused_count() const { return refused_frames_; }
  // Queued media frames dropped for a slow reader since construction.
  uint64_t dropped_media_count() const { return dropped_media_frames_; }

  void enable_write_callback();
  void disable_write_callback();
  void remove_callback();

  bool on_write();
  void on_error(int events);

  static void write_callback(int fd, void* context);
  static void error_callback(int fd, void* context, int events);

 private:
  struct pending_frame {
    std::vector<char> bytes;
    bool media;
  };

  void set_broken();
  bool refuse(uint16_t uri, size_t length, const char* why);
  void queue_frame(const char* frame, size_t length, bool media);
  void drop_oldest_media();

  event_loop* loop_;
  int pipe_fd_;
  buffered_pipe* fp_;
  size_t written_;
  std::vector<char> buffer_;
  pipe_write_listener* listener_;
  bool closed_;
  bool writable_;
  std::deque<pending_frame> pending_packets_;
  bool broken_;
  // Reused between frames so a large frame does not regrow a fresh buffer;
  // replaced after a refused frame, whose size it must not keep.
  std::unique_ptr<packer> packer_;
  // Storage of frames already written, reused for queued ones (page faults).
  std::vector<std::vector<char>> spare_;
  std::set<uint16_t> media_uris_;
  size_t pending_media_frames_;
  size_t pending_media_bytes_;
  uint64_t refused_frames_;
  uint64_t dropped_media_frames_;
  // A slow reader costs one log line per stretch of drops: set at the first
  // drop, cleared when the queue has drained.
  bool dropping_;
  // Write-ready wake-ups in the current backlog, for sparse logging.
  uint64_t writable_events_;
};

}  // namespace base
}  // namespace tavro
