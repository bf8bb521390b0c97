// The RTC stack's start-up: one call fills the process-wide maker table (rtc_object_makers.h)
// with every object a real call of the engine needs: the peer table and its offline states, the
// sent-packet caches, the VOS controller with its channel lookup client, media-server selector and
// media-server links, the report service, call reporter, call statistics and log reporter.
//
// The media-engine bridge is not among them: whoever links the media engine installs it with
// che::installChatEngineMaker() and its binding. No peer-to-peer path or send-side bitrate
// controller is built, so those entries stay empty (absent).
//
// Call it before the first engine is created; calling it again gives the same table (it must not
// run while an engine runs, as the table is read without a lock).
#pragma once

namespace tavro {
namespace rtc {

void installRtcObjectMakers();

}  // namespace rtc
}  // namespace tavro
