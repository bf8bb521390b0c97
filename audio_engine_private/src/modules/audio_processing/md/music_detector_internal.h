// What the tests and the weight generator see of the music detector beyond its C interface.
#ifndef MODULES_AUDIO_PROCESSING_MD_MUSIC_DETECTOR_INTERNAL_H_
#define MODULES_AUDIO_PROCESSING_MD_MUSIC_DETECTOR_INTERNAL_H_

#include "modules/audio_processing/md/music_detector.h"

namespace tavro_apm {

constexpr int kMdFeatures = 25;
constexpr int kMdHidden = 15;
constexpr int kMdOutputs = 2;
constexpr int kMdWeightCount = kMdHidden * (kMdFeatures + 1) + kMdOutputs * (kMdHidden + 1);

// The network's weights (tools/md_weights writes them).
extern const float kMdNetworkWeights[kMdWeightCount];

// The network's activation: a tanh from a 201-entry table with a first-order correction.
float MdActivation(float x);

// Called with each frame's 25 features before the network runs; null to stop.
using MdFeatureSink = void (*)(void* context, const float* features);
void MdSetFeatureSink(MusicDetector* detector, MdFeatureSink sink, void* context);

// The learnt confidence values of speech and music.
void MdGetConfidences(const MusicDetector* detector, float* speech, float* music);

}  // namespace tavro_apm

#endif  // MODULES_AUDIO_PROCESSING_MD_MUSIC_DETECTOR_INTERNAL_H_
