// The media-engine bridge in a program built without the media engine: the loader finds no
// createChatEngine, so the bridge reports that once and every operation answers -7.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "call_engine/chat_engine_bridge.h"
#include "che_test_engine.h"
#include "main/chat_engine_lib.h"

namespace tavro {
namespace rtc {
namespace {

using testing::CheEngine;

TEST(ChatEngineWithoutMediaEngine, ReportsTheMissingEngineOnceAndAnswersMinusSeven) {
  CheEngine e;
  ASSERT_TRUE(e.started);
  ASSERT_EQ(0, e.join());
  EXPECT_TRUE(e.host.waitForLine("onError(1001,load chat engine error)"));
  EXPECT_STREQ("unknown", GetChatEngineSourceVersion());
  EXPECT_TRUE(e.withBridge([](che::ChatEngine& b, CallContext&) {
    EXPECT_FALSE(b.hasChatEngine());
    EXPECT_EQ(-7, b.initializeEngine());
    EXPECT_EQ(-7, b.startCall());
    EXPECT_EQ(-7, b.stopCall());
    EXPECT_EQ(-7, b.setAudioCodec("opus"));
    EXPECT_EQ(-7, b.initVideo());
    EXPECT_EQ(-7, b.startVideoRenderer(0));
    audio_packet_t p;
    p.payload = "x";
    EXPECT_EQ(0, b.onFilterAudioPacket(p));  // no engine: the chain goes on
  }));
  ASSERT_EQ(0, e.leave());
  std::vector<std::string> lines = e.host.lines();
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "onError(1001,load chat engine error)"));
}

}  // namespace
}  // namespace rtc
}  // namespace tavro
