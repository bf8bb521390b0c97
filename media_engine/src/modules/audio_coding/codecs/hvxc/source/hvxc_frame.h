// The HVXC frame layer between the codec interface and the kit: sets the kit's mode from a bitrate
// and a one-byte configuration header, packs the kit's frame parameters into a 40- or 80-bit frame
// and unpacks them again. Every handle keeps its own settings and kit state, so encoders and
// decoders of different rates stay independent; a handle serves one thread at a time.
#pragma once

#include <cstdint>

namespace hvxc_frame {

struct EncHvxcHandle;
struct DecHvxcHandle;

// Null when out of memory.
EncHvxcHandle* EncHvxcOpen();
// Configures the handle (8000 Hz only) and ORs the configuration header (variable-rate flag,
// 2-bit encoder mode, extension flag: 0x00 at 2000 bit/s, 0x20 at 4000) into *header. 0 (also
// for a null handle), or -1 when the header cannot be written or memory runs out (reported).
int EncHvxcInit(int sample_rate, double bitrate, int scalability, int extension, int delay_mode,
                int variable_rate, EncHvxcHandle* handle, uint8_t* header);
// Encodes 160 samples; *bytes = the frame's bits rounded up to bytes (5 or 10). 0, or -1 before
// init or when the frame cannot be written.
int EncHvxcFrame(EncHvxcHandle* handle, const int16_t* samples, uint8_t* out, int32_t* bytes);
int EncHvxcFree(EncHvxcHandle* handle);

DecHvxcHandle* DecHvxcOpen();
// Reads the header (rate mode from its bits 6..5) and creates the kit decoder. 0 or -1.
int DecHvxcInit(int sample_rate, float bitrate, int init_arg, int delay_mode,
                DecHvxcHandle* handle, uint8_t header);
// Decodes one frame into 160 samples. A frame shorter than its rate needs is lost (160 concealed
// samples, 0 bits read). -1 before init, for a payload above 60 bytes or a null payload.
int DecHvxcFrame(DecHvxcHandle* handle, const uint8_t* payload, int bytes, int16_t* out,
                 int32_t* bits_read, int32_t* samples, float speed, float pitch);
int DecHvxcFree(DecHvxcHandle* handle);

}  // namespace hvxc_frame
