/*
 * Collects telephone events and synthesizes their tones. ParseEvent decodes a payload without
 * range checks, InsertEvent validates it and merges or stores it, and EventAt looks up the event
 * for a playout timestamp and removes events that are over. The list stays sorted by start time,
 * which EventAt relies on when it ends an unfinished event at its successor's start. The tone
 * generator keeps separate state: Init sets up two oscillators, and Generate carries them on from
 * block to block.
 */
#include "modules/audio_coding/neteq/dtmf_buffer.h"

#include <algorithm>
#include <cmath>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

namespace {

// Order by wrapped distance: 0xFFFFFFF0 sorts before 0x10 because the difference modulo 2^32 is
// 32. Equal start times fall back to the event number.
bool CompareEvents(const DtmfEvent& a, const DtmfEvent& b) {
  if (a.timestamp == b.timestamp) return a.event_no < b.event_no;
  return static_cast<uint32_t>(b.timestamp - a.timestamp) <= 0x7FFFFFFE;
}

}  // namespace

DtmfBuffer::DtmfBuffer(int fs_hz) {
  SetRate(fs_hz);
}

int DtmfBuffer::SetRate(int fs_hz) {
  // A rejected rate leaves both lengths as they were. At 8000 Hz they become 560 and 80 samples.
  if (fs_hz != 8000 && fs_hz != 16000 && fs_hz != 32000 && fs_hz != 48000)
    return kInvalidSampleRate;
  max_extrapolation_samples_ = 7 * fs_hz / 100;  // 70 ms
  frame_len_samples_ = fs_hz / 100;              // 10 ms
  return kOK;
}

int DtmfBuffer::ParseEvent(uint32_t rtp_timestamp, const uint8_t* payload,
                           size_t payload_length, DtmfEvent* event) {
  if (!payload || !event) return kInvalidPointer;
  if (payload_length < 4) return kPayloadTooShort;
  // Bytes 05 8A 03 20 decode to event 5, end bit set, volume 10 and duration 800.
  event->event_no = payload[0];
  event->end_bit = (payload[1] & 0x80) != 0;
  event->volume = payload[1] & 0x3F;
  event->duration = (payload[2] << 8) | payload[3];
  event->timestamp = rtp_timestamp;
  return kOK;
}

int DtmfBuffer::InsertEvent(const DtmfEvent& event) {
  // The unsigned casts turn negative numbers into huge ones, so one comparison covers both ends of
  // the range.
  if (static_cast<unsigned>(event.event_no) > 15 || static_cast<unsigned>(event.volume) > 36 ||
      event.duration <= 0 || event.duration > 65535)
    return kInvalidEventParameters;
  for (DtmfEvent& stored : buffer_) {
    if (stored.event_no == event.event_no && stored.timestamp == event.timestamp) {
      // The duration is updated before the end bit is taken over, so the first end packet can
      // still lengthen the event. Later repeats change nothing.
      if (!stored.end_bit) stored.duration = std::max(stored.duration, event.duration);
      if (event.end_bit) stored.end_bit = true;
      return kOK;
    }
  }
  if (buffer_.size() >= kMaxEvents) return kBufferFull;
  buffer_.push_back(event);
  buffer_.sort(CompareEvents);
  return kOK;
}

bool DtmfBuffer::EventAt(uint32_t current_timestamp, DtmfEvent* event) {
  // RTP timestamps wrap: every comparison is on the signed distance, so an event that starts
  // before the wrap still plays after it.
  const auto at_or_after = [](uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) >= 0;
  };
  for (auto it = buffer_.begin(); it != buffer_.end();) {
    const auto next = std::next(it);
    uint32_t end = it->timestamp + static_cast<uint32_t>(it->duration);
    bool next_exists = false;
    // Without an end bit the event may run 70 ms past its known duration, in case more packets
    // come, but not into its successor. At 8000 Hz, start 1000 and duration 400 end at 1960, or at
    // 1500 if the next event starts there.
    if (!it->end_bit) {
      end += static_cast<uint32_t>(max_extrapolation_samples_);
      if (next != buffer_.end()) {
        next_exists = true;
        if (!at_or_after(next->timestamp, end)) end = next->timestamp;
      }
    }
    if (at_or_after(current_timestamp, it->timestamp) && at_or_after(end, current_timestamp)) {
      if (event) *event = *it;
      // An ended event goes with its last 10 ms frame; an unfinished one stays so that later
      // packets can extend it.
      if (it->end_bit &&
          at_or_after(current_timestamp + static_cast<uint32_t>(frame_len_samples_), end))
        buffer_.erase(it);
      return true;
    }
    // Expired event: an unfinished one with a successor is dropped and the search goes on.
    // Otherwise it is reported one last time while being removed.
    if (!at_or_after(end, current_timestamp)) {
      if (!next_exists) {
        if (event) *event = *it;
        buffer_.erase(it);
        return true;
      }
      it = buffer_.erase(it);
      continue;
    }
    it = next;
  }
  return false;
}

