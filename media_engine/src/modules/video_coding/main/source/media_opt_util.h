// The sender's loss protection: the loss-protection logic that filters loss reports and owns
// the selected method, and the NACK, FEC and NACK-with-FEC methods that turn the measured
// channel into FEC protection factors for key and delta frames.
//
// No lock: the protection selector that owns the logic serialises every call.
#pragma once

#include <cstdint>

#include "modules/video_coding/main/interface/exp_filter.h"

namespace TavroRTC {
namespace media_optimization {

enum VCMProtectionMethodEnum {
  kNack = 0,
  kFec = 1,
  kNackFec = 2,
  kNone = 3,
};

// Loss filter modes of FilteredLoss.
enum FilterPacketLossMode {
  kNoFilter = 0,
  kAvgFilter = 1,
  kMaxFilter = 2,
};

// How many frames one FEC group may span at most.
const int kUpperLimitFramesFec = 6;
const int kLossPrHistorySize = 10;
const int64_t kLossPrShortFilterWinMs = 1000;
const int64_t kMaxRttTurnOffFec = 200;

struct VCMProtectionParameters {
  int64_t rtt = 0;               // ms
  float lossPr = 0.0f;           // 0..1
  float bitRate = 0.0f;          // kbit/s
  float packetsPerFrame = 0.0f;  // filtered, delta frames
  float packetsPerFrameKey = 0.0f;
  float frameRate = 0.0f;
  float keyFrameSize = 0.0f;  // bytes
  uint8_t fecRateDelta = 0;
  uint8_t fecRateKey = 0;
  uint16_t codecWidth = 0;
  uint16_t codecHeight = 0;
  int numLayers = 1;
};

class VCMProtectionMethod {
 public:
  VCMProtectionMethod();
  virtual ~VCMProtectionMethod() {}

  // Computes the factors from parameters; true when they were updated.
  virtual bool UpdateParameters(const VCMProtectionParameters* parameters) = 0;
  virtual VCMProtectionMethodEnum Type() const { return _type; }
  virtual uint8_t RequiredProtectionFactorK() { return _protectionFactorK; }
  virtual uint8_t RequiredProtectionFactorD() { return _protectionFactorD; }
  virtual bool RequiredUepProtectionK() { return false; }
  virtual bool RequiredUepProtectionD() { return false; }
  virtual int MaxFramesFec() const { return 1; }

 protected:
  uint8_t _effectivePacketLoss;
  uint8_t _protectionFactorK;
  uint8_t _protectionFactorD;
  float _scaleProtKey;
  int32_t _maxPayloadSize;
  float _corrFecCost;
  VCMProtectionMethodEnum _type;
};

class VCMNackMethod : public VCMProtectionMethod {
 public:
  VCMNackMethod();
  bool UpdateParameters(const VCMProtectionParameters* parameters) override;
};

class VCMFecMethod : public VCMProtectionMethod {
 public:
  VCMFecMethod();
  bool UpdateParameters(const VCMProtectionParameters* parameters) override;
  // The factors of the code-rate table for the parameters.
  bool ProtectionFactor(const VCMProtectionParameters* parameters);
  // A code rate (1/255 of the packets) as a factor of the media packets: 255 r / (255 - r).
  static uint8_t ConvertFECRate(uint8_t codeRate);
  // Whole kbit per frame of the base layer.
  static int BitsPerFrame(const VCMProtectionParameters* parameters);
  // Frames too small for FEC to pay at this picture size (NACK alone then), at low RTTs.
  static bool BitRateTooLowForFec(const VCMProtectionParameters* parameters);
  float corrFecCost() const { return _corrFecCost; }
};

class VCMNackFecMethod : public VCMFecMethod {
 public:
  // Thresholds -1 or more; high -1 or not below low; low -1 only with high -1.
  VCMNackFecMethod(int64_t lowRttNackThresholdMs, int64_t highRttNackThresholdMs);
  bool UpdateParameters(const VCMProtectionParameters* parameters) override;
  bool ProtectionFactor(const VCMProtectionParameters* parameters);
  int MaxFramesFec() const override { return _maxFramesFec; }
  static int ComputeMaxFramesFec(const VCMProtectionParameters* parameters);

 private:
  int64_t _lowRttNackThresholdMs;
  int64_t _highRttNackThresholdMs;
  int _maxFramesFec;
};

class VCMLossProtectionLogic {
 public:
  explicit VCMLossProtectionLogic(int64_t nowMs);
  ~VCMLossProtectionLogic();

  // Replaces the method unless it already has this type, then UpdateMethod.
  void SetMethod(VCMProtectionMethodEnum newMethodType);
  void UpdateRtt(int64_t rtt) { _rtt = rtt; }
  void UpdateLossPr(uint8_t lossPr255) { _lossPr = static_cast<float>(lossPr255) / 255.0f; }
  void UpdateBitRate(float bitRate) { _bitRate = bitRate; }
  void UpdateKeyFrameSize(float keyFrameSize) { _keyFrameSize = keyFrameSize; }
  void UpdateFrameSize(uint16_t width, uint16_t height);
  // 0 means 1.
  void UpdateNumLayers(int numLayers) { _numLayers = numLayers == 0 ? 1 : numLayers; }
  void UpdatePacketsPerFrame(int64_t nowMs, float nPackets);
  void UpdatePacketsPerFrameKey(int64_t nowMs, float nPackets);
  // The loss (1/255) through the history and the filter in filterMode.
  uint8_t FilteredLoss(int64_t nowMs, FilterPacketLossMode filterMode, uint8_t lossPr255);
  // False without a method; else the method's factors from the stored values.
  bool UpdateMethod();
  VCMProtectionMethod* SelectedMethod() const { return _selectedMethod; }
  VCMProtectionMethodEnum SelectedType() const;
  void Reset(int64_t nowMs);
  void Release();

 private:
  struct LossPrHistoryEntry {
    uint8_t lossPr255 = 0;
    int64_t timeMs = -1;
  };
  void UpdateMaxLossHistory(uint8_t lossPr255, int64_t nowMs);
  uint8_t MaxFilteredLossPr(int64_t nowMs) const;

  VCMProtectionMethod* _selectedMethod;
  VCMProtectionParameters _currentParameters;
  int64_t _rtt;
  float _lossPr;
  float _bitRate;
  float _frameRate;
  float _keyFrameSize;
  uint8_t _fecRateKey;
  uint8_t _fecRateDelta;
  int64_t _lastPrUpdateTime;
  int64_t _lastPacketPerFrameUpdateTime;
  int64_t _lastPacketPerFrameUpdateTimeKey;
  ExpFilter _lossPr255;
  LossPrHistoryEntry _lossPrHistory[kLossPrHistorySize];
  uint8_t _shortMaxLossPr255;
  ExpFilter _packetsPerFrame;
  ExpFilter _packetsPerFrameKey;
  int64_t _codecWidth;
  int64_t _codecHeight;
  int _numLayers;
};

}  // namespace media_optimization
}  // namespace TavroRTC
