// The record behind a mobile echo controller handle; for the interface and its tests.
#pragma once

#include <cstdint>

#include "common_audio/ring_buffer.h"
#include "modules/audio_processing/aecm/aecm_core.h"

// Far-end ring buffers, int16 elements each.
const size_t kAecmFarBufferElements = 4000;
const int kAecmSuppressionParams = 6;
static_assert(sizeof(AecmCore::sup_params) == kAecmSuppressionParams * sizeof(int16_t),
              "the core holds one value per suppression parameter");

struct AecmInstance {
  int sampFreq = 0;
  int16_t initFlag = 0;
  int32_t lastError = 0;
  int16_t echoMode = 0;
  int16_t magicId = 0;

  RingBuffer* farendBuf = nullptr;
  RingBuffer* farendBufH = nullptr;
  int16_t farendOld[AECM_FRAME_LEN] = {};
  int16_t farendOldH[AECM_FRAME_LEN] = {};
  int16_t farFrameBalance = 0;

  int16_t msInSndCardBuf = 0;
  int16_t ECstartup = 1;
  int16_t checkBuffSize = 1;
  int16_t bufSizeStart = 0;  // frame counter of the check
  int16_t stableCounter = 0;
  int32_t delaySum = 0;
  int16_t firstVal = 0;
  int16_t targetFrames = 0;

  int callCounter = 0;
  int captureCounter = 0;

  AecmCore* core = nullptr;
};
