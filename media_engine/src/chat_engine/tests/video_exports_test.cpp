/*
 * Calls the exported video entry points and checks each through its read side: the stored H.264
 * sets, the observer and factory pointers, the pre-processor hook, the external source adapter and
 * the participant table. What an export stores outlives the call that stored it. The tests
 * therefore finish by clearing what they registered, and the participant test also empties the
 * shared table before it starts.
 */
#include "chat_engine/video_exports.h"

#include <gtest/gtest.h>

#include <vector>

#include "chat_engine/participant_manager.h"
#include "trace_collector.h"

namespace tavro {
namespace media {
namespace {

// The sets stored by the export, as the capture start reads them.
std::vector<uint8_t> StoredSets() {
  // Larger than the 256 bytes the export keeps, so an overlong store would show up as a longer
  // result instead of being cut off here.
  std::vector<uint8_t> out(300);
  out.resize(static_cast<size_t>(storedH264ParameterSets(out.data(), static_cast<int>(out.size()))));
  return out;
}

TEST(Set264SPSPPS, StoresAtMost256BytesAndNothingForNegativeLength) {
  std::vector<char> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
  EXPECT_EQ(0, Set264SPSPPS(data.data(), 300));
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 256), StoredSets());
  // Starting one byte in makes the content differ from the first store (1, 2, ... 10 instead of 0,
  // 1, ...), so this proves that a shorter set replaces both the bytes and the length.
  EXPECT_EQ(0, Set264SPSPPS(data.data() + 1, 10));
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 1, data.begin() + 11), StoredSets());
  // A negative length reads nothing from a one-byte buffer and keeps what was stored.
  char one = 7;
  EXPECT_EQ(0, Set264SPSPPS(&one, -5));
  // INT32_MIN has no positive counterpart in an int, so a length check that negated its argument
  // would overflow here.
  EXPECT_EQ(0, Set264SPSPPS(&one, INT32_MIN));
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 1, data.begin() + 11), StoredSets());
  EXPECT_EQ(0, Set264SPSPPS(nullptr, 20));
  EXPECT_EQ(10u, StoredSets().size());
  // Zero, unlike a negative length or a null pointer, does take effect: it empties the store.
  EXPECT_EQ(0, Set264SPSPPS(&one, 0));
  EXPECT_TRUE(StoredSets().empty());
}

class CountingObserver : public IVideoFrameObserver {
 public:
  bool deliverCapturedFrame(VideoFrame&) override { return true; }
  bool deliverRenderFrame(unsigned int, VideoFrame&) override { return true; }
};

TEST(VideoExports, RegistrationsReplaceAndClear) {
  CountingObserver observer;
  EXPECT_EQ(0, registerVideoFrameObserver(&observer));
  EXPECT_EQ(&observer, videoFrameObserver());
  EXPECT_EQ(0, registerVideoFrameObserver(nullptr));
  EXPECT_EQ(nullptr, videoFrameObserver());

  // Registration is checked by pointer comparison alone, so any distinct address will do; nothing
  // may be called through this pointer.
  auto* factory = reinterpret_cast<IExternalVideoRenderFactory*>(&observer);
  EXPECT_EQ(0, registerVideoRenderFactory(factory));
  EXPECT_EQ(factory, registeredVideoRenderFactory());
  EXPECT_EQ(0, registerVideoRenderFactory(nullptr));
  EXPECT_EQ(nullptr, registeredVideoRenderFactory());

  struct Seen {
    void* context = nullptr;
    int width = 0;
  } seen;
  // Captures nothing, which lets it convert to a plain function pointer; its results travel
  // through the context instead.
  VideoPreProcessorHook hook = [](void* context, unsigned char* y, unsigned char*, unsigned char*,
                                  int, int, int, int width, int) {
    static_cast<Seen*>(context)->context = context;
    static_cast<Seen*>(context)->width = width;
    y[0] = 9;
  };
  // A 2x2 picture: four luma bytes with stride 2, and one byte for each chroma plane with stride
  // 1.
  uint8_t y[4] = {}, u[1] = {}, v[1] = {};
  EXPECT_FALSE(runVideoPreProcessor(y, u, v, 2, 1, 1, 2, 2));
  registerVideoPreProcessor(hook, &seen);
  EXPECT_TRUE(runVideoPreProcessor(y, u, v, 2, 1, 1, 2, 2));
  EXPECT_EQ(&seen, seen.context);
  EXPECT_EQ(2, seen.width);
  EXPECT_EQ(9, y[0]);
  registerVideoPreProcessor(nullptr, nullptr);
  EXPECT_FALSE(runVideoPreProcessor(y, u, v, 2, 1, 1, 2, 2));
}

TEST(VideoExports, SourceRegistrationWritesPushAndContext) {
  ExternalVideoSourceAdapter& adapter = ExternalVideoSourceAdapter::instance();
  ExternalVideoSource source{};
  registerVideoSourceEx(&source);
  EXPECT_EQ(&ExternalVideoSourceAdapter::push, source.pushFrame);
  EXPECT_EQ(&adapter, source.context);
  EXPECT_TRUE(adapter.hasSource());
  EXPECT_TRUE(adapter.extended());
  // Registering the same source through the plain call drops the extended flag that the Ex call
  // set.
  registerVideoSource(&source);
  EXPECT_FALSE(adapter.extended());
  // Without an engine a push goes nowhere.
  const uint8_t frame[16 * 16 * 3 / 2] = {};
  source.pushFrame(source.context, frame, 16, 16, 0, 0, 0, 0, 0, 1000, 1);
  source.pushFrame(nullptr, frame, 16, 16, 0, 0, 0, 0, 0, 1000, 1);
  // Clearing the registration leaves the source's own members alone.
  registerVideoSource(nullptr);
  EXPECT_FALSE(adapter.hasSource());
  EXPECT_EQ(&ExternalVideoSourceAdapter::push, source.pushFrame);
}

TEST(VideoExports, UserViewExportsTraceAndReachTheTable) {
  ParticipantManager& table = ParticipantManager::Instance();
  table.ClearAll(false);
  test::TraceCollector traces;
  int window = 0;
  const int64_t handle = static_cast<int64_t>(reinterpret_cast<intptr_t>(&window));
  // Nothing is pending yet, so this bind fails; the same call succeeds below once a view has been
  // queued.
  userManagerBindUserView(5, handle, 1, nullptr);
  EXPECT_EQ(1, traces.Count("[API] userManagerBindUserView: user 5 mode 1 window"));
  EXPECT_EQ(1, traces.Count("Empty pending queue! Bind new view failed."));
  userManagerPendingView(nullptr, handle, 5);
  userManagerBindUserView(5, handle, 1, nullptr);
  EXPECT_EQ(1, traces.Count("[API] userManagerPendingView: user 5 window"));
  Participant* user = table.Acquire(5);
  ASSERT_NE(nullptr, user);
  EXPECT_EQ(static_cast<void*>(&window), user->view);
  // Balances the Acquire above before the clear removes user 5; the pointer is not used
  // afterwards.
  table.Release(5);
  userManagerClearUserViews(nullptr);
  EXPECT_EQ(1, traces.Count("[API] userManagerClearUserViews"));
  EXPECT_EQ(nullptr, table.Find(5));
}

}  // namespace
}  // namespace media
}  // namespace tavro
