// Error codes the audio engine records through Statistics::SetLastError and reports through
// ChEBase::LastError.
#pragma once

namespace TavroRTC {

enum ChEError : int {
  kChENotSupported = 8003,          // loudspeaker status, device reset, device control, later slots
  kChEInvalidCodecIndex = 8004,     // GetCodec
  kChEInvalidArgument = 8005,       // null buffers, ranges, packet data
  kChENotInitialized = 8026,        // every checked operation
  kChEInvalidPacketLength = 8032,   // received RTP, RTCP and audio packets
  kChEStereoNotSupported = 8040,    // output pan
  kChEAlreadySet = 8088,            // observer, callback or transport already set or cleared
  kChECpuLoadUnavailable = 8089,    // GetCPULoad
  kChEDeviceSettingFailed = 8090,   // InitADM, InitAPM, Terminate, device selection
  kChESendCodecUnavailable = 8110,
  kChERecCodecUnavailable = 8111,
  kChELayerChangeWhileInitialized = 8112,
  kChEVolumeSetFailed = 9002,
  kChEMicrophoneProblem = 9004,
  kChESpeakerProblem = 9005,
  kChEVolumeOrMuteFailed = 9006,
  kChEProcessingInitFailed = 9009,
  kChEDeviceNameUnavailable = 9013,
  kChEPlayoutTimestampUnavailable = 9033,
  kChEDeviceInitFailed = 9034,
  kChECodingInitFailed = 9035,
  kChEPlayoutDeviceStatus = 10001,
  kChEModuleOperationRefused = 8097,  // a processing component refused a setting
  kChEAudioLayerUnavailable = 10009,
  kChERecordingDeviceStatus = 10010,
  kChEProcessThreadFailed = 10011,
  kChEModuleOperationFailed = 10027,
  kChEDeviceOperationFailed = 10028,
  kChETestSendStopFailed = 10030,
  kChETestPlayoutStopFailed = 10031,
  kChECodingCallbacksFailed = 10032,
  kChEVolumeReportFailed = 10035,
};

// Codes handed to AudioEngineObserver.
enum ChEEngineCode : int {
  kChEEventMixingFinished = 10,
  kChEEventPlayerStarted = 12,
  kChEEventPlayerStopped = 13,
  kChEEventRouteBase = 100,
  kChEEventDeviceSampleRate = 110,
  kChEWarnRuntimePlayout = 1014,
  kChEErrRuntimePlayout = 1015,
  kChEWarnRuntimeRecording = 1016,
  kChEErrRecording = 1017,
  kChEWarnDeviceStalled = 1040,
  kChEWarnExceptionDetected = 1051,
  kChEErrDeviceAbnormal = 1115,
};

}  // namespace TavroRTC
