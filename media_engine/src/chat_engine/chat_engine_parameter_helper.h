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

struct cJSON;

namespace tavro {
namespace media {

class AudioEngineWrapper;
class ChatEngine;
class IVideoEngine;
class MediaEngineParameterCollection;

class ChatEngineParameterHelper {
 public:
  // Any of the three may be null; a query that needs a missing one fails or leaves its part out.
  ChatEngineParameterHelper(AudioEngineWrapper* audio, IVideoEngine* video,
                            MediaEngineParameterCollection* collection)
      : audio_(audio), video_(video), collection_(collection) {}
  // Over a chat-engine object: its wrapper, video engine and collection.
  explicit ChatEngineParameterHelper(ChatEngine* chatEngine);

  // The chat-engine object the helper was built over, or null.
  ChatEngine* chatEngine() const { return chatEngine_; }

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

  // The legacy setters the chat-engine object forwards: values are set only through the
  // collection's JSON parameters, so these answer -22 and change nothing.
  int setBoolParameter(const char* key, bool value);
  int setIntParameter(const char* key, int value);
  int setNumberParameter(const char* key, double value);
  int setStringParameter(const char* key, const char* value);
  int setObjectParameter(const char* key, const char* value);

 private:
  int answerDeviceList(bool playout, std::string& answer);
  int answerCurrentDevice(bool playout, std::string& answer);
  int answerDeviceName(bool playout, const char* args, std::string& answer);
  int answerCameraList(std::string& answer);
  int answerCameraId(std::string& answer);
  int answerCameraName(const char* args, std::string& answer);
  int answerUserSummary(const char* args, std::string& answer);
  int cameraQuery(const void* video, char* buffer, size_t* length);

  ChatEngine* chatEngine_ = nullptr;  // not owned; null when built over the parts
  // The answer object getParameters fills; it belongs to the answer document, which is freed
  // after printing, and is null outside getParameters.
  cJSON* m_result = nullptr;
  // What the queries read: the chat engine's wrapper, video engine and collection.
  AudioEngineWrapper* audio_;
  IVideoEngine* video_;
  MediaEngineParameterCollection* collection_;
};

}  // namespace media
}  // namespace tavro
