// Frames a host hands the media engine: pushes through the external video source adapter into a
// video engine with a small send codec, and raw or three-plane frames into a capture module,
// with the host's sizes, crops, pitches and formats. Byte 0 picks the entry. Every buffer is
// exactly as long as the host's format and size say, so a read past it is seen.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chat_engine/media_engine_context.h"
#include "chat_engine/video_engine_impl.h"
#include "chat_engine/video_exports.h"
#include "chat_engine/video_frame_provider_base.h"
#include "chat_engine_api.h"
#include "common_video/libyuv/include/tavrortc_libyuv.h"
#include "fuzz_support.h"
#include "modules/video_capture/interface/video_capture.h"
#include "modules/video_coding/main/interface/video_coding.h"

namespace {

using namespace TavroRTC;

// One sink stands behind both routes, as the engine's external frame sink and as the capture
// module's data callback. Each route ends in Check, which measures the frame against limits that
// the running entry sets just before it hands its frame in.
class CheckingSink : public ViEFrameCallback, public CaptureDataCallback {
 public:
  void DeliverFrame(int, I420VideoFrame* frame, int, const uint32_t*) override { Check(*frame); }
  bool ObserveCapturedFrame(I420VideoFrame*) override { return true; }
  void DelayChanged(int, int) override {}
  int GetPreferedFrameSettings(int*, int*, int*) override { return -1; }
  void OnProviderDeleted(int) override {}
  void OnIncomingCapturedFrame(int32_t, I420VideoFrame& frame) override { Check(frame); }
  void OnCaptureDelayChanged(int32_t, int32_t) override {}

