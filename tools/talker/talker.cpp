#include "talker.h"

#include <atomic>
#include <opus.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "call_engine/broadcast_protocol.h"
#include "call_engine/vocs_client.h"
#include "call_engine/vos_client.h"
#include "call_engine/vos_selector.h"
#include "common/ip.h"
#include "common/sys_utils.h"
#include "media_sources/encode_ahead.h"
#include "media_sources/media_sources.h"
#include "modules/audio_coding/codecs/halc/interface/halc_interface.h"
#include "talker_call.h"
#include "talker_packets.h"
#include "talker_engine_audio.h"
#include "talker_engine_video.h"

namespace tavro {
namespace talker {

namespace {

constexpr uint64_t kTickMs = 5;
constexpr int kLoginAttempts = 3;
// The departure is broadcast as the call manager sends it: four times, 80 ms apart.
constexpr int kQuitRepeats = 4;
constexpr uint64_t kQuitGapMs = 80;
constexpr uint64_t kEndToneMs = 100;  // TalkerConfig::endToneHz
constexpr uint64_t kProgressEveryMs = 5000;
constexpr int kOpusBitrate = 64000;  // the codec table's full-band row
constexpr size_t kMaxOpusFrame = 1275;
// The PESK encoder asks for room of two bytes per input sample.
constexpr size_t kMaxPeskFrame = 2 * kPeskFrameSamples;
constexpr uint32_t kVideoClockRate = 90000;
constexpr uint32_t kSubscribeAudio = 1;
constexpr uint16_t kReliableStreamBit = 0x8000;
constexpr uint16_t kOrderedStreamBit = 0x4000;
constexpr uint64_t kDataSyncEveryMs = 1000;
constexpr uint64_t kKeyFrameAnswerGapMs = 500;

bool isIpAddress(const std::string& text) {
  commons::ip::sockaddr_t a = commons::ip::to_address(text, 1);
  return a.sa.sa_family == AF_INET || a.sa.sa_family == AF_INET6;
}

}  // namespace

// The recorders of what was sent are members of the session, which has external linkage: their
// types may not be file-local.
namespace session_records {

// The video as sent: H.264 as an Annex-B stream, VP8 in an IVF file.
class VideoRecorder {
 public:
  ~VideoRecorder() { close(); }
  bool open(const std::string& path, bool vp8, int width, int height, int fps) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return false;
    vp8_ = vp8;
    if (!vp8_) return true;
    uint8_t header[32] = {'D', 'K', 'I', 'F', 0, 0, 32, 0, 'V', 'P', '8', '0'};
    put16(header + 12, static_cast<uint16_t>(width));
    put16(header + 14, static_cast<uint16_t>(height));
    put32(header + 16, static_cast<uint32_t>(fps));
    put32(header + 20, 1);
    return std::fwrite(header, 1, sizeof(header), file_) == sizeof(header);
  }
  bool write(const std::vector<uint8_t>& frame) {
    if (file_ == nullptr) return true;
    if (vp8_) {
      uint8_t header[12] = {};
      put32(header, static_cast<uint32_t>(frame.size()));
      put32(header + 4, static_cast<uint32_t>(frames_));
      if (std::fwrite(header, 1, sizeof(header), file_) != sizeof(header)) return false;
    }
    ++frames_;
    return std::fwrite(frame.data(), 1, frame.size(), file_) == frame.size();
  }
  bool close() {
    if (file_ == nullptr) return true;
    bool ok = true;
    if (vp8_) {
      uint8_t count[4];
      put32(count, static_cast<uint32_t>(frames_));
      ok = std::fseek(file_, 24, SEEK_SET) == 0 && std::fwrite(count, 1, 4, file_) == 4;
    }
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    return ok;
  }

