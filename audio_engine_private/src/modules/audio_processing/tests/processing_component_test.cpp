/*
 * Tests the handle bookkeeping of a component base class through a subclass whose handles are
 * heap-allocated ints and whose hooks count their calls and return settable results.
 * EnableComponent and Initialize drive the base, the base calls the hooks back, and the counters
 * show what was created, initialised, configured or destroyed. Handles are expected to outlive
 * both disabling and a drop in the required number, and to go only with Destroy. Each test builds
 * its owner before the component that points to it, so the owner is destroyed last.
 */
#include "modules/audio_processing/processing_component.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "fake_apm_owner.h"

namespace {

using TavroRTC::kApmCreationFailedError;
using TavroRTC::kApmNoError;

// A component whose handles are plain ints; it counts every handle operation and can be told
// to fail creation or initialisation.
class CountingComponent : public TavroRTC::ProcessingComponent {
 public:
  explicit CountingComponent(TavroRTC::AudioProcessingOwner* owner) : ProcessingComponent(owner) {}
  // Destroy has to run here and not in the base destructor: by then this class's part is gone and
  // DestroyHandle below could no longer be reached.
  ~CountingComponent() override { Destroy(); }

  using ProcessingComponent::Configure;
  using ProcessingComponent::EnableComponent;
  using ProcessingComponent::handle;
  using ProcessingComponent::num_handles;

  int required = 1;
  bool fail_create = false;
  int init_error = 0;

  // The handle hooks are const, so what they record has to be mutable.
  mutable int created = 0, initialized = 0, configured = 0, destroyed = 0;
  mutable std::set<void*> initialized_handles;

 private:
  void* CreateHandle() const override {
    if (fail_create) return nullptr;
    ++created;
    // The address is what identifies a handle in the tests; the int only holds its creation
    // number, 1 for the first.
    return new int(created);
  }
  int InitializeHandle(void* h) const override {
    ++initialized;
    initialized_handles.insert(h);
    return init_error;
  }
  int ConfigureHandle(void*) const override {
    ++configured;
    return 0;
  }
  void DestroyHandle(void* h) const override {
    ++destroyed;
    delete static_cast<int*>(h);
  }
  int num_handles_required() const override { return required; }
  // Differs from the init_error of 5 that a test sets, so seeing -77 proves that the engine's
  // error went through this mapping.
  int GetHandleError(void*) const override { return -77; }
};

TEST(ProcessingComponent, FailedCreationGivesMinusTwoAndStaysDisabled) {
  tavro_test::FakeApmOwner owner;
  CountingComponent component(&owner);
  component.fail_create = true;
  EXPECT_EQ(component.EnableComponent(true), kApmCreationFailedError);
  EXPECT_FALSE(component.is_component_enabled());
  EXPECT_EQ(component.num_handles(), 0);

  // The request was withdrawn: a module re-initialisation creates nothing.
  component.fail_create = false;
  EXPECT_EQ(component.Initialize(), kApmNoError);
  EXPECT_EQ(component.created, 0);

  // An engine error on initialisation comes back through the component's mapping.
  component.init_error = 5;
  EXPECT_EQ(component.EnableComponent(true), -77);
  EXPECT_FALSE(component.is_component_enabled());
}

TEST(ProcessingComponent, DisableThenEnableReinitialisesTheSameHandles) {
  tavro_test::FakeApmOwner owner;
  CountingComponent component(&owner);
  ASSERT_EQ(component.EnableComponent(true), kApmNoError);
  EXPECT_TRUE(component.is_component_enabled());
  EXPECT_EQ(component.created, 1);
  EXPECT_EQ(component.initialized, 1);
  EXPECT_EQ(component.configured, 1);
  void* const first = component.handle(0);

  EXPECT_EQ(component.EnableComponent(true), kApmNoError) << "already requested: nothing runs";
  EXPECT_EQ(component.initialized, 1);

  EXPECT_EQ(component.EnableComponent(false), kApmNoError);
  EXPECT_FALSE(component.is_component_enabled());
  EXPECT_EQ(component.destroyed, 0) << "a disabled component keeps its handles";

  EXPECT_EQ(component.EnableComponent(true), kApmNoError);
  EXPECT_TRUE(component.is_component_enabled());
  EXPECT_EQ(component.created, 1);
  // Enabling again initialises and configures the one handle a second time, so both counts go from
  // 1 to 2 while created stays at 1.
  EXPECT_EQ(component.initialized, 2);
  EXPECT_EQ(component.configured, 2);
  EXPECT_EQ(component.handle(0), first);

  // The destructor calls Destroy once more when the test ends, so Destroy must forget the handles
  // it has freed, or the int would be deleted twice.
  component.Destroy();
  EXPECT_EQ(component.destroyed, 1);
}

TEST(ProcessingComponent, MoreChannelsAddHandlesAndSurplusOnesStayUnused) {
  tavro_test::FakeApmOwner owner;
  CountingComponent component(&owner);
  ASSERT_EQ(component.EnableComponent(true), kApmNoError);
  void* const first = component.handle(0);

  component.required = 2;
  ASSERT_EQ(component.Initialize(), kApmNoError);
  EXPECT_EQ(component.created, 2) << "only the missing handle is created";
  EXPECT_EQ(component.handle(0), first);
  EXPECT_EQ(component.num_handles(), 2);
  void* const second = component.handle(1);

  component.required = 1;
  // Emptied so that it holds only what the next Initialize touches; the second handle was recorded
  // by the earlier call.
  component.initialized_handles.clear();
  ASSERT_EQ(component.Initialize(), kApmNoError);
  EXPECT_EQ(component.num_handles(), 1);
  EXPECT_EQ(component.initialized_handles, std::set<void*>{first});
  // The statement runs in a child process, so this component carries on unchanged. With
  // num_handles at 1 the only valid index is 0, although a second handle is still held.
  EXPECT_DEATH(component.handle(1), "index >= 0 && index < num_handles_");

  // The surplus handle is still owned: growing again reuses it.
  component.required = 2;
  ASSERT_EQ(component.Initialize(), kApmNoError);
  EXPECT_EQ(component.created, 2);
  EXPECT_EQ(component.handle(1), second);

  component.Destroy();
  EXPECT_EQ(component.destroyed, 2);
}

TEST(ProcessingComponent, ConfigureBeforeInitializeTouchesNoHandle) {
  tavro_test::FakeApmOwner owner;
  CountingComponent component(&owner);
  EXPECT_EQ(component.Configure(), kApmNoError);
  EXPECT_EQ(component.Initialize(), kApmNoError) << "not requested: nothing to create";
  EXPECT_EQ(component.Configure(), kApmNoError);
  // The counters only go up, so a zero sum means that each of them is zero.
  EXPECT_EQ(component.created + component.initialized + component.configured, 0);
}

}  // namespace