  // The limits are inclusive, and a frame without a single row or column fails as well.
  void Check(const I420VideoFrame& frame) {
    FUZZ_CHECK(frame.width() >= 1 && frame.height() >= 1, "%dx%d", frame.width(), frame.height());
    FUZZ_CHECK(frame.width() <= maxWidth && frame.height() <= maxHeight, "%dx%d of %dx%d",
               frame.width(), frame.height(), maxWidth, maxHeight);
    // Every delivered byte is readable.
    unsigned sum = 0;
    // Touches one byte per row, the last visible column, so a stride or plane too short for the
    // stated size shows up. Chroma sizes round up: a 41x27 frame is probed over 21 columns and 14
    // rows in U and V.
    for (int p = 0; p < kNumOfPlanes; ++p) {
      const PlaneType plane = static_cast<PlaneType>(p);
      const int rows = p == 0 ? frame.height() : (frame.height() + 1) / 2;
      const int cols = p == 0 ? frame.width() : (frame.width() + 1) / 2;
      for (int r = 0; r < rows; ++r) sum += frame.buffer(plane)[r * frame.stride(plane) + cols - 1];
    }
    // Keeping the sum gives the plane reads a lasting effect, so they can't be dropped as dead
    // code.
    checksum += sum;
  }
  // Both limits stay 0 until an entry sets them, so a frame delivered earlier would fail the
  // check.
  int maxWidth = 0;
  int maxHeight = 0;
  unsigned checksum = 0;
};

const int kCodecWidth = 160;
const int kCodecHeight = 90;

struct Fixture {
  Fixture() {
    context.parameters = nullptr;
    engine.reset(static_cast<tavro::media::VideoEngineImpl*>(
        tavro::media::createVideoEngine(&context, nullptr, nullptr)));
    VideoCodec codec{};
    VideoCodingModule::DefaultCodecSettings(kVideoCodecVP8, &codec);
    codec.width = kCodecWidth;
    codec.height = kCodecHeight;
    engine->sendCodingModule()->RegisterSendCodec(&codec, 1, 1200);
    engine->SetExternalFrameSinkForTesting(&sink);
    // Fills in entry, which is null until here; Incoming and Planar call through it.
    module = CaptureModuleFactory::CreateExternal(1, entry);
    module->AddRef();
    module->SetDataCallback(&sink);
    source = tavro::media::ExternalVideoSource{};
    registerVideoSource(&source);
  }
  // Declared before engine, which is given its address, so that it would be destroyed after it.
  tavro::media::MediaEngineContext context;
  std::unique_ptr<tavro::media::VideoEngineImpl> engine;
  CheckingSink sink;
  VideoCaptureModule* module = nullptr;
  ExternalCaptureEntry* entry = nullptr;
  tavro::media::ExternalVideoSource source;
};

// Shared by all inputs of the process, so engine and module state carries over from one input to
// the next.
Fixture* fixture = nullptr;

// Bytes a host buffer needs for a format. Needs a positive width and height, which Push checks
// first; formats not named here get the I420 size.
int PushBufferSize(int format, int width, int height) {
  // Full luma, then one line of width bytes for each chroma row, rounded up: 5x3 takes 15 + 10 =
  // 25 bytes, where I420 takes 15 + 6 + 6 = 27.
  if (format == 5) return width * height + width * ((height + 1) / 2);
  switch (format) {
    case 2:
    case 4:
    case 6:
    case 7:
      return CalcBufferSize(kARGB, width, height);
    case 3:
    case 8:
      return CalcBufferSize(kNV12, width, height);
    default:
      return CalcBufferSize(kI420, width, height);
  }
}

// A signed size in -8..247, mostly small pictures.
int SmallSigned(tavro::fuzz::input_reader& in) { return static_cast<int>(in.u8()) - 8; }

void Push(tavro::fuzz::input_reader& in) {
  const int width = SmallSigned(in);
  const int height = SmallSigned(in);
  const int cl = static_cast<int8_t>(in.u8()), ct = static_cast<int8_t>(in.u8());
  const int cr = static_cast<int8_t>(in.u8()), cb = static_cast<int8_t>(in.u8());
  // Bits 0..1 give the rotation, bits 2..5 the format and bit 6 the registration call: 33 means
  // format 8 turned by 90 degrees.
  const uint8_t flags = in.u8();
  const int rotation = (flags & 3) * 90;
  const int format = (flags >> 2) & 15;
  if (flags & 0x40) registerVideoSourceEx(&fixture->source);
  else registerVideoSource(&fixture->source);
  // Cleared after each registration, so no scaled-frame callback is set when pushFrame runs.
  fixture->source.onScaledFrame = nullptr;
  // A zero or negative size still reaches pushFrame, with a single byte behind it, so a read that
  // trusts the size is caught.
  const int size = width > 0 && height > 0 ? PushBufferSize(format, width, height) : 1;
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  size_t got = 0;
  // When the input ends early, the rest of the buffer keeps its zeros.
  const uint8_t* bytes = in.bytes(buffer.size(), &got);
  memcpy(buffer.data(), bytes, got);
  // Delivered frames may be as large as the codec or the pushed picture, whichever is larger per
  // side: a 40x26 push allows 160x90.
  fixture->sink.maxWidth = std::max(kCodecWidth, width);
  fixture->sink.maxHeight = std::max(kCodecHeight, height);
  fixture->source.pushFrame(fixture->source.context, buffer.data(), width, height, cl, ct, cr, cb,
                            rotation, 1000 + in.u8(), format);
}

// The length comes from the input and not from the size, so buffers too short or too long for the
// picture occur too.
void Incoming(tavro::fuzz::input_reader& in) {
  VideoCaptureCapability capability;
  capability.width = SmallSigned(in);
  capability.height = static_cast<int8_t>(in.u8());
  capability.rawType = in.u8() % 15;
  capability.codecType = in.u8() % 2 ? kCaptureCodecRaw : kCaptureCodecTexture;
  // The value byte is read only if the selector byte is a multiple of 4, so later fields shift by
  // one byte when it is.
  capability.strideY = in.u8() % 4 == 0 ? SmallSigned(in) : 0;
  capability.sourceHeight = in.u8() % 4 == 0 ? SmallSigned(in) : 0;
  const int length = static_cast<int>(in.u16() % 200000);
  // At least one byte, so a length of 0 still comes with a non-null pointer.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max(length, 1)));
  size_t got = 0;
  const uint8_t* bytes = in.bytes(static_cast<size_t>(length), &got);
  memcpy(buffer.data(), bytes, got);
  // Negative sizes are bounded by their magnitude: a height of -24 allows up to 24 rows.
  fixture->sink.maxWidth = std::abs(capability.width);
  fixture->sink.maxHeight = std::abs(capability.height);
  // A texture passes null data while the length is still handed on.
  const uint8_t* data = capability.codecType == kCaptureCodecTexture ? nullptr : buffer.data();
  fixture->entry->IncomingFrame(data, length, capability, 0);
}

void Planar(tavro::fuzz::input_reader& in) {
  ExternalI420Frame frame;
  frame.width = in.u8();
  frame.height = in.u8();
  frame.yPitch = SmallSigned(in);
  frame.uPitch = SmallSigned(in);
  frame.vPitch = SmallSigned(in);
  const uint8_t missing = in.u8();
  const int rows = frame.height, chromaRows = (frame.height + 1) / 2;
  // A zero or negative pitch gives a one-byte plane, and the pitch is passed on unchanged.
  std::vector<uint8_t> y(static_cast<size_t>(std::max(1, frame.yPitch * rows)));
  std::vector<uint8_t> u(static_cast<size_t>(std::max(1, frame.uPitch * chromaRows)));
  std::vector<uint8_t> v(static_cast<size_t>(std::max(1, frame.vPitch * chromaRows)));
  size_t got = 0;
  // Input bytes go to the Y plane alone; U and V stay zero.
  const uint8_t* bytes = in.bytes(y.size(), &got);
  memcpy(y.data(), bytes, got);
  // Values 1 to 3 drop one plane each; any other value leaves all three in place.
  frame.y = missing == 1 ? nullptr : y.data();
  frame.u = missing == 2 ? nullptr : u.data();
  frame.v = missing == 3 ? nullptr : v.data();
  fixture->sink.maxWidth = frame.width;
  fixture->sink.maxHeight = frame.height;
  fixture->entry->IncomingPlanarFrame(frame, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture = new Fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Covers a driver that runs inputs without calling the initializer.
  if (fixture == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  tavro::fuzz::input_reader in(data, size);
  // An empty input reads as 0 and goes to Push, with width and height both -8.
  switch (in.u8() % 3) {
    case 0:
      Push(in);
      break;
    case 1:
      Incoming(in);
      break;
    default:
      Planar(in);
      break;
  }
  return 0;
}

std::vector<std::string> tavroFuzzSeeds() {
  auto seed = [](std::vector<uint8_t> head, size_t body, uint8_t fill) {
    head.insert(head.end(), body, fill);
    return std::string(head.begin(), head.end());
  };
  // In the first seed the head's last 0 is already the first pixel, so 1559 of the 1560 body bytes
  // fill the buffer and the last one makes the time 1000 + 100.
  return {
      // Push: 40x26 I420 (sizes + 8), no crop; with crops; NV12 at 90 degrees; the chroma-line
      // format; crops that leave one column.
      seed({0, 48, 34, 0, 0, 0, 0, 1 << 2, 0}, 40 * 26 * 3 / 2, 100),
      seed({0, 48, 34, 2, 4, 6, 2, (1 << 2) | 0x40, 0}, 40 * 26 * 3 / 2, 60),
      seed({0, 72, 56, 0, 0, 0, 0, (8 << 2) | 1, 0}, 64 * 48 * 3 / 2, 128),
      seed({0, 72, 56, 4, 2, 0, 0, 5 << 2, 0}, 64 * 48 * 3 / 2, 30),
      seed({0, 48, 34, 20, 0, 19, 0, 1 << 2, 0}, 40 * 26 * 3 / 2, 90),
      // Raw frames: 32x24 I420 and ARGB, a texture.
      seed({1, 40, 24, 0, 1, 1, 1, 0x80, 0x04}, 1152, 77),
      seed({1, 40, 24, 5, 1, 1, 1, 0x00, 0x0c}, 3072, 77),
      seed({1, 40, 24, 0, 0, 1, 1, 0, 0}, 0, 0),
      // Planar frames: pitches above the width, and one below it.
      seed({2, 20, 10, 32, 18, 18, 0}, 32 * 10, 5),
      seed({2, 20, 10, 27, 18, 18, 0}, 19 * 10, 5),
  };
}
