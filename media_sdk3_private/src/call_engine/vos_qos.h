// Link quality of one media-server link: the round-trip time from the pongs and a level per
// direction and medium from the counters a pong carries against what the link counted itself.
// Owned by its VosClient; runs on "RtcEngineThread".
#pragma once

#include <cstdint>
#include <deque>

#include "call_engine/vos_protocol.h"

namespace tavro {
namespace rtc {

class IVosCallContext;

// Quality levels: 0 unknown, 1 excellent, 2 good, 3 poor, 4 bad, 5 very bad, 6 down.
struct VosQuality {
  enum Level : int { kUnknown = 0, kExcellent = 1, kGood = 2, kPoor = 3, kBad = 4, kVeryBad = 5, kDown = 6 };
  int32_t count = 0;  // updates in a row at this level (4 and 5 count as one)
  int32_t level = 0;
  int32_t loss = 0;  // percent, last interval
  int32_t rx = 0;
  int32_t tx = 0;
  uint64_t ts = 0;  // steady ms of the last update

  void update(int level, int loss, int rx, int tx);
  void reset() { *this = VosQuality(); }
  static const char* desc(int level);
  static bool isQualityBad(int level) { return level == kBad || level == kVeryBad; }
};

namespace protocol {
struct LastMileStat {
  int32_t client_tx = 0;
  int32_t vos_rx = 0;
  int32_t vos_tx = 0;
};
}  // namespace protocol

namespace signal {
struct VosQosData {
  struct Entry {
    int32_t loss = 0;
    int32_t rx = 0;
    int32_t tx = 0;
    uint64_t ts = 0;
  };
  int32_t rtt = 0;  // measured from this pong
  Entry av_to_vos, av_to_client, video_to_vos, video_to_client, audio_to_vos, audio_to_client;
};
}  // namespace signal

class VosQos {
 public:
  struct LinkData {
    int32_t rx_count = 0;
    int32_t tx_count = 0;  // cumulative, goes out in PPing1_v5
    int32_t last_client_tx = 0;
    int32_t last_vos_rx = 0;
    int32_t last_vos_tx = 0;
  };
  struct QualityCollection {
    VosQuality to_vos;
    VosQuality to_client;
    VosQuality speaker;
  };
  static constexpr size_t kMaxRttSamples = 8;
  static constexpr size_t kRttAveraged = 4;

  VosQos(IVosCallContext& call, int linkIndex);

  void reset();
  void onPong(const protocol::PPong1_v5& pong);
  void onSpeakerStat(const protocol::PSpeakerReport& report);
  void onVideoSpeakerStat(const protocol::PVideoSpeakerReport& report);
  void onPresenterStat(const protocol::PPresenterReport& report);
  // The worse audio-plus-video direction; sendSide (when given) tells which.
  const VosQuality* getQuality(bool* sendSide = nullptr) const;

  void updateRtt(uint16_t sample);
  void calcLastMileQuality(const protocol::LastMileStat& stat, LinkData& link, QualityCollection& q);
  static int calcRxTxNetworkQuality(int sent, int received, int& loss);
  static int calcTxQuality(int loss);

  // Counting by the link.
  void countAudioReceived() { ++m_audio.rx_count, ++m_both.rx_count; }
  void countVideoReceived() { ++m_video.rx_count, ++m_both.rx_count; }
  void countAudioSent() { ++m_audio.tx_count, ++m_both.tx_count; }
  void countVideoSent() { ++m_video.tx_count, ++m_both.tx_count; }

  uint16_t rtt() const { return m_rtt; }
  const LinkData& audio() const { return m_audio; }
  const LinkData& video() const { return m_video; }
  const LinkData& both() const { return m_both; }
  const QualityCollection& audioQuality() const { return m_audioQ; }
  const QualityCollection& videoQuality() const { return m_videoQ; }
  const QualityCollection& bothQuality() const { return m_bothQ; }

 private:
  IVosCallContext& m_call;
  int m_linkIndex;
  uint16_t m_rtt = 0;
  std::deque<uint16_t> m_samples;  // newest first
  LinkData m_audio, m_video, m_both;
  QualityCollection m_audioQ, m_videoQ, m_bothQ;
};

}  // namespace rtc
}  // namespace tavro
