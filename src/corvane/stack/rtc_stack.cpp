#include "corvane/stack/rtc_stack.h"

#include <mutex>

#include "call_engine/chat_engine_binding.h"
#include "call_engine/chat_engine_bridge.h"
#include "call_engine/rtc_stack.h"
#include "chat_engine/video_engine.h"
#include "chat_engine_api.h"
#include "corvane/stack/media_engine_binding.h"

namespace tavro {
namespace recording {

namespace {

// The RTC stack finds the media engine's exported functions through weak references, which do
// not pull their objects out of the static libraries: the program asks for them here by name.
// The chat-engine object makes the video engine (createVideoEngine), but the video engine's
// library comes before the chat engine's on the link line, since it uses the chat engine's
// records: it is asked for here too, so that it is in the program before the chat engine needs it.
// A null entry is an export the link left out. The entries are read as volatile: an optimiser that
// sees the declarations as strong folds a plain check away, the references go with it, and the
// link then leaves the media engine out of the program.
struct media_engine_exports {
  const void* volatile entries[15];
};

const media_engine_exports& linked_exports() {
  static const media_engine_exports exports = {{
      reinterpret_cast<const void*>(&createChatEngine),
      reinterpret_cast<const void*>(&createParameterCollection),
      reinterpret_cast<const void*>(&createTraceService),
      reinterpret_cast<const void*>(&findChatEngineProfile),
      reinterpret_cast<const void*>(&getChatEngineVersionEx),
      reinterpret_cast<const void*>(&getChatEngineSourceVersion),
      reinterpret_cast<const void*>(&userManagerPendingView),
      reinterpret_cast<const void*>(&userManagerBindUserView),
      reinterpret_cast<const void*>(&userManagerClearUserViews),
      reinterpret_cast<const void*>(&registerVideoRenderFactory),
      reinterpret_cast<const void*>(&registerAudioFrameObserver),
      reinterpret_cast<const void*>(&pushAudioFrame),
      reinterpret_cast<const void*>(&registerVideoFrameObserver),
      reinterpret_cast<const void*>(&validateVideoParameters),
      reinterpret_cast<const void*>(&media::createVideoEngine),
  }};
  return exports;
}

}  // namespace

int install_rtc_stack() {
  for (const void* const volatile& entry : linked_exports().entries) {
    if (entry == nullptr) return -1;
  }
  static std::once_flag once;
  std::call_once(once, [] {
    tavro::rtc::installRtcObjectMakers();
    tavro::rtc::che::installChatEngineMaker();
    static media_engine_binding binding;
    tavro::rtc::che::setChatEngineBinding(&binding);
  });
  return 0;
}

}  // namespace recording
}  // namespace tavro
