// Counts the allocations of this test program: it replaces the global operator new and
// delete (every form, so that every pair matches) with malloc and free plus a counter.
#pragma once

#include <cstddef>

namespace TavroRTC {
namespace test {

// Allocations through any operator new since the program started.
size_t AllocationCount();
// False in a ThreadSanitizer build, whose runtime defines every operator new itself: nothing is
// replaced there and the count stays 0.
bool AllocationCounting();

}  // namespace test
}  // namespace TavroRTC
