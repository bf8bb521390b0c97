#include "corvane/rtmp_renderer.h"

#include "base/log.h"

namespace tavro {
namespace recording {

rtmp_renderer::rtmp_renderer(packet_queue_t* queue, const std::string& folder)
    : packet_queue(queue), log_folder(folder) {}

rtmp_renderer::~rtmp_renderer() = default;

// Composition is completed later; the local frame is encoded as captured.
bool rtmp_renderer::deliverCapturedFrame(VideoFrame&) { return true; }
bool rtmp_renderer::deliverRenderFrame(unsigned int, VideoFrame&) { return true; }
bool rtmp_renderer::deliverRecordedFrame(AudioFrame&) { return true; }
bool rtmp_renderer::deliverPlaybackFrame(AudioFrame&) { return true; }
bool rtmp_renderer::deliverMixedFrame(AudioFrame&) { return true; }
bool rtmp_renderer::deliverUserPlaybackFrame(unsigned int, AudioFrame&) { return true; }

void rtmp_renderer::set_canvas_size(uint32_t width, uint32_t height) {
  mix_canvas_width = width;
  mix_canvas_height = height;
}

void rtmp_renderer::set_composition_mode(int mode) { composition_mode = mode; }

void rtmp_renderer::on_user_joined(uint32_t uid) {
  TAVRO_SAFE_LOG(log_folder.c_str(), tavro::base::INFO_LOG) << "User " << uid << " joined";
}

void rtmp_renderer::on_user_offline(uint32_t) {}

void rtmp_renderer::update_layout(const std::vector<unsigned char>&) {}

}  // namespace recording
}  // namespace tavro
