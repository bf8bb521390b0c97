/*
 * Turns the counters and timestamps of a pong into a smoothed round-trip time and a quality level
 * per direction for audio, video and their sum. Between pongs the link bumps the counters in
 * LinkData; onPong compares them and the server's cumulative counters with stored baselines, then
 * emits a snapshot of the latest verdicts. Stream reports take a separate path: they are forwarded
 * as signals, and the speaker report also feeds a level of its own. getQuality reads the combined
 * audio-plus-video verdicts, so it reflects the last pong that carried enough packets to judge.
 */
#include "call_engine/vos_qos.h"

#include <algorithm>
#include <vector>

#include "call_engine/vos_link_context.h"
#include "common/log.h"
#include "common/sys_utils.h"

namespace tavro {
namespace rtc {

namespace {
using commons::log;
using commons::log_debug;
using commons::log_info;

signal::VosQosData::Entry entryOf(const VosQuality& q) { return {q.loss, q.rx, q.tx, q.ts}; }
}  // namespace

constexpr size_t VosQos::kMaxRttSamples;
// std::min in updateRtt takes this constant by reference, which before C++17 needs an out-of-class
// definition.
constexpr size_t VosQos::kRttAveraged;

void VosQuality::update(int newLevel, int newLoss, int newRx, int newTx) {
  // Bad and very bad extend one run: levels 4, 5, 4 give a count of 3, while 3, 4 restarts at 1.
  // Unknown sets the count to 0.
  if (newLevel != kUnknown && (newLevel == level || (isQualityBad(newLevel) && isQualityBad(level)))) {
    ++count;
  } else {
    count = newLevel != kUnknown ? 1 : 0;
  }
  level = newLevel;
  loss = newLoss;
  rx = newRx;
  tx = newTx;
  ts = commons::steady_now_ms();
}

const char* VosQuality::desc(int level) {
  switch (level) {
    case kExcellent:
      return "excellent";
    case kGood:
      return "good";
    case kPoor:
      return "poor";
    case kBad:
      return "bad";
    case kVeryBad:
      return "very bad";
    case kDown:
      return "down";
    default:
      return "unknown";
  }
}

VosQos::VosQos(IVosCallContext& call, int linkIndex) : m_call(call), m_linkIndex(linkIndex) {}

// Counters and baselines return to zero together, so the next differences are taken against zero.
void VosQos::reset() {
  m_rtt = 0;
  m_samples.clear();
  m_audio = m_video = m_both = LinkData();
  m_audioQ = m_videoQ = m_bothQ = QualityCollection();
}

int VosQos::calcTxQuality(int loss) {
  if (loss <= 0) return VosQuality::kExcellent;
  if (loss <= 9) return VosQuality::kGood;
  if (loss <= 29) return VosQuality::kPoor;
  if (loss <= 49) return VosQuality::kBad;
  return VosQuality::kVeryBad;
}

int VosQos::calcRxTxNetworkQuality(int sent, int received, int& loss) {
  // Fewer than 91 packets are too few to judge.
  if (sent <= 90) return VosQuality::kUnknown;
  // One surplus packet is tolerated and leaves the caller's loss at 0; a larger surplus gives no
  // verdict.
  if (sent < received) return received == sent + 1 ? VosQuality::kExcellent : VosQuality::kUnknown;
  // Widened to 64 bits so that the multiplication cannot overflow. 200 sent and 150 received give
  // 25, which is poor; 200 and 199 truncate to 0, which is excellent.
  loss = static_cast<int>((static_cast<int64_t>(sent) - received) * 100 / sent);
  return calcTxQuality(loss);
}

void VosQos::calcLastMileQuality(const protocol::LastMileStat& stat, LinkData& link, QualityCollection& q) {
  int vosSent = stat.vos_tx - link.last_vos_tx;
  // rx_count restarts at each verdict, so unlike the server's cumulative counters it needs no
  // baseline.
  int clientReceived = link.rx_count;
  if (vosSent < clientReceived) log(log_debug, "[ch%d] vos tx (%d) < client rx (%d)", m_linkIndex, vosSent, clientReceived);
  int rxLoss = 0;
  int rxLevel = calcRxTxNetworkQuality(vosSent, clientReceived, rxLoss);

  // Both sides of this direction come from the pong, not from the live tx_count, which may already
  // include later packets.
  int clientSent = stat.client_tx - link.last_client_tx;
  int vosReceived = stat.vos_rx - link.last_vos_rx;
  if (clientSent < vosReceived) log(log_debug, "[ch%d] client tx (%d) < vos rx (%d)", m_linkIndex, clientSent, vosReceived);
  int txLoss = 0;
  int txLevel = calcRxTxNetworkQuality(clientSent, vosReceived, txLoss);

  if (rxLevel > VosQuality::kGood) {
    log(log_debug, "[ch%d] rx network quality: %s (%d/%d)", m_linkIndex, VosQuality::desc(rxLevel), clientReceived, vosSent);
  }
  if (txLevel > VosQuality::kGood) {
    log(log_debug, "[ch%d] tx network quality: %s (%d/%d)", m_linkIndex, VosQuality::desc(txLevel), vosReceived, clientSent);
  }
  // A direction without a verdict keeps its baseline, so its interval grows until it can judge.
  if (rxLevel != VosQuality::kUnknown) {
    q.to_client.update(rxLevel, rxLoss, clientReceived, vosSent);
    // The count and its baseline must move together, or the next loss would compare two different
    // intervals. With vos_tx at 60 and then 120, the first pong changes nothing and the second is
    // judged on all 120.
    link.rx_count = 0;
    link.last_vos_tx = stat.vos_tx;
  }
  if (txLevel != VosQuality::kUnknown) {
    q.to_vos.update(txLevel, txLoss, vosReceived, clientSent);
    link.last_vos_rx = stat.vos_rx;
    link.last_client_tx = stat.client_tx;
  }
  log(log_debug, "[ch%d] to client: %s %d/%d, to vos: %s %d/%d", m_linkIndex, VosQuality::desc(rxLevel), vosSent,
      clientReceived, VosQuality::desc(txLevel), clientSent, vosReceived);
  log(log_debug, "OnPong and lost tx: %d rx:%d", txLoss, rxLoss);
}

void VosQos::updateRtt(uint16_t sample) {
  if (m_samples.empty()) log(log_info, "[ch%d] rtt: %d", m_linkIndex, static_cast<int>(sample));
  if (m_samples.size() >= kMaxRttSamples) m_samples.pop_back();
  m_samples.push_front(sample);
  std::vector<uint16_t> sorted(m_samples.begin(), m_samples.end());
  std::sort(sorted.begin(), sorted.end());
  // Averages the four lowest of the last eight samples, so isolated spikes drop out: 40, 50, 60,
  // 300, 45 gives (40+45+50+60)/4 = 48. The sample just pushed keeps n above zero.
  size_t n = std::min(kRttAveraged, sorted.size());
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += sorted[i];
  m_rtt = static_cast<uint16_t>(sum / n);
  m_call.callManager().refreshRtt();
}

void VosQos::onPong(const protocol::PPong1_v5& pong) {
  // Subtracting in 32 bits survives a wrap of the timestamp: a ping at 0xFFFFFFF0 answered at 0x10
  // took 32 ms. The signed result lets the next line leave out zero and negative values.
  int32_t rtt = static_cast<int32_t>(static_cast<uint32_t>(commons::steady_now_ms()) - static_cast<uint32_t>(pong.ping_ts));
  if (rtt > 0) updateRtt(static_cast<uint16_t>(std::min<int32_t>(rtt, 0xFFFF)));
  m_call.peers().onVosRttUpdated(m_rtt);
  for (const auto& d : pong.peer_delays) m_call.peers().setPeerDelay(d.first, d.second);

  protocol::LastMileStat audio{static_cast<int32_t>(pong.audio_client_tx), static_cast<int32_t>(pong.audio_vos_rx),
                               static_cast<int32_t>(pong.audio_vos_tx)};
  protocol::LastMileStat video{static_cast<int32_t>(pong.video_client_tx), static_cast<int32_t>(pong.video_vos_rx),
                               static_cast<int32_t>(pong.video_vos_tx)};
  // The sum is judged as a stream of its own: 50 audio and 60 video packets are each too few, but
  // 110 together get a verdict.
  protocol::LastMileStat both{audio.client_tx + video.client_tx, audio.vos_rx + video.vos_rx,
                              audio.vos_tx + video.vos_tx};
  log(log_debug, "calc audio vos qos: -------");
  calcLastMileQuality(audio, m_audio, m_audioQ);
  log(log_debug, "calc video vos qos: -------");
  calcLastMileQuality(video, m_video, m_videoQ);
  log(log_debug, "calc a+v vos qos: -------");
  calcLastMileQuality(both, m_both, m_bothQ);

  // A direction without a new verdict repeats its previous entry, recognisable by its unchanged
  // ts.
  signal::VosQosData data;
  data.rtt = rtt;
  data.av_to_vos = entryOf(m_bothQ.to_vos);
  data.av_to_client = entryOf(m_bothQ.to_client);
  data.video_to_vos = entryOf(m_videoQ.to_vos);
  data.video_to_client = entryOf(m_videoQ.to_client);
  data.audio_to_vos = entryOf(m_audioQ.to_vos);
  data.audio_to_client = entryOf(m_audioQ.to_client);
  m_call.signals().vosQosSignal.emit(m_linkIndex, data);
}

void VosQos::onSpeakerStat(const protocol::PSpeakerReport& report) {
  const auto& s = report.stat;
  log(log_debug, "[ch%d] speaker stat uid:%u delay:%u j95:%u j100:%u lost:%u,%u,%u b/w:%u", m_linkIndex, report.uid,
      static_cast<unsigned>(s.delay), static_cast<unsigned>(s.jitter95), static_cast<unsigned>(s.jitter100),
      static_cast<unsigned>(s.lost400), static_cast<unsigned>(s.lost800), static_cast<unsigned>(s.lost),
      static_cast<unsigned>(s.bandwidth));
  // lost400 is used directly as a percentage, so there are no packet counts to store.
  // calcTxQuality never returns unknown, so every report adds to a run or starts one.
  int level = calcTxQuality(s.lost400);
  if (level > VosQuality::kGood) log(log_debug, "[ch%d] tx2 network quality: %s", m_linkIndex, VosQuality::desc(level));
  m_audioQ.speaker.update(level, s.lost400, 0, 0);
  m_call.signals().speakerReportSignal.emit(m_linkIndex, report);
}

void VosQos::onVideoSpeakerStat(const protocol::PVideoSpeakerReport& report) {
  m_call.signals().videoSpeakerReportSignal.emit(m_linkIndex, report);
}

void VosQos::onPresenterStat(const protocol::PPresenterReport& report) {
  m_call.signals().presenterReportSignal.emit(m_linkIndex, report);
}

// A higher level is worse, and unknown ranks below excellent, so a judged direction wins over an
// unjudged one. The pointer leads into this object, and its contents change with later pongs or a
// reset.
const VosQuality* VosQos::getQuality(bool* sendSide) const {
  const VosQuality& tx = m_bothQ.to_vos;
  const VosQuality& rx = m_bothQ.to_client;
  if (tx.level > rx.level) {
    if (sendSide) *sendSide = true;
    return &tx;
  }
  if (rx.level > tx.level) {
    if (sendSide) *sendSide = false;
    return &rx;
  }
  if (sendSide) *sendSide = true;
  // On equal levels the run length decides: when both are excellent the shorter run counts as
  // worse, otherwise the longer one does.
  if (tx.level == VosQuality::kExcellent) return tx.count < rx.count ? &tx : &rx;
  return tx.count > rx.count ? &tx : &rx;
}

}  // namespace rtc
}  // namespace tavro
