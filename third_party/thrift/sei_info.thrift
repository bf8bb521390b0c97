// Video compositing layout carried in SEI payloads and in the recorder's
// mixing-layout packet: a 4-byte header, then VideoCompositingLayout in the
// compact protocol. Default fields are always written; optional ones only
// when set, and a reader never fails for a missing field.
namespace cpp tavro.rtc.sei

struct Canvas {
  1: i32 width,
  2: i32 height,
  // 0xRRGGBB
  3: optional i32 bgColor,
}

// Positions and sizes are fractions of the canvas in 16.16 fixed point.
struct Region {
  // The 32-bit unsigned uid carried as its bit pattern.
  1: i32 uid,
  2: i32 x,
  3: i32 y,
  4: i32 width,
  5: i32 height,
  6: i32 renderMode,
  // Absent means 0.
  7: optional i32 zOrder,
  // 0 (transparent) .. 255 (opaque); absent means 255.
  8: optional i32 alpha,
}

struct VideoCompositingLayout {
  1: optional Canvas canvas,
  2: list<Region> regions,
  // Sender's wall clock in ms; 0 from senders that do not stamp it.
  3: i64 ts,
  4: optional binary appData,
}
