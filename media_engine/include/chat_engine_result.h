// Result codes of the media engine's exported functions and of the chat-engine object, and the
// status words it reports through IChatEngineObserver::OnChatEngineStatus.
#pragma once

#include <cstdint>

namespace tavro {
namespace media {

enum ChatEngineResult : int {
  kChatEngineOk = 0,
  // Failure, a missing object, or a call out of order (a second initVideo).
  kChatEngineFailed = -1,
  // initVideo could not create its video engine; pushAudioFrame of an unknown source type.
  kChatEngineNoVideoEngine = -2,
  kChatEngineUnknownSource = -2,
  // Invalid argument or an operation this engine does not support.
  kChatEngineInvalidArgument = -22,
};

// Status word: (category << 24) | (code & 0xFFFFFF).
enum ChatEngineStatusCategory : int {
  kStatusVideoEngineState = 1,
  kStatusCapture = 2,
  kStatusParameterValidation = 3,
};

inline int makeChatEngineStatus(ChatEngineStatusCategory category, int code) {
  return static_cast<int>((static_cast<uint32_t>(category) << 24) |
                          (static_cast<uint32_t>(code) & 0xFFFFFFu));
}
inline int chatEngineStatusCategory(int status) {
  return static_cast<int>(static_cast<uint32_t>(status) >> 24);
}
inline int chatEngineStatusCode(int status) {
  return static_cast<int>(static_cast<uint32_t>(status) & 0xFFFFFFu);
}

}  // namespace media
}  // namespace tavro
