// The read-only queries the RTC layer sends to the chat-engine object: values that the parameter
// collection does not hold but that are computed on demand from the audio engine wrapper and the
// video engine (device lists, current devices, volumes, mixing-file positions, codecs, camera
// capabilities, video statistics text).
//
// The chat-engine object builds one helper for each query and drops it afterwards; the helper
// owns nothing and takes no lock (the RTC layer never overlaps the chat engine's operations).
// Answers are unformatted JSON text.
#pragma once

#include <cstddef>
#include <string>

namespace tavro {
namespace media {

class AudioEngineWrapper;
class IVideoEngine;
class MediaEngineParameterCollection;

class ChatEngineParameterHelper {
 public:
  // Any of the three may be null; a query that needs a missing one fails or leaves its part out.
  ChatEngineParameterHelper(AudioEngineWrapper* audio, IVideoEngine* video,
                            MediaEngineParameterCollection* collection)
      : audio_(audio), video_(video), collection_(collection) {}

  // One "che.*" query by its exact key: 0 with answer set to the JSON text of the value, or -22
  // (unknown or null key, missing engine, failed query) with answer untouched. args is read by
  // the device-name, camera-name and user-summary keys.
  int getParameter(const char* key, const char* args, std::string& answer);

  // A JSON query {"audioEngine":[...]}. The answer, with its terminator, is copied into buffer
  // when *length holds it; *length is set to the size the answer needs. A camera query copies
  // its text without terminator, at most *length bytes, and sets *length to the text's length.
  // 0; -1 for a null argument, a query without an "audioEngine" array (*length = 0) or a failed
  // print; -19 for a camera query without a video engine.
  int getParameters(const char* query, char* buffer, size_t* length);

 private:
  int answerDeviceList(bool playout, std::string& answer);
  int answerCurrentDevice(bool playout, std::string& answer);
  int answerDeviceName(bool playout, const char* args, std::string& answer);
  int answerCameraList(std::string& answer);
  int answerCameraId(std::string& answer);
  int answerCameraName(const char* args, std::string& answer);
  int answerUserSummary(const char* args, std::string& answer);
  int cameraQuery(const void* video, char* buffer, size_t* length);

  AudioEngineWrapper* audio_;
  IVideoEngine* video_;
  MediaEngineParameterCollection* collection_;
};

}  // namespace media
}  // namespace tavro