 private:
  static void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
  static void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  std::FILE* file_ = nullptr;
  bool vp8_ = false;
  uint64_t frames_ = 0;
};

// The audio as sent: each Opus packet, untouched, in an Ogg Opus file (RFC 7845) that FFmpeg and
// other players read.
class AudioRecorder {
 public:
  ~AudioRecorder() { close(); }
  bool open(const std::string& path, int sampleRate, int preSkip) {
    if (avformat_alloc_output_context2(&out_, nullptr, "ogg", path.c_str()) < 0 || out_ == nullptr) return false;
    AVStream* stream = avformat_new_stream(out_, nullptr);
    if (stream == nullptr) return fail();
    AVCodecParameters* par = stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_OPUS;
    par->sample_rate = sampleRate;
    av_channel_layout_default(&par->ch_layout, 1);
    // The identification header: version 1, one channel, the encoder's delay, no gain, mapping 0.
    static const int kHeadSize = 19;
    par->extradata = static_cast<uint8_t*>(av_mallocz(kHeadSize + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) return fail();
    par->extradata_size = kHeadSize;
    uint8_t* h = par->extradata;
    std::memcpy(h, "OpusHead", 8);
    h[8] = 1;
    h[9] = 1;
    h[10] = static_cast<uint8_t>(preSkip);
    h[11] = static_cast<uint8_t>(preSkip >> 8);
    for (int i = 0; i < 4; ++i) h[12 + i] = static_cast<uint8_t>(static_cast<uint32_t>(sampleRate) >> (8 * i));
    par->initial_padding = preSkip;
    stream->time_base = AVRational{1, sampleRate};
    timeBase_ = stream->time_base;
    // "file:": a name is never read as another protocol's address ("pipe:1", "a:b.ogg").
    if (avio_open(&out_->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE) < 0) return fail();
    if (avformat_write_header(out_, nullptr) < 0) return fail();
    headerWritten_ = true;
    return true;
  }
  bool write(const uint8_t* frame, size_t size, int64_t pts, int64_t duration) {
    if (out_ == nullptr) return true;
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr || av_new_packet(packet, static_cast<int>(size)) < 0) {
      av_packet_free(&packet);
      return false;
    }
    std::memcpy(packet->data, frame, size);
    packet->pts = packet->dts = pts;
    packet->duration = duration;
    packet->stream_index = 0;
    av_packet_rescale_ts(packet, timeBase_, out_->streams[0]->time_base);
    const bool ok = av_write_frame(out_, packet) >= 0;
    av_packet_free(&packet);
    return ok;
  }
  bool close() {
    if (out_ == nullptr) return true;
    bool ok = headerWritten_ && av_write_trailer(out_) >= 0;
    if (out_->pb != nullptr) ok = avio_closep(&out_->pb) >= 0 && ok;
    avformat_free_context(out_);
    out_ = nullptr;
    return ok;
  }

 private:
  bool fail() {
    if (out_ != nullptr && out_->pb != nullptr) avio_closep(&out_->pb);
    avformat_free_context(out_);
    out_ = nullptr;
    return false;
  }
  AVFormatContext* out_ = nullptr;
  AVRational timeBase_{1, 48000};
  bool headerWritten_ = false;
};

}  // namespace session_records

using session_records::AudioRecorder;
using session_records::VideoRecorder;

class Talker::Session : public sigslot::has_slots<sigslot::thread::st>, private HostileWire {
 public:
  Session(const TalkerConfig& config, TalkerObserver* observer, std::atomic<bool>& stop,
          HostileScript* hostile)
      : config_(config),
        observer_(observer),
        stop_(stop),
        hostile_(hostile),
        call_(config.appId, config.channelName, config.uid) {}

  ~Session() override {
    tick_.reset();
    link_.reset();
    lookup_.reset();
    if (opus_) opus_encoder_destroy(opus_);
    if (pesk_) TavroRtcHalc_FreeEncoder(pesk_);
  }

  int run(std::string& error) {
    rtc::VosLinkConfig& link = call_.linkConfig();
    link.channelProfile = config_.live ? 1 : 0;
    link.clientRole = 1;  // broadcaster
    link.videoEnabled = config_.video != TalkerVideo::kNone;
    link.audioEnabled = config_.audio;
    call_.setLookupServers({config_.lookupAddress}, config_.lookupPort);
    // The hostile script sends on the link's own socket.
    if (hostile_) call_.trackSockets();

    call_.signals().vocsEventSignal.connect(this, &Session::onVocsEvent);
    call_.setVideoFeedbackHandler([this](uint32_t from, const std::string& message) { onVideoFeedback(from, message); });
    call_.signals().vosEventSignal.connect(this, &Session::onVosEvent);
    rtc::IVocsClient::Context context;
    context.join_channel = &call_.signals().joinChannelSignal;
    context.vocs_event = &call_.signals().vocsEventSignal;
    lookup_.reset(new rtc::VocsClient(call_, std::move(context)));
    call_.setLookupClient(lookup_.get());
    link_.reset(new rtc::VosClient(call_, call_, 0));

    startedMs_ = commons::steady_now_ms();
    tick_ = call_.createTimer([this] { onTick(); }, kTickMs);
    progress("looking up channel '%s' at %s:%u", config_.channelName.c_str(), config_.lookupAddress.c_str(),
             static_cast<unsigned>(config_.lookupPort));
    startLookup();
    if (state_ != State::kDone) call_.engine().run();
    if (!recorder_.close() && result_ == kOk) fail(kErrRecord, "cannot finish the video record");
    if (!audioRecorder_.close() && result_ == kOk) fail(kErrRecord, "cannot finish the audio record");
    error = error_;
    return result_;
  }

 private:
  enum class State { kLookup, kLogin, kMedia, kLeaving, kDone };

