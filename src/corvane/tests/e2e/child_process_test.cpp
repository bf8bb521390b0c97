// The test support's program runner: what a program wrote is all there once it has ended.
#include <gtest/gtest.h>

#include <string>

#include "e2e_support.h"

namespace corvane_e2e {
namespace {

// The shell leader ends at once; a member of its group writes after it and then ends: wait()
// returns with that line too, not with what the reader happened to have read when the leader was
// reaped (a test reading the output then saw it cut short now and then).
TEST(ChildProcessOutput, WaitReturnsWithAllTheGroupWrote) {
  std::string error;
  std::unique_ptr<ChildProcess> p = ChildProcess::start(
      {"/bin/sh", "-c", "(sleep 0.3; echo written after the leader) & echo leader ends"}, "", {}, &error);
  ASSERT_TRUE(p) << error;
  EXPECT_TRUE(ChildProcess::exitedWithZero(p->wait()));
  const std::string out = p->output();
  EXPECT_NE(out.find("leader ends"), std::string::npos) << out;
  EXPECT_NE(out.find("written after the leader"), std::string::npos) << out;
}

}  // namespace
}  // namespace corvane_e2e
