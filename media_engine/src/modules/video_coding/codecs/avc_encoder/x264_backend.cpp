// libx264 under the AVC encoder functions. Its error messages go to the trace.
#include <cstdarg>
#include <cstdio>

#include "modules/video_coding/codecs/avc_encoder/avc_encoder_internal.h"
#include "system_wrappers/interface/trace.h"

namespace TavroRTC {
namespace {

// Installed by Open and Reconfig as the log callback, so x264 messages below error severity are
// dropped here. A message longer than 1023 characters is cut, because vsnprintf stops at the
// buffer size.
void X264LogToTrace(void*, int level, const char* format, va_list args) {
  if (level != X264_LOG_ERROR) return;
  char text[1024];
  vsnprintf(text, sizeof(text), format, args);
  Trace::Add(kTraceError, kTraceVideo, -1, "%s", text);
}

class X264Backend : public AvcEncoderBackend {
 public:
  ~X264Backend() override { Close(); }

  bool Open(const x264_param_t& param) override {
    // An instance holds one encoder at a time. Without this close, a second Open would overwrite
    // the handle and leak the encoder behind it.
    Close();
    x264_param_t copy = param;
    copy.pf_log = X264LogToTrace;
    copy.p_log_private = nullptr;
    encoder_ = x264_encoder_open(&copy);
    return encoder_ != nullptr;
  }

  bool Reconfig(const x264_param_t& param) override {
    if (encoder_ == nullptr) return false;
    x264_param_t copy = param;
    copy.pf_log = X264LogToTrace;
    return x264_encoder_reconfig(encoder_, &copy) == 0;
  }

  int Encode(const AvcBackendPicture& picture, AvcBackendOutput* output) override {
    output->nals.clear();
    if (encoder_ == nullptr) return -1;
    x264_picture_t in;
    // Puts defaults in the fields that are not assigned below, since the structure starts
    // uninitialised.
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
      in.img.plane[i] = const_cast<uint8_t*>(picture.plane[i]);
      in.img.i_stride[i] = picture.stride[i];
    }
    in.i_pts = picture.pts;
    in.i_type = picture.force_type;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (bytes < 0) return -1;
    // Zero bytes means the call produced no frame. The list of NAL units stays empty and type and
    // qp are left as the caller had them.
    if (bytes == 0) return 0;
    for (int i = 0; i < count; ++i) output->nals.push_back({nals[i].p_payload, nals[i].i_payload});
    output->type = out.i_type;
    // x264 stores the quantiser plus one, so a value of 27 becomes QP 26.
    output->qp = static_cast<float>(out.i_qpplus1 - 1);
    return bytes;
  }

  void Invalidate(int64_t pts) override {
    if (encoder_ != nullptr) x264_encoder_invalidate_reference(encoder_, pts);
  }

  void Close() override {
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
    // Clearing the handle makes a repeated Close harmless, such as the destructor running after an
    // explicit Close.
    encoder_ = nullptr;
  }

 private:
  x264_t* encoder_ = nullptr;
};

}  // namespace

std::unique_ptr<AvcEncoderBackend> CreateX264Backend() {
  return std::unique_ptr<AvcEncoderBackend>(new X264Backend());
}

}  // namespace TavroRTC
