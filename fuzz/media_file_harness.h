// Drives one MediaFile through a sequence of records from the fuzz input, the way PeerStream
// does, into a scratch recording folder, and then checks what it left there: every MP4 and WebM
// file opens with a stream and reads to its end with FFmpeg's demuxer, and every AAC file is whole ADTS frames. The
// folder is emptied after each input.
//
// Input: byte 0 = settings (bit 0: mixedVideoAudio); then records of u8 operation, u8 clock
// step in ms, u8 frame type, u8 picture size (high nibble x 64 = width, low nibble x 64 =
// height, 0 = none given), u16 data length and the data. What an operation does is the target's.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvane/aac_encoder.h"
#include "corvane/media_file.h"
#include "fuzz_support.h"
#include "quiet_logs.h"

namespace tavro {
namespace fuzz {

// Monotonic and wall clocks that the input advances.
inline uint64_t& fake_ms() {
  static uint64_t ms = 1000;
  return ms;
}
inline uint64_t fake_clock() { return fake_ms(); }
inline uint64_t fake_wall_clock() { return 1700000000000ull + fake_ms(); }

struct media_record {
  uint8_t op = 0;
  uint8_t frame_type = 0;
  int width = 0;
  int height = 0;
  const uint8_t* data = nullptr;
  int length = 0;
};

// The scratch recording folder, in memory where the system offers it.
inline const std::string& scratch_dir() {
  static std::string dir = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = base + "/tavro-fuzz-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const char* made = mkdtemp(buf.data());
    FUZZ_CHECK(made != nullptr, "no scratch folder under %s", base.c_str());
    // Emptied after every input; the folder itself goes when the run ends.
    static std::string made_path = made;
    std::atexit([] { rmdir(made_path.c_str()); });
    return std::string(made) + "/";
  }();
  return dir;
}

inline std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

inline bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// ADTS frames of 48 kHz mono AAC-LC tile buf exactly.
inline void check_adts(const uint8_t* buf, size_t n, const char* what) {
  size_t at = 0;
  while (at < n) {
    FUZZ_CHECK(n - at >= static_cast<size_t>(recording::kAdtsHeaderSize), "%s: cut header at %zu",
               what, at);
    const uint8_t* f = buf + at;
    FUZZ_CHECK(f[0] == 0xFF && (f[1] & 0xF6) == 0xF0, "%s: no ADTS sync at %zu", what, at);
    const size_t len = static_cast<size_t>((f[3] & 3) << 11 | f[4] << 3 | f[5] >> 5);
    FUZZ_CHECK(len > static_cast<size_t>(recording::kAdtsHeaderSize) && len <= n - at,
               "%s: frame of %zu bytes at %zu of %zu", what, len, at, n);
    at += len;
  }
}

inline void check_container(const std::string& path) {
  AVFormatContext* ctx = nullptr;
  int r = avformat_open_input(&ctx, path.c_str(), nullptr, nullptr);
  FUZZ_CHECK(r == 0, "FFmpeg cannot open %s (%d)", path.c_str(), r);
  FUZZ_CHECK(ctx->nb_streams > 0, "no stream in %s", path.c_str());
  AVPacket* pkt = av_packet_alloc();
  while ((r = av_read_frame(ctx, pkt)) >= 0) av_packet_unref(pkt);
  FUZZ_CHECK(r == AVERROR_EOF, "FFmpeg stops reading %s before its end (%d)", path.c_str(), r);
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
}

// Checks and removes everything the media file left.
inline void check_and_clear_outputs() {
  const std::string& dir = scratch_dir();
  for (const std::string& name : files_in(dir)) {
    const std::string path = dir + name;
    if (ends_with(name, ".mp4") || ends_with(name, ".webm")) {
      check_container(path);
    } else if (ends_with(name, ".aac")) {
      std::vector<uint8_t> bytes;
      if (FILE* f = fopen(path.c_str(), "rb")) {
        uint8_t chunk[65536];
        size_t got;
        while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
        fclose(f);
      }
      check_adts(bytes.data(), bytes.size(), path.c_str());
    }
    unlink(path.c_str());
  }
}

inline void init_media_target() {
  quiet_base_logs();
  av_log_set_level(AV_LOG_QUIET);
  recording::MediaFile::setRecordingDir(scratch_dir());
}

// Runs the records of one input through a fresh MediaFile; `apply` does one record.
template <typename Apply>
void run_media_file(const uint8_t* data, size_t size, Apply apply) {
  input_reader in(data, size);
  const uint8_t settings = in.u8();
  recording::MediaFile::setMixedVideoAudio((settings & 1) != 0);
  fake_ms() = 1000;
  {
    recording::MediaFile file(1234, "", &fake_clock, &fake_wall_clock);
    while (!in.empty()) {
      media_record r;
      r.op = in.u8();
      fake_ms() += in.u8();
      r.frame_type = in.u8();
      const uint8_t dims = in.u8();
      r.width = (dims >> 4) * 64;
      r.height = (dims & 0x0F) * 64;
      size_t got = 0;
      r.data = in.bytes(in.u16(), &got);
      r.length = static_cast<int>(got);
      // A heap copy of exactly the record: a read past it is caught.
      std::vector<uint8_t> copy(r.data, r.data + got);
      r.data = copy.data();
      apply(file, r);
    }
  }
  check_and_clear_outputs();
}

}  // namespace fuzz
}  // namespace tavro
