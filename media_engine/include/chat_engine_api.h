// Exported functions of the media engine. Registrations are process-wide
// single pointers, replaced without notice and never deleted by the engine;
// none of them needs a chat engine to exist.
#pragma once

#include <cstdint>

#include "ICMFile.h"
#include "IExternalVideoRender.h"
#include "IMediaFrameObserver.h"

namespace tavro {
namespace config {
class IConfigEngine;
}  // namespace config
namespace rtc {
namespace che {
struct chat_engine_context_t;
}  // namespace che
}  // namespace rtc
namespace media {
class IChatEngine;
class ITraceService;
class MediaEngineParameterCollection;
struct ExternalVideoSource;

enum MEDIA_SOURCE_TYPE : int {
  AUDIO_PLAYOUT_SOURCE = 0,
  AUDIO_RECORDING_SOURCE = 1,
};

// Called with the planes of every captured frame; may change the pixels in place.
typedef void (*VideoPreProcessorHook)(void* context, unsigned char* yBuffer,
                                      unsigned char* uBuffer, unsigned char* vBuffer, int yStride,
                                      int uStride, int vStride, int width, int height);
}  // namespace media
}  // namespace tavro

// Symbols qualified by their parameter types.
// Replaces the process-wide file observer (null unregisters); 0.
int RegisterICMFileObserver(TavroRTC::ICMFileObserver* observer);
// -1 without a frame or a recording-side buffer.
int pushRecordAudioFrame(tavro::media::IAudioFrameObserver::AudioFrame* frame, bool noOverwrite);
// Stores at most 256 bytes of H.264 parameter sets for the capture start; 0.
int Set264SPSPPS(char* data, int length);

extern "C" {
tavro::media::MediaEngineParameterCollection* createParameterCollection(
    tavro::config::IConfigEngine* configEngine);
tavro::media::IChatEngine* createChatEngine(tavro::media::MediaEngineParameterCollection* collection,
                                            unsigned int reserved,
                                            tavro::rtc::che::chat_engine_context_t* context);
tavro::media::ITraceService* createTraceService();
const char* findChatEngineProfile(const char* device);
const char* getChatEngineVersionEx(int* build);
const char* getChatEngineVersion();
// The media engine's source revision, 40 hexadecimal digits.
const char* getChatEngineSourceVersion();
// Clamps the four values in place (width and height also rounded up to a
// multiple of 4) and returns the correction bits: 0x1/0x2 width lowered/raised,
// 0x4/0x8 height, 0x10/0x20 frame rate, 0x40/0x80 bitrate (bit/s) lowered/raised
// to its range for the size and rate; 0 when nothing changed. lowBitrate selects
// the communication range.
int validateVideoParameters(int& width, int& height, int& frameRate, int& bitrate,
                            bool lowBitrate);
// Replaces the process-wide audio frame observer (null unregisters); 0.
int registerAudioFrameObserver(tavro::media::IAudioFrameObserver* observer);
// type 0: playout side (the first frame creates its buffer, null deletes it and answers 0),
// 1: recording side (pushRecordAudioFrame); other types -2.
int pushAudioFrame(tavro::media::MEDIA_SOURCE_TYPE type,
                   tavro::media::IAudioFrameObserver::AudioFrame* frame, bool noOverwrite);
// Replaces the process-wide video frame observer (null unregisters); 0.
int registerVideoFrameObserver(tavro::media::IVideoFrameObserver* observer);
void registerVideoSource(tavro::media::ExternalVideoSource* source);
void registerVideoSourceEx(tavro::media::ExternalVideoSource* source);
int registerVideoRenderFactory(tavro::media::IExternalVideoRenderFactory* factory);
void userManagerPendingView(void* context, int64_t window, uint32_t user);
void userManagerBindUserView(uint32_t user, int64_t window, int mode, void* context);
void userManagerClearUserViews(void* context);
void registerVideoPreProcessor(tavro::media::VideoPreProcessorHook hook, void* context);
}
