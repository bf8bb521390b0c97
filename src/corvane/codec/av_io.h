// Processing nodes of the snapshot stage: encoded video frames are pushed into a
// decoder node, whose decoded pictures go on to a JPEG capturer node. All work
// runs on the pushing thread; there is no worker thread and no queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

struct AVFrame;
struct AVPacket;

namespace tavro {
namespace Ostrel2 {

// Payload types carried in AVData::type.
enum AVDataType : int {
  kAVDataEmpty = -1,
  kAVDataVP8 = 0,
  kAVDataH264 = 1,
  kAVDataH265 = 2,
  kAVDataVideoFrame = 99,
  kAVDataAAC = 100,
  kAVDataOpus = 101,
  kAVDataAudioFrame = 102,
};

// One unit of work between nodes. Owns its frame and packet.
struct AVData {
  AVData();  // fresh empty frame and packet, type -1, uid 0
  ~AVData();
  AVData(const AVData&) = delete;
  AVData& operator=(const AVData&) = delete;

  // False when the frame or the packet could not be allocated.
  bool ok() const { return frame != nullptr && packet != nullptr; }

  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int type = kAVDataEmpty;
  uint32_t uid = 0;
};

// Kinds of StreamInfo. A payload type from 0 to 99 is video, above 99 audio;
// a negative type has no kind.
enum { kStreamVideo = 0, kStreamAudio = 1 };

// Makes `out` refer to the frame and packet data of `in` (no picture copy) and
// copies type and uid. 0, or negative when a reference could not be made.
int RefAVData(const AVData& in, AVData& out);

// State one node keeps for one user and one kind.
struct StreamInfo {
  explicit StreamInfo(int k) : kind(k) {}
  int kind;
  // The node class's own slot: the decoder's codec context, the capturer's
  // next snapshot time in milliseconds.
  int64_t context = 0;
};

// Base of a processing node.
class AVIO {
 public:
  AVIO() = default;
  virtual ~AVIO();
  AVIO(const AVIO&) = delete;
  AVIO& operator=(const AVIO&) = delete;

  // Appends `output`, which this node owns from then on. -1 (and nothing
  // added) once this node is started.
  int AddOutput(AVIO* output);
  void Start();
  // Processes one record on the calling thread and forwards the results. The
  // caller keeps `in`. A null record closes the node: every output is closed
  // and released. Never throws.
  void Push(const AVData* in);

 protected:
  // -1 no result; 0 `out` holds a result; 1 `out` holds a result and Process
  // is called again for the same input.
  virtual int Process(StreamInfo& stream, const AVData& in, AVData& out);

  // Users' stream pairs: element 0 video, element 1 audio.
  std::map<uint32_t, std::vector<std::shared_ptr<StreamInfo>>> streams;

 private:
  void Close();
  void ProcessAndForward(StreamInfo& stream, const AVData& in);

  // Replaced, never changed in place, and shared so that a push still running
  // when the node is closed keeps its outputs alive until it returns.
  std::shared_ptr<const std::vector<std::shared_ptr<AVIO>>> outputs;
  // Guards streams, outputs and started; never held while processing.
  mutable std::shared_mutex lock;
  bool started = false;
};

class AVCapturerHandler;

// One-pointer owner of a node, as the event handler keeps it.
class AVIOHandle {
 public:
  // A decoder.
  AVIOHandle();
  // A capturer that hands each image to `handler` and writes no files.
  AVIOHandle(AVCapturerHandler* handler, const char* ext, int interval);
  // A capturer that writes its images into `dir` and has no handler.
  // `dir` and `ext` are kept, not copied: they must outlive the node.
  AVIOHandle(const char* dir, const char* ext, int interval);
  // Closes the node (releasing its outputs) and deletes it, unless it was
  // handed to another node by AddOutput.
  ~AVIOHandle();
  AVIOHandle(const AVIOHandle&) = delete;
  AVIOHandle& operator=(const AVIOHandle&) = delete;

  // Makes `output`'s node an output of this node, which then owns it; -1 when
  // either handle holds no node, or this node is started.
  int AddOutput(AVIOHandle& output);
  void Start();
  // Pushes a null record: closes and deletes the outputs. A second Close does
  // nothing.
  void Close();
  // The node (null when none could be made). Not owned by the caller.
  AVIO* node() const { return node_; }

 private:
  AVIO* node_ = nullptr;
  bool owned_ = true;
};

// Log directory of the decoder and the capturer; empty means syslog only. Set
// by the event handler before it makes the nodes.
extern std::string codec_logdir;

}  // namespace Ostrel2
}  // namespace tavro