  void progress(const char* format, ...) {
    if (!config_.logProgress) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::fprintf(stderr, "talker: %s\n", line);
  }

  void finish() {
    state_ = State::kDone;
    call_.engine().break_loop();
  }

  void fail(int code, const std::string& text) {
    if (result_ == kOk) {
      result_ = code;
      error_ = text;
    }
    // A link that is logged in says goodbye all the same.
    if (link_ && link_->joined()) link_->onLeaveChannel();
    finish();
  }

  void startLookup() {
    rtc::protocol::CmdJoinChannel join;
    join.joinTs = commons::steady_now_ms();
    join.channelKey = config_.channelKey;
    join.channelName = config_.channelName;
    join.uid = config_.uid;
    call_.signals().joinChannelSignal.emit(join);
  }

  void onVocsEvent(const rtc::signal::VocsEventData& e) {
    if (state_ != State::kLookup) return;
    if (e.code == rtc::VocsClient::kEventTimeout) {
      // A stand-in that is still starting: ask again until the join time-out.
      progress("no lookup answer yet; asking again");
      lookupAgain_ = true;
      return;
    }
    if (e.code != 0) {
      fail(kErrLookup, "channel lookup failed with code " + std::to_string(e.code) +
                           (e.server_code ? " (server code " + std::to_string(e.server_code) + ")" : ""));
      return;
    }
    call_.setCid(e.cid);
    call_.setUid(e.uid);
    selector_.updateVosList(e.vos_list);
    commons::ip::sockaddr_t server;
    std::string ticket;
    if (!selector_.select(server, ticket, true)) {
      fail(kErrLookup, "the lookup answer names no usable media server");
      return;
    }
    progress("channel id %u, uid %u, media server %s", e.cid, e.uid, commons::ip::to_string(server).c_str());
    state_ = State::kLogin;
    int r = link_->join(server, ticket, kLoginAttempts);
    if (r != 0) fail(kErrLogin, "login could not start: " + std::to_string(r));
  }

  void onVosEvent(const rtc::signal::VosEventData& e) {
    if (e.code == rtc::VosClient::kEventJoined) {
      if (state_ != State::kLogin) return;
      call_.setMediaLinkUp(true);
      // The talker plays nothing back: its data set asks for audio only.
      call_.changeDataSet(kSubscribeAudio);
      progress("logged in (cid %u, uid %u)", call_.cid(), call_.uid());
      if (observer_) observer_->onJoined(call_.cid(), call_.uid());
      startMedia();
      return;
    }
    if (state_ == State::kDone || state_ == State::kLeaving) return;
    fail(state_ == State::kMedia ? kErrMedia : kErrLogin,
         "media server link event " + std::to_string(e.code) + " (value " + std::to_string(e.value) + ")");
  }

