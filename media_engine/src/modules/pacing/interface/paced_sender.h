// Spreads the media engine's outgoing video RTP packets over 5 ms intervals so that a large
// frame does not leave in one burst. The RTP sender asks SendPacket for every packet it is about
// to send; while pacing is on the packet's identity is queued by priority and Process, on the
// process thread, later calls the callback back packet by packet as the byte budget allows. With
// empty queues it can ask the callback for padding.
//
// Threads: SendPacket, QueueInMs, SetStatus and Enabled on the sender's thread; Process and
// TimeUntilNextProcess on the process thread; Pause, Resume and UpdateBitrate from the video
// engine. lock_ guards every member. It is released around both callbacks, so a callback may
// call SendPacket or Enabled again; the packet being sent stays at the front of its list until
// the callback returns. The owner destroys the sender after taking it off the process thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>

#include "system_wrappers/interface/module.h"

namespace TavroRTC {

class CriticalSectionWrapper;

namespace paced_sender {

struct Packet {
  uint32_t ssrc;
  uint16_t sequence_number;
  int64_t capture_time_ms;
  int bytes;
};

// Packets in arrival order; a sequence number already queued for the same SSRC is not queued
// again.
class PacketList {
 public:
  bool empty() const { return packets_.empty(); }
  const Packet& front() const { return packets_.front(); }
  void pop_front();
  // False (nothing queued) when the SSRC's sequence number is already in the list.
  bool push_back(const Packet& packet);
  void clear();

 private:
  std::list<Packet> packets_;
  std::set<uint64_t> sequence_numbers_;  // SSRC << 16 | sequence number
};

// Bytes one 5 ms interval may spend at a target rate. A left-over budget does not carry over;
// an overuse is paid back, and the debt is held to 100 ms of the target.
class IntervalBudget {
 public:
  explicit IntervalBudget(int initial_target_rate_kbps)
      : target_rate_kbps_(initial_target_rate_kbps), bytes_remaining_(0) {}
  void set_target_rate_kbps(int target_rate_kbps) { target_rate_kbps_ = target_rate_kbps; }
  void IncreaseBudget(int delta_time_ms);
  void UseBudget(int bytes);
  int bytes_remaining() const { return bytes_remaining_; }

 private:
  int target_rate_kbps_;
  int bytes_remaining_;
};

}  // namespace paced_sender

class PacedSender : public Module {
 public:
  enum Priority {
    kHighPriority = 0,
    kNormalPriority = 2,
    kLowPriority = 3,
  };

  class Callback {
   public:
    // Send the stored packet now; false means it could not be sent.
    virtual bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number,
                                  int64_t capture_time_ms) = 0;
    // Send up to bytes of padding; returns the bytes sent.
    virtual int TimeToSendPadding(int bytes) = 0;

   protected:
    virtual ~Callback() {}
  };

  // callback is borrowed and must outlive the sender. Disabled until SetStatus(true).
  PacedSender(Callback* callback, int target_bitrate_kbps, float pace_multiplier);
  ~PacedSender() override;

  PacedSender(const PacedSender&) = delete;
  PacedSender& operator=(const PacedSender&) = delete;

  int32_t ChangeId(const int32_t /*id*/) override { return 0; }
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

  // True when the caller sends the packet itself now (pacing off); false when the packet is
  // queued for a callback, or was already queued at this priority.
  virtual bool SendPacket(Priority priority, uint32_t ssrc, uint16_t sequence_number,
                          int64_t capture_time_ms, int bytes);
  // Age of the oldest queued packet in ms; 0 when nothing is queued.
  virtual int QueueInMs() const;

  void Pause();
  void Resume();
  // Disabling drops whatever is queued. A disabled pacer is never due; enabling it calls the
  // wake-up hook (outside the lock) so that its process thread asks for its next pass at once.
  void SetStatus(bool enable);
  // Set before the pacer is shared between threads; typically its process thread's WakeUp.
  void SetWakeUp(std::function<void()> wake_up) { wake_up_ = std::move(wake_up); }
  bool Enabled() const;
  void UpdateBitrate(int target_bitrate_kbps, int max_padding_bitrate_kbps,
                     int pad_up_to_bitrate_kbps);

 private:
  // Lock held. The list whose front packet may go now, or null.
  paced_sender::PacketList* ShouldSendNextPacket(int64_t now_ns);
  void UpdateBytesPerInterval(int delta_time_ms);
  void UpdateMediaBytesSent(int num_bytes, int64_t now_ns);

  Callback* const callback_;
  const float pace_multiplier_;
  std::function<void()> wake_up_;
  bool enabled_;
  bool paused_;
  std::unique_ptr<CriticalSectionWrapper> lock_;
  paced_sender::IntervalBudget media_budget_;
  paced_sender::IntervalBudget padding_budget_;
  paced_sender::IntervalBudget pad_up_to_bitrate_budget_;
  // Tick times in ns: the 31 ms rule counts whole ms of the true gap since the last send.
  int64_t time_last_update_ns_;
  int64_t time_last_send_ns_;
  paced_sender::PacketList high_priority_packets_;
  paced_sender::PacketList normal_priority_packets_;
  paced_sender::PacketList low_priority_packets_;
};

}  // namespace TavroRTC
