// A mixing renderer driven on the test thread: its packets stay in a queue
// whose loop never runs, its log goes to a folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/event_queue.h"
#include "corvane/rtmp_renderer.h"
#include "mixing_test_frames.h"
#include "rtmp_renderer_test_peer.h"
#include "test_support.h"

namespace corvane_test {

using tavro::recording::layout_region;
using tavro::recording::rtmp_renderer;
using tavro::recording::sei_layout;
using RendererPeer = tavro::recording::rtmp_renderer_test_peer;
using packet_ptr = std::unique_ptr<tavro::base::packet>;

// A tagged JSON layout document: the tag, the text's length (big-endian), the text.
inline std::vector<unsigned char> taggedDocument(const std::string& json) {
  std::vector<unsigned char> out(rtmp_renderer::layout_tag, rtmp_renderer::layout_tag + 16);
  out.push_back(static_cast<unsigned char>((json.size() >> 8) & 0xFF));
  out.push_back(static_cast<unsigned char>(json.size() & 0xFF));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// Takes nothing: the tests read the queue themselves.
struct NullConsumer : tavro::base::async_event_handler<packet_ptr> {
  void on_async_event(packet_ptr&) override {}
};

class RendererTest : public ::testing::Test {
 protected:
  RendererTest() : queue_(&loop_, &consumer_, 2048), renderer_(&queue_, dir_.path()) {}

  std::vector<packet_ptr> packets() {
    std::vector<packet_ptr> out;
    queue_.take_all(out);
    return out;
  }
  size_t logCount(const std::string& text) const {
    return countInFile(dir_.file("recording_sys.log"), text);
  }
  bool layout(const std::string& json) { return renderer_.update_layout(taggedDocument(json)); }
  // Hands the renderer a solid picture of the user.
  void picture(uint32_t uid, int w, int h, uint8_t y, uint8_t u, uint8_t v, int rotation = 0) {
    TestFrame f(w, h, y, u, v);
    auto frame = f.frame(rotation);
    EXPECT_TRUE(renderer_.deliverRenderFrame(uid, frame));
  }
  // Composes one frame of w x h (filled with noise first) into `out`.
  bool compose(TestFrame* out) {
    for (auto& plane : out->planes) {
      for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    auto frame = out->frame();
    return renderer_.deliverCapturedFrame(frame);
  }

  TempDir dir_;
  tavro::base::event_loop loop_;
  NullConsumer consumer_;
  rtmp_renderer::packet_queue_t queue_;
  rtmp_renderer renderer_;
};

}  // namespace corvane_test
