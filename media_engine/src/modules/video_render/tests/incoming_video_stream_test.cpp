/*
 * Drives the render module through a fake renderer factory whose channels record what they are
 * given. Frames enter through the stream pointer and come out in the channel on the stream's own
 * thread, so tests wait for a delivery count before they look at the pictures. Observer totals are
 * read after StopRender, when that thread adds no more. Each test sets up its stream through the
 * fixture, which also registers and removes the global factory.
 */
#include "modules/video_render/include/incoming_video_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <memory>
#include <thread>

#include "modules/video_render/include/external_video_render.h"
#include "modules/video_render/include/video_render.h"
#include "render_test_support.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/tests/test_helpers.h"
#include "trace_collector.h"

namespace TavroRTC {
namespace {

using render_test::Delivered;
using render_test::FakeChannel;
using render_test::FakeRenderFactory;
using render_test::MakeFrame;
using render_test::RecordingObserver;

// Its address alone is used, as a window handle that is not null.
int g_window = 0;
// The query is passed as the address of a plain function, which cannot reach the fixture, so its
// answer has to be global.
std::atomic<bool> g_keepLastFrame{false};
bool KeepLastFrameFlag() { return g_keepLastFrame; }

// Registers the factory before a module exists, because CreateVideoRenderModule looks at it when
// it picks the renderer type.
class RenderModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag outlives a single test, so a test that set it would otherwise affect the next.
    g_keepLastFrame = false;
    SetExternalVideoRenderFactory(&factory_);
  }
  void TearDown() override {
    // The module goes first, while the factory and observer its streams use still exist. Then the
    // global pointer is cleared, since factory_ is about to be destroyed with the fixture.
    module_.reset();
    SetExternalVideoRenderFactory(nullptr);
  }
  // A module with one stream of the given id; the fake channel behind it.
  FakeChannel* MakeStream(uint32_t id, float left = 0, float right = 1) {
    // Type -1 is turned into 0, the external renderer. The observer and query below must be set
    // before the stream is added, because it receives them at that moment.
    module_.reset(CreateVideoRenderModule(65535, &g_window, false, -1));
    module_->SetStreamObserver(&observer_);
    module_->SetKeepLastFrameQuery(&KeepLastFrameFlag);
    stream_ = module_->AddIncomingRenderStream(id, 0, 1, left, 0, right, 1);
    // The factory's newest channel is the one just made for this stream. A null result tells the
    // test that the stream was refused.
    return stream_ ? factory_.last() : nullptr;
  }
  // Sends frames one by one with a luma of 50, 51, 52 and so on, so a test can recognise each by
  // its first pixel.
  void Feed(uint32_t id, int count, int w = 16, int h = 16) {
    // Earlier deliveries are counted in. After the opening black frame base is 1, so the frame
    // with i = 0 waits for a total of 2.
    const size_t base = factory_.last()->delivered().size();
    for (int i = 0; i < count; ++i) {
      I420VideoFrame frame;
      MakeFrame(&frame, 90000 + i * 3000, RenderClock()->NowMs(), w, h, static_cast<uint8_t>(50 + i));
      // A failed ASSERT leaves this helper but not the calling test, which then goes on to its own
      // checks.
      ASSERT_EQ(0, stream_->RenderFrame(id, frame));
      // Each frame is due on its own: wait for it, as a decoder at real pace would give them.
      ASSERT_TRUE(test::WaitUntil([&] { return factory_.last()->delivered().size() >= base + i + 1; }));
    }
  }

  // Members are destroyed in reverse order, so keeping module_ below these two means it goes
  // before the factory and the observer.
  FakeRenderFactory factory_;
  RecordingObserver observer_;
  std::unique_ptr<ModuleVideoRenderImpl> module_;
  // Owned by the module: it is invalid once the stream is deleted or module_ is replaced.
  VideoRenderCallback* stream_ = nullptr;
};

