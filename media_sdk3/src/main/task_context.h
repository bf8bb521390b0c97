// Units of work registered in the RTC context's task table by a fixed id.
#pragma once

#include <cstdint>

#include "main/rtc_parameter.h"

namespace tavro {
namespace rtc {

// The call context's id.
constexpr int kCallTaskContextId = 2;

}  // namespace rtc
}  // namespace tavro