  void startMedia() {
    if (hostile_) {
      state_ = State::kMedia;
      mediaStartMs_ = commons::steady_now_ms();
      lastProgressMs_ = mediaStartMs_;
      return;
    }
    if (config_.audio && config_.audioCodec == TalkerAudioCodec::kPesk) {
      if (TavroRtcHalc_CreateEncoder(&pesk_, kPeskSampleRate, kPeskBitrate) != 0 || pesk_ == nullptr ||
          TavroRtcHalc_EncoderInit(pesk_, 0) != 0) {
        fail(kErrMedia, "the PESK encoder could not be created");
        return;
      }
      tone_.reset(new media_sources::SineSource(config_.toneHz, 8000.0, kPeskSampleRate));
      if (config_.endToneHz != 0) {
        endTone_.reset(new media_sources::SineSource(config_.endToneHz, 8000.0, kPeskSampleRate));
      }
    } else if (config_.audio) {
      int err = 0;
      opus_ = opus_encoder_create(kOpusSampleRate, 1, OPUS_APPLICATION_AUDIO, &err);
      if (opus_ == nullptr || err != OPUS_OK) {
        fail(kErrMedia, "opus_encoder_create failed");
        return;
      }
      opus_encoder_ctl(opus_, OPUS_SET_BITRATE(kOpusBitrate));
      tone_.reset(new media_sources::SineSource(config_.toneHz, 8000.0, kOpusSampleRate));
      if (config_.endToneHz != 0) {
        endTone_.reset(new media_sources::SineSource(config_.endToneHz, 8000.0, kOpusSampleRate));
      }
      if (config_.engineAudio) {
        const EngineAudioFactory make = engineAudioFactory();
        engineAudio_ = make ? make() : nullptr;
        if (!engineAudio_) {
          fail(kErrMedia, "this program has no media engine to send audio through");
          return;
        }
        std::string error;
        if (!engineAudio_->start(&error)) {
          fail(kErrMedia, error);
          return;
        }
      }
      int lookahead = 0;
      opus_encoder_ctl(opus_, OPUS_GET_LOOKAHEAD(&lookahead));
      if (!config_.recordAudioPath.empty() && !audioRecorder_.open(config_.recordAudioPath, kOpusSampleRate, lookahead)) {
        fail(kErrRecord, "cannot write the audio record " + config_.recordAudioPath);
        return;
      }
    }
    try {
      if (config_.video != TalkerVideo::kNone) {
        if (config_.video == TalkerVideo::kH264) {
          media_sources::H264SourceConfig c;
          c.width = config_.width;
          c.height = config_.height;
          c.fps = config_.fps;
          c.keyint = config_.fps * config_.keyFrameIntervalS;
          c.bitrate_kbps = config_.bitrateKbps;
          h264_.reset(new media_sources::H264Source(c));
        } else {
          media_sources::Vp8SourceConfig c;
          c.width = config_.width;
          c.height = config_.height;
          c.fps = config_.fps;
          c.keyint = config_.fps * config_.keyFrameIntervalS;
          c.bitrate_kbps = config_.bitrateKbps;
          vp8_.reset(new media_sources::Vp8Source(c));
        }
        VideoPacketizerConfig pc;
        pc.codec = config_.video == TalkerVideo::kH264 ? VideoCodec::kH264 : VideoCodec::kVp8;
        pc.customRoad = !config_.live && !config_.unifiedCommunication;
        pc.webInterop = config_.webInterop;
        pc.fecLevel = config_.fecLevel;
        if (config_.engineVideo) {
          const EngineVideoFactory make = engineVideoFactory();
          engineVideo_ = make ? make() : nullptr;
          if (!engineVideo_) {
            fail(kErrMedia, "this program has no media engine to send video through");
            return;
          }
          EngineVideoSender::Config ec;
          ec.vp8 = config_.video == TalkerVideo::kVp8;
          ec.customRoad = pc.customRoad;
          std::string error;
          if (!engineVideo_->start(ec, &error)) {
            fail(kErrMedia, error);
            return;
          }
        } else {
          packetizer_.reset(new VideoPacketizer(pc));
        }
        if (!config_.recordVideoPath.empty() &&
            !recorder_.open(config_.recordVideoPath, config_.video == TalkerVideo::kVp8, config_.width,
                            config_.height, config_.fps)) {
          fail(kErrRecord, "cannot write the video record " + config_.recordVideoPath);
          return;
        }
      }
    } catch (const std::exception& e) {
      fail(kErrMedia, e.what());
      return;
    }
    if (config_.dataStream != TalkerDataStream::kNone) {
      dataStreamId_ = static_cast<uint16_t>(config_.dataStreamNumber);
      if (config_.dataStream == TalkerDataStream::kReliable) dataStreamId_ |= kReliableStreamBit;
      if (config_.dataStream == TalkerDataStream::kOrdered) dataStreamId_ |= kOrderedStreamBit;
      dataNext_ = 1;
    }
    // The pictures are encoded ahead on a thread of their own from here on (none for a hostile
    // script, which sends no pictures of these encoders).
    if ((h264_ || vp8_) && !hostile_) {
      try {
        videoAhead_.reset(new media_sources::EncodeAhead(config_.width, config_.height, std::move(h264_),
                                                         std::move(vp8_)));
      } catch (const std::exception& e) {
        fail(kErrMedia, e.what());
        return;
      }
    }
    state_ = State::kMedia;
    mediaStartMs_ = commons::steady_now_ms();
    nextDataSyncMs_ = mediaStartMs_ + kDataSyncEveryMs;
    lastProgressMs_ = mediaStartMs_;
  }

  void onTick() {
    const uint64_t now = commons::steady_now_ms();
    switch (state_) {
      case State::kLookup:
      case State::kLogin:
        if (stop_) {
          finish();
        } else if (now - startedMs_ > static_cast<uint64_t>(config_.joinTimeoutMs)) {
          fail(state_ == State::kLookup ? kErrLookup : kErrLogin, "no answer within the join time-out");
        } else if (lookupAgain_) {
          lookupAgain_ = false;
          startLookup();
        }
        return;
      case State::kMedia:
        sendDueMedia(now);
        if (state_ != State::kMedia) return;
        if (mediaOver(now - mediaStartMs_)) {
          progress("leaving after %u audio and %u video frames", audioFrames_, videoFrames_);
          state_ = State::kLeaving;
          nextQuitMs_ = now;
        } else if (now - lastProgressMs_ >= kProgressEveryMs) {
          lastProgressMs_ = now;
          if (hostile_) {
            progress("%s", hostile_->summary().c_str());
          } else {
            progress("sent %u audio and %u video frames, rtt %d ms", audioFrames_, videoFrames_,
                     link_->qos().rtt());
          }
        }
        return;
      case State::kLeaving:
        if (now < nextQuitMs_) return;
        sendQuitBroadcast(now);
        nextQuitMs_ = now + kQuitGapMs;
        if (++quitsSent_ == kQuitRepeats) {
          link_->onLeaveChannel();
          progress("left the channel");
          if (observer_) observer_->onLeft();
          finish();
        }
        return;
      case State::kDone:
        return;
    }
  }