// Follows frames from entry to delivery and checks their order, thread and content, then the
// observer's totals.
TEST_F(RenderModuleTest, DeliversOnRenderThreadAfterOneBlackFrameAndReports) {
  FakeChannel* channel = MakeStream(42);
  ASSERT_NE(nullptr, channel);
  // An empty frame is refused, even before the start. It still counts as incoming, which is why
  // the total below is 6 for five good frames.
  EXPECT_EQ(-1, stream_->RenderFrame(42, *std::unique_ptr<I420VideoFrame>(new I420VideoFrame())));
  ASSERT_EQ(0, module_->StartRender(42));
  // Waiting for the opening frame keeps it out of the count that Feed waits for.
  ASSERT_TRUE(test::WaitUntil([&] { return channel->delivered().size() == 1; }));
  Feed(42, 5);
  const std::vector<Delivered> got = channel->delivered();
  // One opening frame and five fed ones.
  ASSERT_EQ(6u, got.size());
  // The opening frame is 8 wide while fed frames are 16, so width tells them apart. Luma 16 with
  // chroma 128 is black in limited-range YUV.
  EXPECT_EQ(8, got[0].width);
  EXPECT_EQ(16, got[0].firstY);
  EXPECT_EQ(128, got[0].firstU);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ("IncomingVideoSt", got[i].thread.substr(0, 15));  // the OS keeps 15 characters
    EXPECT_FALSE(got[i].mirrored);
    // Index 0 is the black frame, so got[1] should hold 50 and got[5] should hold 54.
    if (i > 0) EXPECT_EQ(50 + static_cast<int>(i) - 1, got[i].firstY);
  }
  // Stopping first makes the totals final before they are read.
  ASSERT_EQ(0, module_->StopRender(42));
  EXPECT_EQ(1, observer_.firstSize.load());
  EXPECT_EQ(42u, observer_.firstId.load());
  // The first size reported is that of a fed frame, not the 8 of the black one.
  EXPECT_EQ(16, observer_.firstW.load());
  EXPECT_EQ(4, observer_.rendered.load());  // every delivered frame but the first
  EXPECT_EQ(5, observer_.sizes.load());
  EXPECT_EQ(6, observer_.incoming.load());  // the refused one too
  EXPECT_EQ(42u, observer_.sizeUid.load());
  // The stream's initial view size is reported once.
  EXPECT_EQ(1, observer_.viewChanged.load());
  EXPECT_EQ(640, observer_.viewW.load());
}

// With the keep flag on, the start image takes the place of the black frame, and the last picture
// can be fetched after the stop.
TEST_F(RenderModuleTest, KeptLastFrameIsSavedAndStartImageShownFirst) {
  // Set before the stream is made, so the query answers true from the beginning.
  g_keepLastFrame = true;
  FakeChannel* channel = MakeStream(7);
  ASSERT_NE(nullptr, channel);
  I420VideoFrame start;
  // A luma of 200 differs from black at 16 and from the fed frames at 50 and 51.
  MakeFrame(&start, 1, 0, 16, 16, 200);
  ASSERT_EQ(0, module_->SetStartImage(7, start));
  ASSERT_EQ(0, module_->StartRender(7));
  ASSERT_TRUE(test::WaitUntil([&] { return channel->delivered().size() == 1; }));
  EXPECT_EQ(200, channel->delivered()[0].firstY);
  Feed(7, 2);
  module_->StopRender(7);
  I420VideoFrame last;
  ASSERT_EQ(0, module_->GetLastRenderedFrame(7, &last));
  // The call can return 0 without filling the frame, so the size is checked before a pixel is
  // read.
  ASSERT_FALSE(last.IsZeroSize());
  // Feed sent 50 and then 51, and the later one must be kept.
  EXPECT_EQ(51, last.buffer(kYPlane)[0]);
  EXPECT_NE(0, last.render_time_ms());
  // No black frame with a kept frame.
  for (const Delivered& d : channel->delivered()) EXPECT_NE(8, d.width);
}

// Two kinds of mirroring are used at once: the rectangle sets a flag for the host, and the
// stream's own flip moves pixels. The test checks that both arrive.
TEST_F(RenderModuleTest, MirrorsFlipsAndLocalPreview) {
  // A rectangle with left > right asks the host to mirror; the stream's own flips change pixels.
  FakeChannel* channel = MakeStream(kLocalRenderStreamId, 1, 0);
  ASSERT_NE(nullptr, channel);
  // The X flip is off and the Y flip on, which swaps left and right within a row.
  ASSERT_EQ(0, module_->MirrorRenderStream(kLocalRenderStreamId, true, false, true));
  ASSERT_EQ(0, module_->StartRender(kLocalRenderStreamId));
  I420VideoFrame frame;
  // A flat picture of 10 with one differing pixel shows where that pixel ends up.
  MakeFrame(&frame, 3000, RenderClock()->NowMs(), 16, 16, 10);
  frame.buffer(kYPlane)[0] = 99;  // top left becomes top right
  // The opening frame has to arrive first, so that index 1 below is the frame sent here.
  ASSERT_TRUE(test::WaitUntil([&] { return channel->delivered().size() == 1; }));
  ASSERT_EQ(0, stream_->RenderFrame(kLocalRenderStreamId, frame));
  ASSERT_TRUE(test::WaitUntil([&] { return channel->delivered().size() == 2; }));
  module_->StopRender(kLocalRenderStreamId);
  const Delivered d = channel->delivered()[1];
  EXPECT_TRUE(d.mirrored);
  EXPECT_EQ(10, d.pixels[0]);
  // In a row of 16, column x moves to 15 - x, so the 99 from column 0 is found at 15 and a plain
  // 10 takes its place.
  EXPECT_EQ(99, d.pixels[15]);
  // The local preview reports as uid 0 and gives no incoming or rendered reports.
  EXPECT_EQ(0u, observer_.sizeUid.load());
  EXPECT_EQ(0, observer_.incoming.load());
  EXPECT_EQ(0, observer_.rendered.load());
}

