// Short English texts of the engine's error and warning codes (positive codes).
#pragma once

namespace tavro {
namespace rtc {

// The text of code; "" (never null) for a code the table does not hold. Static storage.
const char* getErrorDescriptionText(int code);

}  // namespace rtc
}  // namespace tavro
