// Fakes of the audio engine wrapper and the video engine, bearing their names: the chat-engine
// object and the parameter collection are tested against them. Every call is written into the
// log, in order.
#pragma once

#include <string>
#include <vector>

namespace tavro {
namespace media {
class IAudioTransport;
class IJitterStatistics;
}  // namespace media

namespace test {

struct FakeEngines {
  // What the fakes answer.
  bool wrapperCreateFails = false;
  bool videoCreateFails = false;
  int wrapperInitResult = 0;
  int videoInitResult = 0;
  bool calling = false;
  int modeSwitchResult = 0;
  int clientRoleResult = 0;
  // What they were told.
  std::vector<std::string> calls;
  media::IAudioTransport* transport = nullptr;
  media::IJitterStatistics* jitterStatistics = nullptr;

  int count(const std::string& call) const;
  bool called(const std::string& call) const { return count(call) > 0; }
};

// Fresh state for each test.
FakeEngines& fakeEngines();
void resetFakeEngines();

}  // namespace test
}  // namespace tavro
