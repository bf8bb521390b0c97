// Records that several media-engine modules pass between each other: the 10 ms audio frame
// with its channel operations, the received RTP header records, the fragmentation header and
// the frame-type enumeration. Declared here once; every module includes this header and none
// declares them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

// ---------------------------------------------------------------------------------------------
// Frame types

enum FrameType {
  kFrameEmpty = 0,
  kAudioFrameSpeech = 1,
  kAudioFrameCN = 2,
  kVideoFrameKey = 3,
  kVideoFrameDelta = 4,
  kVideoFrameGolden = 5,
  kVideoFrameAltRef = 6,
  // Only the reverse of the encoded-image frame type 5 produces it.
  kVideoFrameOther = 7,
  // Silent frames of the send path's DTX mode: nothing to send, or a comfort-noise refresh.
  kAudioFrameDtxSilence = 8,
  kAudioFrameDtxRefresh = 9,
};

// ---------------------------------------------------------------------------------------------
// RTP header records

const int kRtpCsrcSize = 15;  // the CC field of an RTP header counts at most 15 CSRCs

struct RTPHeaderExtension {
  bool hasTransmissionTimeOffset = false;
  int32_t transmissionTimeOffset = 0;  // RTP timestamp units
  bool hasAbsoluteSendTime = false;
  uint32_t absoluteSendTime = 0;  // 24 bits: seconds in 6.18 fixed point
  bool hasVideoRotation = false;
  uint8_t videoRotation = 0;  // the byte as sent: a count of 90-degree steps
};

// The parsed RTP fixed header and its extension values; copied by value.
struct RTPHeader {
  bool markerBit = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t numCSRCs = 0;
  uint32_t arrOfCSRCs[kRtpCsrcSize] = {};  // the first numCSRCs entries are valid
  uint8_t paddingLength = 0;
  uint16_t headerLength = 0;     // bytes from the start of the packet to the payload
  int32_t payloadClockRate = 0;  // Hz; never set by the parser, filled by who knows the payload
  RTPHeaderExtension extension;
};

enum RtpVideoCodecTypes {
  kRtpVideoNone = 0,
  kRtpVideoGeneric = 1,
  kRtpVideoVp8 = 2,
  kRtpVideoH264 = 3,
};

// Values of the VP8 member that mean "absent".
const int16_t kNoPictureId = -1;
const int16_t kNoTl0PicIdx = -1;
const uint8_t kNoTemporalIdx = 0xFF;
const int32_t kNoKeyIdx = -1;

struct RTPVideoHeaderVP8 {
  // Sets every field to its "absent" value.
  void InitRTPVideoHeaderVP8() {
    nonReference = false;
    pictureId = kNoPictureId;
    tl0PicIdx = kNoTl0PicIdx;
    temporalIdx = kNoTemporalIdx;
    layerSync = false;
    keyIdx = kNoKeyIdx;
    partitionId = 0;
    beginningOfPartition = false;
    extraByte = 0;
  }

  bool nonReference;
  int16_t pictureId;
  int16_t tl0PicIdx;
  uint8_t temporalIdx;
  bool layerSync;
  int32_t keyIdx;
  int32_t partitionId;
  bool beginningOfPartition;
  // A digest of the picture size that the video sender writes for payload type 100; the
  // packetizer does not send it.
  uint8_t extraByte;
};

enum H264PacketizationKind {
  kH264SingleNalu = 0,
  kH264StapA = 1,
  kH264FuA = 2,
};

struct RTPVideoHeaderH264 {
  uint8_t nalUnitType;
  int32_t packetizationKind;  // H264PacketizationKind
  int32_t engineValue;
  // The sender's frame identifier; the jitter buffer and the reference check read it as the
  // picture id of an H.264 frame.
  int32_t frameNumber;
  uint8_t auxByte;
  // Set by the older single-byte-header format when the packet holds a whole NAL unit.
  uint8_t wholeUnit;
};

// One of the two codec members; which one is valid follows RTPVideoHeader::codec.
union RTPVideoTypeHeader {
  RTPVideoTypeHeader() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

  RTPVideoHeaderVP8 VP8;
  RTPVideoHeaderH264 H264;
};

struct RTPVideoHeader {
  uint16_t width = 0;  // when the payload tells it (VP8 key frames, H.264 SPS), else 0
  uint16_t height = 0;
  int32_t rotation = 0;
  bool isFirstPacket = false;  // the packet starts a frame
  uint8_t simulcastIdx = 0;
  RtpVideoCodecTypes codec = kRtpVideoNone;
  RTPVideoTypeHeader codecHeader;
};

