// The exported H.264 encoder functions: one I420 picture in, one Annex-B access unit out,
// over libx264, with the system's frame-rate regulation (input limiter, target frame rate
// moved by the quantiser, resize requests), skip decision, rate changes and denoiser.
//
// A handle belongs to one thread at a time (the H.264 wrapper's encode thread); nothing here
// takes a lock. All state lives in the handle.
#pragma once

#include <cstdint>

extern "C" {

typedef struct AvcEncoderHandle AvcEncoderHandle;

// Settings record: 25 fields of 32 bits in this order (floats at 9 and 10).
typedef struct AvcEncoderSettings {
  int32_t profile;         // profile_idc: 66 baseline, 77 main, else high tools allowed
  int32_t feedbackMode;    // 1 long-term-reference feedback, 0 normal
  int32_t usage;           // 256, 257 or 259
  int32_t contentMode;     // 512 normal, 513 second content type, 514 movie
  int32_t frameRateMode;   // 768 fixed, 769 .. 772 adaptation rules
  int32_t denoiseState;    // 1536 off, 1537 on (written by the encoder)
  int32_t maxBitrate;      // kbit/s
  int32_t width;
  int32_t height;
  float maxFrameRate;
  float minFrameRate;      // lowered to maxFrameRate by initAvcEncoder when larger
  int32_t qpMax;
  int32_t qpMin;
  int32_t rcMethod;        // 0 CQP, 1 CRF, 2 ABR, 3 constant bitrate with its own buffer
  int32_t qpThreshold0;    // ascending quantiser thresholds T0 .. T4 of the rules
  int32_t qpThreshold1;
  int32_t qpThreshold2;
  int32_t qpThreshold3;
  int32_t qpThreshold4;
  int32_t maxSkipFrames;
  int32_t frameRateControl;  // 1: limiter and skip decision active
  int32_t adaptiveFlag;
  int32_t resizeRequest;   // output: 0 none, 1 smaller, 2 larger
  int32_t complexity;      // 1024 .. 1028
  int32_t preferFrameRate;
} AvcEncoderSettings;
static_assert(sizeof(AvcEncoderSettings) == 25 * 4, "the settings record is 25 words");

typedef struct AvcEncoderPicture {
  int32_t strideY;
  int32_t strideU;
  int32_t strideV;
  const uint8_t* planeY;
  const uint8_t* planeU;
  const uint8_t* planeV;
  int32_t width;   // not read
  int32_t height;  // not read
  int64_t timestampMs;  // capture clock; its low 32 bits drive the limiter
} AvcEncoderPicture;

// An encoder for settings (minFrameRate of the record may be lowered), or null when libx264
// refuses the parameters, the size is not positive or memory runs out.
AvcEncoderHandle* initAvcEncoder(AvcEncoderSettings* settings);
// Bytes of the access unit written to buffer, 0 when the picture gave nothing to send
// (limited, half rate, skipped, or no output yet), -1 on a null handle, an encoder error or
// a unit larger than the contract size. buffer must hold an I420 picture of the configured
// size plus 4 bytes; nothing past that is written. The encoder stays usable after -1.
int32_t encodeOneAvcFrame(AvcEncoderHandle* handle, const AvcEncoderPicture* picture,
                          uint8_t* buffer);
int32_t releaseAvcEncoder(AvcEncoderHandle* handle);

// Setters: -1 on a null handle, else 0. Changes that libx264 cannot take while running (SPS
// or PPS id, entropy coder, profile tools, header info) reopen it before the next picture,
// which is then an IDR picture.
int32_t setAvcEncComplexity(AvcEncoderHandle* handle, int32_t level);
// header points at an AvcHeaderInfo record (61 int32 fields).
int32_t setAvcEncHeaderInfo(AvcEncoderHandle* handle, const void* header);
// acknowledged: count n then n unique indices. keyFrameRequested is taken in every mode (the
// next picture is kept by the limiter and sent as IDR); the rest only in feedback mode.
int32_t setAvcEncFeedbackInfo(AvcEncoderHandle* handle, const int32_t* acknowledged,
                              int32_t syncInterval, int32_t keyFrameRequested,
                              int32_t needRecovery);
int32_t setAvcEncSpsId(AvcEncoderHandle* handle, int32_t id);
int32_t setAvcEncResizeInfo(AvcEncoderHandle* handle, const float* values);
int32_t setAvcEncUniqueFrameIdx(AvcEncoderHandle* handle, int32_t index);
int32_t setAvcEncKeyFrameInterval(AvcEncoderHandle* handle, int32_t seconds);
int32_t setAvcEncRcParameters(AvcEncoderHandle* handle, int32_t bitrateKbps, int32_t frameRate);
int32_t setAvcEncResizeForce(AvcEncoderHandle* handle, int32_t value);

int32_t getAvcEncResizeInfo(AvcEncoderHandle* handle, float* values);
int32_t getAvcEncUniqueFrameIdx(AvcEncoderHandle* handle);
int32_t getAvcEncFrameType(AvcEncoderHandle* handle);  // 1 IDR, 2 I, 3 P
int32_t getAvcEncConnectionState(AvcEncoderHandle* handle);
int32_t getAvcEncQp(AvcEncoderHandle* handle);
int32_t getAvcEncQpStatics(AvcEncoderHandle* handle);
int32_t getAvcEncResizeRequest(AvcEncoderHandle* handle);

// Wall-clock time, microseconds when inMicroseconds is non-zero, else milliseconds.
int64_t getTime(int32_t inMicroseconds);

}  // extern "C"
