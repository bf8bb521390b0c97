/*
 * Copies outgoing audio, video and reliable data-stream messages as they pass the send chain, and
 * rebuilds a packet from its copy when a caller asks for it by number. The onFilter methods store,
 * find restores, and both reduce the sequence number to 16 bits, so they meet on the same key.
 * Nothing here starts a sweep by itself: the owner has to call sweep regularly, with a time from
 * the same millisecond clock that stamped sentTs.
 */
#include "call_engine/sent_packet_caches.h"

namespace tavro {
namespace rtc {

namespace {

// A sweep is due when none ran yet or the last one is more than a second old.
bool sweepDue(int64_t& lastSweepMs, uint64_t now) {
  // Zero stands for "never swept", so the first call is due at once. The difference is signed: a
  // clock that stepped back gives a negative value and no sweep. After a sweep at 5000, a call at
  // 6000 is still refused and one at 6001 runs.
  if (lastSweepMs != 0 && static_cast<int64_t>(now) - lastSweepMs <= static_cast<int64_t>(SentPacketCacheLimits::kSweepIntervalMs)) {
    return false;
  }
  lastSweepMs = static_cast<int64_t>(now);
  return true;
}

template <typename Cache>
void dropOld(Cache& cache, uint64_t now) {
  // The age is added to sentTs rather than subtracted from now, which would wrap around for an
  // unsigned now below 3000. A packet sent at 1000 is kept at 3999 and dropped at 4000.
  cache.erase_oldest_while([now](const auto& v) { return v.sentTs + SentPacketCacheLimits::kMaxAgeMs <= now; });
}

}  // namespace

int AudioPacketCache::onFilterAudioPacket(audio_packet_t& p) {
  // The size limit also keeps the narrowing of the length to 16 bits below lossless.
  if (p.media == 0 || p.payload.size() > SentPacketCacheLimits::kMaxPayload) return 0;
  AudioPacket v;
  v.sentTs = p.sentTs;
  v.timestamp = p.timestamp;
  v.seq = static_cast<uint16_t>(p.seq);
  v.payloadLength = static_cast<uint16_t>(p.payload.size());
  v.media = p.media;
  v.codec = p.codec;
  v.payload = p.payload;
  cache_.set_entry(v.seq, v);
  return 0;
}

bool AudioPacketCache::find(uint16_t seq, audio_packet_t& out) const {
  const AudioPacket* v = cache_.find(seq);
  if (!v) return false;
  out.timestamp = v->timestamp;
  out.seq = v->seq;
  out.sentTs = v->sentTs;
  out.media = v->media;
  out.codec = v->codec;
  // Hands over a fresh copy of the payload, so the entry stays intact and can answer another
  // request for the same number.
  out.setPayload(std::string(v->payload));
  out.engineResult = 0;
  return true;
}

void AudioPacketCache::sweep(uint64_t now) {
  if (sweepDue(lastSweepMs_, now)) dropOld(cache_, now);
}

// Relies on the caller having checked the payload size; no limit is applied here.
void VideoPacketSubCache::filterVideoPacket(const video_packet_t& p) {
  VideoPacket v;
  v.sentTs = p.sentTs;
  v.seq = static_cast<uint16_t>(p.seq);
  v.payloadLength = static_cast<uint16_t>(p.payload.size());
  v.frameNumber = p.frameNumber;
  v.frameType = p.frameType;
  v.streamType = p.streamType;
  v.desc1 = p.desc1;
  v.desc2 = p.desc2;
  v.codec = p.codec;
  v.desc4 = p.desc4;
  v.desc5 = p.desc5;
  v.payload = p.payload;
  cache_.set_entry(v.seq, v);
}

bool VideoPacketSubCache::find(uint16_t seq, video_packet_t& out) const {
  const VideoPacket* v = cache_.find(seq);
  if (!v) return false;
  out.seq = v->seq;
  out.sentTs = v->sentTs;
  out.setPayload(std::string(v->payload));
  out.frameNumber = v->frameNumber;
  out.frameType = v->frameType;
  out.streamType = static_cast<video_packet_t::VIDEO_STREAM_TYPE>(v->streamType);
  out.desc1 = v->desc1;
  out.desc2 = v->desc2;
  out.codec = v->codec;
  out.desc4 = v->desc4;
  out.desc5 = v->desc5;
  return true;
}

void VideoPacketSubCache::sweep(uint64_t now) {
  if (sweepDue(lastSweepMs_, now)) dropOld(cache_, now);
}

VideoPacketCache::VideoPacketCache(size_t capacity) {
  subCaches_.emplace_back(capacity);
  subCaches_.emplace_back(capacity);
}

int VideoPacketCache::onFilterVideoPacket(video_packet_t& p) {
  // Must come before the indexing below: there are just two sub-caches, and the stream type is
  // used directly as the index.
  if (p.streamType != video_packet_t::VIDEO_STREAM_HIGH && p.streamType != video_packet_t::VIDEO_STREAM_LOW) return 0;
  // With desc1 = 3 and desc3 = 1, packets with desc2 0 or 1 are kept and one with 2 is not. When
  // desc3 equals desc1, none is kept.
  if (!(static_cast<int>(p.desc2) < static_cast<int>(p.desc1) - static_cast<int>(p.desc3))) return 0;
  if (p.payload.size() > SentPacketCacheLimits::kMaxPayload) return 0;
  subCaches_[p.streamType].filterVideoPacket(p);
  return 0;
}

bool VideoPacketCache::find(uint16_t seq, video_packet_t& out) const {
  if (out.streamType != video_packet_t::VIDEO_STREAM_HIGH && out.streamType != video_packet_t::VIDEO_STREAM_LOW) {
    return false;
  }
  return subCaches_[out.streamType].find(seq, out);
}

void VideoPacketCache::sweep(uint64_t now) {
  // Each sub-cache has its own sweep clock and decides for itself whether a sweep is due.
  for (auto& sub : subCaches_) sub.sweep(now);
}

int DataStreamPacketCache::onFilterDataStreamPacket(data_stream_packet_t& p) {
  if ((p.streamId & kReliableBit) == 0) return 0;
  auto it = streams_.find(p.streamId);
  // Created before the size check, so hasStream reports the stream even if its first reliable
  // message is too long to keep.
  if (it == streams_.end()) it = streams_.emplace(p.streamId, commons::packet_cache<uint16_t, DataStreamPacket>(capacity_)).first;
  if (p.payload.size() > SentPacketCacheLimits::kMaxPayload) return 0;
  DataStreamPacket v;
  v.streamId = p.streamId;
  v.sentTs = p.sentTs;
  v.seq = static_cast<uint16_t>(p.seq);
  v.payloadLength = static_cast<uint16_t>(p.payload.size());
  v.payload = p.payload;
  it->second.set_entry(v.seq, v);
  return 0;
}

int DataStreamPacketCache::onFilterDataStreamRexferredPacket(data_stream_rexferred_packet_t&) { return 1; }

bool DataStreamPacketCache::find(uint16_t streamId, uint32_t seq, data_stream_packet_t& out) const {
  auto it = streams_.find(streamId);
  if (it == streams_.end()) return false;
  // Message 70000 is looked up as 4464, the key it was stored under, and out.seq then carries 4464
  // too.
  const DataStreamPacket* v = it->second.find(static_cast<uint16_t>(seq));
  if (!v) return false;
  out.streamId = v->streamId;
  out.seq = v->seq;
  out.sentTs = v->sentTs;
  out.setPayload(std::string(v->payload));
  return true;
}

void DataStreamPacketCache::sweep(uint64_t now) {
  if (!sweepDue(lastSweepMs_, now)) return;
  // One clock covers all streams. Only packets are dropped; an emptied stream keeps its place in
  // the map.
  for (auto& stream : streams_) dropOld(stream.second, now);
}

}  // namespace rtc
}  // namespace tavro
