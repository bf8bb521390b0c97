/*
 * Feeds complete H.264 frames to a decoder handle and hands each intact picture, copied into a
 * reused I420 frame, to the registered callback. InitDecode drops any old handle and opens a new
 * one, and Reset repeats that with the stored settings. Decode validates its input, times the
 * decoder call, copies the picture and then informs the optional BcManager before the callback.
 * Both a callback and a successful InitDecode are needed before Decode can deliver anything.
 */
#include "modules/video_coding/codecs/avcodec/src/av_decoder.h"

#include <climits>
#include <cstring>
#include <memory>

#include "modules/vbfec/interface/bc_manager.h"
#include "system_wrappers/interface/checks.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/interface/critical_section_wrapper.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {

namespace {

const AvcDecoderFunctions kExportedFunctions = {initAvcDecoder, decodeOneAvcFrame,
                                                releaseAvcDecoder};

// Serialises InitDecode of every H.264 decoder of the process.
CriticalSectionWrapper* DecoderOpenLock() {
  static const std::unique_ptr<CriticalSectionWrapper> lock(CriticalSectionWrapper::Create());
  return lock.get();
}

// Created with the process, so that the first two decoders cannot race for it.
CriticalSectionWrapper* const kCreatedAtStart = DecoderOpenLock();

}  // namespace

AVDecoder::AVDecoder() : AVDecoder(kExportedFunctions, nullptr) {}

AVDecoder::AVDecoder(const AvcDecoderFunctions& functions, Clock* clock)
    : inited_(false),
      callback_(nullptr),
      handle_(nullptr),
      functions_(functions),
      clock_(clock != nullptr ? clock : Clock::GetSystemClock()),
      uid_(0),
      bc_manager_(nullptr),
      decode_time_ms_(0) {
  // InitDecode, Decode and Release call through these pointers without testing them, so an
  // incomplete table has to stop here.
  TAVRO_CHECK(functions.initFn != nullptr && functions.decodeFn != nullptr &&
              functions.releaseFn != nullptr)
      << "decoder functions";
  // Decode reads pictureType even when the decoder fails. Zeroing makes a failure before the first
  // picture count as a frame that is not a key frame.
  memset(&picture_, 0, sizeof(picture_));
  (void)kCreatedAtStart;
}

AVDecoder::~AVDecoder() { Release(); }

int32_t AVDecoder::InitDecode(const VideoCodec* codecSettings, int32_t numberOfCores) {
  if (codecSettings == nullptr) return kVideoCodecErrParameter;
  CriticalSectionScoped cs(DecoderOpenLock());
  // Stored before anything can fail, so that Reset has settings to retry with. They do not
  // influence the opening itself, because initFn takes no arguments.
  settings_ = *codecSettings;
  const int32_t released = Release();
  if (released < 0) {
    Trace::Add(kTraceError, kTraceVideoCoding, static_cast<int32_t>(uid_),
               "%s Release failed settings %p cores %d", "InitDecode",
               static_cast<const void*>(codecSettings), numberOfCores);
    return released;
  }
  handle_ = functions_.initFn();
  // Initialised either way: Reset may reopen it with the stored settings.
  inited_ = true;
  if (handle_ == nullptr) {
    Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_),
               "InitDecode: the H.264 decoder could not be opened (cores %d)", numberOfCores);
    return kVideoCodecMemory;
  }
  Trace::Add(kTraceInfo, kTraceVideo, static_cast<int32_t>(uid_), "Finish init decoder.");
  return kVideoCodecOk;
}

