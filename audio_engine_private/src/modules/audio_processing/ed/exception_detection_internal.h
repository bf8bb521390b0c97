// The record behind an exception detection handle; for the interface and its tests.
#pragma once

#include <cstdint>

#include "common_audio/ring_buffer.h"
#include "modules/audio_processing/ed/ed_core.h"

struct EdInstance {
  int sampFreq = 0;
  int splitSampFreq = 0;
  int scSampFreq = 0;
  float sampFactor = 0;
  int rate_factor = 0;
  int16_t initFlag = 0;

  int16_t msInSndCardBuf = 0;
  int16_t filtDelay = 0;
  int32_t knownDelay = 0;
  int16_t lastDelayDiff = 0;
  int timeForDelayChange = 0;

  int jumpFlag = 0;
  int jumpTotal = 0;  // ms
  int jumpCount = 0;
  int frameCounter = 500;
  int jumpThreshold = 8500;

  bool detectionEnabled = false;
  bool alternativeRule = false;

  int32_t lastError = 0;

  EdCore* core = nullptr;
  RingBuffer* far_pre_buf = nullptr;
};
