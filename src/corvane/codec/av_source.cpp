#include "corvane/codec/av_source.h"

#include <cstring>
#include <exception>
#include <utility>

extern "C" {
#include <libavcodec/defs.h>
#include <libavcodec/packet.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
}

#include "base/event_loop.h"
#include "base/log.h"

static_assert(AV_PKT_DATA_QUALITY_STATS == 8, "quality statistics side data type");

namespace tavro {
namespace Ostrel2 {

AVSource::AVSource(uint32_t user, std::vector<AVIO*> nodes, Clock source_clock)
    : uid(user), outputs(std::move(nodes)), clock(source_clock != nullptr ? source_clock
                                                                         : &base::tick_ms) {}

std::shared_ptr<AVData> AVSource::MakeRecord(int codec, const uint8_t* data, int length,
                                             uint8_t picture_type, int64_t now) const {
  auto record = std::make_shared<AVData>();
  if (!record->ok()) return nullptr;
  // Decoders may read a little past the end, hence the zeroed padding.
  const size_t size = static_cast<size_t>(length);
  auto* copy = static_cast<uint8_t*>(av_malloc(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, data, size);
  std::memset(copy + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  if (av_packet_from_data(record->packet, copy, length) < 0) {
    av_free(copy);
    return nullptr;
  }
  record->packet->pts = now;
  record->packet->dts = now;
  // Quality statistics: quality 1, the picture type, no error count.
  uint8_t* stats = av_packet_new_side_data(record->packet, AV_PKT_DATA_QUALITY_STATS, 8);
  if (stats == nullptr) return nullptr;
  AV_WL32(stats, 1);
  stats[4] = picture_type;
  stats[5] = 0;
  stats[6] = 0;
  stats[7] = 0;
  record->type = codec;
  record->uid = uid;
  return record;
}

void AVSource::PushVideo(int codec, const uint8_t* data, int length, uint8_t picture_type) {
  try {
    PushVideoFrame(codec, data, length, picture_type);
  } catch (const std::exception& e) {
    try {
      TAVRO_SAFE_LOG(codec_logdir.c_str(), base::ERROR_LOG)
          << "uid " << uid << ": video frame dropped (" << e.what() << ")";
    } catch (...) {
    }
  }
}

void AVSource::PushVideoFrame(int codec, const uint8_t* data, int length, uint8_t picture_type) {
  if (codec != kAVDataVP8 && codec != kAVDataH264) return;
  // Nothing to decode; an empty packet would also put the decoder into
  // draining mode.
  if (data == nullptr || length <= 0) return;
  const int64_t now = static_cast<int64_t>(clock());
  std::shared_ptr<AVData> record = MakeRecord(codec, data, length, picture_type, now);
  if (!record) return;

  if (!pending.empty()) {
    std::shared_ptr<AVData> last = pending.back();
    AVPacket* r = last->packet;
    if (now - r->dts <= kBurstMs) {
      pending.pop_back();
      if (pending.empty()) {
        if (last_dts > 0) frame_gap_ms = (frame_gap_ms + now - last_dts) / 2;
        r->pts -= frame_gap_ms;
        r->dts -= frame_gap_ms;
      } else {
        AVPacket* w = pending.back()->packet;
        const int64_t middle = (w->dts + r->dts) / 2;
        r->dts = middle;
        w->pts = middle;
      }
      pending.push_back(last);
    }
    // An H.264 frame is presented at the arrival of the frame after it.
    if (codec == kAVDataH264) r->pts = now;
    if (picture_type == 1 || picture_type == 2) {
      // Rotating the times through the group puts them in display order.
      while (!pending.empty()) {
        std::shared_ptr<AVData> first = pending.front();
        std::swap(first->packet->pts, r->pts);
        for (AVIO* node : outputs) node->Push(first.get());
        pending.pop_front();
      }
      if (dropped_in_run > 0) {
        TAVRO_SAFE_LOG(codec_logdir.c_str(), base::WARN_LOG)
            << "uid " << uid << ": " << dropped_in_run
            << " video frames dropped while waiting for this I or P frame";
        dropped_in_run = 0;
      }
    }
  }
  BoundWaiting(now);
  pending.push_back(std::move(record));
  last_dts = now;
}

void AVSource::BoundWaiting(int64_t now) {
  // Only B and undefined frames make the queue grow, and the sender chooses
  // those: a group that never closes must not hold memory without end.
  if (pending.size() < 2) return;
  const int64_t waited = now - pending[1]->packet->dts;
  if (pending.size() < kMaxWaitingFrames && waited < kMaxWaitingMs) return;
  // A group that never closes comes back every bound: one line when the run starts, the
  // total when an I or P frame ends it.
  if (dropped_in_run == 0) {
    TAVRO_SAFE_LOG(codec_logdir.c_str(), base::WARN_LOG)
        << "uid " << uid << ": " << pending.size() << " video frames waited " << waited
        << " ms for an I or P frame, dropped";
  }
  dropped_in_run += pending.size();
  dropped_total += pending.size();
  pending.clear();
}

AVSourceHandle::AVSourceHandle(uint32_t uid, const std::vector<AVIOHandle*>& handles,
                               AVSource::Clock clock) {
  std::vector<AVIO*> nodes;
  nodes.reserve(handles.size());
  for (AVIOHandle* handle : handles) {
    if (handle != nullptr && handle->node() != nullptr) nodes.push_back(handle->node());
  }
  source_ = std::make_unique<AVSource>(uid, std::move(nodes), clock);
}

AVSourceHandle::~AVSourceHandle() = default;

void AVSourceHandle::PushVideo(int codec, const uint8_t* data, int length, uint8_t picture_type) {
  source_->PushVideo(codec, data, length, picture_type);
}

}  // namespace Ostrel2
}  // namespace tavro
