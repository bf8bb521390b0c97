// Public declarations of the audio processing module that its components share: the error
// codes, the acoustic routing, the (empty) options record and the interfaces of the level
// estimator and the high-pass filter.
#pragma once

namespace TavroRTC {

// Results of the module and its components; 0 is success.
enum AudioProcessingError {
  kApmNoError = 0,
  kApmUnspecifiedError = -1,     // a handle reported an error that has no mapping
  kApmCreationFailedError = -2,  // a component handle could not be created
  kApmUnsupportedFunctionError = -4,
  kApmNullPointerError = -5,
  kApmBadParameterError = -6,
  kApmBadSampleRateError = -7,           // frame rate differs from the module's
  kApmBadDataLengthError = -8,           // frame samples per channel differ from the module's
  kApmBadNumberChannelsError = -9,       // frame channels differ from the input channels
  kApmStreamParameterNotSetError = -11,  // the stream delay was not set before the call
  kApmNotEnabledError = -12,
  kApmBadStreamParameterWarning = -13,  // value clamped, processing goes on
  kApmNoHandleError = -14,              // the component has no handle to serve the request
};

// Acoustic routes from the weakest to the strongest echo.
enum RoutingMode {
  kQuietEarpieceOrHeadset = 0,
  kEarpiece = 1,
  kLoudEarpiece = 2,
  kSpeakerphone = 3,
  kLoudSpeakerphone = 4,
};

// Handed to every component by the module's ApplyExtraOptions; no component reads anything
// from it yet.
struct ProcessingOptions {};

// Recording gain, block level and loudness of the processed capture signal.
class LevelEstimator {
 public:
  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;
  // Loudness of the signal since the last call (127 + mean level in dBFS, 0 for nothing
  // loud enough), which restarts the measurement; kApmNotEnabledError when disabled.
  virtual int RMS() = 0;
  virtual int spare_counter() = 0;
  // Level of the last processed block, 0 .. 255.
  virtual int level() = 0;
  // Percent; values below 10 are traced as a warning, above 400 taken as 400.
  virtual int SetRecordingGain(int percent) = 0;
  virtual int recording_gain() = 0;

 protected:
  virtual ~LevelEstimator() {}
};

// Fixed second-order high-pass on the low band of every output channel.
class HighPassFilter {
 public:
  virtual int Enable(bool enable) = 0;
  virtual bool is_enabled() const = 0;

 protected:
  virtual ~HighPassFilter() {}
};

}  // namespace TavroRTC