  // Told to stop, or the media has run for its duration: the talker leaves after this tick.
  bool mediaOver(uint64_t elapsed) const {
    return stop_ || elapsed >= static_cast<uint64_t>(config_.durationMs);
  }

  // A receiver's video feedback: an intra request (a feedback message of type 3), or a good/bad
  // report that names a frame the receiver could not use (type 8), is answered with a key frame,
  // as the sender's encoder answers them; at most one answer per kKeyFrameAnswerGapMs, so that a
  // receiver reporting every frame after a loss gets one key frame, not one per report.
  void onVideoFeedback(uint32_t from, const std::string& message) {
    if (!asksForKeyFrame(message) || state_ != State::kMedia || !videoAhead_) return;
    const uint64_t now = commons::steady_now_ms();
    if (lastKeyFrameAnswerMs_ != 0 && now - lastKeyFrameAnswerMs_ < kKeyFrameAnswerGapMs) return;
    lastKeyFrameAnswerMs_ = now;
    videoAhead_->requestKeyFrame();
    progress("key-frame request from uid %u: the next picture is a key frame", from);
    if (observer_) observer_->onKeyFrameRequested(from);
  }

  // The feedback message: marker 0xAAAA, type (bits 0-6), body length (2 bytes), body. A good/bad
  // body: count c, first frame (4 bytes), then c status bits (1 good), most significant first.
  static bool asksForKeyFrame(const std::string& m) {
    constexpr size_t kHeaderLength = 5;
    constexpr size_t kGoodBadBitsAt = kHeaderLength + 5;
    if (m.size() < kHeaderLength || static_cast<uint8_t>(m[0]) != 0xAA || static_cast<uint8_t>(m[1]) != 0xAA) {
      return false;
    }
    const int type = m[2] & 0x7F;
    if (type == 3) return true;
    if (type != 8 || m.size() <= kHeaderLength) return false;
    const size_t count = static_cast<uint8_t>(m[kHeaderLength]);
    for (size_t i = 0; i < count && kGoodBadBitsAt + i / 8 < m.size(); ++i) {
      if ((static_cast<uint8_t>(m[kGoodBadBitsAt + i / 8]) & (0x80 >> (i % 8))) == 0) return true;
    }
    return false;
  }

  void sendDueMedia(uint64_t now) {
    const uint64_t elapsed = now - mediaStartMs_;
    if (hostile_) {
      hostile_->tick(*this, elapsed);
      return;
    }
    while ((opus_ || pesk_) && static_cast<uint64_t>(audioFrames_) * 20 <= elapsed && state_ == State::kMedia) {
      sendAudio(now);
    }
    // A due picture goes as soon as it is encoded, so that a slow encode never holds the audio
    // back; the ones due before the talker leaves are waited for, all of them are sent.
    const bool leaving = mediaOver(elapsed);
    while (videoAhead_ && static_cast<uint64_t>(videoFrames_) * 1000 / static_cast<uint64_t>(config_.fps) <= elapsed &&
           state_ == State::kMedia) {
      media_sources::EncodeAhead::Frame frame;
      if (!videoAhead_->next(&frame, leaving)) break;
      sendVideo(now, std::move(frame));
    }
    while (dataStreamId_ != 0 && dataNext_ <= static_cast<uint32_t>(config_.dataCount) &&
           static_cast<uint64_t>(dataNext_ - 1) * static_cast<uint64_t>(config_.dataIntervalMs) <= elapsed) {
      sendDataMessage(now, dataNext_++);
    }
    // The sender's progress on a reliable stream, as a sending call manager reports it.
    if ((dataStreamId_ & kReliableStreamBit) && dataNext_ > 1 && now >= nextDataSyncMs_) {
      nextDataSyncMs_ = now + kDataSyncEveryMs;
      rtc::data_stream_sync_packet_t sync;
      sync.streamId = dataStreamId_;
      sync.seq = ++dataSyncs_;
      sync.sentTs = now;
      sync.syncValue = dataNext_ - 1;
      link_->sendStreamMessageSync(sync);
      if (observer_) observer_->onDataSyncSent(sync);
    }
  }

  void sendDataMessage(uint64_t now, uint32_t seq) {
    if (config_.dataSkip.count(seq) != 0) return;  // counted, never sent
    rtc::data_stream_packet_t m;
    m.streamId = dataStreamId_;
    m.seq = seq;
    m.sentTs = now;
    m.setPayload("talker message " + std::to_string(seq));
    link_->sendStreamMessage(m);
    if (observer_) observer_->onDataMessageSent(m);
  }

