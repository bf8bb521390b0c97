#include "base/async_pipe.h"

#include <fcntl.h>
#include <poll.h>

#include <cstring>
#include <exception>
#include <new>

#include "base/log.h"

namespace tavro {
namespace base {

namespace {

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// ---- reader ----

async_pipe_reader::async_pipe_reader(event_loop* loop, int fd, pipe_read_listener* listener)
    : loop_(loop),
      pipe_fd_(fd),
      fp_(nullptr),
      packet_size_(0),
      readed_(0),
      buffer_(nullptr),
      listener_(listener),
      closed_(false),
      broken_(false) {
  set_nonblocking(fd);
  fp_ = new buffered_pipe(fd, kRead);
  setup_callback();
}

async_pipe_reader::~async_pipe_reader() {
  remove_callback();
  delete fp_;
}

void async_pipe_reader::setup_callback() {
  loop_->add_watcher(pipe_fd_, this, &async_pipe_reader::read_callback, nullptr,
                     &async_pipe_reader::error_callback);
}

void async_pipe_reader::remove_callback() {
  loop_->remove_watcher(pipe_fd_, this, &async_pipe_reader::read_callback, nullptr,
                        &async_pipe_reader::error_callback);
}

bool async_pipe_reader::close() {
  if (!closed_) {
    remove_callback();
    closed_ = true;
  }
  return true;
}

void async_pipe_reader::destroy() {
  remove_callback();
  delete fp_;
  fp_ = nullptr;
  delete this;
}

void async_pipe_reader::read_callback(int, void* context) {
  static_cast<async_pipe_reader*>(context)->on_read();
}

void async_pipe_reader::error_callback(int, void* context, int events) {
  static_cast<async_pipe_reader*>(context)->on_error(events);
}

void async_pipe_reader::on_read() {
  if (closed_) {
    destroy();
    return;
  }
  read_frames();
}

void async_pipe_reader::on_error(int events) {
  // The loop reports a hang-up before the data that came with it: deliver the
  // frames the writer left behind first (a child's last words are often the
  // reason it ended).
  if (!closed_ && !broken_ && (events & (POLLIN | POLLHUP))) {
    if (!read_frames()) return;
    if (broken_) return;  // the refused length was reported instead
  }
  if (closed_) return;
  if (listener_ != nullptr) listener_->on_error(this, events);
}

bool async_pipe_reader::read_frames() {
  while (!closed_ && !broken_) {
    if (buffer_ == nullptr) {
      unsigned char len[4];
      packet_size_ = 0;
      if (fp_->read_buffer(len, 4, 1) != 1) break;
      packet_size_ = static_cast<uint32_t>(len[0]) | static_cast<uint32_t>(len[1]) << 8 |
                     static_cast<uint32_t>(len[2]) << 16 | static_cast<uint32_t>(len[3]) << 24;
      if (packet_size_ < kMinFrameSize || packet_size_ > kMaxFrameSize) {
        TAVRO_SAFE_LOG(nullptr, ERROR_LOG) << "Illegal packet size: " << packet_size_;
        broken_ = true;
        remove_callback();
        if (listener_ != nullptr) listener_->on_error(this, kIllegalPacketSize);
        break;
      }
      try {
        if (frame_storage_.size() < packet_size_) frame_storage_.resize(packet_size_);
      } catch (const std::bad_alloc&) {
        TAVRO_SAFE_LOG(nullptr, ERROR_LOG)
            << "Cannot allocate a frame of " << packet_size_ << " bytes";
        broken_ = true;
        remove_callback();
        if (listener_ != nullptr) listener_->on_error(this, kIllegalPacketSize);
        break;
      }
      buffer_ = frame_storage_.data();
      std::memcpy(buffer_, len, 4);
      readed_ = 4;
    }
    readed_ +=
        static_cast<uint32_t>(fp_->read_buffer(buffer_ + readed_, 1, packet_size_ - readed_));
    if (readed_ < packet_size_) break;
    if (listener_ != nullptr) {
      unpacker u(buffer_, packet_size_, false);
      u.pop_uint32();
      uint16_t uri = u.pop_uint16();
      u.rewind();
      listener_->on_receive_packet(this, u, uri);
    }
    buffer_ = nullptr;
  }
  if (closed_) {
    destroy();
    return false;
  }
  return true;
}

// ---- writer ----

namespace {
// Spare frame storage kept for queued frames: enough for a few full-HD frames.
const size_t kMaxSpareFrames = 4;
const size_t kMaxSpareFrameBytes = 4 << 20;

// Repeated refusals log the first ten and then every thousandth.
bool refusal_log_due(uint64_t count) { return count <= 10 || count % 1000 == 0; }
}  // namespace

async_pipe_writer::async_pipe_writer(event_loop* loop, int fd, pipe_write_listener* listener)
    : loop_(loop),
      pipe_fd_(fd),
      fp_(nullptr),
      written_(0),
      listener_(listener),
      closed_(false),
      writable_(true),
      broken_(false),
      packer_(new packer()),
      pending_media_frames_(0),
      pending_media_bytes_(0),
      refused_frames_(0),
      dropped_media_frames_(0),
      dropping_(false),
      writable_events_(0) {
  set_nonblocking(fd);
  fp_ = new buffered_pipe(fd, kWrite);
}

async_pipe_writer::~async_pipe_writer() {
  delete fp_;
  remove_callback();
}

void async_pipe_writer::enable_write_callback() {
  loop_->add_watcher(pipe_fd_, this, nullptr, &async_pipe_writer::write_callback,
                     &async_pipe_writer::error_callback);
}

void async_pipe_writer::disable_write_callback() {
  loop_->add_watcher(pipe_fd_, this, nullptr, nullptr, &async_pipe_writer::error_callback);
}

void async_pipe_writer::remove_callback() {
  loop_->remove_watcher(pipe_fd_, this, nullptr, &async_pipe_writer::write_callback,
                        &async_pipe_writer::error_callback);
}

bool async_pipe_writer::close() {
  if (!closed_) {
    remove_callback();
    closed_ = true;
  }
  return true;
}

void async_pipe_writer::set_broken() {
  // Nobody will read these any more; keeping them would only grow without bound.
  broken_ = true;
  writable_ = false;
  buffer_.clear();
  written_ = 0;
  std::deque<pending_frame>().swap(pending_packets_);
  pending_media_frames_ = 0;
  pending_media_bytes_ = 0;
  remove_callback();
}

bool async_pipe_writer::refuse(uint16_t uri, size_t length, const char* why) {
  ++refused_frames_;
  if (refusal_log_due(refused_frames_)) {
    TAVRO_SAFE_LOG(nullptr, ERROR_LOG)
        << "Refused a frame of uri " << uri << ", " << length << " bytes: " << why << " ("
        << refused_frames_ << " refused so far); the channel goes on";
  }
  return false;
}

void async_pipe_writer::drop_oldest_media() {
  for (auto it = pending_packets_.begin(); it != pending_packets_.end(); ++it) {
    if (!it->media) continue;
    --pending_media_frames_;
    pending_media_bytes_ -= it->bytes.size();
    pending_packets_.erase(it);
    ++dropped_media_frames_;
    if (!dropping_) {
      dropping_ = true;
      TAVRO_SAFE_LOG(nullptr, WARN_LOG)
          << "The reader falls behind: dropping the oldest queued media frames (limit "
          << kMaxPendingMediaFrames << " frames, " << kMaxPendingMediaBytes << " bytes; "
          << dropped_media_frames_ << " dropped so far)";
    }
    return;
  }
}

void async_pipe_writer::queue_frame(const char* frame, size_t length, bool media) {
  if (media) {
    // Room for the new frame first, so the queue never holds more than the limit.
    while (pending_media_frames_ > 0 && (pending_media_frames_ + 1 > kMaxPendingMediaFrames ||
                                         pending_media_bytes_ + length > kMaxPendingMediaBytes)) {
      drop_oldest_media();
    }
  }
  std::vector<char> queued;
  if (!spare_.empty()) {
    queued.swap(spare_.back());
    spare_.pop_back();
  }
  queued.assign(frame, frame + length);
  pending_packets_.push_back(pending_frame{std::move(queued), media});
  if (media) {
    ++pending_media_frames_;
    pending_media_bytes_ += length;
  }
}

bool async_pipe_writer::write_packet(const packet& p) {
  if (closed_ || broken_) return false;
  packer_->reset();
  try {
    p.pack(*packer_);
  } catch (const std::exception& e) {
    packer_.reset(new packer());
    return refuse(p.uri, 0, e.what());
  }
  const char* frame = packer_->buffer();
  size_t length = packer_->length();
  // The reader ends the whole channel on a length it does not accept: only
  // this frame is lost instead.
  if (length > kMaxFrameSize) {
    packer_.reset(new packer());
    return refuse(p.uri, length, "longer than the pipe's frame limit");
  }
  if (writable_) {
    size_t accepted = fp_->write_buffer(frame, length);
    if (accepted == length) {
      written_ = 0;
      buffer_.clear();
      fp_->flush();
      if (fp_->eof()) {
        // Without this a small frame would sit in the buffer unnoticed until
        // 128 KiB of later frames had piled up behind it.
        set_broken();
        if (listener_ != nullptr) listener_->on_error(this, kPipeNoReader);
        return false;
      }
      // Bytes the pipe did not take yet must not wait for the next packet.
      if (fp_->pending_bytes() > 0) enable_write_callback();
      return true;
    }
    writable_ = false;
    if (fp_->eof()) {
      set_broken();
      if (listener_ != nullptr) listener_->on_error(this, kPipeNoReader);
      return false;
    }
    // Only the part the buffered pipe did not take is kept back.
    buffer_.assign(frame + accepted, frame + length);
    written_ = 0;
    enable_write_callback();
    return false;
  }
  // One line per backlog: a slow reader would otherwise cost one per frame.
  if (pending_packets_.empty()) {
    TAVRO_SAFE_LOG(nullptr, INFO_LOG) << "Pending: " << pending_packets_.size();
  }
  queue_frame(frame, length, media_uris_.count(p.uri) > 0);
  return false;
}

void async_pipe_writer::write_callback(int fd, void* context) {
  async_pipe_writer* writer = static_cast<async_pipe_writer*>(context);
  // The first wake-up of a backlog only: a slow reader wakes the writer many times.
  if (++writer->writable_events_ == 1) {
    TAVRO_SAFE_LOG(nullptr, INFO_LOG) << "Writable " << fd << ": " << context;
  }
  writer->on_write();
}

void async_pipe_writer::error_callback(int, void* context, int events) {
  static_cast<async_pipe_writer*>(context)->on_error(events);
}

bool async_pipe_writer::on_write() {
  if (closed_ || broken_) return true;
  writable_ = true;
  for (;;) {
    if (written_ < buffer_.size()) {
      written_ += fp_->write_buffer(buffer_.data() + written_, buffer_.size() - written_);
      if (written_ < buffer_.size()) {
        writable_ = false;
        break;
      }
    }
    if (pending_packets_.empty()) {
      buffer_.clear();
      written_ = 0;
      break;
    }
    if (spare_.size() < kMaxSpareFrames && buffer_.capacity() <= kMaxSpareFrameBytes) {
      spare_.push_back(std::move(buffer_));
    }
    pending_frame& next = pending_packets_.front();
    if (next.media) {
      --pending_media_frames_;
      pending_media_bytes_ -= next.bytes.size();
    }
    buffer_ = std::move(next.bytes);
    pending_packets_.pop_front();
    written_ = 0;
  }
  if (pending_packets_.empty()) dropping_ = false;
  fp_->flush();
  if (fp_->eof()) {
    set_broken();
    if (listener_ != nullptr) listener_->on_error(this, kPipeNoReader);
    return true;
  }
  if (writable_ && fp_->pending_bytes() == 0) {
    writable_events_ = 0;  // the backlog is gone
    disable_write_callback();
  } else {
    enable_write_callback();
  }
  return true;
}

void async_pipe_writer::on_error(int events) {
  // An error on a write end means the reading end is gone.
  if (!broken_) set_broken();
  if (listener_ != nullptr) listener_->on_error(this, events);
}

}  // namespace base
}  // namespace tavro