// ---- tone generator

namespace {

const int kLowHz[4] = {697, 770, 852, 941};
const int kHighHz[4] = {1209, 1336, 1477, 1633};

// Row and column of each RFC 4733 event: 0-9, *, #, A-D.
void EventTones(int event, int* low, int* high) {
  static const int kRow[16] = {3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 0, 1, 2, 3};
  static const int kCol[16] = {1, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 2, 3, 3, 3, 3};
  *low = kLowHz[kRow[event]];
  *high = kHighHz[kCol[event]];
}

const double kDtmfPi = 3.14159265358979323846;

// 2 cos(w) in Q14, the factor of the recurrence x[n] = 2 cos(w) x[n-1] - x[n-2]. 697 Hz at 8000 Hz
// gives 27980.
int Coefficient(int f, int fs) {
  return static_cast<int>(std::lround(2.0 * std::cos(2.0 * kDtmfPi * f / fs) * 16384.0));
}

int16_t InitialMemory(int f, int fs) {
  // sin(w) as x[-2], with x[-1] = 0, starts a full-scale sine at a zero crossing.
  return static_cast<int16_t>(std::lround(std::sin(2.0 * kDtmfPi * f / fs) * 16384.0));
}

// Q14 amplitude for an attenuation of 0..36 dB.
int Amplitude(int attenuation_db) {
  // 0 dB gives 16141 and 6 dB gives 8090.
  return static_cast<int>(std::lround(16141.0 * std::pow(10.0, -attenuation_db / 20.0)));
}

}  // namespace

int DtmfToneGenerator::Init(int fs_hz, int event, int attenuation) {
  // Cleared first, so that a rejected event cannot leave the previous tone playable.
  initialized_ = false;
  TAVRO_CHECK(fs_hz == 8000 || fs_hz == 16000 || fs_hz == 32000 || fs_hz == 48000)
      << "DTMF rate " << fs_hz;
  if (static_cast<unsigned>(event) > 15 || static_cast<unsigned>(attenuation) > 36)
    return kParameterError;
  int low, high;
  EventTones(event, &low, &high);
  coeff1_ = Coefficient(low, fs_hz);
  coeff2_ = Coefficient(high, fs_hz);
  amplitude_ = Amplitude(attenuation);
  sample_history1_[0] = InitialMemory(low, fs_hz);
  sample_history1_[1] = 0;
  sample_history2_[0] = InitialMemory(high, fs_hz);
  sample_history2_[1] = 0;
  initialized_ = true;
  return 0;
}

int DtmfToneGenerator::Generate(int num_samples, AudioMultiVector* output) {
  if (!initialized_) return kNotInitialized;
  if (num_samples < 0 || !output) return kParameterError;
  if (output->Channels() != 1) return kStereoNotSupported;
  output->Zeros(static_cast<size_t>(num_samples));
  AudioVector& out = (*output)[0];
  for (int i = 0; i < num_samples; ++i) {
    const int16_t low = static_cast<int16_t>(((coeff1_ * sample_history1_[1] + 8192) >> 14) -
                                             sample_history1_[0]);
    const int16_t high = static_cast<int16_t>(((coeff2_ * sample_history2_[1] + 8192) >> 14) -
                                              sample_history2_[0]);
    sample_history1_[0] = sample_history1_[1];
    sample_history1_[1] = low;
    sample_history2_[0] = sample_history2_[1];
    sample_history2_[1] = high;
    // The low tone 3 dB below the high one.
    const int mix = (23171 * low + (high << 15) + 16384) >> 15;
    // The mix peaks near 27970, so the product fits 32 bits and the result, near 27550, fits
    // int16.
    out[i] = static_cast<int16_t>((mix * amplitude_ + 8192) >> 14);
  }
  return num_samples;
}

}  // namespace TavroRTC
