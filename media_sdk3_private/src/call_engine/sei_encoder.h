// SEI compositing layout: the encoder that turns the layout the application set into the SEI
// payload of every encoded video frame, and the payload decoder (see sei_layout.h for the
// payload's form and the flat record the renderer reads).
//
// Threads: setSeiInfo and clear run on "RtcEngineThread"; encode runs on the video encoder's
// thread and may overlap with them. The only shared state is one atomic slot holding the current
// layout: installing and removing are atomic exchanges, and encode takes the layout out of the
// slot while it works and puts it back with a compare-and-exchange, so a layout is never used by
// two threads at once and never deleted while encode holds it. A setSeiInfo during an encode
// wins (the taken layout is dropped); a clear during an encode is undone when encode puts the
// layout back, and the next clear or setSeiInfo takes effect.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "call_engine/cmd_sei_layout.h"
#include "sei_info_types.h"
#include "sei_layout.h"

namespace tavro {
namespace rtc {

class SeiEncoder {
 public:
  using Layout = sei::VideoCompositingLayout;

  // The payload header.
  static constexpr size_t kHeaderBytes = 4;
  static constexpr uint8_t kEncodingThriftCompact = 1;
  static constexpr size_t kMaxPayloadBytes = 0xFFFF;  // the length field has 16 bits

  SeiEncoder() = default;
  ~SeiEncoder();
  SeiEncoder(const SeiEncoder&) = delete;
  SeiEncoder& operator=(const SeiEncoder&) = delete;

  // Builds a layout from the command and installs it, deleting the one it replaces.
  void setSeiInfo(protocol::CmdSeiLayout& cmd);
  // Takes the current layout out and deletes it.
  void clear();
  // The payload of the current layout stamped with the current wall-clock ms, into out. False
  // (out untouched) when no layout is set or it could not be serialised.
  bool encode(std::vector<uint8_t>& out);
  // Serialises one layout into a payload; out is resized to exactly the payload. False (out
  // untouched) when nothing was written or the payload would pass 65,535 bytes.
  bool do_encode(Layout& layout, std::vector<uint8_t>& out);

  // Checks the header and reads the layout; false for a wrong header or a layout that does not
  // decode (never throws).
  static bool decode(const uint8_t* data, size_t len, Layout& layout);

  // Moves taken's layout into the slot if the slot still holds expected; otherwise it stays
  // with taken.
  static void compare_and_exchange(std::unique_ptr<Layout>& taken, std::atomic<Layout*>& slot,
                                   Layout* expected);
  // Exchanges taken's layout and the slot's atomically; nothing is deleted.
  static void swap(std::unique_ptr<Layout>& taken, std::atomic<Layout*>& slot);

 private:
  std::atomic<Layout*> layout_{nullptr};
};

}  // namespace rtc
}  // namespace tavro
