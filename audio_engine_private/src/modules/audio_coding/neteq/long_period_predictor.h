// Some networks produce large delay spikes at regular intervals of tens of seconds. The
// predictor records such spikes, finds a period between 12 and 35 s and asks the delay manager
// to hold a higher level from 4 s before until 1 s after the next expected spike. Time comes
// from the clock its owner gives it (the system clock in production). Owned by the delay
// manager; used only under NetEqImpl's lock.
#pragma once

#include <cstdint>
#include <list>

namespace TavroRTC {

class Clock;

class LongPeriodPredictor {
 public:
  explicit LongPeriodPredictor(Clock* clock) : clock_(clock) {}
  ~LongPeriodPredictor() {}

  LongPeriodPredictor(const LongPeriodPredictor&) = delete;
  LongPeriodPredictor& operator=(const LongPeriodPredictor&) = delete;

  // -1 (nothing changed) for a length <= 0.
  int SetPacketAudioLength(int length_ms);
  // One call per packet: its inter-arrival time and the histogram level, both in packets.
  void Update(int iat_packets, int target_level);
  // The level in packets to hold now; 0 when nothing is predicted.
  int Predict();

 private:
  struct PeakGroup {
    int64_t time;
    int height;
  };
  struct Period {
    int period;
    int height;
    int count;
    int64_t last_time;
  };
  struct Prediction {
    int64_t time;
    int height;
  };

  void CloseGroup();
  void UpdatePeriodList(int64_t now);
  void PurgePeriodList(int64_t now);

  Clock* clock_;
  int packet_len_ms_ = 0;
  int64_t peak_last_time_ = -1;
  int64_t peak_first_time_ = 0;
  int peak_height_ = 0;
  std::list<PeakGroup> peak_group_list_;  // newest first
  std::list<Period> period_list_;
  std::list<Prediction> prediction_list_;  // oldest first
};

}  // namespace TavroRTC
