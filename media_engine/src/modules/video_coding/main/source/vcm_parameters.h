// The media-engine parameters the video coding module reads, through the parameter collection
// that its Config carries. Every read is safe from any thread; without a collection each read
// gives the parameter's unset answer.
#pragma once

#include <cstdint>
#include <memory>

namespace TavroRTC {

class Config;
class H264EncoderParameters;

namespace vcm {

// "che.video.recording": frames go to the file sink and are not decoded.
bool RecordingMode(const Config* config);
// The engine mode class (0, 1 or 2) that "che.engine_mode" sets.
int EngineModeClass(const Config* config);
// "che.video.keyFrameInterval" in seconds, 0 when it cannot be read.
int32_t KeyFrameIntervalSetting(const Config* config);
bool HardwareEncodeWanted(const Config* config);
bool HardwareDecodeWanted(const Config* config);
// The H.264 encoders' view of config's parameters (config may be null: every read fails).
std::unique_ptr<H264EncoderParameters> CreateH264EncoderParameters(const Config* config);

}  // namespace vcm
}  // namespace TavroRTC