struct RTPAudioHeader {
  uint8_t numEnergy = 0;
  uint8_t arrOfEnergy[kRtpCsrcSize] = {};
  bool isCNG = false;
  uint8_t channel = 0;  // channel count of the payload
};

union RTPTypeHeader {
  // Both members read as zero until one is written.
  RTPTypeHeader() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

  RTPAudioHeader Audio;
  RTPVideoHeader Video;
};

// A received payload's RTP header with its frame type and type header, handed on with the
// payload to the coding modules.
struct TavroRtcRTPHeader {
  RTPHeader header;
  FrameType frameType = kFrameEmpty;
  RTPTypeHeader type;
  // Chooses the H.264 payload format (above 9) or the older generic one (9 and below).
  uint8_t formatVersion = 0;
  int32_t engineFlag = 0;
  int64_t arrivalTimeMs = 0;
};

// ---------------------------------------------------------------------------------------------
// Fragmentation header

// Boundaries of the parts of one encoded payload: a count and four parallel arrays of that many
// entries. An array may be absent (null); a present one holds at least
// fragmentationVectorSize entries. Owners write the entries directly.
class RTPFragmentationHeader {
 public:
  RTPFragmentationHeader() {}
  ~RTPFragmentationHeader() { FreeArrays(); }

  // Copies would share the arrays; use CopyFrom.
  RTPFragmentationHeader(const RTPFragmentationHeader&) = delete;
  RTPFragmentationHeader& operator=(const RTPFragmentationHeader&) = delete;

  // Makes this header an equal of src: every array present in src is present here with src's
  // entry count (re-allocated when the count differs) and src's entries; an array absent in
  // src is absent here too.
  void CopyFrom(const RTPFragmentationHeader& src) {
    if (this == &src) return;
    const uint16_t n = src.fragmentationVectorSize;
    const bool resize = n != fragmentationVectorSize;
    CopyArray(src.fragmentationOffset, n, resize, &fragmentationOffset);
    CopyArray(src.fragmentationLength, n, resize, &fragmentationLength);
    CopyArray(src.fragmentationTimeDiff, n, resize, &fragmentationTimeDiff);
    CopyArray(src.fragmentationPlType, n, resize, &fragmentationPlType);
    fragmentationVectorSize = n;
  }

  // Grows all four arrays to hold size entries (existing entries kept, new ones zero) and sets
  // the count to size; an absent array is allocated. A smaller size keeps the count.
  void VerifyAndAllocateFragmentationHeader(uint16_t size) {
    const uint16_t old_count = fragmentationVectorSize;
    const bool grow = size > old_count;
    const uint16_t target = grow ? size : old_count;
    EnsureArray(grow, old_count, target, &fragmentationOffset);
    EnsureArray(grow, old_count, target, &fragmentationLength);
    EnsureArray(grow, old_count, target, &fragmentationTimeDiff);
    EnsureArray(grow, old_count, target, &fragmentationPlType);
    fragmentationVectorSize = target;
  }

  uint16_t fragmentationVectorSize = 0;
  uint32_t* fragmentationOffset = nullptr;    // position of each part in the payload buffer
  uint32_t* fragmentationLength = nullptr;    // bytes of each part
  uint16_t* fragmentationTimeDiff = nullptr;  // timestamp difference to the packet's
  uint8_t* fragmentationPlType = nullptr;     // payload type of each part

 private:
  template <typename T>
  static void CopyArray(const T* from, uint16_t n, bool resize, T** to) {
    if (from == nullptr) {
      delete[] * to;
      *to = nullptr;
      return;
    }
    if (resize || *to == nullptr) {
      delete[] * to;
      *to = n > 0 ? new T[n] : nullptr;
    }
    if (n > 0) memcpy(*to, from, n * sizeof(T));
  }

  template <typename T>
  static void EnsureArray(bool grow, uint16_t old_count, uint16_t target, T** array) {
    if (*array != nullptr && !grow) return;
    T* grown = new T[target > 0 ? target : 1]();
    if (*array != nullptr && old_count > 0) memcpy(grown, *array, old_count * sizeof(T));
    delete[] * array;
    *array = grown;
  }

  void FreeArrays() {
    delete[] fragmentationOffset;
    delete[] fragmentationLength;
    delete[] fragmentationTimeDiff;
    delete[] fragmentationPlType;
  }
};