  // The engine's send path: its packets go out as they are, their frames into the record.
  void sendEngineAudio(uint64_t now, const std::vector<int16_t>& pcm) {
    for (EngineAudioSender::Packet& e : engineAudio_->send20ms(pcm.data())) {
      if (e.bytes.size() <= kAudioHeaderLength) continue;  // an empty frame: nothing to send
      const int64_t recordPts = static_cast<int64_t>(audioFrames_) * kOpusFrameSamples;
      if (!audioRecorder_.write(e.bytes.data() + kAudioHeaderLength, e.bytes.size() - kAudioHeaderLength,
                                recordPts, kOpusFrameSamples)) {
        fail(kErrRecord, "cannot write the audio record " + config_.recordAudioPath);
        return;
      }
      rtc::audio_packet_t p;
      p.setPayload(std::string(e.bytes.begin(), e.bytes.end()));
      p.codec = e.payloadType;
      p.media = kAudioPacketKindSpeech;
      p.timestamp = e.timestamp;
      p.seq = audioSeq_++;
      p.uid = 0;
      p.sentTs = now;
      ++audioFrames_;
      link_->sendAudioPacket(p);
      if (observer_) observer_->onAudioSent(p);
    }
  }

  void sendAudio(uint64_t now) {
    const int frameSamples = pesk_ ? kPeskFrameSamples : kOpusFrameSamples;
    const bool ending = endTone_ && static_cast<uint64_t>(audioFrames_) * 20 + kEndToneMs >=
                                        static_cast<uint64_t>(config_.durationMs);
    std::vector<int16_t> pcm = (ending ? endTone_ : tone_)->next(frameSamples);
    if (engineAudio_) {
      sendEngineAudio(now, pcm);
      return;
    }
    uint8_t frame[kMaxOpusFrame > kMaxPeskFrame ? kMaxOpusFrame : kMaxPeskFrame];
    int size = 0;
    if (pesk_) {
      int16_t refresh = 0;
      size = TavroRtcHalc_Encode(pesk_, pcm.data(), static_cast<int16_t>(frameSamples),
                                 static_cast<int16_t>(kMaxPeskFrame), frame, &refresh);
      if (size < 0 || static_cast<size_t>(size) > kMaxPeskFrame) {
        fail(kErrMedia, "the PESK encoder failed: " + std::to_string(size));
        return;
      }
    } else {
      size = opus_encode(opus_, pcm.data(), kOpusFrameSamples, frame, kMaxOpusFrame);
      if (size < 0) {
        fail(kErrMedia, std::string("opus_encode failed: ") + opus_strerror(size));
        return;
      }
    }
    if (config_.audioTimestampJumpBack != 0 && !audioJumped_ &&
        static_cast<uint64_t>(audioFrames_) * 20 >= static_cast<uint64_t>(config_.durationMs) / 2) {
      audioJumped_ = true;
      audioTimestamp_ -= config_.audioTimestampJumpBack;
      progress("audio timestamps go back by %u", config_.audioTimestampJumpBack);
    }
    const int64_t recordPts = static_cast<int64_t>(audioFrames_) * kOpusFrameSamples;
    if (!audioRecorder_.write(frame, static_cast<size_t>(size), recordPts, kOpusFrameSamples)) {
      fail(kErrRecord, "cannot write the audio record " + config_.recordAudioPath);
      return;
    }
    if (size == 0) {
      // Nothing to send for this frame (an encoder in discontinuous transmission): its time passes.
      audioTimestamp_ += static_cast<uint32_t>(frameSamples);
      ++audioFrames_;
      return;
    }
    rtc::audio_packet_t p = MakeAudioPacket(frame, static_cast<size_t>(size), audioTimestamp_, audioSeq_++,
                                            pesk_ ? kPeskPayloadType : kOpusPayloadType);
    p.sentTs = now;
    audioTimestamp_ += static_cast<uint32_t>(frameSamples);
    ++audioFrames_;
    // A refused send (the link went down) shows up as the link's event.
    link_->sendAudioPacket(p);
    if (observer_) observer_->onAudioSent(p);
  }

