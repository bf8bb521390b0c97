// Helpers of the recording checker shared by its source files only.
#pragma once

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "recording_check.h"

namespace tavro {
namespace tools {
namespace recording_check {
namespace internal {

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// The file opened through FFmpeg with its streams read; empty with error when it cannot be.
FormatPtr openInput(const std::string& path, std::string* error);

// Decodes the file's first audio stream to mono (channels averaged); false with error.
bool decodeAudio(const std::string& path, std::vector<float>* samples, int* sampleRate, std::string* error);

// Verdicts with their "PASS " or "FAIL " prefix.
Verdict pass(const std::string& text);
Verdict fail(const std::string& text);

}  // namespace internal
}  // namespace recording_check
}  // namespace tools
}  // namespace tavro