// ---------------------------------------------------------------------------------------------
// Audio frame

// 10 ms of interleaved 16-bit PCM with its stamps and marks; owned by value by whoever holds it.
class AudioFrame {
 public:
  // Capacity of data_ over all channels: 10 ms at 48 kHz in stereo uses 960 of them.
  static constexpr int kMaxDataSizeSamples = 3840;

  enum VADActivity { kVadActive = 0, kVadPassive = 1, kVadUnknown = 2 };
  enum SpeechType {
    kNormalSpeech = 0,  // decoded speech
    kPLC = 1,           // packet-loss concealment
    kCNG = 2,           // comfort noise
    kPLCCNG = 3,        // concealment that has turned into comfort noise
    kUndefined = 4,     // not determined, or frames of different types were summed
  };

  AudioFrame() { memset(data_, 0, sizeof(data_)); }
  virtual ~AudioFrame() {}

  // Copies every field and exactly samples_per_channel_ x num_channels_ samples of src; the
  // rest of data_ keeps its content.
  void CopyFrom(const AudioFrame& src) {
    if (this == &src) return;
    id_ = src.id_;
    timestamp_ = src.timestamp_;
    samples_per_channel_ = src.samples_per_channel_;
    sample_rate_hz_ = src.sample_rate_hz_;
    num_channels_ = src.num_channels_;
    speech_type_ = src.speech_type_;
    vad_activity_ = src.vad_activity_;
    energy_ = src.energy_;
    mix_level_ = src.mix_level_;
    const int length = samples_per_channel_ * num_channels_;
    TAVRO_CHECK(length <= kMaxDataSizeSamples && length >= 0);
    memcpy(data_, src.data_, sizeof(int16_t) * length);
  }

  // Arithmetic right shift of every sample (negative samples stay negative).
  AudioFrame& operator>>=(int shift) {
    TAVRO_CHECK((num_channels_ > 0) && (num_channels_ < 3));
    const int length = samples_per_channel_ * num_channels_;
    for (int i = 0; i < length; ++i) data_[i] = static_cast<int16_t>(data_[i] >> shift);
    return *this;
  }

  // Scales every sample, truncating toward zero and keeping the low 16 bits: the system uses
  // factors between 0 and 1, so nothing saturates.
  AudioFrame& operator*=(float factor) {
    TAVRO_CHECK((num_channels_ > 0) && (num_channels_ < 3));
    const int length = samples_per_channel_ * num_channels_;
    for (int i = 0; i < length; ++i) {
      float product = data_[i] * factor;
      // Bounded so that the conversion is defined for any factor.
      if (product > 2147483520.0f) product = 2147483520.0f;
      if (product < -2147483648.0f) product = -2147483648.0f;
      data_[i] = static_cast<int16_t>(static_cast<int32_t>(product));
    }
    return *this;
  }

  // Adds rhs sample by sample with saturation. Frames of different channel counts, or of
  // different lengths unless this frame is empty, are left alone.
  AudioFrame& operator+=(const AudioFrame& rhs) {
    TAVRO_CHECK((num_channels_ > 0) && (num_channels_ < 3));
    if (num_channels_ != rhs.num_channels_) return *this;
    bool empty = false;
    if (samples_per_channel_ != rhs.samples_per_channel_) {
      if (samples_per_channel_ != 0) return *this;
      samples_per_channel_ = rhs.samples_per_channel_;
      empty = true;
    }
    if (vad_activity_ == kVadActive || rhs.vad_activity_ == kVadActive) {
      vad_activity_ = kVadActive;
    } else if (vad_activity_ == kVadUnknown || rhs.vad_activity_ == kVadUnknown) {
      vad_activity_ = kVadUnknown;
    }
    if (speech_type_ != rhs.speech_type_) speech_type_ = kUndefined;

    const int length = samples_per_channel_ * num_channels_;
    if (empty) {
      memcpy(data_, rhs.data_, sizeof(int16_t) * length);
    } else {
      for (int i = 0; i < length; ++i) {
        int32_t sum = static_cast<int32_t>(data_[i]) + rhs.data_[i];
        if (sum > 32767) sum = 32767;
        if (sum < -32768) sum = -32768;
        data_[i] = static_cast<int16_t>(sum);
      }
    }
    energy_ = 0xFFFFFFFF;
    return *this;
  }

