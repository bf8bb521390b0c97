// The exported H.264 decoder functions: a thin layer over libavcodec's "h264" decoder that
// turns one H.264 access unit into one planar 8-bit 4:2:0 picture.
//
// libavcodec runs with one thread, so a unit of the streams the system sends (no B-frames)
// gives its picture at once. Each picture carries the RTP timestamp of its own access unit
// and an intact mark: 0 when libavcodec flagged it (corrupt, concealed errors) or when a
// reference picture before it is missing (a frame_num gap since the last IDR, which
// libavcodec itself conceals silently).
//
// A handle belongs to one thread at a time; the functions are not thread-safe for one handle.
#pragma once

#include <cstdint>

extern "C" {

typedef struct AvcDecoderHandle AvcDecoderHandle;

typedef struct AvcDecodedPicture {
  int32_t strideY;
  int32_t strideU;
  int32_t strideV;
  // Planes of the handle's reusable picture: valid until the next decodeOneAvcFrame or
  // releaseAvcDecoder on the same handle.
  uint8_t* planeY;
  uint8_t* planeU;  // Cb
  uint8_t* planeV;  // Cr
  int32_t width;
  int32_t height;
  int32_t pictureType;  // libavcodec picture type (1 = I picture)
  int32_t codedPictureNumber;
  int32_t intact;  // 1 when decoded without error, else 0
  uint32_t timestamp;  // the timestamp given with the picture's own access unit
} AvcDecodedPicture;

// A decoder ready for its first unit, or null when libavcodec cannot open one.
AvcDecoderHandle* initAvcDecoder(void);

// Decodes one complete access unit in Annex-B form (length bytes at data; the bytes are
// copied, so they need no padding) stamped with timestamp. -1 when libavcodec refuses the
// unit or gives a picture that is not 8-bit 4:2:0; 0 when the unit gave no picture; 1 when
// a picture came out: then every field of picture is written, else picture is unchanged.
int32_t decodeOneAvcFrame(AvcDecoderHandle* handle, const uint8_t* data, int32_t length,
                          AvcDecodedPicture* picture, uint32_t timestamp);

// Closes the decoder and frees the handle; null is ignored. Always 0.
int32_t releaseAvcDecoder(AvcDecoderHandle* handle);

}  // extern "C"
