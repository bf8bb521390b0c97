// The process-wide network condition: the video FEC's feedback manager (BcManager) writes it from
// the loss reports its peers send back, and the audio engine wrapper's automatic codec switch
// reads it on every encoded audio packet. Lives here, in the header every module may include,
// because the writer and the reader sit in modules that do not link each other.
//
// Threads: written on the threads that hand the manager feedback messages, read on the audio
// send path. Each value is one relaxed atomic and stands alone: a reader may see a class of one
// report with the quality of the next, which the codec switch tolerates (it acts on each value
// by itself). No lock; nothing is destroyed (the record lives as long as the process).
#pragma once

#include <atomic>

namespace TavroRTC {

// Condition classes; the codec switch acts on kNetworkConditionBad only.
enum NetworkConditionClass : int {
  kNetworkConditionUnknown = 0,  // no loss report to judge by
  kNetworkConditionGood = 1,
  kNetworkConditionFair = 2,
  kNetworkConditionBad = 3,
};

// Quality runs from 0 (worst) to kNetworkQualityBest; kNetworkQualityUnknown without a report.
const int kNetworkQualityUnknown = -1;
const int kNetworkQualityBest = 100;

struct NetworkCondition {
  std::atomic<int> conditionClass{kNetworkConditionUnknown};
  std::atomic<int> quality{kNetworkQualityUnknown};
};

// The one record of the process (an inline function's static: one instance across every
// library that includes this header).
inline NetworkCondition& ProcessNetworkCondition() {
  static NetworkCondition condition;
  return condition;
}

}  // namespace TavroRTC
