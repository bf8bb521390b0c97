// libevent's locks in this test program are made by checked_locks.cpp, so the sanitizers see a
// lock that libevent takes after freeing it.
#pragma once

namespace tavro {
namespace commons {
namespace testing {

// False when libevent's locks were set up before the test program could install its own.
bool checked_locks_installed();

}  // namespace testing
}  // namespace commons
}  // namespace tavro
