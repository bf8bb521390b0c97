// Doubles of the receive and playout road: a scripted coding module per player (canned 10 ms
// frames of one sample value, recorded pushes, registrations and settings), a conference
// mixer that sums at most three frames, a frame observer and a file observer that record what
// they get, and a factory that makes them around the real output mixer.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ICMFile.h"
#include "IMediaFrameObserver.h"
#include "chat_engine/audio_engine_modules.h"
#include "fake_audio_modules.h"
#include "modules/audio_conference_mixer/interface/audio_conference_mixer.h"
#include "modules/interface/module_common_types.h"

namespace TavroRTC {
namespace test {

class ScriptedCoding : public FakeCoding {
 public:
  ~ScriptedCoding() override;
  struct Push {
    std::vector<uint8_t> payload;
    uint8_t payloadType;
    uint32_t timestamp;
    uint16_t sequence;
    uint8_t marker;
  };
  int32_t ReceiveCodec(che::CodecInst* out) const override;
  int32_t IncomingPayload(const uint8_t* data, uint16_t length, uint8_t payloadType,
                          uint32_t timestamp, uint16_t sequence, uint8_t marker) override;
  int32_t PlayoutData10Ms(AudioFrame* frame, int* state) override;
  int32_t UpdatePacketLayout(int samples, int frames, int mode) override {
    layouts.push_back({samples, frames, mode});
    return 0;
  }
  int32_t SetMinimumPlayoutDelay(int ms) override { minDelay = ms; return 0; }
  int32_t SetMaximumPlayoutDelay(int ms) override { maxDelay = ms; return 0; }
  int32_t SetAudioRouting(int r) override { routing = r; return 0; }
  int32_t SetReceiveDtxMode(int m) override { dtx = m; return 0; }
  int32_t EnableRecap(bool e) override { recap = e; return 0; }
  int32_t SetNetEqVadCng(bool vad, bool cng) override {
    vadCngOff = !vad && !cng;
    return 0;
  }
  int32_t BufferDelay(int* d) override { *d = 0; return 0; }