  int32_t id_ = -1;         // the module instance that filled the frame
  uint32_t timestamp_ = 0;  // RTP clock of the first sample; 0 when the producer sets none
  int16_t data_[kMaxDataSizeSamples];  // interleaved (left, right, left, ...) with two channels
  int32_t samples_per_channel_ = 0;
  int32_t sample_rate_hz_ = 0;
  int32_t num_channels_ = 1;  // 1 or 2
  SpeechType speech_type_ = kUndefined;
  VADActivity vad_activity_ = kVadUnknown;
  uint32_t energy_ = 0xFFFFFFFF;  // 0xFFFFFFFF: no energy computed
  float mix_level_ = 0.0f;        // the conference mixer's weight of this participant
};

// ---------------------------------------------------------------------------------------------
// Audio frame channel and level operations

// Buffer forms take interleaved samples; their destination may be the source.
class AudioFrameOperations {
 public:
  // Each sample s becomes s, s; written from the end, so that it can run in place.
  static void MonoToStereo(const int16_t* src_audio, int samples_per_channel, int16_t* dst_audio) {
    for (int i = samples_per_channel - 1; i >= 0; --i) {
      const int16_t s = src_audio[i];
      dst_audio[2 * i] = s;
      dst_audio[2 * i + 1] = s;
    }
  }
  // -1 and the frame unchanged unless it is mono and twice its samples fit.
  static int MonoToStereo(AudioFrame* frame) {
    if (frame->num_channels_ != 1) return -1;
    if (frame->samples_per_channel_ < 0 ||
        2 * frame->samples_per_channel_ > AudioFrame::kMaxDataSizeSamples) {
      return -1;
    }
    MonoToStereo(frame->data_, frame->samples_per_channel_, frame->data_);
    frame->num_channels_ = 2;
    return 0;
  }

  // Each pair (l, r) becomes (l + r) >> 1, rounding toward minus infinity.
  static void StereoToMono(const int16_t* src_audio, int samples_per_channel, int16_t* dst_audio) {
    for (int i = 0; i < samples_per_channel; ++i) {
      dst_audio[i] = static_cast<int16_t>(
          (static_cast<int32_t>(src_audio[2 * i]) + src_audio[2 * i + 1]) >> 1);
    }
  }
  // -1 and the frame unchanged unless it is stereo.
  static int StereoToMono(AudioFrame* frame) {
    if (frame->num_channels_ != 2) return -1;
    if (frame->samples_per_channel_ < 0 ||
        2 * frame->samples_per_channel_ > AudioFrame::kMaxDataSizeSamples) {
      return -1;
    }
    StereoToMono(frame->data_, frame->samples_per_channel_, frame->data_);
    frame->num_channels_ = 1;
    return 0;
  }

  // (l, r) becomes l, l, r, r; from the end, so that it can run in place.
  static void StereoToQuad(const int16_t* src_audio, int samples_per_channel, int16_t* dst_audio) {
    for (int i = samples_per_channel - 1; i >= 0; --i) {
      const int16_t l = src_audio[2 * i];
      const int16_t r = src_audio[2 * i + 1];
      dst_audio[4 * i] = l;
      dst_audio[4 * i + 1] = l;
      dst_audio[4 * i + 2] = r;
      dst_audio[4 * i + 3] = r;
    }
  }

  // s becomes s, s, s, s; from the end, so that it can run in place.
  static void MonoToQuad(const int16_t* src_audio, int samples_per_channel, int16_t* dst_audio) {
    for (int i = samples_per_channel - 1; i >= 0; --i) {
      const int16_t s = src_audio[i];
      for (int c = 0; c < 4; ++c) dst_audio[4 * i + c] = s;
    }
  }

  // (a, b, c, d) becomes (a + b) >> 1, (c + d) >> 1.
  static void QuadToStereo(const int16_t* src_audio, int samples_per_channel, int16_t* dst_audio) {
    for (int i = 0; i < samples_per_channel; ++i) {
      const int32_t a = src_audio[4 * i], b = src_audio[4 * i + 1];
      const int32_t c = src_audio[4 * i + 2], d = src_audio[4 * i + 3];
      dst_audio[2 * i] = static_cast<int16_t>((a + b) >> 1);
      dst_audio[2 * i + 1] = static_cast<int16_t>((c + d) >> 1);
    }
  }

