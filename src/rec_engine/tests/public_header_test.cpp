#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

// librec_public_host sees nothing but the public header and links librec.a
// alone; that it builds at all is half the check, that it runs is the rest.
TEST(LibrecArchive, HostWithOnlyThePublicHeaderLinksAndRuns) {
  const std::string command = std::string(LIBREC_PUBLIC_HOST) + " > /dev/null";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