// Goes through the failures from the outside in: no renderer, no factory, unknown or duplicate
// streams, a channel that fails or is refused, and a view that has gone. The return codes differ
// by method, so each is checked by value.
TEST_F(RenderModuleTest, RendererFailuresAndMissingStreams) {
  tavro::test::TraceCollector traces;
  {
    // No platform renderer for other types.
    SetExternalVideoRenderFactory(nullptr);
    // With no factory registered, type 5 is kept and the module has no renderer.
    std::unique_ptr<ModuleVideoRenderImpl> none(CreateVideoRenderModule(1, &g_window, false, 5));
    EXPECT_EQ(nullptr, none->AddIncomingRenderStream(1, 0, 0, 0, 0, 1, 1));
    EXPECT_EQ(-1, none->StartRender(1));
    EXPECT_EQ(-1, none->StopRender(1));
    EXPECT_EQ(-2, none->SetRenderOverflowMode(1, 0));
    EXPECT_EQ(0, none->SetExpectedRenderDelay(1, 10));
    EXPECT_LE(1, traces.Count("StopRender(1): No renderer"));
    // Type 0 without a factory: the host renderer refuses every stream.
    std::unique_ptr<ModuleVideoRenderImpl> noFactory(CreateVideoRenderModule(1, &g_window, false, 0));
    EXPECT_EQ(nullptr, noFactory->AddIncomingRenderStream(1, 0, 0, 0, 0, 1, 1));
    // The type 5 module does not build an external renderer, so the single trace of each kind
    // comes from this second module.
    EXPECT_EQ(1, traces.Count("External video renderer factory is not specified"));
    EXPECT_EQ(1, traces.Count("External video renderer creator is not specified"));
    SetExternalVideoRenderFactory(&factory_);
  }
  ASSERT_NE(nullptr, MakeStream(3));
  // The duplicate is refused and, as the count below shows, the first stream stays.
  EXPECT_EQ(nullptr, module_->AddIncomingRenderStream(3, 0, 0, 0, 0, 1, 1));
  EXPECT_EQ(-1, module_->SetExpectedRenderDelay(4, 10));
  EXPECT_EQ(-1, module_->GetExpectedRenderDelay(4));
  EXPECT_EQ(-3, module_->SetRenderOverflowMode(4, 0));
  EXPECT_EQ(-1, module_->DeleteIncomingRenderStream(4));
  EXPECT_EQ(1u, module_->GetNumIncomingRenderStreams());
  // Fetched before the delete, so that the release of this very channel can be checked afterwards.
  FakeChannel* channel = factory_.last();
  ASSERT_EQ(0, module_->DeleteIncomingRenderStream(3));
  EXPECT_TRUE(channel->released);
  // A channel that fails to start is released; a refused channel makes no stream.
  factory_.initResult = -1;
  EXPECT_EQ(nullptr, module_->AddIncomingRenderStream(5, 0, 0, 0, 0, 1, 1));
  EXPECT_TRUE(factory_.last()->released);
  EXPECT_EQ(1, traces.Count("Render channel initialization failed for stream id: 5"));
  // Restored so that the next failure comes from the refusal alone.
  factory_.initResult = 0;
  factory_.refuse = true;
  EXPECT_EQ(nullptr, module_->AddIncomingRenderStream(6, 0, 0, 0, 0, 1, 1));
  EXPECT_EQ(1, traces.Count("Render channel creation failed for stream id: 6"));
  factory_.refuse = false;
  // After the host reports the view gone, the module's next stream fails.
  ASSERT_NE(nullptr, module_->AddIncomingRenderStream(8, 0, 0, 0, 0, 1, 1));
  // Calls back through the channel's context, as a host does when its window closes. Stream 8
  // stays in the table, but a new stream is refused.
  factory_.last()->context.renderCallback->onViewDestroyed();
  EXPECT_EQ(nullptr, module_->AddIncomingRenderStream(9, 0, 0, 0, 0, 1, 1));
  EXPECT_EQ(1, traces.Count("window of External video renderer is not specified"));
}

