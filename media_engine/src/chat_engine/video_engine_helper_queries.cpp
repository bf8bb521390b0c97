// What the chat engine's parameter helper reads of the video engine beyond its capture forwards.
#include "chat_engine/participant_manager.h"
#include "chat_engine/video_engine_impl.h"

namespace tavro {
namespace media {

bool VideoEngineImpl::userVideoSummary(uint32_t uid, std::string& text) {
  ParticipantManager& table = ParticipantManager::Instance();
  // A uid the table never held would read as a line of zeros: that is no description.
  const bool known = table.Acquire(uid) != nullptr;
  table.Release(uid);
  if (!known) return false;
  // The per-user summary line; the statistics work may give it another home.
  text = getRemoteVideoStatsString(uid);
  return true;
}

}  // namespace media
}  // namespace tavro
