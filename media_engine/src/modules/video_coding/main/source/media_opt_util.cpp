#include "modules/video_coding/main/source/media_opt_util.h"

#include <algorithm>
#include <cmath>

#include "modules/video_coding/main/source/fec_tables_xor.h"
#include "system_wrappers/interface/checks.h"

namespace TavroRTC {
namespace media_optimization {

namespace {

// Cumulative share of the bit rate per temporal layer; row = number of layers - 1.
const float kLayerRateAllocation[4][4] = {{1.0f, 0, 0, 0},
                                          {0.6f, 1.0f, 0, 0},
                                          {0.4f, 0.6f, 1.0f, 0},
                                          {0.25f, 0.4f, 0.6f, 1.0f}};
// The code-rate table's last loss column: losses above it use it.
const int kPacketLossMax = kFecRateTableColumns;  // 129
// A delta frame of at least two packets gets at least this code rate.
const uint8_t kFirstPartitionProt = 51;
// Resolution of the reference picture size of the table (704 x 576).
const float kReferencePixels = 405504.0f;
const float kLossPrFilterAlpha = 0.9999f;
// Bound of the rounded packet counts (far above any frame), so products stay in range.
const int kMaxPacketsPerFrame = 1 << 20;

// Rows of the layer table: layer counts beyond it use its last row.
int LayerRow(int numLayers) { return std::min(std::max(numLayers, 1), 4) - 1; }

int ClampToInt(double v, int lo, int hi) {
  if (!(v >= lo)) return lo;  // also NaN
  if (v >= hi) return hi;
  return static_cast<int>(v);
}

}  // namespace

VCMProtectionMethod::VCMProtectionMethod()
    : _effectivePacketLoss(0),
      _protectionFactorK(0),
      _protectionFactorD(0),
      _scaleProtKey(2.0f),
      _maxPayloadSize(1460),
      _corrFecCost(1.0f),
      _type(kNone) {}

VCMNackMethod::VCMNackMethod() { _type = kNack; }

bool VCMNackMethod::UpdateParameters(const VCMProtectionParameters*) {
  // Compute the effective packet loss.
  _effectivePacketLoss = 0;
  return true;
}

VCMFecMethod::VCMFecMethod() { _type = kFec; }

uint8_t VCMFecMethod::ConvertFECRate(uint8_t codeRateRTP) {
  if (codeRateRTP >= 255) return 255;
  const double rate = 255.0 * codeRateRTP / (255.0 - codeRateRTP) + 0.5;
  return static_cast<uint8_t>(std::min(255.0, rate));
}

int VCMFecMethod::BitsPerFrame(const VCMProtectionParameters* parameters) {
  // When temporal layers are available FEC will only be applied on the base layer.
  const float bitRateRatio = kLayerRateAllocation[LayerRow(parameters->numLayers)][0];
  const float frameRateRatio = std::pow(0.5f, static_cast<float>(parameters->numLayers - 1));
  float frameRate = parameters->frameRate * frameRateRatio;
  if (!(frameRate > 1.0f)) frameRate = 1.0f;
  // Average bits per frame (units of kbits).
  return ClampToInt(parameters->bitRate * bitRateRatio / frameRate, -2147483647, 2147483647);
}

bool VCMFecMethod::BitRateTooLowForFec(const VCMProtectionParameters* parameters) {
  // Bytes per frame below which FEC does not pay, by picture size.
  const int estimateBytesPerFrame = 125 * BitsPerFrame(parameters);
  const int64_t numPixels =
      static_cast<int64_t>(parameters->codecWidth) * parameters->codecHeight;
  int maxBytesPerFrame = 1000;
  if (numPixels <= 352 * 288) {
    maxBytesPerFrame = 400;
  } else if (numPixels <= 640 * 480) {
    maxBytesPerFrame = 700;
  }
  return estimateBytesPerFrame < maxBytesPerFrame && parameters->numLayers <= 2 &&
         parameters->rtt < kMaxRttTurnOffFec;
}

bool VCMFecMethod::ProtectionFactor(const VCMProtectionParameters* parameters) {
  // FEC protection settings: key and delta frame factors in 1/255 of the packets.
  const uint8_t packetLoss =
      static_cast<uint8_t>(ClampToInt(255.0 * parameters->lossPr, 0, 255));
  if (packetLoss == 0) {
    _protectionFactorK = 0;
    _protectionFactorD = 0;
    return true;
  }
  // Size of the table's reference picture; a picture of no size counts as the reference (a
  // zero factor would divide by zero below).
  float resolnFac = std::pow(
      static_cast<float>(parameters->codecWidth) * parameters->codecHeight / kReferencePixels,
      0.3f);
  if (!(resolnFac > 0.0f) || !std::isfinite(resolnFac)) resolnFac = 1.0f;
  const int bitsPerFrame = BitsPerFrame(parameters);
  // Average number of packets per frame (source and fec).
  const double avgTotPacketsD =
      1.5 + static_cast<double>(bitsPerFrame) * 1000.0 / (8.0 * _maxPayloadSize);
  const uint8_t avgTotPackets = static_cast<uint8_t>(ClampToInt(avgTotPacketsD, 0, 255));
  // Effective rate per frame: FEC tables are for the reference picture size.
  const uint16_t effRateFecTable =
      static_cast<uint16_t>(ClampToInt(bitsPerFrame / resolnFac, 0, 65535));
  const int ratePar1 = 5;
  const int ratePar2 = 49;
  int rateIndexTable;
  if (effRateFecTable <= 9) {
    rateIndexTable = 0;
  } else if (effRateFecTable >= 250) {
    rateIndexTable = ratePar2;
  } else {
    rateIndexTable = (effRateFecTable - ratePar1) / ratePar1;
  }
  const int lossColumn = std::min<int>(packetLoss, kPacketLossMax - 1);
  const int indexTable = rateIndexTable * kPacketLossMax + lossColumn;
  uint8_t codeRateDelta = kCodeRateXORTable[indexTable];
  if (avgTotPackets >= 2 && codeRateDelta <= kFirstPartitionProt - 1) {
    codeRateDelta = kFirstPartitionProt;
  }
  if (codeRateDelta >= kPacketLossMax) codeRateDelta = kPacketLossMax - 1;

  // Key frames: boost by the ratio of key to delta packets, at least 2. The counts are
  // rounded, not cut to a byte: a large key frame spans more than 255 packets.
  const int packetFrameDelta =
      ClampToInt(0.5 + parameters->packetsPerFrame, 0, kMaxPacketsPerFrame);
  const int packetFrameKey =
      ClampToInt(0.5 + parameters->packetsPerFrameKey, 0, kMaxPacketsPerFrame);
  int boostKey = 2;
  if (packetFrameDelta > 0 && packetFrameKey / packetFrameDelta > boostKey) {
    boostKey = packetFrameKey / packetFrameDelta;
  }
  const int64_t boosted = static_cast<int64_t>(boostKey) * effRateFecTable;
  int rateIndexTableKey;
  if (boosted == 0) {
    rateIndexTableKey = 0;
  } else if (boosted > 244) {
    rateIndexTableKey = ratePar2;
  } else {
    rateIndexTableKey = 1 + static_cast<int>((boosted - ratePar1) / ratePar1);
  }
  int indexTableKey = rateIndexTableKey * kPacketLossMax + lossColumn;
  indexTableKey = std::min(indexTableKey, kSizeCodeRateXORTable - 1);
  const uint8_t codeRateKeyRTP = kCodeRateXORTable[indexTableKey];
  const int boostKeyProt = ClampToInt(_scaleProtKey * codeRateDelta, 0, kPacketLossMax - 1);
  int codeRateKey = std::max<int>(codeRateKeyRTP, boostKeyProt);
  codeRateKey = std::max(codeRateKey, lossColumn);
  if (codeRateKey >= kPacketLossMax) codeRateKey = kPacketLossMax - 1;

  _protectionFactorK = static_cast<uint8_t>(codeRateKey);
  _protectionFactorD = codeRateDelta;

  // A protection factor that gives less than one FEC packet a frame costs more than it
  // protects at small frames: its cost is corrected.
  const float estNumFecGen = static_cast<float>(avgTotPacketsD * codeRateDelta / 255.0 + 0.5);
  _corrFecCost = 1.0f;
  if (estNumFecGen < 1.1f && codeRateDelta < 85) _corrFecCost = 0.5f;
  if (estNumFecGen < 0.9f && codeRateDelta < 85) _corrFecCost = 0.0f;
  return true;
}

bool VCMFecMethod::UpdateParameters(const VCMProtectionParameters* parameters) {
  ProtectionFactor(parameters);
  _effectivePacketLoss = 0;
  // The table's rates are per all packets; the RTP module wants them per media packet.
  _protectionFactorK = ConvertFECRate(_protectionFactorK);
  _protectionFactorD = ConvertFECRate(_protectionFactorD);
  return true;
}

VCMNackFecMethod::VCMNackFecMethod(int64_t lowRttNackThresholdMs, int64_t highRttNackThresholdMs)
    : _lowRttNackThresholdMs(lowRttNackThresholdMs),
      _highRttNackThresholdMs(highRttNackThresholdMs),
      _maxFramesFec(1) {
  TAVRO_CHECK(lowRttNackThresholdMs >= -1 && highRttNackThresholdMs >= -1)
      << "lowRttNackThresholdMs >= -1 && highRttNackThresholdMs >= -1";
  TAVRO_CHECK(highRttNackThresholdMs == -1 || lowRttNackThresholdMs <= highRttNackThresholdMs)
      << "highRttNackThresholdMs == -1 || lowRttNackThresholdMs <= highRttNackThresholdMs";
  TAVRO_CHECK(lowRttNackThresholdMs > -1 || highRttNackThresholdMs == -1)
      << "lowRttNackThresholdMs > -1 || highRttNackThresholdMs == -1";
  _type = kNackFec;
}

bool VCMNackFecMethod::ProtectionFactor(const VCMProtectionParameters* parameters) {
  VCMFecMethod::ProtectionFactor(parameters);
  // Below the low threshold NACK alone protects delta frames.
  if (_lowRttNackThresholdMs == -1 || parameters->rtt < _lowRttNackThresholdMs)
    _protectionFactorD = 0;
  return true;
}

int VCMNackFecMethod::ComputeMaxFramesFec(const VCMProtectionParameters* parameters) {
  if (parameters->numLayers > 2) {
    // For more than 2 temporal layers we will only have FEC on the base layer, and the base
    // layers will be pretty far apart. Therefore we force one frame FEC.
    return 1;
  }
  // We set the max number of frames to base the FEC on so that on average we will have
  // complete frames in one RTT. Note that this is an upper bound, and that the actual number
  // of frames used for FEC is decided by the RTP module based on the actual number of packets
  // and the protection factor.
  const float baseLayerFramerate =
      parameters->frameRate / static_cast<float>(1 << (std::max(parameters->numLayers, 1) - 1));
  const double frames = 2.0 * baseLayerFramerate * static_cast<double>(parameters->rtt) / 1000.0;
  const int maxFramesFec = ClampToInt(frames + 0.5, 1, kUpperLimitFramesFec);
  return std::max(1, std::min(maxFramesFec, kUpperLimitFramesFec));
}

bool VCMNackFecMethod::UpdateParameters(const VCMProtectionParameters* parameters) {
  ProtectionFactor(parameters);
  _effectivePacketLoss = 0;
  _maxFramesFec = ComputeMaxFramesFec(parameters);
  if (BitRateTooLowForFec(parameters)) {
    _protectionFactorK = 0;
    _protectionFactorD = 0;
  } else {
    _protectionFactorK = ConvertFECRate(_protectionFactorK);
    _protectionFactorD = ConvertFECRate(_protectionFactorD);
  }
  return true;
}

VCMLossProtectionLogic::VCMLossProtectionLogic(int64_t nowMs)
    : _selectedMethod(nullptr),
      _rtt(0),
      _lossPr(0.0f),
      _bitRate(0.0f),
      _frameRate(0.0f),
      _keyFrameSize(0.0f),
      _fecRateKey(0),
      _fecRateDelta(0),
      _lastPrUpdateTime(0),
      _lastPacketPerFrameUpdateTime(0),
      _lastPacketPerFrameUpdateTimeKey(0),
      _lossPr255(kLossPrFilterAlpha),
      _shortMaxLossPr255(0),
      _packetsPerFrame(kLossPrFilterAlpha),
      _packetsPerFrameKey(kLossPrFilterAlpha),
      _codecWidth(0),
      _codecHeight(0),
      _numLayers(1) {
  Reset(nowMs);
}

VCMLossProtectionLogic::~VCMLossProtectionLogic() { Release(); }

void VCMLossProtectionLogic::SetMethod(VCMProtectionMethodEnum newMethodType) {
  if (_selectedMethod != nullptr && _selectedMethod->Type() == newMethodType) return;
  VCMProtectionMethod* method = nullptr;
  switch (newMethodType) {
    case kNack:
      method = new VCMNackMethod();
      break;
    case kFec:
      method = new VCMFecMethod();
      break;
    case kNackFec:
      method = new VCMNackFecMethod(20, -1);
      break;
    case kNone:
      break;
  }
  delete _selectedMethod;
  _selectedMethod = method;
  UpdateMethod();
}

void VCMLossProtectionLogic::UpdateFrameSize(uint16_t width, uint16_t height) {
  _codecWidth = width;
  _codecHeight = height;
}

void VCMLossProtectionLogic::UpdatePacketsPerFrame(int64_t nowMs, float nPackets) {
  _packetsPerFrame.Apply(static_cast<float>(nowMs - _lastPacketPerFrameUpdateTime), nPackets);
  _lastPacketPerFrameUpdateTime = nowMs;
}

void VCMLossProtectionLogic::UpdatePacketsPerFrameKey(int64_t nowMs, float nPackets) {
  _packetsPerFrameKey.Apply(static_cast<float>(nowMs - _lastPacketPerFrameUpdateTimeKey), nPackets);
  _lastPacketPerFrameUpdateTimeKey = nowMs;
}

void VCMLossProtectionLogic::UpdateMaxLossHistory(uint8_t lossPr255, int64_t nowMs) {
  if (_lossPrHistory[0].timeMs == -1) {
    // First report: no shift.
    _lossPrHistory[0].lossPr255 = lossPr255;
    _lossPrHistory[0].timeMs = nowMs;
    _shortMaxLossPr255 = 0;
  } else if (nowMs - _lossPrHistory[0].timeMs < kLossPrShortFilterWinMs) {
    // Within the second of the newest entry: the short-term maximum.
    if (lossPr255 > _shortMaxLossPr255) _shortMaxLossPr255 = lossPr255;
  } else {
    // One entry a second: the oldest falls out.
    for (int i = kLossPrHistorySize - 2; i >= 0; i--) _lossPrHistory[i + 1] = _lossPrHistory[i];
    _lossPrHistory[0].lossPr255 = _shortMaxLossPr255 != 0 ? _shortMaxLossPr255 : lossPr255;
    _lossPrHistory[0].timeMs = nowMs;
    _shortMaxLossPr255 = 0;
  }
}

uint8_t VCMLossProtectionLogic::MaxFilteredLossPr(int64_t nowMs) const {
  uint8_t maxFound = _shortMaxLossPr255;
  if (_lossPrHistory[0].timeMs == -1) return maxFound;
  for (int i = 0; i < kLossPrHistorySize; i++) {
    if (_lossPrHistory[i].timeMs == -1) break;
    if (nowMs - _lossPrHistory[i].timeMs > kLossPrHistorySize * kLossPrShortFilterWinMs) {
      // This sample (and all samples after this) is too old.
      break;
    }
    if (_lossPrHistory[i].lossPr255 > maxFound) maxFound = _lossPrHistory[i].lossPr255;
  }
  return maxFound;
}

uint8_t VCMLossProtectionLogic::FilteredLoss(int64_t nowMs, FilterPacketLossMode filterMode,
                                             uint8_t lossPr255) {
  // Update the max window filter.
  UpdateMaxLossHistory(lossPr255, nowMs);
  // Update the recursive average filter.
  _lossPr255.Apply(static_cast<float>(nowMs - _lastPrUpdateTime), static_cast<float>(lossPr255));
  _lastPrUpdateTime = nowMs;
  switch (filterMode) {
    case kAvgFilter:
      return static_cast<uint8_t>(ClampToInt(_lossPr255.filtered + 0.5, 0, 255));
    case kMaxFilter:
      return MaxFilteredLossPr(nowMs);
    case kNoFilter:
    default:
      return lossPr255;
  }
}

bool VCMLossProtectionLogic::UpdateMethod() {
  if (_selectedMethod == nullptr) return false;
  _currentParameters.rtt = _rtt;
  _currentParameters.lossPr = _lossPr;
  _currentParameters.bitRate = _bitRate;
  _currentParameters.frameRate = _frameRate;
  _currentParameters.keyFrameSize = _keyFrameSize;
  _currentParameters.fecRateDelta = _fecRateDelta;
  _currentParameters.fecRateKey = _fecRateKey;
  _currentParameters.packetsPerFrame = _packetsPerFrame.filtered;
  _currentParameters.packetsPerFrameKey = _packetsPerFrameKey.filtered;
  _currentParameters.codecWidth = static_cast<uint16_t>(_codecWidth);
  _currentParameters.codecHeight = static_cast<uint16_t>(_codecHeight);
  _currentParameters.numLayers = _numLayers;
  return _selectedMethod->UpdateParameters(&_currentParameters);
}

VCMProtectionMethodEnum VCMLossProtectionLogic::SelectedType() const {
  return _selectedMethod == nullptr ? kNone : _selectedMethod->Type();
}

void VCMLossProtectionLogic::Reset(int64_t nowMs) {
  _lastPrUpdateTime = nowMs;
  _lastPacketPerFrameUpdateTime = nowMs;
  _lastPacketPerFrameUpdateTimeKey = nowMs;
  _lossPr255.Reset(kLossPrFilterAlpha);
  _packetsPerFrame.Reset(kLossPrFilterAlpha);
  _packetsPerFrameKey.Reset(kLossPrFilterAlpha);
  _fecRateDelta = _fecRateKey = 0;
  for (int32_t i = 0; i < kLossPrHistorySize; i++) {
    _lossPrHistory[i].lossPr255 = 0;
    _lossPrHistory[i].timeMs = -1;
  }
  _shortMaxLossPr255 = 0;
  Release();
}

void VCMLossProtectionLogic::Release() {
  delete _selectedMethod;
  _selectedMethod = nullptr;
}

}  // namespace media_optimization
}  // namespace TavroRTC
