#include "chat_engine/voe_video_sync_impl.h"

#include "chat_engine/che_base_impl.h"
#include "chat_engine/che_errors.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

#define VS_TRACE(...) Trace::Add(kTraceApiCall, kTraceVoice, shared_->instanceId(), __VA_ARGS__)

VoEVideoSyncImpl::VoEVideoSyncImpl(ChEBaseImpl* shared) : shared_(shared) {
  Trace::Add(kTraceMemory, kTraceVoice, shared_->instanceId(),
             "VoEVideoSyncImpl::VoEVideoSyncImpl() - ctor");
}

VoEVideoSyncImpl::~VoEVideoSyncImpl() {
  Trace::Add(kTraceMemory, kTraceVoice, shared_->instanceId(),
             "VoEVideoSyncImpl::~VoEVideoSyncImpl() - dtor");
}

// These operations record the missing engine without a text of their own: the error line is
// the generic "error code is set to".
bool VoEVideoSyncImpl::Checked() {
  if (shared_->statistics().Initialized()) return true;
  shared_->statistics().SetLastError(kChENotInitialized, kTraceError);
  return false;
}

int VoEVideoSyncImpl::GetPlayoutBufferSize(int& bufferMs) {
  VS_TRACE("GetPlayoutBufferSize(bufferMs=?)");
  if (!Checked()) return -1;
  int type = 0;
  uint16_t size = 0;
  if (shared_->deviceModule()->PlayoutBuffer(&type, &size) != 0) {
    shared_->statistics().SetLastError(kChEDeviceOperationFailed, kTraceError,
                                       "GetPlayoutBufferSize() failed to read buffer size");
    return -1;
  }
  bufferMs = size;
  Trace::Add(kTraceInfo, kTraceVoice, shared_->instanceId(), "GetPlayoutBufferSize() => bufferMs=%d",
             bufferMs);
  return 0;
}

int VoEVideoSyncImpl::SetMinimumPlayoutDelay(unsigned int uid, int delayMs) {
  VS_TRACE("SetMinimumPlayoutDelay(uid=%u, delayMs=%d)", uid, delayMs);
  if (!Checked()) return -1;
  che::OutputMixer* mixer = shared_->outputMixer();
  return mixer ? mixer->SetMinimumPlayoutDelay(uid, delayMs) : -1;
}

int VoEVideoSyncImpl::SetInitialPlayoutDelay(unsigned int uid, int delayMs) {
  VS_TRACE("SetInitialPlayoutDelay(uid=%u, delay_ms=%d)", uid, delayMs);
  if (!Checked()) return -1;
  che::OutputMixer* mixer = shared_->outputMixer();
  return mixer ? mixer->SetInitialPlayoutDelay(uid, delayMs) : -1;
}

int VoEVideoSyncImpl::GetDelayEstimate(unsigned int uid, int* delayMs, int* playoutDelayMs) {
  if (!Checked()) return -1;
  uint16_t deviceDelay = 0;
  shared_->deviceModule()->PlayoutDelay(&deviceDelay);
  int delay = deviceDelay;
  if (delay > kSuspiciousDelayMs) {
    Trace::Add(kTraceWarning, kTraceVoice, shared_->instanceId(),
               "GetDelayEstimate(uid=%u) too big audio playout buffer delay(%u), something wrong?",
               uid, static_cast<unsigned>(delay));
    if (delay > kBrokenDelayMs) delay = kFallbackDelayMs;
  }
  if (playoutDelayMs) *playoutDelayMs = delay;
  if (delayMs) {
    if (che::OutputMixer* mixer = shared_->outputMixer()) mixer->GetDelayEstimate(uid, delayMs);
  }
  return 0;
}

int VoEVideoSyncImpl::GetLeastRequiredDelayMS(unsigned int uid) {
  VS_TRACE("GetLeastRequiredDelayMS(uid=%u)", uid);
  if (!shared_->statistics().Initialized()) {
    shared_->statistics().SetLastError(kChENotInitialized, kTraceError);
  }
  return -1;
}

int VoEVideoSyncImpl::SetInitTimestamp(unsigned int uid, unsigned int timestamp) {
  VS_TRACE("SetInitTimestamp(uid=%u, timestamp=%lu)", uid, static_cast<unsigned long>(timestamp));
  if (!shared_->statistics().Initialized()) {
    shared_->statistics().SetLastError(kChENotInitialized, kTraceError);
  }
  return -1;
}

int VoEVideoSyncImpl::SetInitSequenceNumber(unsigned int uid, short sequenceNumber) {
  VS_TRACE("SetInitSequenceNumber(uid=%u, sequenceNumber=%hd)", uid, sequenceNumber);
  if (!shared_->statistics().Initialized()) {
    shared_->statistics().SetLastError(kChENotInitialized, kTraceError);
  }
  return -1;
}

int VoEVideoSyncImpl::GetPlayoutTimestamp(unsigned int uid, unsigned int& timestamp) {
  VS_TRACE("GetPlayoutTimestamp(uid=%u, timestamp=?)", uid);
  if (!Checked()) return -1;
  che::OutputMixer* mixer = shared_->outputMixer();
  uint32_t value = timestamp;
  const int result = mixer ? mixer->GetPlayoutTimestamp(uid, &value) : -1;
  timestamp = value;
  return result;
}

int VoEVideoSyncImpl::GetNTP(unsigned int uid, unsigned int& first, unsigned int& second) {
  VS_TRACE("GetNTP(uid=%u)", uid);
  if (!Checked()) return -1;
  che::OutputMixer* mixer = shared_->outputMixer();
  uint32_t a = first;
  uint32_t b = second;
  const int result = mixer ? mixer->GetNtpTime(uid, &a, &b) : -1;
  first = a;
  second = b;
  return result;
}

int VoEVideoSyncImpl::GetLeastRequiredDelay(unsigned int uid, int& delayMs) {
  VS_TRACE("GetLeastRequiredDelayMS(uid=%u)", uid);
  if (!Checked()) return -1;
  che::OutputMixer* mixer = shared_->outputMixer();
  return mixer ? mixer->GetLeastRequiredDelay(uid, &delayMs) : -1;
}

int VoEVideoSyncImpl::GetLastPacketTime(unsigned int uid, int64_t& timeMs) {
  VS_TRACE("GetLeastRequiredDelayMS(uid=%u)", uid);
  if (!Checked()) return -1;
  che::OutputMixer* mixer = shared_->outputMixer();
  return mixer ? mixer->GetLastPacketTime(uid, &timeMs) : -1;
}

}  // namespace TavroRTC
