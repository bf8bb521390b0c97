// Telephone events (RFC 4733): parses event payloads, merges the repeated packets of one event,
// keeps events in time order and answers which event covers a playout timestamp. Used only
// under NetEqImpl's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

#include "modules/audio_coding/neteq/audio_multi_vector.h"

namespace TavroRTC {

struct DtmfEvent {
  uint32_t timestamp = 0;  // RTP timestamp of the event start
  int event_no = 0;        // 0..15
  int volume = 0;          // attenuation, 0..36 dB
  int duration = 0;        // 1..65535 samples
  bool end_bit = false;
};

class DtmfBuffer {
 public:
  enum BufferReturnCodes {
    kOK = 0,
    kInvalidPointer = 1,
    kPayloadTooShort = 2,
    kInvalidEventParameters = 3,
    kInvalidSampleRate = 4,
    kBufferFull = 5,
  };

  // Events a sender can make the buffer hold at once. Real signalling has a few digits in
  // flight; events stamped far ahead are never played out and would otherwise pile up.
  static constexpr size_t kMaxEvents = 100;

  explicit DtmfBuffer(int fs_hz);
  virtual ~DtmfBuffer() {}

  DtmfBuffer(const DtmfBuffer&) = delete;
  DtmfBuffer& operator=(const DtmfBuffer&) = delete;

  virtual void Flush() { buffer_.clear(); }
  // A new event while kMaxEvents are held is refused with kBufferFull (the held ones stay);
  // packets of a held event still merge into it.
  virtual int InsertEvent(const DtmfEvent& event);
  // The event playing at current_timestamp (copied out when event is given); finished events
  // are dropped on the way.
  virtual bool EventAt(uint32_t current_timestamp, DtmfEvent* event);
  virtual size_t Length() const { return buffer_.size(); }
  virtual bool Empty() const { return buffer_.empty(); }
  virtual int SetRate(int fs_hz);

  static int ParseEvent(uint32_t rtp_timestamp, const uint8_t* payload, size_t payload_length,
                        DtmfEvent* event);

 private:
  std::list<DtmfEvent> buffer_;
  int max_extrapolation_samples_ = 0;
  int frame_len_samples_ = 0;
};

// Two-tone DTMF synthesis by recursive oscillators (Q14), mono.
class DtmfToneGenerator {
 public:
  enum ReturnCodes { kNotInitialized = -1, kParameterError = -2, kStereoNotSupported = -3 };

  DtmfToneGenerator() {}
  virtual ~DtmfToneGenerator() {}

  DtmfToneGenerator(const DtmfToneGenerator&) = delete;
  DtmfToneGenerator& operator=(const DtmfToneGenerator&) = delete;

  // fs_hz must be 8000, 16000, 32000 or 48000.
  virtual int Init(int fs_hz, int event, int attenuation);
  virtual void Reset() { initialized_ = false; }
  // Sizes output (one channel) to num_samples and fills it; the count, or a negative code.
  virtual int Generate(int num_samples, AudioMultiVector* output);
  virtual bool initialized() const { return initialized_; }

 private:
  bool initialized_ = false;
  int coeff1_ = 0;
  int coeff2_ = 0;
  int amplitude_ = 0;
  int16_t sample_history1_[2] = {0, 0};
  int16_t sample_history2_[2] = {0, 0};
};

}  // namespace TavroRTC
