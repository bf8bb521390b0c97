/*
 * Holds the longer bodies of the doubles that stand in for decoding, mixing and observing during
 * playout. The factory makes one coding module per user and keeps a pointer to it, which the
 * module's destructor clears, so a test can steer a live player and see when it is gone.
 * Participant frames gather in the conference mixer until Process sums them and empties the set,
 * so they must be pushed again before each mix.
 */
#include "playout_fakes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "chat_engine/output_mixer.h"

namespace TavroRTC {
namespace test {

ScriptedCoding::~ScriptedCoding() {
  // Slot points into the factory's players map, so the factory must outlive the modules it made.
  if (slot) *slot = nullptr;
}

int32_t ScriptedCoding::ReceiveCodec(che::CodecInst* out) const {
  if (receiveRegistrations.empty()) return -1;
  *out = receiveRegistrations.back();
  return 0;
}

int32_t ScriptedCoding::IncomingPayload(const uint8_t* data, uint16_t length, uint8_t payloadType,
                                        uint32_t timestamp, uint16_t sequence, uint8_t marker) {
  pushes.push_back({std::vector<uint8_t>(data, data + length), payloadType, timestamp, sequence,
                    marker});
  return pushResult;
}

int32_t ScriptedCoding::PlayoutData10Ms(AudioFrame* frame, int* state) {
  // A requested rate wins over ownRate; at 48000 the frame gets 480 samples, at the default 16000
  // it gets 160.
  const int rate = frame->sample_rate_hz_ > 0 ? frame->sample_rate_hz_ : ownRate;
  frame->sample_rate_hz_ = rate;
  frame->samples_per_channel_ = rate / 100;
  frame->num_channels_ = 1;
  frame->vad_activity_ = AudioFrame::kVadActive;
  frame->speech_type_ = AudioFrame::kNormalSpeech;
  std::fill(frame->data_, frame->data_ + rate / 100, sampleValue);
  if (toneHz > 0) {
    // toneSamples carries on across calls, so the sine has no phase jump between frames as long as
    // the rate stays the same.
    for (int i = 0; i < rate / 100; ++i, ++toneSamples) {
      frame->data_[i] = static_cast<int16_t>(
          std::lround(sampleValue * std::sin(2 * 3.14159265358979323846 * toneHz *
                                             static_cast<double>(toneSamples) / rate)));
    }
  }
  if (fileCallback) {
    fileCallback->writeAudioFrame(0, 0, 1, frame->data_, rate / 100 * 2);
  }
  *state = 0;
  // Each call uses up one scripted state: {2, 1} gives 2, then 1, then 0 from there on.
  if (!states.empty()) {
    *state = states.front();
    states.erase(states.begin());
  }
  return 0;
}

int32_t SummingConferenceMixer::PushParticipantFrame(int32_t id, const AudioFrame& frame) {
  std::unique_ptr<AudioFrame>& f = frames[id];
  // A second push for the same id before Process replaces the first.
  if (!f) f.reset(new AudioFrame());
  f->CopyFrom(frame);
  return 0;
}

int32_t SummingConferenceMixer::Process() {
  mix.samples_per_channel_ = 0;
  mix.num_channels_ = 1;
  int n = 0;
  for (auto& f : frames) {
    if (n == 0) {
      mix.sample_rate_hz_ = f.second->sample_rate_hz_;
      mix.num_channels_ = f.second->num_channels_;
    }
    // The map is ordered by id, so a fourth frame ends the loop unsummed and is dropped by the
    // clear below.
    if (++n > 3) break;
    mix += *f.second;
  }
  frames.clear();
  return 0;
}

int32_t SummingConferenceMixer::GetParticipantLevels(ParticipantLevel* entries, int32_t* count,
                                                     int32_t* mixedLevel) {
  // On entry count is the room in entries, on return the number filled: room for 2 with 5 levels
  // gives 2.
  const int32_t n = std::min<int32_t>(*count, static_cast<int32_t>(levels.size()));
  for (int32_t i = 0; i < n; ++i) entries[i] = levels[static_cast<size_t>(i)];
  *count = n;
  *mixedLevel = 77;
  return 0;
}

bool RecordingFrameObserver::deliverPlaybackFrame(AudioFrame& frame) {
  const int16_t* s = static_cast<const int16_t*>(frame.buffer);
  playback.push_back({0, frame.samples, frame.channels, frame.samplesPerSec,
                      std::vector<int16_t>(s, s + frame.samples * frame.channels)});
  // The samples were copied above, so the record keeps what was delivered, not the overwrite.
  if (writeValue != 0) {
    int16_t* w = static_cast<int16_t*>(frame.buffer);
    std::fill(w, w + frame.samples * frame.channels, writeValue);
  }
  return playbackAnswer;
}

bool RecordingFrameObserver::deliverUserPlaybackFrame(unsigned int uid, AudioFrame& frame) {
  const int16_t* s = static_cast<const int16_t*>(frame.buffer);
  users.push_back({uid, frame.samples, frame.channels, frame.samplesPerSec,
                   std::vector<int16_t>(s, s + frame.samples * frame.channels)});
  return true;
}

che::OutputMixer* PlayoutFactory::CreateOutputMixer(int id,
                                                    tavro::media::MediaEngineContext* context) {
  OutputMixer* mixer = nullptr;
  OutputMixer::Create(mixer, static_cast<uint32_t>(id), context);
  return mixer;
}

che::CodingModule* PlayoutFactory::CreatePlayerCodingModule(tavro::media::MediaEngineContext*,
                                                            unsigned uid, Clock*) {
  ScriptedCoding* coding = new ScriptedCoding();
  coding->sampleValue = sampleValue;
  players[uid] = coding;
  // Map elements keep their address when other users are added, so this pointer stays good.
  coding->slot = &players[uid];
  ++playersMade[uid];
  return coding;
}

AudioConferenceMixer* PlayoutFactory::CreateConferenceMixer(tavro::media::MediaEngineContext*,
                                                            int) {
  conference = new SummingConferenceMixer();
  return conference;
}

}  // namespace test
}  // namespace TavroRTC
