// A fake of the video engine, bearing its name: the chat-engine object and the parameter
// collection are tested against it (and against the real audio engine wrapper). Every call is
// written into the log, in order.
#pragma once

#include <string>
#include <vector>

namespace tavro {
namespace test {

struct FakeEngines {
  // What the fakes answer.
  bool videoCreateFails = false;
  int videoInitResult = 0;
  int clientRoleResult = 0;
  // What it was told.
  std::vector<std::string> calls;

  int count(const std::string& call) const;
  bool called(const std::string& call) const { return count(call) > 0; }
};

// Fresh state for each test.
FakeEngines& fakeEngines();
void resetFakeEngines();

}  // namespace test
}  // namespace tavro
