// The library's side of the pipe: frames from the recorder go through the pipe router to
// RecordingEngineImpl::on_receive_packet, which decodes them and calls the host. Every record the
// host receives must describe only bytes it owns: plane pointers and sizes inside the frame's
// data, sample counts within the buffer. The checking host reads every byte it is given.
//
// Input: records of u16 body length and body (uri and fields); each becomes one frame with the
// u32 length in front, as the pipe reader delivers it. Bodies under 3 bytes are skipped (the
// reader refuses frames under 7 bytes).
#include <cstring>
#include <string>
#include <vector>

#include "ITavroRecordingEngine.h"
#include "base/pipe_router.h"
#include "fuzz_support.h"
#include "quiet_logs.h"
#include "rec_engine/RecordingEngineImpl.h"

namespace {

using namespace tavro::recording;

volatile unsigned g_sink;

void read_all(const unsigned char* p, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  g_sink += sum;
}

template <typename Buffer>
void check_within(const unsigned char* p, size_t n, const Buffer& owner, const char* what) {
  const unsigned char* begin = reinterpret_cast<const unsigned char*>(owner.data());
  const unsigned char* end = begin + owner.size();
  FUZZ_CHECK(n == 0 || (p >= begin && p <= end && static_cast<size_t>(end - p) >= n),
             "%s of %zu bytes outside the frame's %zu bytes", what, n, owner.size());
  read_all(p, n);
}

class checking_host : public IRecordingEngineEventHandler {
 public:
  void onUserJoined(uid_t, UserJoinInfos& infos) override {
    FUZZ_CHECK(infos.recordingDir != nullptr, "user joined without a folder text");
    g_sink += static_cast<unsigned>(std::strlen(infos.recordingDir));
  }
  void onJoinChannelSuccess(const char* channelId, uid_t) override {
    FUZZ_CHECK(channelId != nullptr, "back in the channel without its name");
    g_sink += static_cast<unsigned>(std::strlen(channelId));
  }
  void audioFrameReceived(unsigned int, const AudioFrame* frame) override {
    FUZZ_CHECK(frame != nullptr, "null audio frame");
    if (frame->type == AUDIO_FRAME_RAW_PCM) {
      const AudioPcmFrame* f = frame->frame.pcm;
      FUZZ_CHECK(f->pcmBufSize_ == f->buf_.size(), "pcm size %u of %zu", f->pcmBufSize_,
                 f->buf_.size());
      FUZZ_CHECK(static_cast<uint64_t>(f->samples_) * f->channels_ * (f->sample_bits_ / 8) <=
                     f->pcmBufSize_,
                 "%u samples in %u bytes", f->samples_, f->pcmBufSize_);
      check_within(f->pcmBuf_, f->pcmBufSize_, f->buf_, "pcm buffer");
    } else {
      FUZZ_CHECK(frame->type == AUDIO_FRAME_AAC, "audio frame type %d", frame->type);
      const AudioAacFrame* f = frame->frame.aac;
      FUZZ_CHECK(f->aacBufSize_ == f->buf_.size(), "aac size %u of %zu", f->aacBufSize_,
                 f->buf_.size());
      check_within(f->aacBuf_, f->aacBufSize_, f->buf_, "aac buffer");
    }
  }
  void videoFrameReceived(unsigned int, const VideoFrame* frame) override {
    FUZZ_CHECK(frame != nullptr, "null video frame");
    switch (frame->type) {
      case VIDEO_FRAME_RAW_YUV: {
        const VideoYuvFrame* f = frame->frame.yuv;
        FUZZ_CHECK(f->bufSize_ == f->data_.size(), "yuv size %u of %zu", f->bufSize_,
                   f->data_.size());
        check_within(f->buf_, f->bufSize_, f->data_, "yuv buffer");
        const size_t h = f->height_;
        check_within(f->ybuf_, h * f->ystride_, f->data_, "Y plane");
        check_within(f->ubuf_, h * f->ustride_ / 2, f->data_, "U plane");
        check_within(f->vbuf_, h * f->vstride_ / 2, f->data_, "V plane");
        break;
      }
      case VIDEO_FRAME_H264: {
        const VideoH264Frame* f = frame->frame.h264;
        FUZZ_CHECK(f->bufSize_ == f->payload.size(), "h264 size");
        check_within(f->buf_, f->bufSize_, f->payload, "h264 buffer");
        break;
      }
      case VIDEO_FRAME_JPG: {
        const VideoJpgFrame* f = frame->frame.jpg;
        FUZZ_CHECK(f->bufSize_ == f->payload.size(), "jpg size");
        check_within(f->buf_, f->bufSize_, f->payload, "jpg buffer");
        break;
      }
      default:
        FUZZ_CHECK(false, "video frame type %d", frame->type);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavro::fuzz::quiet_base_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checking_host host;
  // The engine owns its router; without a started router nothing is written back.
  auto* router = new tavro::base::pipe_router(true);
  auto* engine = new RecordingEngineImpl("0123456789abcdef0123456789abcdef", &host, router);
  tavro::fuzz::input_reader in(data, size);
  std::vector<char> frame;
  while (!in.empty()) {
    const size_t want = in.u16();
    size_t got = 0;
    const uint8_t* body = in.bytes(want, &got);
    if (got < 3) continue;
    const size_t n = got + 4;
    frame.assign(4, 0);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (8 * i));
    frame.insert(frame.end(), body, body + got);
    tavro::base::unpacker u(frame.data(), frame.size(), false);
    u.pop_uint32();
    const uint16_t uri = u.pop_uint16();
    u.rewind();
    router->on_receive_packet(nullptr, u, uri);
  }
  engine->release();
  return 0;
}
