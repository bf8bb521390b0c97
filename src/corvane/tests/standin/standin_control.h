// The stand-in client stack for the recorder's tests: an RTC engine and the
// media engine's exports behind the same headers as the real stack. It
// records every call in order and plays a script of channel events and media
// once the channel is joined.
//
// Scripting (process tests set the environment, in-process tests may call
// set_script instead):
//   CORVANE_STANDIN_SCRIPT  path of a script file; without one the script is
//                           "join_success".
//   CORVANE_STANDIN_CALLS   path of a file to which every call line is
//                           appended (one write per line, so a killed process
//                           leaves whole lines).
// Script lines (one command each, '#' starts a comment), run in order on
// "RtcEngineNotificationThread" after joinChannel succeeded:
//   join_success [elapsed]         onJoinChannelSuccess(channel, uid, elapsed)
//   rejoin_success [elapsed]       onRejoinChannelSuccess
//   sleep <ms>
//   user_joined <uid> [elapsed]    onUserJoined
//   user_offline <uid> [reason]    onUserOffline (0 quit, 1 dropped, 2 audience)
//   stats <users>                  one onRtcStats with that user count
//   stats_every <ms> <users>       onRtcStats every ms (0 stops), also after
//                                  the script's end
//   mute_video|enable_video|enable_local_video <uid> <0|1>
//   first_video <uid> <w> <h>      onFirstRemoteVideoDecoded
//   error <code> [message]  /  warning <code> [message]
//   trace <level> <message>        onLogPrint, once setLogCallback(true) was called
//   h264|vp8 <uid> <frames> [interval_ms=40] [width=320] [height=240]
//       a media thread asks the file observer for getFile(uid) and writes
//       real x264 / libvpx access units (uid 0: writeSentVideoFrame)
//   pcm <uid> <blocks> [interval_ms=10]
//       10 ms blocks of a 48 kHz mono sine to getFile(uid) (enableAudio
//       first; uid 0: writeSentAudioFrame) and to the audio frame observer
//   stop_audio|stop_video <uid>  /  rotation <uid> <degrees>
//   wait_media                     waits for the media threads to finish
// The mixing path (the registered frame observers):
//   capture <frames> [fps]
//       a capture thread at the frame rate (default: that of the video
//       profile set with setVideoProfileEx) hands profile-sized I420 frames
//       to deliverCapturedFrame, encodes what it leaves with x264 and writes
//       it to getFile(0)'s writeSentVideoFrame
//   picture <uid> <frames> <rgb> [interval_ms=40] [width=320] [height=240]
//           [rotation=0] [rgb_bottom=rgb]
//       deliverRenderFrame with a width x height picture, upright after
//       turning clockwise by rotation: its top half in colour 0xRRGGBB, its
//       bottom half in rgb_bottom (JFIF full-range YUV)
//   mix_audio <blocks> <uid> [uid...]
//       the audio device: each 10 ms step first the playout frames (each
//       user's sine by deliverUserPlaybackFrame, their sum by
//       deliverPlaybackFrame), then a silent captured frame through
//       deliverRecordedFrame, whose block then goes to getFile(0)'s
//       writeSentAudioFrame (getFile(0)'s enableAudio first)
//   wait_log <text>                waits (up to 30 s) until the recorder's
//                                  recording_sys.log in the engine's data
//                                  folder holds the text
#pragma once

#include <string>
#include <vector>

#include "ICMFile.h"
#include "IMediaFrameObserver.h"

namespace corvane_standin {

// Every call so far, in order, e.g. "p1.setBool(che.audienceMode, true)".
std::vector<std::string> calls();
void clear_calls();
// In-process tests: the script for the next joins (empty: back to the
// environment or the default).
void set_script(const std::string& text);
// The last secret given to setEncryptionSecret; the call lines carry only
// its length.
std::string encryption_secret();

// Used by the stand-in itself.
void record(const std::string& line);
std::string script_text();
TavroRTC::ICMFileObserver* file_observer();
tavro::media::IAudioFrameObserver* audio_observer();
tavro::media::IVideoFrameObserver* video_observer();
void set_encryption_secret(const std::string& secret);
// The local video profile last given to setVideoProfileEx.
struct video_profile {
  int width = 0;
  int height = 0;
  int fps = 0;
};
void set_video_profile(const video_profile& profile);
video_profile current_video_profile();

}  // namespace corvane_standin