int32_t AVDecoder::Decode(const EncodedImage& inputImage, bool /*missingFrames*/,
                          const RTPFragmentationHeader* /*fragmentation*/,
                          const CodecSpecificInfo* codecSpecificInfo, int64_t /*renderTimeMs*/) {
  // The order of these checks decides the code returned. An empty frame without a registered
  // callback gives kVideoCodecUninitialized, not kVideoCodecErrParameter.
  if (inputImage._buffer == nullptr) return kVideoCodecErrParameter;
  if (callback_ == nullptr) return kVideoCodecUninitialized;
  if (inputImage._length == 0 || !inputImage._completeFrame) return kVideoCodecErrParameter;
  if (!inited_) return kVideoCodecUninitialized;
  if (handle_ == nullptr) {
    Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_),
               "Decode: the H.264 decoder is not open");
    return kVideoCodecDecoderUninit;
  }
  // decodeFn takes a signed 32-bit length, and a larger value would not fit in it.
  if (inputImage._length > static_cast<uint32_t>(INT32_MAX)) return kVideoCodecErrParameter;

  const int64_t start = clock_->NowMs();
  const int32_t result =
      functions_.decodeFn(handle_, inputImage._buffer, static_cast<int32_t>(inputImage._length),
                        &picture_, inputImage._timeStamp);
  // Adds up over calls, failed ones included, until TakeDecodeTimeMs collects the sum.
  decode_time_ms_ += static_cast<int32_t>(clock_->NowMs() - start);

  if (result < 0) {
    // The picture type still describes the last good picture.
    ReportResult(picture_.pictureType == 1, -1, codecSpecificInfo);
    return kVideoCodecError;
  }
  // No picture, or one that is not intact, ends here: nothing is copied, reported to the manager
  // or passed to the callback.
  if (result == 0 || picture_.intact != 1) return kVideoCodecError;

  // Chroma has half the luma rows, rounded up for odd heights: 1081 luma rows need 541 chroma
  // rows. The plane sizes below use strides, not widths, so row padding is counted.
  const int32_t chromaRows = (picture_.height + 1) / 2;
  if (decoded_image_.CreateFrame(picture_.strideY * picture_.height, picture_.planeY,
                                 picture_.strideU * chromaRows, picture_.planeU,
                                 picture_.strideV * chromaRows, picture_.planeV, picture_.width,
                                 picture_.height, picture_.strideY, picture_.strideU,
                                 picture_.strideV) != 0) {
    Trace::Add(kTraceError, kTraceVideo, static_cast<int32_t>(uid_),
               "Decode: picture %dx%d cannot be copied", picture_.width, picture_.height);
    return kVideoCodecError;
  }
  ReportResult(picture_.pictureType == 1, 0, codecSpecificInfo);
  // The time stamp is the one the decoder attached to its picture. The rotation is never given to
  // decodeFn, so it comes from the input image.
  decoded_image_.set_timestamp(picture_.timestamp);
  decoded_image_.set_rotation(inputImage._rotation);
  // The next decoded picture overwrites decoded_image_, so a callback that needs the pixels for
  // longer has to keep its own copy.
  callback_->Decoded(uid_, decoded_image_);
  return kVideoCodecOk;
}

void AVDecoder::ReportResult(bool keyFrame, int32_t status,
                             const CodecSpecificInfo* codecSpecificInfo) {
  if (bc_manager_ == nullptr) return;
  // Without codec specific information the frame is reported as number 0.
  const uint32_t frameNumber =
      codecSpecificInfo != nullptr
          ? static_cast<uint32_t>(codecSpecificInfo->codecSpecific.H264.frameNumber)
          : 0;
  bc_manager_->OnDecodingResult(uid_, keyFrame, status, frameNumber);
}

int32_t AVDecoder::RegisterDecodeCompleteCallback(DecodedImageCallback* callback) {
  callback_ = callback;
  return kVideoCodecOk;
}

// May be called repeatedly, as the handle is cleared after its release. The callback, the manager,
// the uid and the stored settings survive, so a following InitDecode needs no new registration.
int32_t AVDecoder::Release() {
  if (handle_ != nullptr) {
    functions_.releaseFn(handle_);
    handle_ = nullptr;
  }
  inited_ = false;
  Trace::Add(kTraceInfo, kTraceVideo, static_cast<int32_t>(uid_), "Destroy decoder.");
  return kVideoCodecOk;
}

int32_t AVDecoder::Reset() {
  if (!inited_) return kVideoCodecUninitialized;
  // InitDecode assigns its argument to settings_, so it gets a local copy and not a pointer to the
  // member it overwrites.
  const VideoCodec settings = settings_;
  InitDecode(&settings, 1);
  return kVideoCodecOk;
}

int32_t AVDecoder::SetCodecConfigParameters(const uint8_t* /*buffer*/, int32_t /*size*/) {
  return kVideoCodecOk;
}

int32_t AVDecoder::SetUid(uint32_t uid) {
  uid_ = uid;
  return kVideoCodecOk;
}

void AVDecoder::SetBcManager(BcManager* manager) { bc_manager_ = manager; }

int32_t AVDecoder::TakeDecodeTimeMs() {
  // Reading clears the sum, so each call returns the time spent since the previous one.
  const int32_t taken = decode_time_ms_;
  decode_time_ms_ = 0;
  return taken;
}

}  // namespace TavroRTC
