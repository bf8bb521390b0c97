/*
 * Turns reads of the audio and video engines into JSON text. There are two ways in: getParameter
 * compares one "che.*" key and writes one JSON value, while getParameters takes a JSON document
 * whose "audioEngine" array lists several names and collects the answers in one object. Both use
 * the same small read functions, which copy the engines' fixed text buffers into strings and
 * report a missing engine as a failure. Finished cJSON trees pass to helperPrint, which frees
 * them, so nobody may use a tree after that. The setters accept nothing.
 */
#include "chat_engine/chat_engine_parameter_helper.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "IConfigEngine.h"
#include "chat_engine/audio_engine_wrapper.h"
#include "chat_engine/chat_engine.h"
#include "chat_engine/json_node.h"
#include "chat_engine/media_engine_parameter_collection.h"
#include "chat_engine/video_engine.h"
#include "chat_engine/video_statistics.h"
#include "chat_engine_result.h"
#include "system_wrappers/interface/trace.h"

namespace tavro {
namespace media {

namespace {

using TavroRTC::Trace;

// A camera query without a video engine.
constexpr int kHelperNoVideoEngine = -19;
// Device texts of the audio engine and camera texts of the video engine, terminator included.
constexpr int kHelperDeviceTextSize = 128;
constexpr int kHelperCameraTextSize = 512;

// ---- Every read of the audio side, over the wrapper's engine views. Each answers as the
// wrapper's own operation does: -1 (or a negative value) while the engine is missing.

TavroRTC::ChEHardware* helperHardware(AudioEngineWrapper* audio) {
  return audio ? audio->hardwareView() : nullptr;
}

// Callers start count at 0 and use it after a result of 0, since a missing hardware view leaves it
// unwritten.
int helperDeviceCount(AudioEngineWrapper* audio, bool playout, int& count) {
  TavroRTC::ChEHardware* hardware = helperHardware(audio);
  if (!hardware) return kChatEngineFailed;
  return playout ? hardware->GetNumOfPlayoutDevices(count)
                 : hardware->GetNumOfRecordingDevices(count);
}

// name and id are assigned only on success. The buffers start zeroed and their last byte is set to
// zero afterwards, so a text that fills all 128 bytes is cut to 127 characters instead of being
// read past its end.
int helperDeviceName(AudioEngineWrapper* audio, bool playout, int index, std::string& name,
                     std::string& id) {
  TavroRTC::ChEHardware* hardware = helperHardware(audio);
  if (!hardware) return kChatEngineFailed;
  char nameText[kHelperDeviceTextSize] = {};
  char idText[kHelperDeviceTextSize] = {};
  const int result = playout ? hardware->GetPlayoutDeviceName(index, nameText, idText)
                             : hardware->GetRecordingDeviceName(index, nameText, idText);
  if (result != 0) return result;
  nameText[kHelperDeviceTextSize - 1] = '\0';
  idText[kHelperDeviceTextSize - 1] = '\0';
  name = nameText;
  id = idText;
  return 0;
}

// id keeps its old value on failure. answerCurrentDevice relies on the result code, not on the
// text, to tell a failed read from an empty id.
int helperCurrentDevice(AudioEngineWrapper* audio, bool playout, std::string& id) {
  TavroRTC::ChEHardware* hardware = helperHardware(audio);
  if (!hardware) return kChatEngineFailed;
  char idText[kHelperDeviceTextSize] = {};
  const int result = playout ? hardware->GetCurrentPlayoutDevice(idText)
                             : hardware->GetCurrentRecordingDevice(idText);
  if (result != 0) return result;
  idText[kHelperDeviceTextSize - 1] = '\0';
  id = idText;
  return 0;
}

// 0 when the wrapper writes nothing.
int helperVolume(AudioEngineWrapper* audio, bool speaker) {
  int volume = 0;
  if (audio) {
    if (speaker) {
      audio->getSpeakerVolume(volume);
    } else {
      audio->getMicrophoneVolume(volume);
    }
  }
  return volume;
}

// The far-end file's reads.
enum HelperFileRead {
  kHelperFileDuration,
  kHelperFilePosition,
  kHelperFileRemaining,
  kHelperFileVolume
};

// The wrapper's getters answer -1 without the engine.
int64_t helperFileRead(AudioEngineWrapper* audio, HelperFileRead read) {
  if (!audio) return -1;
  switch (read) {
    case kHelperFileDuration:
      return audio->getMixingFileLengthMs();
    case kHelperFilePosition:
      return audio->getMixingFilePlayedMs();
    // Mind the crossed names: the key "che.audio.get_mixing_file_position" leads to this case,
    // while kHelperFilePosition stands for the played time.
    case kHelperFileRemaining:
      return audio->getMixingFilePosition();
    case kHelperFileVolume:
      return audio->getFileAsPlayoutVolume();
  }
  // Reached when read holds a value outside the four enumerators; the callers then treat it like a
  // missing engine.
  return -1;
}

// 0.0 .. 1.0; -1.0 without the engine.
float helperEffectsVolume(AudioEngineWrapper* audio) {
  return audio ? audio->getEffectsVolume() : -1.0f;
}

int helperRecordSignalVolume(AudioEngineWrapper* audio) {
  return audio ? audio->getRecordSignalVolume() : -1;
}

int helperCodecCount(AudioEngineWrapper* audio) {
  TavroRTC::ChECodec* codec = audio ? audio->codecView() : nullptr;
  return codec ? codec->NumOfCodecs() : kChatEngineFailed;
}

// Builds one line for a codec: a plname of "ISAC" with plfreq 16000 and rate 32000 gives "ISAC
// Freq:16000 Rate:32000". plname is terminated by force because %s reads up to the first zero, and
// snprintf cuts the line at 95 characters.
int helperCodecDescription(AudioEngineWrapper* audio, int index, std::string& text) {
  TavroRTC::ChECodec* codec = audio ? audio->codecView() : nullptr;
  if (!codec) return kChatEngineFailed;
  TavroRTC::ChECodec::CodecInst inst;
  if (codec->GetCodec(index, inst) != 0) return kChatEngineFailed;
  inst.plname[sizeof(inst.plname) - 1] = '\0';
  char line[96];
  snprintf(line, sizeof(line), "%s Freq:%d Rate:%d", inst.plname, inst.plfreq, inst.rate);
  text = line;
  return 0;
}

// ---- The video engine's per-user line (the one place to switch when it moves).

bool helperUserSummary(IVideoEngine* video, uint32_t uid, std::string& text) {
  return video->userVideoSummary(uid, text);
}

// ---- JSON answers.

std::string helperPrint(cJSON* item) {
  // The argument true makes the node the owner of item, so the whole tree is freed when this
  // function returns.
  JsonNode node(item, true);
  return node.toString(false);
}

// Takes over item whether or not it succeeds. A null item, from a failed allocation or a device
// list with nothing to show, becomes kChatEngineInvalidArgument, so callers can pass a creation
// result straight in. answer is written only when there is text to give.
int helperAnswer(cJSON* item, std::string& answer) {
  if (!item) return kChatEngineInvalidArgument;
  std::string text = helperPrint(item);
  if (text.empty()) return kChatEngineInvalidArgument;
  answer = std::move(text);
  return kChatEngineOk;
}

int helperNumber(double value, std::string& answer) {
  return helperAnswer(cJSON_CreateNumber(value), answer);
}

// The answer is JSON, not the bare text: an id of mic1 comes back with its quotation marks, and
// special characters are escaped.
int helperString(const std::string& value, std::string& answer) {
  return helperAnswer(cJSON_CreateString(value.c_str()), answer);
}

int helperBool(bool value, std::string& answer) {
  return helperAnswer(cJSON_CreateBool(value ? 1 : 0), answer);
}

// [index, unique id, display name].
cJSON* helperEntry(int index, const std::string& id, const std::string& name) {
  // The id goes before the name, the reverse of the order in which helperDeviceName fills its
  // arguments. Both are strings, so a mix-up would still compile. The caller owns the returned
  // entry.
  cJSON* entry = cJSON_CreateArray();
  if (!entry) return nullptr;
  cJSON_AddItemToArray(entry, cJSON_CreateNumber(index));
  cJSON_AddItemToArray(entry, cJSON_CreateString(id.c_str()));
  cJSON_AddItemToArray(entry, cJSON_CreateString(name.c_str()));
  return entry;
}

// The device entries of every device that has a name; null when the count query fails or counts
// no device. With keepEmpty false, also null when no device has a name.
cJSON* helperDeviceEntries(AudioEngineWrapper* audio, bool playout, bool keepEmpty) {
  int count = 0;
  if (helperDeviceCount(audio, playout, count) != 0 || count <= 0) return nullptr;
  cJSON* list = cJSON_CreateArray();
  if (!list) return nullptr;
  for (int index = 0; index < count; ++index) {
    std::string name, id;
    // A skipped device leaves a gap in the indexes: if device 1 of 3 has no readable name, the
    // list holds entries 0 and 2. The entry's own index, not its place in the list, is what the
    // name queries take.
    if (helperDeviceName(audio, playout, index, name, id) != 0) continue;
    cJSON_AddItemToArray(list, helperEntry(index, id, name));
  }
  // getParameters passes false so that a member without devices is left out; answerDeviceList
  // passes true and may answer with an empty array.
  if (!keepEmpty && cJSON_GetArraySize(list) == 0) {
    cJSON_Delete(list);
    return nullptr;
  }
  return list;
}

// Element 0 of a JSON array text, -1 when missing.
int helperIndexArgument(const char* args) {
  // args is a JSON array text, so "[2]" gives 2. The callers refuse a negative index, which also
  // covers the -1 of a missing element.
  JsonNode node(args);
  return node.intAt(0, -1);
}

// The value of a string entry; empty when unreadable.
std::string helperStoredText(config::IParameter* parameter) {
  std::string text;
  // A failed read may leave something in text, so it is cleared; callers then have a single test,
  // empty, for no stored choice.
  if (!MediaEngineParameterCollection::readString(parameter, text)) text.clear();
  return text;
}

void helperClearStoredText(config::IParameter* parameter) {
  // Null comes from answerCurrentDevice when there is no collection.
  if (!parameter) return;
  config::AnyValue empty;
  empty.setString("");
  parameter->setValue(empty, true);
}

}  // namespace

// Copies the engine pointers as they are now: audio is null before initialize, and video is null
// before a video start. terminate deletes both engines, so a helper must not be kept across calls;
// ChatEngine makes a new one for each request.
ChatEngineParameterHelper::ChatEngineParameterHelper(ChatEngine* chatEngine)
    : chatEngine_(chatEngine),
      audio_(chatEngine ? chatEngine->getAudioEngine() : nullptr),
      video_(chatEngine ? chatEngine->getVideoEngine() : nullptr),
      collection_(chatEngine ? chatEngine->context()->parameters : nullptr) {}

// None of the five setters looks at its key or value; each answers kChatEngineInvalidArgument, so
// nothing can be changed through this class's set methods.
int ChatEngineParameterHelper::setBoolParameter(const char*, bool) {
  return kChatEngineInvalidArgument;
}
int ChatEngineParameterHelper::setIntParameter(const char*, int) {
  return kChatEngineInvalidArgument;
}
int ChatEngineParameterHelper::setNumberParameter(const char*, double) {
  return kChatEngineInvalidArgument;
}
int ChatEngineParameterHelper::setStringParameter(const char*, const char*) {
  return kChatEngineInvalidArgument;
}
int ChatEngineParameterHelper::setObjectParameter(const char*, const char*) {
  return kChatEngineInvalidArgument;
}

// No device at all, or a failed count, gives kChatEngineInvalidArgument, whereas devices that
// exist but have no readable name give success with an empty array.
int ChatEngineParameterHelper::answerDeviceList(bool playout, std::string& answer) {
  if (!audio_) return kChatEngineInvalidArgument;
  // Devices whose name query fails are left out; the list may then be empty.
  return helperAnswer(helperDeviceEntries(audio_, playout, true), answer);
}

// This query has a side effect: it empties the stored id in the collection. Two calls in a row can
// therefore give different ids, and any other reader of that entry finds it empty afterwards.
int ChatEngineParameterHelper::answerCurrentDevice(bool playout, std::string& answer) {
  if (!audio_) return kChatEngineInvalidArgument;
  config::IParameter* stored = nullptr;
  if (collection_) {
    stored = playout ? collection_->audio_set_playback_device.parameter
                     : collection_->audio_set_recording_device.parameter;
  }
  // A device chosen by id is reported once; after that the engine's current one.
  std::string id = helperStoredText(stored);
  helperClearStoredText(stored);
  if (id.empty() && helperCurrentDevice(audio_, playout, id) != 0) {
    return kChatEngineInvalidArgument;
  }
  return helperString(id, answer);
}

// The answer is the whole entry of index, id and name, in the same form as an element of the
// device list, and not the bare name.
int ChatEngineParameterHelper::answerDeviceName(bool playout, const char* args,
                                                std::string& answer) {
  if (!audio_) return kChatEngineInvalidArgument;
  const int index = helperIndexArgument(args);
  std::string name, id;
  if (index < 0 || helperDeviceName(audio_, playout, index, name, id) != 0) {
    return kChatEngineInvalidArgument;
  }
  return helperAnswer(helperEntry(index, id, name), answer);
}

// Stricter than the audio lists: if no camera can be described, the query fails instead of
// answering with an empty array.
int ChatEngineParameterHelper::answerCameraList(std::string& answer) {
  if (!video_) return kChatEngineInvalidArgument;
  const int count = video_->numberOfCaptureDevices();
  if (count <= 0) return kChatEngineInvalidArgument;
  cJSON* list = cJSON_CreateArray();
  if (!list) return kChatEngineInvalidArgument;
  for (int index = 0; index < count; ++index) {
    char name[kHelperCameraTextSize] = {};
    char id[kHelperCameraTextSize] = {};
    // Cameras that cannot be read are skipped but the others keep their engine index, which
    // answerCameraName expects back.
    if (video_->getCaptureDevice(index, name, sizeof(name), id, sizeof(id)) != 0) continue;
    name[sizeof(name) - 1] = '\0';
    id[sizeof(id) - 1] = '\0';
    cJSON_AddItemToArray(list, helperEntry(index, id, name));
  }
  if (cJSON_GetArraySize(list) == 0) {
    cJSON_Delete(list);
    return kChatEngineInvalidArgument;
  }
  return helperAnswer(list, answer);
}

int ChatEngineParameterHelper::answerCameraId(std::string& answer) {
  if (!video_) return kChatEngineInvalidArgument;
  // The camera the host chose stays the answer until it chooses another.
  std::string id =
      collection_ ? helperStoredText(collection_->video_local_camera_id.parameter) : std::string();
  // The engine is asked only when no id is stored, so a stored choice is never overwritten by the
  // engine's current camera. The text from getCaptureDeviceName is used here as the id.
  if (id.empty() && !video_->getCaptureDeviceName(id)) return kChatEngineInvalidArgument;
  return helperString(id, answer);
}

int ChatEngineParameterHelper::answerCameraName(const char* args, std::string& answer) {
  if (!video_) return kChatEngineInvalidArgument;
  const int index = helperIndexArgument(args);
  if (index < 0) return kChatEngineInvalidArgument;
  char name[kHelperCameraTextSize] = {};
  char id[kHelperCameraTextSize] = {};
  if (video_->getCaptureDevice(index, name, sizeof(name), id, sizeof(id)) != 0) {
    return kChatEngineInvalidArgument;
  }
  name[sizeof(name) - 1] = '\0';
  id[sizeof(id) - 1] = '\0';
  return helperAnswer(helperEntry(index, id, name), answer);
}

int ChatEngineParameterHelper::answerUserSummary(const char* args, std::string& answer) {
  if (!video_ || !args) return kChatEngineInvalidArgument;
  // A decimal uid as "%d" reads it; text that does not start with a number, or a number out of
  // range, names no user.
  errno = 0;
  char* end = nullptr;
  const long value = strtol(args, &end, 10);
  // Digits followed by other text pass: "42abc" names user 42. The range is that of a signed int,
  // and the value is then reinterpreted as unsigned, so "-1" means uid 4294967295. A uid above
  // INT_MAX has to come in its signed form: "3000000000" is refused, while "-1294967296" names
  // that user.
  if (end == args || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    return kChatEngineInvalidArgument;
  }
  std::string text;
  if (!helperUserSummary(video_, static_cast<uint32_t>(static_cast<int>(value)), text)) {
    return kChatEngineInvalidArgument;
  }
  return helperString(text, answer);
}

// Compares key with each known name in turn and writes the matching value as JSON text. An unknown
// key, a missing engine and a failed read share the code kChatEngineInvalidArgument, so the caller
// cannot tell them apart. args matters just for the queries by index and by user.
int ChatEngineParameterHelper::getParameter(const char* key, const char* args,
                                            std::string& answer) {
  if (!key) return kChatEngineInvalidArgument;
  auto is = [key](const char* name) { return strcmp(key, name) == 0; };
  // Non-negative numbers from the far-end file and processing reads.
  auto nonNegative = [&answer](double value) {
    // The wrapper signals a missing engine with a negative number, which must not reach the caller
    // as if it were a length or a volume.
    return value < 0 ? kChatEngineInvalidArgument : helperNumber(value, answer);
  };

  if (is("che.audio.enum_playback")) return answerDeviceList(true, answer);
  if (is("che.audio.enum_recording")) return answerDeviceList(false, answer);
  if (is("che.audio.output.volume") || is("che.audio.input.volume")) {
    if (!audio_) return kChatEngineInvalidArgument;
    // The volume read has no failure result, so with a wrapper present this key always yields a
    // number, 0 at worst.
    return helperNumber(helperVolume(audio_, is("che.audio.output.volume")), answer);
  }
  struct FileKey {
    const char* key;
    HelperFileRead read;
  };
  static const FileKey kFileKeys[] = {
      {"che.audio.get_mixing_file_length_ms", kHelperFileDuration},
      {"che.audio.get_mixing_file_played_ms", kHelperFilePosition},
      {"che.audio.get_mixing_file_position", kHelperFileRemaining},
      {"che.audio.get_file_as_playout_volume", kHelperFileVolume},
  };
  // The table ties each file key to its read; a new far-end file key needs a row here and a case
  // in helperFileRead.
  for (const FileKey& file : kFileKeys) {
    if (!is(file.key)) continue;
    if (!audio_) return kChatEngineInvalidArgument;
    return nonNegative(static_cast<double>(helperFileRead(audio_, file.read)));
  }
  if (is("che.audio.game_get_effects_volume")) {
    if (!audio_) return kChatEngineInvalidArgument;
    const float volume = helperEffectsVolume(audio_);
    // Written as a negated comparison so that a NaN is refused too; volume < 0 would let it
    // through to the integer conversion.
    if (!(volume >= 0.0f)) return kChatEngineInvalidArgument;
    // Scales to percent and drops the fraction: 0.5 gives 50 and 0.756 gives 75.
    return helperNumber(static_cast<int>(volume * 100), answer);
  }
  if (is("che.audio.get_record_signal_volume")) {
    if (!audio_) return kChatEngineInvalidArgument;
    return nonNegative(helperRecordSignalVolume(audio_));
  }
  if (is("che.audio.get_playback_device_count") || is("che.audio.get_recording_device_count")) {
    int count = 0;
    if (!audio_ ||
        helperDeviceCount(audio_, is("che.audio.get_playback_device_count"), count) != 0) {
      return kChatEngineInvalidArgument;
    }
    return helperNumber(count, answer);
  }
  if (is("che.audio.get_playback_device")) return answerCurrentDevice(true, answer);
  if (is("che.audio.game.sound.cancellation")) {
    if (!audio_) return kChatEngineInvalidArgument;
    // Starts as false, so the answer is false if the wrapper leaves it unwritten.
    bool needed = false;
    audio_->needsGameSoundSuppression(needed);
    return helperBool(needed, answer);
  }
  if (is("che.audio.get_recording_device")) return answerCurrentDevice(false, answer);
  if (is("che.audio.get_playback_device_name")) return answerDeviceName(true, args, answer);
  if (is("che.audio.get_recording_device_name")) return answerDeviceName(false, args, answer);
  if (is("che.video.local.enum_camera")) return answerCameraList(answer);
  if (is("che.video.local.get_camera_count")) {
    if (!video_) return kChatEngineInvalidArgument;
    // Zero cameras is a valid answer here, while the camera list query fails in that case.
    return helperNumber(video_->numberOfCaptureDevices(), answer);
  }
  if (is("che.video.local.get_camera_id")) return answerCameraId(answer);
  if (is("che.video.local.get_camera_name")) return answerCameraName(args, answer);
  if (is("che.video.user.params")) return answerUserSummary(args, answer);
  if (is("che.jtag.data")) {
    // printReport is static and does not use video_; the check makes the key answer only while a
    // video engine exists.
    if (!video_) return kChatEngineInvalidArgument;
    const std::string report = VideoStatistics::printReport();
    if (report.empty()) return kChatEngineInvalidArgument;
    return helperString(report, answer);
  }
  if (is("che.video.camera.get_max_zoom")) {
    if (!video_) return kChatEngineInvalidArgument;
    return helperNumber(video_->cameraMaxZoom(), answer);
  }
  if (is("che.video.camera.torch_supported")) {
    if (!video_) return kChatEngineInvalidArgument;
    // The camera calls return an int, and only a value above 0 counts as supported; zero and
    // negative values both become false. The same holds for the three keys below.
    return helperBool(video_->cameraTorchSupported() > 0, answer);
  }
  if (is("che.video.camera.focus_supported")) {
    if (!video_) return kChatEngineInvalidArgument;
    return helperBool(video_->cameraFocusSupported() > 0, answer);
  }
  if (is("che.video.camera.zoom_supported")) {
    if (!video_) return kChatEngineInvalidArgument;
    return helperBool(video_->cameraZoomSupported() > 0, answer);
  }
  if (is("che.video.camera.face_focus_supported")) {
    if (!video_) return kChatEngineInvalidArgument;
    return helperBool(video_->cameraFaceFocusSupported() > 0, answer);
  }
  return kChatEngineInvalidArgument;
}

// Serves the camera form of getParameters. The name asked for is the key of the first member
// inside "getCameraParameter"; that member's value and any further members are ignored.
int ChatEngineParameterHelper::cameraQuery(const void* videoItem, char* buffer, size_t* length) {
  if (!video_) return kHelperNoVideoEngine;
  const cJSON* video = static_cast<const cJSON*>(videoItem);
  const cJSON* ask = cJSON_GetObjectItem(video, "getCameraParameter");
  if (!cJSON_IsObject(ask) || !ask->child || !ask->child->string) return kChatEngineOk;
  std::string text;
  video_->getCameraParameter(ask->child->string, text);
  // Copies as much as fits and then reports the full size: with room for 8 bytes and a text of 12,
  // 8 are copied and *length becomes 12. No terminating zero is added, so the reader must go by
  // the length.
  if (buffer) memcpy(buffer, text.data(), text.size() < *length ? text.size() : *length);
  *length = text.size();
  return kChatEngineOk;
}

// Names that are unknown or whose read fails are left out of the answer while the call still
// succeeds, so a caller must check for each member it needs. An empty list gives an empty
// "audioEngine" object.
int ChatEngineParameterHelper::getParameters(const char* query, char* buffer, size_t* length) {
  if (!query || !length) return kChatEngineFailed;
  JsonNode document(query);
  JsonNode list;
  if (document.isValid() && cJSON_IsObject(document.item())) {
    document.getArray(list, "audioEngine");
  }
  if (!list.isValid()) {
    *length = 0;
    Trace::Add(TavroRTC::kTraceInfo, TavroRTC::kTraceChatEngine, -1,
               "getParameters(): Invalid parameters");
    return kChatEngineFailed;
  }

  const cJSON* first = list.item()->child;
  // An object with a "video" object in first place turns the whole request into a camera query;
  // the remaining elements are not looked at. On an empty list first is null, which cJSON_IsObject
  // reports as false.
  if (cJSON_IsObject(first)) {
    const cJSON* video = cJSON_GetObjectItem(first, "video");
    if (cJSON_IsObject(video)) return cameraQuery(video, buffer, length);
  }

  m_result = cJSON_CreateObject();
  cJSON* result = m_result;
  cJSON* answer = cJSON_CreateObject();
  if (!result || !answer) {
    // The two objects are not linked yet, so each is freed by itself; cJSON_Delete accepts null
    // for the one that failed.
    cJSON_Delete(result);
    cJSON_Delete(answer);
    m_result = nullptr;
    return kChatEngineFailed;
  }
  // From here on result belongs to answer, and freeing answer frees both.
  cJSON_AddItemToObject(answer, "audioEngine", result);
  // A member already answered is not answered again: a long query of repeats would otherwise
  // grow the answer without bound.
  auto add = [result](const char* name, cJSON* value) {
    // add takes over value, either linking it into the answer or deleting it. Null is accepted, so
    // the results of failed reads can be passed in directly.
    if (!value) return;
    if (cJSON_GetObjectItemCaseSensitive(result, name)) {
      cJSON_Delete(value);
      return;
    }
    cJSON_AddItemToObject(result, name, value);
  };
  auto answered = [result](const char* name) {
    return cJSON_GetObjectItemCaseSensitive(result, name) != nullptr;
  };

  for (const cJSON* element = first; element; element = element->next) {
    if (cJSON_IsString(element) && element->valuestring) {
      const char* name = element->valuestring;
      // Checked before the engine is asked, so a repeated name costs no further device or codec
      // queries; add checks again only when a value is ready.
      if (answered(name)) continue;
      if (strcmp(name, "codecCount") == 0) {
        const int count = helperCodecCount(audio_);
        if (count >= 0) add(name, cJSON_CreateNumber(count));
      } else if (strcmp(name, "codecs") == 0) {
        const int count = helperCodecCount(audio_);
        if (count < 0) continue;
        cJSON* codecs = cJSON_CreateArray();
        // A failed array allocation skips the loop, and add then ignores the null.
        for (int index = 0; codecs && index < count; ++index) {
          std::string line;
          // Codecs that cannot be described are left out, so a line's place in the array need not
          // be the codec's index.
          if (helperCodecDescription(audio_, index, line) == 0) {
            cJSON_AddItemToArray(codecs, cJSON_CreateString(line.c_str()));
          }
        }
        add(name, codecs);
      } else if (strcmp(name, "playoutDeviceCount") == 0 ||
                 strcmp(name, "recordingDeviceCount") == 0) {
        int count = 0;
        // The name has already been matched in full, so its first letter is enough to tell playout
        // from recording; the same test is used for the other device names.
        if (helperDeviceCount(audio_, name[0] == 'p', count) == 0) {
          add(name, cJSON_CreateNumber(count));
        }
      } else if (strcmp(name, "playoutDevices") == 0 || strcmp(name, "recordingDevices") == 0) {
        add(name, helperDeviceEntries(audio_, name[0] == 'p', false));
      } else if (strcmp(name, "jitterBufferMaxMetric") == 0) {
        const int metric = audio_ ? audio_->jitterBufferMaxMetric() : -1;
        if (metric >= 0) add(name, cJSON_CreateNumber(metric));
      }
      // "muteStatus" adds nothing; other names are not queries.
    } else if (cJSON_IsArray(element)) {
      // The node only borrows the element, which still belongs to the parsed query; with true it
      // would be freed here and then again with the document.
      JsonNode pair(const_cast<cJSON*>(element), false);
      const char* name = pair.stringAt(0, nullptr);
      if (!name ||
          (strcmp(name, "playoutDeviceName") != 0 && strcmp(name, "recordingDeviceName") != 0)) {
        continue;
      }
      // The answer is stored under the name alone, without the index. After ["playoutDeviceName",
      // 0] a second pair for index 1 is skipped, so the names of several devices need separate
      // requests or the "playoutDevices" list.
      if (answered(name)) continue;
      const int index = pair.intAt(1, -1);
      std::string deviceName, id;
      if (index >= 0 && helperDeviceName(audio_, name[0] == 'p', index, deviceName, id) == 0) {
        add(name, helperEntry(index, id, deviceName));
      }
    }
  }

  // Printing frees the answer document and m_result with it.
  const std::string text = helperPrint(answer);
  // The object went with the printed document, so the member must not keep pointing at it.
  m_result = nullptr;
  if (text.empty()) return kChatEngineFailed;
  // The size includes the terminating zero, and the copy is all or nothing: a text of 40
  // characters needs 41 bytes, so with *length at 40 nothing is copied and *length becomes 41. A
  // call with a null buffer can thus ask for the size first. The result is kChatEngineOk either
  // way, so the caller must compare the returned length with its own.
  const size_t needed = text.size() + 1;
  if (buffer && *length >= needed) memcpy(buffer, text.c_str(), needed);
  *length = needed;
  return kChatEngineOk;
}

}  // namespace media
}  // namespace tavro
