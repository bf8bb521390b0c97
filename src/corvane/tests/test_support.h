// Fixtures for the media file tests: temporary folders, a settable clock, real
// H.264 (x264) and VP8 (libvpx) input, and FFmpeg to read the files back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media_sources/media_sources.h"

namespace corvane_test {

// A folder of its own per test, removed at the end; path ends with '/'.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

// The clock handed to MediaFile in tests: milliseconds set by the test.
uint64_t fakeClock();
void setFakeClock(uint64_t ms);
void advanceFakeClock(uint64_t ms);

// The x264, libvpx and tone sources are shared with the talker.
using tavro::media_sources::AccessUnit;
using tavro::media_sources::H264Source;
using tavro::media_sources::SineSource;
using tavro::media_sources::Vp8Source;

struct ProgramResult {
  int status = -1;
  std::string out;
};
ProgramResult runProgram(const std::vector<std::string>& argv);

// ffprobe -show_entries <entries> -of default=nw=1 for stream `stream`
// ("v:0", "a:0", ...): key=value pairs of that stream.
std::map<std::string, std::string> probeStream(const std::string& path, const std::string& stream,
                                               const std::string& entries);
// Frames FFmpeg decodes from stream `stream` (-count_frames), -1 on failure.
int probeDecodedFrames(const std::string& path, const std::string& stream);
// ffprobe's format name of the file, and any other entry of its format section.
std::string probeFormat(const std::string& path);
std::string probeFormatEntry(const std::string& path, const std::string& entry);
// Number of streams ffprobe sees.
int probeStreamCount(const std::string& path);
// ffprobe -show_entries stream_side_data=rotation for the video stream.
std::string probeRotation(const std::string& path);

struct PacketInfo {
  int stream = 0;
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t duration = 0;
  bool key = false;
  int size = 0;
  double time_base = 0;  // seconds per unit
};
struct StreamInfo {
  std::string codec;
  int width = 0;
  int height = 0;
  int sample_rate = 0;
  int channels = 0;
  int64_t duration = 0;  // the stream's length in its time base (0 when not known)
};
// All packets of the file in file order, and its streams. False when FFmpeg
// cannot open it.
bool readPackets(const std::string& path, std::vector<PacketInfo>* packets,
                 std::vector<StreamInfo>* streams);
// Decodes the first audio stream to mono float samples.
bool decodeAudio(const std::string& path, std::vector<float>* samples, int* sample_rate);
// One decoded 4:2:0 picture, planes without padding (chroma rounded up).
struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> planes[3];
  int plane_width(int p) const { return p == 0 ? width : (width + 1) / 2; }
  // Mean of plane p over the rectangle, in that plane's own coordinates.
  double mean(int p, int x, int y, int w, int h) const;
};
// Decodes every picture of the first video stream (8-bit 4:2:0 only).
bool decodeVideoFrames(const std::string& path, std::vector<DecodedPicture>* frames);

// Frequency of a sine by its upward zero crossings.
double zeroCrossingFrequency(const std::vector<float>& samples, int sample_rate);

// "<uid>_<17 digits><extension>"
bool isMediaFileName(const std::string& name, const std::string& uid, const std::string& extension);

std::vector<std::string> listFiles(const std::string& dir, const std::string& extension);
std::vector<std::string> readLines(const std::string& path);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
// How often text occurs in the file at path.
size_t countInFile(const std::string& path, const std::string& text);
// Polls until the file at path contains `text`; false after timeout_ms.
bool waitForLine(const std::string& path, const std::string& text, int timeout_ms);
void writeFile(const std::string& path, const std::string& bytes);

// A 32-character app ID.
extern const char kAppId[];

// Fake clocks of the snapshot tests: stream time starts at kTick0 on the
// fake monotonic clock, wall time at kWall0 seconds.
constexpr uint64_t kTick0 = 2000000;
constexpr uint64_t kWall0 = 1500000000;
uint64_t fakeWallClock();
// The same wall clock in milliseconds, for file names.
uint64_t fakeWallClockMs();
// "<uid>_<local YYYYMMDDhhmmss>.jpg": the snapshot taken at that wall time.
std::string snapshotName(uint32_t uid, uint64_t wall_seconds);

// The 36 bytes of the first "tkhd" box's matrix, as nine big-endian values.
bool readTkhdMatrix(const std::string& path, int32_t matrix[9]);

}  // namespace corvane_test
