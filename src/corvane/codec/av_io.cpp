/*
 * Carries each record through a tree of nodes on the thread that pushes it. Push finds or makes
 * the user's video or audio state, ProcessAndForward lets the node's Process turn the record into
 * a result, and the outputs get that result one after another before the push returns. Outputs
 * have to be added before Start, and records pushed earlier are ignored; a null record takes the
 * node's outputs away and closes them in turn. The lock covers the lookups alone, so Process and
 * the outputs run without it.
 */
#include "corvane/codec/av_io.h"

#include <exception>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

#include "base/log.h"
#include "corvane/codec/av_capturer.h"
#include "corvane/codec/av_decoder.h"

namespace tavro {
namespace Ostrel2 {

std::string codec_logdir;

AVData::AVData() : frame(av_frame_alloc()), packet(av_packet_alloc()) {}

AVData::~AVData() {
  av_frame_free(&frame);
  av_packet_free(&packet);
}

int RefAVData(const AVData& in, AVData& out) {
  if (!in.ok() || !out.ok()) return -1;
  // Making a reference overwrites the target's fields, so whatever `out` still held has to be let
  // go first or it would leak.
  av_frame_unref(out.frame);
  av_packet_unref(out.packet);
  // An empty frame has nothing to refer to (and av_frame_ref would try to
  // allocate one of format "none").
  if (in.frame->buf[0] != nullptr || in.frame->data[0] != nullptr) {
    const int ret = av_frame_ref(out.frame, in.frame);
    if (ret < 0) return ret;
  }
  const int ret = av_packet_ref(out.packet, in.packet);
  if (ret < 0) return ret;
  out.type = in.type;
  out.uid = in.uid;
  return 0;
}

namespace {

using Outputs = std::vector<std::shared_ptr<AVIO>>;

// Logging itself may fail for want of memory; a media thread must still not
// see an exception.
void LogDropped(uint32_t uid, const char* what) noexcept {
  try {
    TAVRO_SAFE_LOG(codec_logdir.c_str(), base::ERROR_LOG)
        << "uid " << uid << ": snapshot stage failed (" << what << "), record dropped";
  } catch (...) {
  }
}

}  // namespace

AVIO::~AVIO() = default;

int AVIO::AddOutput(AVIO* output) {
  if (output == nullptr || output == this) return -1;
  std::unique_lock<std::shared_mutex> exclusive(lock);
  if (started) return -1;
  const size_t count = outputs ? outputs->size() : 0;
  for (size_t i = 0; i < count; ++i) {
    if ((*outputs)[i].get() == output) return -1;
  }
  // Ownership moves only once nothing can fail any more; on failure the caller
  // still owns the node.
  std::unique_ptr<AVIO> held(output);
  try {
    auto next = std::make_shared<Outputs>();
    // With the room reserved up front, the push_back below cannot fail after `shared` has taken
    // the node. A failure before that leaves the node in `held`, and the catch block gives it back
    // to the caller by release.
    next->reserve(count + 1);
    if (outputs) next->insert(next->end(), outputs->begin(), outputs->end());
    std::shared_ptr<AVIO> shared(std::move(held));
    next->push_back(std::move(shared));
    outputs = std::move(next);
    return 0;
  } catch (...) {
    held.release();
    return -1;
  }
}

void AVIO::Start() {
  std::unique_lock<std::shared_mutex> exclusive(lock);
  started = true;
}

// The default result is an empty record of type -1, which an output's Push drops.
int AVIO::Process(StreamInfo&, const AVData&, AVData&) { return 0; }

void AVIO::Push(const AVData* in) {
  try {
    if (in == nullptr) {
      Close();
      return;
    }
    if (in->type < 0) return;
    const int kind = in->type > kAVDataVideoFrame ? kStreamAudio : kStreamVideo;
    std::shared_ptr<StreamInfo> stream;
    {
      std::shared_lock<std::shared_mutex> shared(lock);
      if (!started) return;
      auto it = streams.find(in->uid);
      if (it != streams.end()) stream = it->second[kind];
    }
    if (!stream) {
      // A new user: insert under the exclusive lock, looking again since
      // another thread may have inserted the same user meanwhile.
      std::unique_lock<std::shared_mutex> exclusive(lock);
      auto& pair = streams[in->uid];
      if (pair.empty()) {
        pair.push_back(std::make_shared<StreamInfo>(kStreamVideo));
        pair.push_back(std::make_shared<StreamInfo>(kStreamAudio));
      }
      stream = pair[kind];
    }
    ProcessAndForward(*stream, *in);
  } catch (const std::exception& e) {
    LogDropped(in != nullptr ? in->uid : 0, e.what());
  } catch (...) {
    LogDropped(in != nullptr ? in->uid : 0, "unknown exception");
  }
}

// Calls Process again for the same input as long as it returns 1, with a new `out` each round:
// results 1, 1, 0 give three pushes to each output. An allocation failure is thrown from here and
// ends in Push, which logs the dropped record.
void AVIO::ProcessAndForward(StreamInfo& stream, const AVData& in) {
  for (;;) {
    AVData out;
    if (!out.ok()) throw std::bad_alloc();
    const int result = Process(stream, in, out);
    if (result < 0) return;
    out.uid = in.uid;
    std::shared_ptr<const Outputs> targets;
    {
      std::shared_lock<std::shared_mutex> shared(lock);
      targets = outputs;
    }
    if (targets) {
      for (const auto& node : *targets) node->Push(&out);
    }
    if (result != 1) return;
  }
}

// The list is taken out under the lock, but the outputs are closed after it is released, since
// each one takes its own lock and closes its own outputs. A second call finds no list and returns.
void AVIO::Close() {
  std::shared_ptr<const Outputs> closing;
  {
    std::unique_lock<std::shared_mutex> exclusive(lock);
    closing = std::move(outputs);
    outputs.reset();
  }
  if (!closing) return;
  for (const auto& node : *closing) node->Push(nullptr);
  // Dropping the list deletes the outputs (a push still running keeps its own
  // reference until it returns).
}

AVIOHandle::AVIOHandle() : node_(new (std::nothrow) AVDecoder()) {}

AVIOHandle::AVIOHandle(AVCapturerHandler* handler, const char* ext, int interval)
    : node_(new (std::nothrow) AVCapturer(nullptr, ext, interval, handler)) {}

AVIOHandle::AVIOHandle(const char* dir, const char* ext, int interval)
    : node_(new (std::nothrow) AVCapturer(dir, ext, interval, nullptr)) {}

AVIOHandle::~AVIOHandle() {
  if (node_ != nullptr && owned_) {
    node_->Push(nullptr);
    delete node_;
  }
}

// After a success `output` keeps its pointer but not the ownership, so its Start still reaches the
// node while its destructor leaves the node alone.
int AVIOHandle::AddOutput(AVIOHandle& output) {
  if (node_ == nullptr || output.node_ == nullptr || !output.owned_) return -1;
  const int result = node_->AddOutput(output.node_);
  if (result == 0) output.owned_ = false;
  return result;
}

void AVIOHandle::Start() {
  if (node_ != nullptr) node_->Start();
}

void AVIOHandle::Close() {
  if (node_ != nullptr) node_->Push(nullptr);
}

}  // namespace Ostrel2
}  // namespace tavro
