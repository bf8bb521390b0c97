// A short talker run at a small picture size into a channel of the loopback stand-ins, as the
// suites that watch what the talker sends use it.
#pragma once

#include "talker.h"
#include "vocs/tests/standin_pair.h"

namespace tavro {
namespace talker {
namespace testing {

inline TalkerConfig LoopbackTalkerConfig(const standin::testing::StandIns& s, const char* channel) {
  TalkerConfig c;
  c.appId = "0123456789abcdef0123456789abcdef";
  c.channelKey = "talker-key";
  c.channelName = channel;
  c.lookupPort = s.vocs->port();
  c.width = 320;
  c.height = 180;
  c.fps = 15;
  c.bitrateKbps = 300;
  c.durationMs = 2000;
  return c;
}

}  // namespace testing
}  // namespace talker
}  // namespace tavro