  void sendVideo(uint64_t now, media_sources::EncodeAhead::Frame frame) {
    const uint32_t index = videoFrames_++;
    if (!frame.error.empty()) {
      fail(kErrMedia, frame.error);
      return;
    }
    const media_sources::AccessUnit& unit = frame.unit;
    if (unit.bytes.empty()) return;  // the encoder kept this picture back
    const bool key = unit.frame_type == 2;
    const uint32_t frameNumber = packetizer_ ? packetizer_->frameNumber() : engineVideoFrames_;
    std::vector<rtc::video_packet_t> packets;
    const uint32_t timestamp = static_cast<uint32_t>(static_cast<uint64_t>(index) * kVideoClockRate /
                                                     static_cast<uint64_t>(config_.fps));
    if (engineVideo_) {
      packets = engineVideo_->send(unit.bytes.data(), unit.bytes.size(), key, frameNumber, timestamp);
    } else if (packetizer_->Packetize(unit.bytes.data(), unit.bytes.size(), key, timestamp, &packets) != 0) {
      packets.clear();
    }
    if (packets.empty()) {
      progress("frame %u of %zu bytes could not be packetised; skipped", index, unit.bytes.size());
      return;
    }
    ++engineVideoFrames_;
    if (!recorder_.write(unit.bytes)) {
      fail(kErrRecord, "cannot write the video record " + config_.recordVideoPath);
      return;
    }
    for (rtc::video_packet_t& p : packets) {
      p.sentTs = now;
      // The link moves the payload out and back; the record keeps it for the observer.
      link_->sendVideoPacket(p);
    }
    if (observer_) observer_->onVideoFrameSent(unit.bytes, key, frameNumber, packets);
  }

  void sendQuitBroadcast(uint64_t now) {
    rtc::broadcast_packet_t p;
    p.uid = call_.uid();
    p.seq = broadcastSeq_++;
    p.sentTs = now;
    p.linkId = static_cast<uint32_t>(-1);
    p.sendFlag = 1;  // a quit goes out whatever the role
    p.setPayload(rtc::protocol::broadcast::packFrame(rtc::protocol::broadcast::PQuit()));
    link_->sendBroadcast(p);
  }

  // ---- HostileWire ----
  uint32_t hostileCid() const override { return call_.cid(); }
  uint32_t hostileUid() const override { return call_.uid(); }
  void sendToServer(const std::string& bytes) override {
    call_.sendRaw(link_->localAddress(), link_->serverAddress(), bytes);
  }
  void sendToAddress(const commons::ip::sockaddr_t& to, const std::string& bytes) override {
    call_.sendRaw(link_->localAddress(), to, bytes);
  }

  const TalkerConfig& config_;
  TalkerObserver* observer_;
  std::atomic<bool>& stop_;
  HostileScript* hostile_;
  TalkerCall call_;  // outlives everything below that uses its engine
  std::unique_ptr<rtc::VocsClient> lookup_;
  rtc::VosSelector selector_;
  std::unique_ptr<rtc::VosClient> link_;
  std::unique_ptr<commons::timer_base> tick_;
  State state_ = State::kLookup;
  int result_ = kOk;
  std::string error_;
  bool lookupAgain_ = false;
  uint64_t startedMs_ = 0;
  uint64_t mediaStartMs_ = 0;
  uint64_t lastProgressMs_ = 0;
  uint64_t nextQuitMs_ = 0;
  int quitsSent_ = 0;
  uint32_t broadcastSeq_ = 0;
  uint64_t lastKeyFrameAnswerMs_ = 0;  // steady ms of the last key frame given for a request

  uint16_t dataStreamId_ = 0;  // 0: no data stream
  uint32_t dataNext_ = 0;
  uint32_t dataSyncs_ = 0;
  uint64_t nextDataSyncMs_ = 0;

  OpusEncoder* opus_ = nullptr;
  HALCEncInst_t* pesk_ = nullptr;
  std::unique_ptr<EngineAudioSender> engineAudio_;
  std::unique_ptr<media_sources::SineSource> tone_;
  std::unique_ptr<media_sources::SineSource> endTone_;  // config_.endToneHz
  uint32_t audioTimestamp_ = 0;
  bool audioJumped_ = false;
  uint16_t audioSeq_ = 0;
  uint32_t audioFrames_ = 0;

