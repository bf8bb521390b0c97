// The hardware H.264 decoder the codec database asks for before it creates AVDecoder. No
// such decoder exists on the recorder's platform: the probe answers false and the factory
// gives none, so AVDecoder is always chosen.
#pragma once

namespace TavroRTC {

class VideoDecoder;

const char kHardwareH264DecoderName[] = "Hardware H264 Decoder";

inline bool IsHardwareH264DecoderAvailable() { return false; }
inline VideoDecoder* CreateHardwareH264Decoder() { return nullptr; }

}  // namespace TavroRTC
