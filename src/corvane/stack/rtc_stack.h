// The recorder's start-up of the real client stack: the RTC stack's makers of the call objects,
// the chat-engine bridge, and the bridge's binding to the media engine linked into the program.
#pragma once

namespace tavro {
namespace recording {

// Fills the process-wide maker table and binds the bridge to the media engine. Call once, on the
// main thread, before the first RTC engine is created; later calls change nothing. 0, or -1 when
// the media engine's exported functions are missing from the program.
int install_rtc_stack();

}  // namespace recording
}  // namespace tavro