  // The encoders until the media starts; then the encode-ahead thread owns them.
  std::unique_ptr<media_sources::H264Source> h264_;
  std::unique_ptr<media_sources::Vp8Source> vp8_;
  std::unique_ptr<media_sources::EncodeAhead> videoAhead_;
  std::unique_ptr<VideoPacketizer> packetizer_;
  std::unique_ptr<EngineVideoSender> engineVideo_;
  uint32_t engineVideoFrames_ = 0;  // frames the engine packed: the next frame's number
  VideoRecorder recorder_;
  AudioRecorder audioRecorder_;
  uint32_t videoFrames_ = 0;
};

Talker::Talker(TalkerConfig config, TalkerObserver* observer) : config_(std::move(config)), observer_(observer) {}

Talker::~Talker() = default;

std::string Talker::validate(const TalkerConfig& c) {
  if (c.appId.empty()) return "an app ID is required";
  if (c.channelName.empty()) return "a channel name is required";
  if (c.channelKey.empty()) return "a channel key is required";
  if (!isIpAddress(c.lookupAddress)) return "the lookup server must be given as an IP address";
  if (c.lookupPort == 0) return "the lookup server's port is required";
  if (c.video != TalkerVideo::kNone) {
    if (c.width < 64 || c.height < 32 || (c.width & 1) || (c.height & 1) || c.width > 1920 || c.height > 1080) {
      return "the picture size must be even, from 64 x 32 to 1920 x 1080";
    }
    if (c.fps < 1 || c.fps > 60) return "the frame rate must be 1 to 60";
    if (c.bitrateKbps < 50 || c.bitrateKbps > 8000) return "the video bitrate must be 50 to 8000 kbit/s";
    if (c.fecLevel < 0 || c.fecLevel > 9) return "the FEC level must be 0 to 9";
    if (c.keyFrameIntervalS < 1 || c.keyFrameIntervalS > 600) return "the key-frame interval must be 1 to 600 s";
    if (c.webInterop && (!c.live || c.video != TalkerVideo::kH264)) {
      return "web interop applies to H.264 in a live channel only";
    }
    if (c.unifiedCommunication && c.live) {
      return "unified communication applies to a communication channel only";
    }
  }
  if (c.audio && (c.toneHz < 20.0 || c.toneHz > 20000.0)) return "the tone must be 20 to 20000 Hz";
  if (c.endToneHz != 0 && (!c.audio || c.endToneHz < 20.0 || c.endToneHz > 20000.0)) {
    return "the end tone must be 20 to 20000 Hz, with audio";
  }
  if (!c.audio && !c.recordAudioPath.empty()) return "an audio record needs audio";
  if (c.audioCodec != TalkerAudioCodec::kOpus && !c.recordAudioPath.empty()) {
    return "the audio record holds Opus only";
  }
  if (!c.audio && c.audioTimestampJumpBack != 0) return "an audio timestamp jump needs audio";
  if (c.engineAudio && (!c.audio || c.audioCodec != TalkerAudioCodec::kOpus)) {
    return "the engine's send path sends Opus audio only";
  }
  if (c.engineAudio && c.audioTimestampJumpBack != 0) {
    return "an audio timestamp jump needs the talker's own packets";
  }
  if (c.engineVideo && (c.video == TalkerVideo::kNone || c.webInterop)) {
    return "the engine's packer takes H.264 or VP8 without web interop";
  }
  if (c.durationMs < 0) return "the duration must not be negative";
  if (c.dataStream != TalkerDataStream::kNone) {
    if (c.dataStreamNumber < 1 || c.dataStreamNumber > 5) return "the data stream number must be 1 to 5";
    if (c.dataCount < 1 || c.dataCount > 1000000) return "the data message count must be 1 to 1000000";
    if (c.dataIntervalMs < 0 || c.dataIntervalMs > 60000) return "the data message interval must be 0 to 60000 ms";
  }
  if (c.joinTimeoutMs < 1000) return "the join time-out must be at least 1000 ms";
  if (c.hostile) {
    if (!c.recordVideoPath.empty() || !c.recordAudioPath.empty())
      return "a hostile run records nothing";
    if (c.dataStream != TalkerDataStream::kNone) return "a hostile run sends its own data streams";
    if (!c.hostileTargetAddress.empty() &&
        (!isIpAddress(c.hostileTargetAddress) || c.hostileTargetPort == 0)) {
      return "the hostile target must be given as an IP address and a port";
    }
  }
  return std::string();
}

int Talker::run() {
  error_ = validate(config_);
  if (!error_.empty()) return kErrConfig;
  hostile_.reset();
  if (config_.hostile) {
    HostileConfig h;
    h.seed = config_.hostileSeed;
    if (!config_.hostileTargetAddress.empty()) {
      h.directTarget = true;
      h.directAddress =
          commons::ip::to_address(config_.hostileTargetAddress, config_.hostileTargetPort);
    }
    hostile_.reset(new HostileScript(h));
  }
  Session session(config_, observer_, stopRequested_, hostile_.get());
  return session.run(error_);
}

// The engine road's maker, installed by the programs that link it.
namespace {
std::atomic<EngineAudioFactory> g_engineAudioFactory{nullptr};
}  // namespace

void setEngineAudioFactory(EngineAudioFactory factory) { g_engineAudioFactory.store(factory); }
EngineAudioFactory engineAudioFactory() { return g_engineAudioFactory.load(); }

namespace {
std::atomic<EngineVideoFactory> g_engineVideoFactory{nullptr};
}  // namespace

void setEngineVideoFactory(EngineVideoFactory factory) { g_engineVideoFactory.store(factory); }
EngineVideoFactory engineVideoFactory() { return g_engineVideoFactory.load(); }

}  // namespace talker
}  // namespace tavro