// The renderer-dependent operations without a renderer: the fixed answer with "No renderer"; with
// the host's renderer its own answer.
TEST_F(RenderModuleTest, ConstantAnswersWithAndWithoutARenderer) {
  // The factory must be absent while this module is created, or type 5 would be turned into 0. It
  // is registered again before MakeStream, which needs it.
  SetExternalVideoRenderFactory(nullptr);
  std::unique_ptr<ModuleVideoRenderImpl> none(CreateVideoRenderModule(1, &g_window, false, 5));
  SetExternalVideoRenderFactory(&factory_);
  ASSERT_NE(nullptr, MakeStream(3));
  const uint8_t text[] = "t";
  // One row is one call made on both modules, with the answer expected from each. The default of
  // -1 covers most rows; those with another answer give it as a last value.
  struct Case {
    const char* name;
    std::function<int32_t(ModuleVideoRenderImpl*)> call;
    int32_t withoutRenderer;
    int32_t withRenderer = -1;
  } cases[] = {
      {"RenderFrameRate", [](ModuleVideoRenderImpl* m) { return m->RenderFrameRate(3); }, 0},
      {"SetStreamCropping", [](ModuleVideoRenderImpl* m) { return m->SetStreamCropping(3, 0, 0, 1, 1); }, 0},
      {"ConfigureRenderer", [](ModuleVideoRenderImpl* m) { return m->ConfigureRenderer(3, 0, 0, 0, 1, 1); }, 0},
      {"SetTransparentBackground", [](ModuleVideoRenderImpl* m) { return m->SetTransparentBackground(true); }, 0},
      {"SetText", [&](ModuleVideoRenderImpl* m) { return m->SetText(1, text, 1, 0, 0, 0, 0, 1, 1); }, -1},
      {"SetBitmap", [](ModuleVideoRenderImpl* m) { return m->SetBitmap(nullptr, 1, nullptr, 0, 0, 1, 1); }, -1},
      {"GetIncomingRenderStreamProperties",
       [](ModuleVideoRenderImpl* m) { return m->GetIncomingRenderStreamProperties(3); }, -1},
      {"GetScreenResolution",
       [](ModuleVideoRenderImpl* m) {
         uint32_t w = 1, h = 1;
         return m->GetScreenResolution(&w, &h);
       },
       0},
      {"IsFullScreen", [](ModuleVideoRenderImpl* m) { return m->IsFullScreen() ? 1 : 0; }, 0, 0},
      {"SetExpectedRenderDelay", [](ModuleVideoRenderImpl* m) { return m->SetExpectedRenderDelay(3, 40); }, 0, 0},
      {"GetExpectedRenderDelay", [](ModuleVideoRenderImpl* m) { return m->GetExpectedRenderDelay(3); }, 0, 40},
  };
  // Rows run in order, and this matters at the end: the setter stores 40 on stream 3, and the
  // getter in the next row expects it.
  for (const Case& c : cases) {
    // A new collector for each row keeps traces of earlier rows out of the count of one.
    tavro::test::TraceCollector traces;
    EXPECT_EQ(c.withoutRenderer, c.call(none.get())) << c.name;
    EXPECT_EQ(1, traces.Count(std::string(c.name) + ": No renderer")) << c.name;
    EXPECT_EQ(c.withRenderer, c.call(module_.get())) << c.name;
  }
}