  // (a, b, c, d) becomes (a + b + c + d) >> 2.
  static void QuadToMono(const int16_t* src_audio, int samples_per_channel, int16_t* dst_audio) {
    for (int i = 0; i < samples_per_channel; ++i) {
      const int32_t sum = static_cast<int32_t>(src_audio[4 * i]) + src_audio[4 * i + 1] +
                          src_audio[4 * i + 2] + src_audio[4 * i + 3];
      dst_audio[i] = static_cast<int16_t>(sum >> 2);
    }
  }

  // 1 -> 2, 2 -> 4 and 1 -> 4 as above; 1 -> N for N = 3 or N > 4 repeats each sample N
  // times; any other pair does nothing.
  static void UpmixChannels(const int16_t* src_audio, int src_channels, int samples_per_channel,
                            int dst_channels, int16_t* dst_audio) {
    if (src_channels == 1 && dst_channels == 2) {
      MonoToStereo(src_audio, samples_per_channel, dst_audio);
    } else if (src_channels == 2 && dst_channels == 4) {
      StereoToQuad(src_audio, samples_per_channel, dst_audio);
    } else if (src_channels == 1 && dst_channels == 4) {
      MonoToQuad(src_audio, samples_per_channel, dst_audio);
    } else if (src_channels == 1 && (dst_channels == 3 || dst_channels > 4)) {
      for (int i = samples_per_channel - 1; i >= 0; --i) {
        const int16_t s = src_audio[i];
        for (int c = 0; c < dst_channels; ++c) dst_audio[i * dst_channels + c] = s;
      }
    }
  }

  // 2 -> 1, 4 -> 2 and 4 -> 1 as above; N -> 1 for N = 3 or N > 4 averages the N samples of
  // each sample time in single precision, truncated; any other pair does nothing.
  static void DownmixChannels(const int16_t* src_audio, int src_channels, int samples_per_channel,
                              int dst_channels, int16_t* dst_audio) {
    if (src_channels == 2 && dst_channels == 1) {
      StereoToMono(src_audio, samples_per_channel, dst_audio);
    } else if (src_channels == 4 && dst_channels == 2) {
      QuadToStereo(src_audio, samples_per_channel, dst_audio);
    } else if (src_channels == 4 && dst_channels == 1) {
      QuadToMono(src_audio, samples_per_channel, dst_audio);
    } else if ((src_channels == 3 || src_channels > 4) && dst_channels == 1) {
      for (int i = 0; i < samples_per_channel; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < src_channels; ++c) sum += src_audio[i * src_channels + c];
        dst_audio[i] = static_cast<int16_t>(sum / static_cast<float>(src_channels));
      }
    }
  }

  // Zeroes the frame's samples and sets its energy to 0.
  static void Mute(AudioFrame* frame) {
    const int length = frame->samples_per_channel_ * frame->num_channels_;
    if (length > 0 && length <= AudioFrame::kMaxDataSizeSamples) {
      memset(frame->data_, 0, sizeof(int16_t) * length);
    }
    frame->energy_ = 0;
  }

  // Left samples times left, right samples times right, truncated to 16 bits without
  // saturation. -1 unless the frame is stereo.
  static int Scale(float left, float right, AudioFrame* frame) {
    if (frame->num_channels_ != 2) return -1;
    int samples = frame->samples_per_channel_;
    if (samples > AudioFrame::kMaxDataSizeSamples / 2)
      samples = AudioFrame::kMaxDataSizeSamples / 2;
    for (int i = 0; i < samples; ++i) {
      frame->data_[2 * i] = Truncate(left * frame->data_[2 * i]);
      frame->data_[2 * i + 1] = Truncate(right * frame->data_[2 * i + 1]);
    }
    return 0;
  }

  // Every sample times scale, saturated to the 16-bit range.
  static int ScaleWithSat(float scale, AudioFrame* frame) {
    int length = frame->samples_per_channel_ * frame->num_channels_;
    if (length > AudioFrame::kMaxDataSizeSamples) length = AudioFrame::kMaxDataSizeSamples;
    for (int i = 0; i < length; ++i) {
      const float v = scale * frame->data_[i];
      frame->data_[i] = v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : static_cast<int16_t>(v);
    }
    return 0;
  }

 private:
  // Keeps the low 16 bits of the truncated product; bounded so the conversion is defined.
  static int16_t Truncate(float v) {
    if (v > 2147483520.0f) v = 2147483520.0f;
    if (v < -2147483648.0f) v = -2147483648.0f;
    return static_cast<int16_t>(static_cast<int32_t>(v));
  }
};

}  // namespace TavroRTC
