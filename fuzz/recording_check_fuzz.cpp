// The recording checker's readers of the files it is given: a sent H.264 record split into access
// units, a sent VP8 record walked as IVF, and an info file's text. Byte 0 picks the reader.
// Must hold: access units are contiguous, cover the stream and have one start-code length per NAL
// type; an IVF count is -1 with a reason or fits the bytes; every listed or removed name is a
// word of the text.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "recording_check.h"

namespace rc = tavro::tools::recording_check;

std::vector<std::string> tavroFuzzSeeds() {
  const std::string sc4("\0\0\0\1", 4), sc3("\0\0\1", 3);
  std::string ivf = std::string("DKIF\0\0\x20\0VP80\xA0\0\x78\0", 16) + std::string(16, '\0');
  ivf += std::string("\3\0\0\0", 4) + std::string(8, '\0') + "abc";
  return {
      std::string(1, '\0') + sc4 + "\x67\x42" + sc4 + "\x68\xCE" + sc3 + "\x06\x05" + sc3 + "\x65\x88" + sc4 +
          "\x41\x9A" + sc3 + "\x41\x22" + sc4 + "\x09\xF0",
      std::string(1, '\1') + ivf,
      std::string(1, '\2') + "0.000 1_20261214101010000.mp4 create \n0.000 1_20261214101010000.mp4 info width=320 "
                             "height=180 rotation=0\n3.000 1_20261214101010000.mp4 close \n3.000 "
                             "1_20261214101010000.mp4 removed \n",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const std::vector<rc::AccessUnit> units = rc::splitAccessUnits(bytes);
      size_t next = 0;
      for (const rc::AccessUnit& u : units) {
        FUZZ_CHECK(u.offset == next, "unit at %zu, expected %zu", u.offset, next);
        FUZZ_CHECK(u.nalTypes.size() == u.startCodeLengths.size(), "one start code per NAL");
        next = u.offset + u.size;
      }
      FUZZ_CHECK(next == bytes.size(), "units cover %zu of %zu bytes", next, bytes.size());
      break;
    }
    case 1: {
      std::string error;
      const long frames = rc::countIvfFrames(bytes, &error);
      FUZZ_CHECK(frames >= 0 ? error.empty() : !error.empty(), "count %ld with error '%s'", frames, error.c_str());
      FUZZ_CHECK(frames < 0 || static_cast<size_t>(frames) * 12 + 32 <= bytes.size(), "%ld frames", frames);
      break;
    }
    default: {
      std::vector<std::string> listed;
      std::set<std::string> removed;
      rc::parseInfoText(bytes, &listed, &removed);
      for (const std::string& name : listed) {
        FUZZ_CHECK(!name.empty() && bytes.find(name) != std::string::npos, "listed a name not in the text");
      }
      for (const std::string& name : removed) FUZZ_CHECK(bytes.find(name) != std::string::npos, "removed a name");
      break;
    }
  }
  return 0;
}
