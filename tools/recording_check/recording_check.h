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
//          every file listed (and not marked removed) exists.
//   h264   the user's MP4 files, in order, hold exactly the frames sent: the frame count equals
//          the sent record's (an Annex-B stream as the talker wrote it), and the elementary
//          stream FFmpeg extracts (-c copy -bsf:v h264_mp4toannexb) equals the sent bytes. On a
//          difference the verdict names the first frame that differs and how. Nothing is
//          normalised: a writer that changes bytes fails here.
//   vp8    the user's WebM files decode with no error (FFmpeg with -xerror -err_detect explode)
//          and hold as many frames as the sent IVF record.
//   tone   the user's AAC files (else its MP4 audio track) decode, and the dominant frequency
//          of the middle part (first and last 0.5 s skipped) is within the tolerance of the
//          tone sent.
//   gap    the longest stretch without the user's tone (silence or a dropout), between the
//          first and the last 10 ms in which it is heard, is below the limit.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavro {
namespace tools {

struct CheckRequest {
  std::string folder;                    // the recording folder
  std::map<uint32_t, std::string> h264;  // uid -> the sent H.264 record (Annex-B)
  std::map<uint32_t, std::string> vp8;   // uid -> the sent VP8 record (IVF)
  std::map<uint32_t, double> toneHz;     // uid -> the tone sent
  double toneToleranceHz = 2.0;
  std::map<uint32_t, double> maxToneGapMs;  // uid -> the longest gap allowed in its tone
  std::string ffmpegProgram;  // empty: the ffmpeg found when the tool was built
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

Verdict checkInfoFiles(const std::string& folder);
Verdict checkH264(const std::string& folder, uint32_t uid, const std::string& sentPath, const std::string& ffmpeg);
Verdict checkVp8(const std::string& folder, uint32_t uid, const std::string& sentPath, const std::string& ffmpeg);
Verdict checkTone(const std::string& folder, uint32_t uid, double hz, double toleranceHz);
Verdict checkToneGap(const std::string& folder, uint32_t uid, double hz, double maxGapMs);

// The user's media files with the extension (".mp4"...), oldest first, as full paths.
std::vector<std::string> userFiles(const std::string& folder, uint32_t uid, const std::string& extension);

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
// few seconds; 0 when there are too few samples.
double dominantFrequency(const std::vector<float>& samples, int sampleRate);

// The longest stretch, in ms, in which the tone of hz is not heard, between the first and the
// last 10 ms window in which it is: a window hears it when the tone carries at least half of
// the window's power at no less than a third of its level over the recording (the 90th
// percentile of such windows). Silence and noise in its place alike are gaps; a recording in
// which it is never heard is one gap.
double longestToneGapMs(const std::vector<float>& samples, int sampleRate, double hz);

}  // namespace recording_check
}  // namespace tools
}  // namespace tavro
