#include "modules/video_coding/main/source/frame_buffer.h"

#include <cstring>

#include "system_wrappers/interface/checks.h"

namespace TavroRTC {

VCMFrameBuffer::VCMFrameBuffer()
    : _state(kStateEmpty), _frameCounted(false), _nackCount(0), _latestPacketTimeMs(-1) {}

VCMFrameBuffer::VCMFrameBuffer(const VCMFrameBuffer& rhs)
    : VCMEncodedFrame(rhs),
      _state(rhs._state),
      _frameCounted(rhs._frameCounted),
      _sessionInfo(rhs._sessionInfo),
      _nackCount(rhs._nackCount),
      _latestPacketTimeMs(rhs._latestPacketTimeMs) {
  // The copied packets still point into the source's bytes.
  _length = rhs._length;
  _sessionInfo.UpdateDataPointers(rhs._buffer, _buffer);
}

VCMFrameBuffer::~VCMFrameBuffer() {}

void VCMFrameBuffer::Reset() {
  _length = 0;
  _timeStamp = 0;
  _sessionInfo.Reset();
  _frameCounted = false;
  _payloadType = 0;
  _nackCount = 0;
  _latestPacketTimeMs = -1;
  _state = kStateEmpty;
  VCMEncodedFrame::Reset();
}

VCMFrameBufferEnum VCMFrameBuffer::InsertPacket(const VCMPacket& packet, int64_t timeInMs,
                                                VCMDecodeErrorMode decodeErrorMode,
                                                const FrameData& frameData) {
  if (_timeStamp != 0 && _timeStamp != packet.timestamp) return kTimeStampError;

  // What the packet takes in the buffer: an aggregation packet expands to its units with a
  // start code each, more than its payload; units that do not fill it exactly are refused. The
  // limit is on the bytes in use, not on the allocation (which grows ahead of them): a frame may
  // fill the whole limit however its packets came.
  const int64_t needed = VCMSessionInfo::PayloadBytesNeeded(packet);
  if (needed < 0) return kSizeError;
  if (static_cast<int64_t>(_length) + needed > kMaxJBFrameSizeBytes) return kSizeError;

  if (packet.dataPtr != nullptr) {
    _payloadType = packet.payloadType;
  } else if (packet.sizeBytes != 0) {
    return kSizeError;
  }

  if (_state == kStateEmpty) {
    _timeStamp = packet.timestamp;
    _arrivalTimeMs = packet.arrivalTimeMs;
    _codec = packet.codec;
    _rotation = static_cast<int32_t>(packet.videoRotation) * 90;
    if (packet.frameType != kFrameEmpty) SetState(kStateIncomplete);
  }

  const uint64_t requiredSize = static_cast<uint64_t>(_length) + static_cast<uint64_t>(needed);
  if (requiredSize >= _size) {
    const uint8_t* prevBuffer = _buffer;
    const uint64_t newSize = GrownSize(requiredSize);
    if (newSize < requiredSize) return kSizeError;
    if (VerifyAndAllocate(static_cast<uint32_t>(newSize)) == -1) return kSizeError;
    _sessionInfo.UpdateDataPointers(prevBuffer, _buffer);
  }

  if (packet.width > 0 && packet.height > 0) {
    _encodedWidth = static_cast<uint32_t>(packet.width);
    _encodedHeight = static_cast<uint32_t>(packet.height);
  }
  if (packet.streamId == 0 || packet.streamId == 1) _streamId = packet.streamId;

  CopyCodecSpecific(&packet.codecSpecificHeader);

  const int32_t retVal = _sessionInfo.InsertPacket(packet, _buffer, decodeErrorMode, frameData);
  if (retVal == -1) return kSizeError;
  if (retVal == -2) return kDuplicatePacket;
  if (retVal == -3) return kOutOfBoundsPacket;
  _length += static_cast<uint32_t>(retVal);
  _latestPacketTimeMs = timeInMs;

  if (_sessionInfo.complete()) {
    SetState(kStateComplete);
    return kCompleteSession;
  }
  if (_state == kStateComplete) {
    // An H.264 packet moved the first bound back past a gap: the frame steps back from
    // complete, which no ordinary transition does.
    _state = _sessionInfo.decodable() ? kStateDecodable : kStateIncomplete;
    return _state == kStateDecodable ? kDecodableSession : kIncomplete;
  }
  if (_sessionInfo.decodable()) {
    SetState(kStateDecodable);
    return kDecodableSession;
  }
  return kIncomplete;
}

uint64_t VCMFrameBuffer::GrownSize(uint64_t requiredSize) const {
  const uint64_t increments = (requiredSize + kBufferIncStepSizeBytes - 1) / kBufferIncStepSizeBytes;
  const uint64_t newSize = _size + increments * kBufferIncStepSizeBytes;
  // The frame limit caps the growth; what fits under it is still taken.
  return newSize > kMaxJBFrameSizeBytes ? kMaxJBFrameSizeBytes : newSize;
}

int64_t VCMFrameBuffer::AllocationGrowthFor(const VCMPacket& packet) const {
  const int64_t needed = VCMSessionInfo::PayloadBytesNeeded(packet);
  if (needed < 0) return -1;
  const uint64_t requiredSize = static_cast<uint64_t>(_length) + static_cast<uint64_t>(needed);
  if (requiredSize < _size) return 0;
  const uint64_t newSize = GrownSize(requiredSize);
  if (newSize < requiredSize) return -1;
  return static_cast<int64_t>(newSize - _size);
}

void VCMFrameBuffer::ReleaseBuffer() {
  Reset();
  Free();
}

void VCMFrameBuffer::SetState(VCMFrameBufferStateEnum state) {
  if (_state == state) return;
  switch (state) {
    case kStateIncomplete:
      TAVRO_CHECK(_state == kStateEmpty) << "_state == kStateEmpty";
      break;
    case kStateComplete:
      TAVRO_CHECK(_state == kStateEmpty || _state == kStateIncomplete ||
                  _state == kStateDecodable)
          << "_state == kStateEmpty || _state == kStateIncomplete || _state == kStateDecodable";
      break;
    case kStateEmpty:
      TAVRO_CHECK(false) << "_state == kStateEmpty";
      break;
    case kStateDecodable:
      TAVRO_CHECK(_state == kStateEmpty || _state == kStateIncomplete)
          << "_state == kStateEmpty || _state == kStateIncomplete";
      break;
  }
  _state = state;
}

void VCMFrameBuffer::PrepareForDecode(bool continuous) {
  const int32_t removed = _sessionInfo.MakeDecodable();
  _length -= static_cast<uint32_t>(removed);
  // Only video types reach a session from the depacketisers; anything else is taken as delta
  // rather than stopping the process on a packet's word.
  const TavroRTC::FrameType type = _sessionInfo.FrameTypeOf();
  _frameType = (type >= kVideoFrameKey && type <= kVideoFrameAltRef) ? ConvertFrameType(type)
                                                                     : kDeltaFrame;
  _completeFrame = _sessionInfo.complete();
  _missingFrame = !continuous;
}

}  // namespace TavroRTC
