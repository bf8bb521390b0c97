// The link's retransmission service: answers the server's requests for the client's own media
// from the call's sent-packet caches, video through the paced sender.
#include <algorithm>
#include <set>
#include <utility>

#include "call_engine/sent_packet_caches.h"
#include "call_engine/vos_client.h"
#include "common/log.h"
#include "common/sys_utils.h"

namespace tavro {
namespace rtc {

constexpr uint64_t VosClient::kRexferTickMs;
constexpr uint64_t VosClient::kRateWindowMs;
constexpr double VosClient::kStartSendRateBps;
constexpr double VosClient::kPaceShare;
constexpr double VosClient::kRateNewWeight;
constexpr double VosClient::kPendingSeconds;
constexpr int VosClient::kVideoRexferOverhead;
constexpr int VosClient::kAudioRexferOverhead;
constexpr size_t VosClient::kMaxOldestMarkSeqs;

int64_t VosClient::rexferNow() const {
  return m_rexferClock ? m_rexferClock() : static_cast<int64_t>(commons::steady_now_ms());
}

void VosClient::clearPending() {
  m_pendingPackets.clear();
  m_pendingKeys.clear();
  m_pendingSize = 0;
}

void VosClient::initializeVideoResender(bool on) {
  if (on) {
    m_rexferTimer = makeTimer(&VosClient::onRexfer, kRexferTickMs);
    // The rate window's tick while nothing is paced may run at the next batched read: the
    // window only measures what was sent, so a late tick measures a longer window.
    m_rexferWindowTimer = makeTimer(&VosClient::onRexfer, kRateWindowMs);
    if (m_rexferWindowTimer) {
      m_rexferWindowTimer->make_lax();
      m_rexferWindowTimer->cancel();
    }
    m_rexferFast = true;
    pacing::PacedSender::Clock clock;
    if (m_rexferClock) clock = m_rexferClock;
    m_pacer.reset(new pacing::PacedSender(this, static_cast<int>(kPaceShare * m_sendRateBps / 1000), 1.0f, clock));
    m_rateTs = static_cast<uint64_t>(rexferNow());
  } else {
    m_rexferTimer.reset();
    m_rexferWindowTimer.reset();
    m_rexferFast = false;
    m_pacer.reset();
    m_rateTs = 0;
  }
  clearPending();
}

void VosClient::onRexfer() {
  if (!m_pacer) return;
  m_pacer->Process();
  if (!m_pacer) return;
  uint64_t now = static_cast<uint64_t>(rexferNow());
  if (now - m_rateTs > kRateWindowMs && now >= m_rateTs) {
    uint64_t elapsed = now - m_rateTs;
    m_rateTs = now;
    uint64_t sent = m_videoBytesSent - m_videoBytesSentAtRate;
    m_videoBytesSentAtRate = m_videoBytesSent;
    double sample = static_cast<double>(sent) * 8 / static_cast<double>(elapsed) * 1000;
    m_sendRateBps = kRateNewWeight * sample + (1 - kRateNewWeight) * m_sendRateBps;
    int target = static_cast<int>(m_sendRateBps * kPaceShare / 1000);
    commons::log(commons::log_debug, "Paced sender video rexfer target bitrate %d.\n", target);
    m_pacer->UpdateBitrate(target, -1, -1);
    int rexferKbps = static_cast<int>((m_rexferBytes - m_rexferBytesAtRate) * 8 / elapsed);
    m_context.callManager().setActualSendBitrate(-1, rexferKbps);
    m_rexferBytesAtRate = m_rexferBytes;
  }
  paceRexferTick(now);
}

// A link that answers nothing (a receive-only recorder) would otherwise wake 50 times a second
// for a step that finds nothing to send. With nothing queued and nothing owed a step only resets
// the budget, which the first step after a request sets again, so the 20 ms steps stop and the
// (lax) window timer runs when the rate window closes; a queued answer brings the steps back.
void VosClient::paceRexferTick(uint64_t now) {
  if (m_pacer->queued() > 0 || m_pacer->bytesRemaining() < 0) {
    if (!m_rexferFast) {
      if (m_rexferWindowTimer) m_rexferWindowTimer->cancel();
      if (m_rexferTimer) m_rexferTimer->schedule(kRexferTickMs);
    }
    m_rexferFast = true;
    return;
  }
  const uint64_t due = m_rateTs + kRateWindowMs + 1;
  const uint64_t wait = due > now ? std::min(due - now, kRateWindowMs + 1) : 1;
  if (m_rexferTimer) m_rexferTimer->cancel();
  if (m_rexferWindowTimer) m_rexferWindowTimer->schedule(wait);
  m_rexferFast = false;
}

bool VosClient::sendPendingAnswer(const protocol::PVideoRexferRes4& res) {
  if (send(res) != 0) return false;
  m_qos.countVideoSent();
  return true;
}

bool VosClient::TimeToSendPacket(uint32_t ssrc, uint32_t sequenceNumber, int64_t) {
  if (!m_joined) return false;
  // Audio answers are never paced: any other ssrc names nothing of ours.
  if (ssrc != 0) return false;
  if (m_pendingPackets.empty()) return false;
  auto it = m_pendingPackets.begin();
  if (it->key != sequenceNumber) {
    // The pacer and the list disagree (they should not): send the answer the pacer means if we
    // hold it, and otherwise let the pacer drop its descriptor rather than offer it for ever.
    it = std::find_if(m_pendingPackets.begin(), m_pendingPackets.end(),
                      [sequenceNumber](const PendingAnswer& a) { return a.key == sequenceNumber; });
    if (it == m_pendingPackets.end()) return true;
  }
  m_pendingKeys.erase(it->key);
  // A failed send is not retried and its bytes are not counted as sent.
  if (sendPendingAnswer(it->res)) m_rexferBytes += it->bytes;
  m_pendingSize -= std::min(m_pendingSize, it->bytes);
  m_pendingPackets.erase(it);
  return true;
}

bool VosClient::DropRexferPacket(uint32_t sequenceNumber) {
  if (m_pendingPackets.empty()) return false;
  auto it = m_pendingPackets.begin();
  if (it->key != sequenceNumber) {
    it = std::find_if(m_pendingPackets.begin(), m_pendingPackets.end(),
                      [sequenceNumber](const PendingAnswer& a) { return a.key == sequenceNumber; });
    if (it == m_pendingPackets.end()) return false;
  }
  m_pendingKeys.erase(it->key);
  m_pendingSize -= std::min(m_pendingSize, it->bytes);
  m_pendingPackets.erase(it);
  return true;
}

void VosClient::onVideoRexferReq4(protocol::PVideoRexferReq4& req) {
  commons::log(commons::log_debug, "[ch%d] receive video resend request from user %u to %u", m_linkIndex, req.uid, req.peer);
  const VosLinkConfig& c = m_context.config();
  VideoPacketCache* cache = m_context.callManager().sentVideoCache();
  if (!c.videoEnabled || c.videoMuteMe || !cache) return;
  // Without the paced service (a link that is not broadcast-style) video requests are ignored.
  if (!m_pacer) return;
  if (!req.seqs.empty() && req.seqs.size() <= kMaxOldestMarkSeqs) m_pacer->updateOldestRexfer(req.stream, *req.seqs.begin());
  // A sleeping step: take the one the 20 ms tick would have taken last, so that the first step
  // after this request grants the budget of one interval, as with the tick running.
  if (!m_rexferFast) m_pacer->Process();
  const double pendingCap = kPendingSeconds * m_sendRateBps * 0.125;
  // Only the high and the low stream are cached: a request for another stream finds nothing.
  if (req.stream != video_packet_t::VIDEO_STREAM_HIGH && req.stream != video_packet_t::VIDEO_STREAM_LOW) return;
  for (uint16_t seq : req.seqs) {
    video_packet_t record;
    record.streamType = static_cast<video_packet_t::VIDEO_STREAM_TYPE>(req.stream);
    if (!cache->find(seq, record)) continue;
    if (m_pacer->Enabled()) m_pacer->OnRecvRexferReq(req.stream, seq);
    uint32_t key = (static_cast<uint32_t>(seq) << 16) | req.stream;
    if (m_pendingKeys.contains(key)) continue;
    uint32_t bytes = static_cast<uint32_t>(record.payload.size()) + kVideoRexferOverhead;
    if (static_cast<double>(bytes) + m_pendingSize >= pendingCap) {
      if (m_refusedRexfers.count(commons::steady_now_ms())) {
        commons::log(commons::log_debug, "[ch%d] video answers over the pending cap refused: %llu (total %llu)", m_linkIndex,
            static_cast<unsigned long long>(m_refusedRexfers.since_last_line()),
            static_cast<unsigned long long>(m_refusedRexfers.total()));
      }
      continue;
    }
    PendingAnswer answer;
    answer.key = key;
    answer.bytes = bytes;
    protocol::PVideoRexferRes4& res = answer.res;
    res.cid = m_context.cid();
    res.uid = m_context.uid();
    res.seq = static_cast<uint16_t>(record.seq);
    res.send_ts = static_cast<uint16_t>(record.sentTs);
    res.req_ts = req.req_ts;
    res.frame_word = record.frameNumber;
    res.media_b0 = record.desc1;
    res.media_b1 = record.desc2;
    res.media_b2 = record.codec;
    res.media_b3 = record.desc4;
    res.media_b4 = record.desc5;
    res.kind = static_cast<uint8_t>((record.frameType << 4) | (req.stream & 0x0F));
    res.payload = std::move(record.payload);
    if (!m_pacer->SendPacket(pacing::PacedSender::kNormalPriority, 0, key, -1, static_cast<int>(bytes))) {
      m_pendingSize += bytes;
      m_pendingKeys.insert(key);
      m_pendingPackets.push_back(std::move(answer));
    } else if (m_pendingSize == 0 && sendPendingAnswer(res)) {
      // A disabled pacer lets the answer go at once (nothing may be pending then).
      m_rexferBytes += bytes;
    }
  }
  if (!m_rexferFast && m_pacer->queued() > 0) paceRexferTick(static_cast<uint64_t>(rexferNow()));
}

void VosClient::onAudioRexferReq(protocol::PAudioRexferReq_v2& req) {
  const VosLinkConfig& c = m_context.config();
  if (!c.audioEnabled || c.audioPaused) {
    // Every such request re-runs the synchronisation; its line is said once per burst.
    resyncOncePerBurst(m_unservedAudioRexfers,
                       "audio retransmission request while not sending audio");
    return;
  }
  AudioPacketCache* cache = m_context.callManager().sentAudioCache();
  if (c.audioMuteMe || !cache) return;
  bool broadcastStyle = isBroadcastStyle();
  for (uint16_t seq : req.seqs) {
    audio_packet_t record;
    if (!cache->find(seq, record)) continue;
    protocol::PAudioRexferRes_v2 res;
    res.cid = m_context.cid();
    res.uid = m_context.uid();
    res.seq = seq;
    res.send_ts = static_cast<uint16_t>(record.sentTs);
    res.size = static_cast<uint16_t>(record.payload.size() + protocol::PAudioRexferRes_v2::kSizeOverhead);
    res.codec = record.codec;
    res.media_ts = record.timestamp;
    size_t payloadLength = record.payload.size();
    res.payload = std::move(record.payload);
    if (send(res) != 0) continue;
    m_qos.countAudioSent();
    if (broadcastStyle) m_rexferBytes += payloadLength + kAudioRexferOverhead;
  }
}

void VosClient::onDataStreamMessageNak(protocol::PStreamMessageNak& nak) {
  DataStreamPacketCache* cache = m_context.callManager().sentDataStreamCache();
  if (!cache) return;
  // Each number is answered once however often the NAK repeats it: a datagram must not make
  // the link send far more than it received.
  std::set<uint32_t> seqs(nak.seqs.begin(), nak.seqs.end());
  size_t answered = 0;
  for (uint32_t seq : seqs) {
    if (answered >= SentPacketCacheLimits::kCapacity) break;
    data_stream_packet_t record;
    if (!cache->find(nak.stream, seq, record)) continue;
    protocol::PStreamMessageRexferred res;
    res.cid = m_context.cid();
    res.uid = m_context.uid();
    res.stream = nak.stream;
    res.seq = seq;
    res.send_ts = static_cast<uint32_t>(record.sentTs);
    res.payload = std::move(record.payload);
    res.nak_ts = nak.nak_ts;
    send(res);
    ++answered;
  }
}

}  // namespace rtc
}  // namespace tavro
