// Counts the allocations of this test program: it replaces the global operator new and
// delete (every form, so that every pair matches) with malloc and free plus a counter.
#pragma once

#include <cstddef>

namespace TavroRTC {
namespace test {

// Allocations through any operator new since the program started.
size_t AllocationCount();

}  // namespace test
}  // namespace TavroRTC