  std::vector<Push> pushes;
  std::vector<std::vector<int>> layouts;
  int pushResult = 0;
  int16_t sampleValue = 1000;
  int ownRate = 16000;       // the decoder's rate when the frame asks for 0
  double toneHz = 0;         // above 0: a sine of amplitude sampleValue in place of the constant
  int64_t toneSamples = 0;   // samples of the sine played so far
  std::vector<int> states;   // one per playout call, then 0
  int minDelay = -1, maxDelay = -1, routing = -1, dtx = -1;
  bool recap = false;
  bool vadCngOff = false;
  ScriptedCoding** slot = nullptr;  // cleared on destruction
};

// Sums the frames of at most three participants (lowest ids) with saturation.
class SummingConferenceMixer : public AudioConferenceMixer {
 public:
  int32_t ChangeModuleId(int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override { return 10; }
  int32_t Process() override;
  int32_t SetMixabilityStatus(MixerParticipant&, bool) override { return 0; }
  int32_t IsMixable(const MixerParticipant&, bool&) override { return 0; }
  int32_t SetAnonymousMixabilityStatus(MixerParticipant&, bool) override { return 0; }
  int32_t IsMixedAnonymously(const MixerParticipant&, bool&) override { return 0; }
  int32_t SetMinimumMixingFrequency(int32_t) override { return 0; }
  int32_t GetMixedFrame(AudioFrame* frame) override {
    frame->CopyFrom(mix);
    return 0;
  }
  int32_t PushParticipantFrame(int32_t id, const AudioFrame& frame) override;
  int32_t RemoveParticipant(int32_t id) override {
    removed.push_back(id);
    frames.erase(id);
    return 0;
  }
  int32_t GetParticipantLevels(ParticipantLevel* entries, int32_t* count,
                               int32_t* mixedLevel) override;
  int32_t GetLoudestParticipant(int32_t* id, int32_t* level) override {
    if (loudest >= 0) {
      *id = loudest;
      *level = 200;
    }
    return 0;
  }
  int32_t SetLevelReportEnabled(bool) override { return 0; }
  int32_t SetLevelSmoothing(int32_t) override { return 0; }
  int32_t SetCompressionBoost(bool) override { return 0; }

  std::map<int32_t, std::unique_ptr<AudioFrame>> frames;
  AudioFrame mix;
  std::vector<int32_t> removed;
  int32_t loudest = -1;
  std::vector<ParticipantLevel> levels;
};

class RecordingFrameObserver : public tavro::media::IAudioFrameObserver {
 public:
  struct Got {
    unsigned uid;
    int samples;
    int channels;
    int rate;
    std::vector<int16_t> data;
  };
  bool deliverRecordedFrame(AudioFrame&) override { return true; }
  bool deliverPlaybackFrame(AudioFrame& frame) override;
  bool deliverMixedFrame(AudioFrame&) override { return true; }
  bool deliverUserPlaybackFrame(unsigned int uid, AudioFrame& frame) override;
  std::vector<Got> users;
  std::vector<Got> playback;
  bool playbackAnswer = true;
  int16_t writeValue = 0;  // written into playback frames when not 0
};

// A recording file that takes no video: the video writes succeed and keep nothing.
class AudioOnlyFile : public ICMFile {
 public:
  int32_t writeVideoFrame(uint32_t, uint8_t, const uint8_t*, int, VideoFileFrameInfo) override {
    return 0;
  }
  int32_t writeSentVideoFrame(uint32_t, uint8_t, const uint8_t*, int,
                              VideoFileFrameInfo) override {
    return 0;
  }
  int32_t flushVideo() override { return 0; }
};

class RecordingFile : public AudioOnlyFile {
 public:
  int32_t writeAudioFrame(uint32_t, int, int, const int16_t* data, int bytes) override {
    writes.push_back(bytes);
    firstSamples.push_back(data[0]);
    return 0;
  }
  int32_t writeSentAudioFrame(uint32_t, int, int, const int16_t*, int) override { return 0; }
  int32_t enableAudio() override { return ++enables; }
  int32_t enableVideo() override { return 0; }
  int32_t stopAudio() override { return ++stops; }
  int32_t stopVideo() override { return 0; }
  int32_t setRotation(int) override { return 0; }
  int enables = 0;
  int stops = 0;
  std::vector<int> writes;
  std::vector<int16_t> firstSamples;
};

class RecordingFileObserver : public ICMFileObserver {
 public:
  ICMFile* getFile(unsigned int uid) override {
    ++gets[uid];
    std::unique_ptr<RecordingFile>& f = files[uid];
    if (!f) f.reset(new RecordingFile());
    return f.get();
  }
  int onRawAudioPacket(unsigned int, const uint8_t*, uint16_t, int, uint32_t, uint16_t) override {
    return 0;
  }
  std::map<unsigned, int> gets;
  std::map<unsigned, std::unique_ptr<RecordingFile>> files;
};

// The fakes of the engine's own modules (FakeModuleFactory) with the real output mixer, a
// scripted coding module per player and the summing conference mixer.
class PlayoutFactory : public FakeModuleFactory {
 public:
  che::OutputMixer* CreateOutputMixer(int id, tavro::media::MediaEngineContext* context) override;
  che::CodingModule* CreatePlayerCodingModule(tavro::media::MediaEngineContext*, unsigned uid,
                                              Clock*) override;
  AudioConferenceMixer* CreateConferenceMixer(tavro::media::MediaEngineContext*, int) override;

  // The live module of each uid's player (null once the player is gone) and the count made.
  std::map<unsigned, ScriptedCoding*> players;
  std::map<unsigned, int> playersMade;
  SummingConferenceMixer* conference = nullptr;
  // Settings every new player module starts with.
  int16_t sampleValue = 1000;
};

}  // namespace test
}  // namespace TavroRTC
