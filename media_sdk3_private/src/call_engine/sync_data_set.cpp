/*
 * Turns the call parameters into a bit set of wanted streams and writes that set, with the
 * exceptions, as JSON. The bits are cached: a parameter change shows in the text only after
 * updateSubscribedStreams() has recomputed them. A real difference raises the version and emits
 * the signal, while clear() goes back to version 1 silently.
 */
#include "call_engine/sync_data_set.h"

#include "call_engine/call_context.h"
#include "call_engine/call_interfaces.h"
#include "common/json_wrapper.h"
#include "common/log.h"

namespace tavro {
namespace rtc {

SyncDataSet::SyncDataSet(CallContext& context) : context_(context) {
  streamBits_ = computeStreamBits();
}

// Pausing audio drops only the audio bit. Audio on with default stream type 1 gives 0x1 | 0x2 = 3;
// other types give 0x1 | 0x4 = 5.
uint32_t SyncDataSet::computeStreamBits() const {
  const CallParameterCollection& p = context_.parameters();
  uint32_t bits = 0;
  if (p.audio.enabled.value && !p.audio.paused.value && !p.audio.mutePeers.value) {
    bits |= kStreamAudio;
  }
  if (p.video.enabled.value && !p.video.mutePeers.value) {
    bits |= p.video.setRemoteDefaultVideoStreamType.value == 1 ? kStreamVideoLow : kStreamVideoHigh;
  }
  return bits;
}

void SyncDataSet::clear() {
  version_ = 1;
  streamBits_ = computeStreamBits();
}

void SyncDataSet::updateSubscribedStreams() {
  uint32_t bits = computeStreamBits();
  if (bits == streamBits_) return;
  streamBits_ = bits;
  incVersion();
}

void SyncDataSet::incVersion() {
  // Raised before the signal, so a listener that reads version() sees the new number.
  ++version_;
  context_.signals().dataSetChangedSignal.emit();
}

bool SyncDataSet::generateStreamSubscriptions(
    const std::unordered_map<unsigned, unsigned>& subscriptions,
    commons::cjson::JsonWrapper& array) const {
  bool added = false;
  for (const auto& entry : subscriptions) {
    // A peer whose bits equal the default is left out: with streamBits_ 5, {7: 5, 9: 1} yields
    // [[9,1]]. When no pair remains, generateDataset() omits "peers" and its flag.
    if (entry.second == streamBits_) continue;
    commons::cjson::JsonWrapper pair;
    pair.setArrayType();
    pair.addUIntValueToArray(entry.first);
    pair.addUIntValueToArray(entry.second);
    array.addItemToArray(pair.release());
    added = true;
  }
  return added;
}

std::string SyncDataSet::generateDataset(uint32_t* flags) const {
  commons::cjson::JsonWrapper object;
  object.setObjectType();
  object.setUIntValue("streamType", streamBits_);
  uint32_t f = kFlagStreamType;
  if (context_.parameters().misc.channelProfile.value == 1) {
    object.setIntValue("clientRole", context_.clientRole());
    f |= kFlagClientRole;
  }
  IPeerManager* peers = context_.getIPeerManager();
  std::unordered_map<unsigned, unsigned> subscriptions;
  if (peers && peers->getAllPeerStreamSubscriptions(subscriptions)) {
    commons::cjson::JsonWrapper array;
    array.setArrayType();
    if (generateStreamSubscriptions(subscriptions, array)) {
      object.setArrayValue("peers", array);
      f |= kFlagPeers;
    }
  }
  std::string text = object.toString(false);
  if (commons::log_config::enabled_filters.load() & commons::log_info) {
    commons::log(commons::log_info, "[ds]: ver %u ds '%s'", version_, text.c_str());
  }
  if (flags) *flags = f;
  return text;
}

}  // namespace rtc
}  // namespace tavro