// Reports sizes from a second thread, first to check that a repeat is not reported again, then to
// keep changing the size while frames are delivered.
TEST_F(RenderModuleTest, ViewSizeFromHostThreadIsReportedOnce) {
  FakeChannel* channel = MakeStream(11);
  ASSERT_NE(nullptr, channel);
  ASSERT_EQ(0, module_->StartRender(11));
  ASSERT_TRUE(test::WaitUntil([&] { return channel->delivered().size() == 1; }));
  Feed(11, 1);
  // Two identical sizes should lead to one report.
  std::thread host([&] {
    channel->context.renderCallback->onViewSizeChanged(320, 240);
    channel->context.renderCallback->onViewSizeChanged(320, 240);
  });
  // Joined before the next frame is sent, so the new size is in place when that frame is handled.
  host.join();
  I420VideoFrame frame;
  MakeFrame(&frame, 95000, RenderClock()->NowMs());
  ASSERT_EQ(0, stream_->RenderFrame(11, frame));
  // Three deliveries: the opening frame, the one from Feed and this one.
  ASSERT_TRUE(test::WaitUntil([&] { return channel->delivered().size() == 3; }));
  module_->StopRender(11);
  // One report for the initial size and one for 320 by 240; the repeat adds none.
  EXPECT_EQ(2, observer_.viewChanged.load());
  EXPECT_EQ(320, observer_.viewW.load());
  EXPECT_EQ(240, observer_.viewH.load());
  // Rotation: the frame's rotation less the configured one.
  EXPECT_EQ(0, module_->SetRotateInfo(11, 90));
  // The host keeps resizing while frames flow: the render thread polls the size meanwhile.
  ASSERT_EQ(0, module_->StartRender(11));
  // Written by the test and read by the resizing thread, so it has to be atomic.
  std::atomic<bool> done{false};
  std::thread resizer([&] {
    // The width alternates between 100 and 101, so consecutive calls differ and are not dropped as
    // repeats.
    for (int n = 0; !done; ++n) channel->context.renderCallback->onViewSizeChanged(100 + n % 2, 100);
  });
  // Taken after the restart, so the loop counts from whatever has been delivered by then. Its
  // waits are not asserted, because the subject is the two threads running together.
  const size_t before = channel->delivered().size();
  for (int i = 0; i < 10; ++i) {
    MakeFrame(&frame, 100000 + i * 3000, RenderClock()->NowMs());
    ASSERT_EQ(0, stream_->RenderFrame(11, frame));
    test::WaitUntil([&] { return channel->delivered().size() > before + i; }, 2000);
  }
  done = true;
  resizer.join();
  module_->StopRender(11);
  // How many sizes the render thread sees depends on timing, so the test asks for at least one
  // report beyond the earlier two.
  EXPECT_LT(2, observer_.viewChanged.load());
}

}  // namespace
}  // namespace TavroRTC

namespace TavroRTC {
namespace {

// A reset forgets which stream the last frame came from, so that the next frame is traced as the
// first of its stream again; it may come from another thread while the render thread delivers.
TEST_F(RenderModuleTest, ResetFromAnotherThreadWhileFramesFlowStartsTheStreamAgain) {
  // Created before the stream, so the trace of its first frame is caught.
  tavro::test::TraceCollector traces;
  FakeChannel* channel = MakeStream(21);
  ASSERT_NE(nullptr, channel);
  ASSERT_EQ(0, module_->StartRender(21));
  ASSERT_TRUE(test::WaitUntil([&] { return channel->delivered().size() == 1; }));
  // Sends one frame and waits for its delivery, so nothing from it is still queued when the call
  // returns.
  auto feed_one = [&](int i) {
    I420VideoFrame frame;
    MakeFrame(&frame, 90000 + i * 3000, RenderClock()->NowMs());
    // This index is what appears in the trace counted below.
    frame.set_stream_index(3);
    const size_t before = channel->delivered().size();
    ASSERT_EQ(0, stream_->RenderFrame(21, frame));
    ASSERT_TRUE(test::WaitUntil([&] { return channel->delivered().size() > before; }));
  };
  feed_one(0);
  feed_one(1);
  // Two frames from the same index give one trace, since the second is no longer the first of its
  // stream.
  EXPECT_EQ(1, traces.Count("Render 1st frame from stream 3"));
  // The earlier frames have been delivered, so this reset drops none of them. The next frame with
  // index 3 is traced again, which brings the count to 2.
  module_->ResetRenderStream(21);
  feed_one(2);
  EXPECT_EQ(2, traces.Count("Render 1st frame from stream 3"));

  // Shared with the resetting thread, which loops until the test sets it.
  std::atomic<bool> done{false};
  std::thread resetter([&] {
    while (!done) module_->ResetRenderStream(21);
  });
  // No delivery count is asserted in this loop; it checks that frames are still accepted while
  // resets arrive from the other thread.
  for (int i = 3; i < 40; ++i) {
    I420VideoFrame frame;
    MakeFrame(&frame, 90000 + i * 3000, RenderClock()->NowMs());
    // Switching between index 0 and 1 makes consecutive frames come from different streams, so the
    // remembered index keeps changing while the resets clear it.
    frame.set_stream_index(i % 2);
    ASSERT_EQ(0, stream_->RenderFrame(21, frame));
    // A reset may drop the queued frame: a short wait for each is enough to let the thread run.
    test::WaitUntil([&] { return channel->delivered().size() > static_cast<size_t>(i); }, 50);
  }
  done = true;
  // The thread uses module_ and done, so it must end before the test does.
  resetter.join();
  module_->StopRender(21);
}

}  // namespace
}  // namespace TavroRTC
