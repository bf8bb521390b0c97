// Checks a recorder's output folder against what the talkers sent (test and demo tooling).
//
// The folder holds, per user, "<uid>_<UTC time>.mp4" (H.264, and the audio track in mixed mode;
// fragmented, so FFmpeg reads it also when the recorder never closed it), ".webm" (VP8) and
// ".aac" files, and "uid_<uid>_<UTC time>.txt" info files whose lines name each file's events
// ("<seconds> <file> create|close|cut|info ...|rotate ...|removed"; "cut": a failed write ended
// the file, which keeps what was written whole).
//
// Checks, each giving one verdict line:
//   info   always: every media file in the folder is listed by an info file of its user, and
//          every file listed (and not marked removed) exists; in mixing mode the AAC names may
//          be absent, as the mixed audio goes into the MP4.
//   h264   the user's MP4 files, in order, hold exactly the frames sent: the frame count equals
//          the sent record's (an Annex-B stream as the talker wrote it), and the elementary
//          stream FFmpeg extracts (-c copy -bsf:v h264_mp4toannexb) equals the sent bytes. On a
//          difference the verdict names the first frame that differs and how. Nothing is
//          normalised: a writer that changes bytes fails here.
//   vp8    the user's WebM files decode with no error (FFmpeg with -xerror -err_detect explode)
//          and hold as many frames as the sent IVF record.
//   tone   the user's AAC files (else its MP4 audio track) decode, and the dominant frequency
//          of the middle part (first and last 0.5 s skipped) is within the tolerance of the
//          tone sent. The frequency is the tone's pitch: the phase jumps a jitter buffer leaves
//          where it stretched or shortened the audio do not move it; a tone shifted throughout
//          (audio resampled at a wrong rate) reads shifted.
//   gap    the longest stretch without the user's tone (silence or a dropout), between the
//          first and the last 10 ms in which it is heard, is below the limit.
//
// In mixing mode the channel is one MP4 of the recorder's own uid: every user's picture composed
// by the host's layouts, every user's tone mixed into one AAC track. The mixed checks read the
// talkers' frame numbers back from each layout region of each decoded frame:
//   mixed video   one MP4, H.264 at the size and frame rate asked, every frame decoding cleanly.
//   mixed layout  each frame shows one of the layouts (the one whose regions read the most
//                 numbers); they come in the order sent, and each change holds from the next
//                 frame on: the frame after a layout's last shows the next one.
//   mixed uid     the user's numbers never go back, and its region reads in every frame of a
//                 layout that has it, from its first reading to its last.
//   mixed tones   the AAC track is 48 kHz and holds a spectral peak within the tolerance of
//                 each user's tone (measured before the first user leaves; each peak is read
//                 as the tone frequency is, see tone).
//   mixed leave   a user that leaves: its last picture stays no longer than a second before its
//                 region empties, its tone ends within a second of that last picture, and the
//                 others' numbers go on for a second after.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavro {
namespace tools {

// One user's place in the composed picture, relative to the canvas (0.0 .. 1.0), as the host's
// layout gives it.
struct MixRegion {
  uint32_t uid = 0;
  double x = 0;
  double y = 0;
  double width = 1;
  double height = 1;
};
using MixLayout = std::vector<MixRegion>;

struct MixedRequest {
  uint32_t uid = 0;                // the recorder's own uid, whose MP4 is the mixed one
  std::vector<MixLayout> layouts;  // in the order the host sent them
  int width = 0;                   // the mix size and rate asked; 0 leaves them unchecked
  int height = 0;
  double fps = 0;
  std::map<uint32_t, double> toneHz;  // uid -> the tone it sent
  std::set<uint32_t> leaving;         // users that leave while the recording goes on
};

struct CheckRequest {
  std::string folder;                    // the recording folder
  std::map<uint32_t, std::string> h264;  // uid -> the sent H.264 record (Annex-B)
  std::map<uint32_t, std::string> vp8;   // uid -> the sent VP8 record (IVF)
  std::map<uint32_t, double> toneHz;     // uid -> the tone sent
  double toneToleranceHz = 2.0;
  std::map<uint32_t, double> maxToneGapMs;  // uid -> the longest gap allowed in its tone
  std::string ffmpegProgram;  // empty: the ffmpeg found when the tool was built
  bool mixed = false;         // run the mixed checks of `mix`
  MixedRequest mix;
};

// Runs every check of the request; appends one verdict line per check to report (when given).
// True when every check passed.
bool checkRecording(const CheckRequest& request, std::string* report);

// The pieces, for tests and for callers that want one check.
namespace recording_check {

struct Verdict {
  bool passed = false;
  std::string line;  // "PASS ..." or "FAIL ..."
};

// mixedAudio: the AAC names listed may be absent (a mixing recorder's audio is in its MP4).
Verdict checkInfoFiles(const std::string& folder, bool mixedAudio = false);
Verdict checkH264(const std::string& folder, uint32_t uid, const std::string& sentPath, const std::string& ffmpeg);
Verdict checkVp8(const std::string& folder, uint32_t uid, const std::string& sentPath, const std::string& ffmpeg);
Verdict checkTone(const std::string& folder, uint32_t uid, double hz, double toleranceHz);
// fromMs: as longestToneGapMs.
Verdict checkToneGap(const std::string& folder, uint32_t uid, double hz, double maxGapMs, double fromMs = 0);

// The user's media files with the extension (".mp4"...), oldest first, as full paths.
std::vector<std::string> userFiles(const std::string& folder, uint32_t uid, const std::string& extension);

// The mixed checks, one verdict each (see above).
std::vector<Verdict> checkMixed(const std::string& folder, const MixedRequest& request);

// What a mixed MP4's video holds, frame by frame: the layout each frame shows (-1: none, or two
// equally) and the frame numbers its regions read.
struct MixedFrame {
  double seconds = 0;
  int layout = -1;
  std::map<uint32_t, int64_t> numbers;  // uid -> number, for the regions of that layout that read
};
struct MixedVideo {
  std::string codec;
  int width = 0;
  int height = 0;
  long decodeErrors = 0;
  std::vector<MixedFrame> frames;
};
bool readMixedVideo(const std::string& path, const std::vector<MixLayout>& layouts, MixedVideo* video,
                    std::string* error);
// The frame number drawn in a region of a luma plane; -1 when it does not read.
int64_t readRegionNumber(const uint8_t* y, int stride, int width, int height, const MixRegion& region);

// "UID:X,Y,W,H;UID:X,Y,W,H..." as a layout; false for anything else.
bool parseMixLayout(const std::string& text, MixLayout* layout);

// The `count` strongest spectral peaks of the samples (at least 20 Hz apart), each to well
// under 0.1 Hz for steady tones of a few seconds, strongest first. A tone spliced by a jitter
// buffer (phase jumps, short gaps) is read at its pitch when other tones lie over 150 Hz away.
std::vector<double> tonePeaks(const std::vector<float>& samples, int sampleRate, size_t count);

// The end, in seconds from the first sample, of the last 100 ms in which the tone of hz is heard
// at no less than a quarter of its usual level (the 90th percentile of the windows'); -1 when it
// never is. Other tones far enough apart do not count.
double toneLastHeardSeconds(const std::vector<float>& samples, int sampleRate, double hz);

// One access unit of an Annex-B stream: its bytes (start codes included) and its NAL units.
struct AccessUnit {
  size_t offset = 0;
  size_t size = 0;
  std::vector<int> nalTypes;
  std::vector<int> startCodeLengths;
};
// Splits an Annex-B stream into access units (a new unit starts at an AUD, SPS, PPS or SEI after
// a slice, or at a slice whose first macroblock is 0 after a slice).
std::vector<AccessUnit> splitAccessUnits(const std::string& stream);

// Frames of an IVF record, walked frame by frame (the header's count is not trusted); -1 with
// error for a file that is not IVF or ends inside a frame.
long countIvfFrames(const std::string& ivf, std::string* error);

// The files an info file's text names, and those of them it marks removed.
void parseInfoText(const std::string& text, std::vector<std::string>* listed, std::set<std::string>* removed);

// The frequency with the most energy in samples, to well under 0.1 Hz for a steady tone of a
// few seconds, also one spliced by a jitter buffer (its pitch, not the phase jumps at the
// splices); 0 when there are too few samples.
double dominantFrequency(const std::vector<float>& samples, int sampleRate);

// The longest stretch, in ms, in which the tone of hz is not heard, between the first and the
// last 10 ms window in which it is: a window hears it when the tone carries at least half of
// the window's power at no less than a third of its level over the recording (the 90th
// percentile of such windows). Silence and noise in its place alike are gaps; a recording in
// which it is never heard is one gap. fromMs: only what lies that long or more after the first
// window that hears it counts (a gap that began before counts from there).
double longestToneGapMs(const std::vector<float>& samples, int sampleRate, double hz, double fromMs = 0);

}  // namespace recording_check
}  // namespace tools
}  // namespace tavro
