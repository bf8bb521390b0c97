// The video RTP receiver: first-packet decisions, payload type checks, the three payload
// formats, and source and CSRC changes; the audio receiver's telephone-event switch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/rtp_rtcp/interface/rtp_payload_registry.h"
#include "modules/rtp_rtcp/interface/rtp_receiver.h"
#include "modules/rtp_rtcp/source/rtp_receiver_impl.h"
#include "modules/rtp_rtcp/source/rtp_receiver_video.h"
#include "system_wrappers/interface/clock.h"
#include "system_wrappers/tests/test_helpers.h"

namespace TavroRTC {
namespace {

using Bytes = std::vector<uint8_t>;

// Holds copies of the payload bytes and the header, so a test can compare them after the
// receiver's call has returned.
struct Delivery {
  Bytes payload;
  TavroRtcRTPHeader header;
};

// Serves as both the data sink and the feedback sink of a receiver. The feedback callbacks write
// short strings into one list, so a test can check their relative order as well as their content,
// for example "init 107 H264" before "reset 77".
class Recorder : public RtpData, public RtpFeedback {
 public:
  int32_t OnPayloadData(const uint8_t* payload, uint16_t length, const TavroRtcRTPHeader* header) override {
    Delivery delivery;
    if (length > 0) delivery.payload.assign(payload, payload + length);
    delivery.header = *header;
    deliveries.push_back(delivery);
    // The delivery is stored before the answer goes back, so one refused through payload_result
    // still counts in deliveries.
    return payload_result;
  }
  bool OnRecovered(const uint8_t*, int) override { return true; }
  int32_t OnDecoderInit(int32_t, int8_t payload_type, const char name[kRtpPayloadNameSize], int,
                        uint8_t, uint32_t) override {
    events.push_back("init " + std::to_string(payload_type) + " " + name);
    return decoder_result;
  }
  void OnSsrcChanged(int32_t, uint32_t ssrc) override { events.push_back("ssrc " + std::to_string(ssrc)); }
  void OnCsrcChanged(int32_t, uint32_t csrc, bool added) override {
    // Prints "+5" when CSRC 5 joins and "-5" when it leaves.
    events.push_back(std::string(added ? "+" : "-") + std::to_string(csrc));
  }
  void OnResetStatistics(uint32_t ssrc) override { events.push_back("reset " + std::to_string(ssrc)); }

  std::vector<Delivery> deliveries;
  std::vector<std::string> events;
  // Answers handed back to the receiver. Zero accepts; a test sets a negative value to play a
  // failing sink or a failing decoder set-up.
  int32_t payload_result = 0;
  int32_t decoder_result = 0;
};

// Drives a video receiver through its public interface. The payload types are registered through
// the receiver, and Receive() looks them up in registry_, which works because both use the same
// registry object.
class RtpReceiverTest : public ::testing::Test {
 protected:
  RtpReceiverTest()
      : clock_(5000000),
        registry_(0, RTPPayloadStrategy::CreateStrategy(false)),
        receiver_(RtpReceiver::CreateVideoReceiver(0, &clock_, &recorder_, &recorder_, &registry_)) {
    EXPECT_EQ(0, receiver_->RegisterReceivePayload("H264", 107, 90000, 0, 0));
    EXPECT_EQ(0, receiver_->RegisterReceivePayload("VP8", 100, 90000, 0, 0));
    EXPECT_EQ(0, receiver_->RegisterReceivePayload("I420", 96, 90000, 0, 0));
    EXPECT_EQ(0, receiver_->RegisterReceivePayload("red", 116, 90000, 0, 0));
  }

  // Sends one packet and returns the receiver's verdict. The defaults describe an H.264 packet
  // (type 107) in format version 10 from source 77, so a test names only what differs.
  bool Receive(uint16_t seq, uint32_t timestamp, Bytes payload, uint8_t payload_type = 107,
               uint8_t format_version = 10, uint32_t ssrc = 77) {
    RTPHeader header;
    header.sequenceNumber = seq;
    header.timestamp = timestamp;
    header.ssrc = ssrc;
    header.payloadType = payload_type;
    header.headerLength = 12;
    header.payloadClockRate = 90000;
    // Keeps the bytes after the call, so a test can check through payloads_.back() that the
    // receiver left its input unchanged.
    payloads_.push_back(payload);
    PayloadUnion specifics;
    // The result of the lookup below is not checked, because tests also send the unregistered type
    // 99. Zeroing first keeps indeterminate bytes from reaching the receiver in that case.
    memset(&specifics, 0, sizeof(specifics));
    registry_.PayloadSpecifics(payload_type, &specifics);
    const bool ok = receiver_->IncomingRtpPacket(header, payloads_.back().data(),
                                                 static_cast<int>(payloads_.back().size()), specifics,
                                                 true, clock_.NowMs(), format_version);
    // Gives successive packets different arrival times.
    clock_.AdvanceMs(1);
    return ok;
  }

  ManualClock clock_;
  Recorder recorder_;
  RTPPayloadRegistry registry_;
  // Declared after the clock, the recorder and the registry, because it is built with pointers to
  // them and must be destroyed first. Its destructor still calls the recorder when CSRCs are
  // current.
  std::unique_ptr<RtpReceiver> receiver_;
  std::vector<Bytes> payloads_;
};

// Records the receiver's first-packet decision, which the video formats then replace by
// what the payload says.
class DecisionStrategy : public RTPReceiverStrategy {
 public:
  DecisionStrategy() : RTPReceiverStrategy(NullObjectRtpData()) {}
  int32_t ParseRtp(TavroRtcRTPHeader*, const PayloadUnion&, bool, const uint8_t*, uint16_t, int64_t,
                   bool is_first_packet) override {
    // Only the flag is stored; the payload is not looked at. Returning 0 makes the receiver accept
    // the packet and move on to the next step with updated state.
    decisions.push_back(is_first_packet);
    return 0;
  }
  int PayloadClockRate() const override { return 90000; }
  int32_t AliveState() const override { return 0; }
  bool ReportsCsrcChanges(uint8_t) const override { return false; }
  int32_t OnNewPayloadTypeCreated(const char[kRtpPayloadNameSize], int8_t, uint32_t) override { return 0; }
  int32_t InitializeDecoder(RtpFeedback*, int32_t, int8_t, const char[kRtpPayloadNameSize],
                            const PayloadUnion&) const override {
    return 0;
  }
  std::vector<bool> decisions;
};

TEST(RtpReceiverImpl, FirstPacketDecision) {
  ManualClock clock(5000000);
  RTPPayloadRegistry registry(0, RTPPayloadStrategy::CreateStrategy(false));
  // The raw pointer is kept to read the decisions afterwards. Nothing here deletes the strategy,
  // and it is read only while the receiver is alive.
  DecisionStrategy* strategy = new DecisionStrategy;
  RtpReceiverImpl receiver(0, &clock, NullObjectRtpFeedback(), &registry, strategy);
  ASSERT_EQ(0, receiver.RegisterReceivePayload("H264", 107, 90000, 0, 0));
  // Each step is judged against the one before it, so the order of the rows matters. 102 follows
  // 101 and brings the new timestamp 6000, so it starts a frame; 105 also has a new timestamp but
  // does not follow 102, so the receiver cannot tell and says false.
  const struct {
    uint16_t seq;
    uint32_t timestamp;
    bool first;
  } steps[] = {
      {100, 3000, true},      // the first packet ever
      {101, 3000, false},     // same timestamp
      {102, 6000, true},      // the next number with a new timestamp
      {105, 9000, false},     // a gap
      {65535, 12000, false},  // a gap
      {0, 15000, false},      // counted without wrap-around
  };
  PayloadUnion specifics;
  registry.PayloadSpecifics(107, &specifics);
  const uint8_t payload[] = {0x41};
  for (const auto& step : steps) {
    RTPHeader header;
    header.sequenceNumber = step.seq;
    header.timestamp = step.timestamp;
    header.payloadType = 107;
    ASSERT_TRUE(receiver.IncomingRtpPacket(header, payload, 1, specifics, true, 0, 10));
    clock.AdvanceMs(1);
  }
  // The fatal size check must come first, as the loop below indexes decisions with the six steps.
  ASSERT_EQ(6u, strategy->decisions.size());
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(steps[i].first, strategy->decisions[i]) << steps[i].seq;
  // The receiver reports the timestamp of the last accepted packet, whether or not it was judged a
  // first packet.
  EXPECT_EQ(15000u, receiver.Timestamp());
}

TEST_F(RtpReceiverTest, PayloadFormatsByCodecAndVersion) {
  // H.264 up to version 9: the one-byte generic header.
  ASSERT_TRUE(Receive(1, 3000, {0x03, 0x00, 0x00, 0x01, 0x65}, 107, 9));
  ASSERT_EQ(1u, recorder_.deliveries.size());
  // A copy rather than a reference: later packets push into deliveries, which may move its
  // elements.
  Delivery d = recorder_.deliveries.back();
  // The header byte 0x03 carries both the key frame and the first packet flag. It is removed
  // before delivery, so four of the five bytes arrive.
  EXPECT_EQ(kVideoFrameKey, d.header.frameType);
  EXPECT_TRUE(d.header.type.Video.isFirstPacket);
  EXPECT_EQ((Bytes{0x00, 0x00, 0x01, 0x65}), d.payload);
  EXPECT_EQ(kRtpVideoH264, d.header.type.Video.codec);
  EXPECT_EQ(9, d.header.formatVersion);
  EXPECT_EQ(0, d.header.engineFlag);

  // Version 10: the H.264 RTP format.
  ASSERT_TRUE(Receive(2, 6000, {0x7C, 0x85, 0xAA, 0xBB}, 107, 10));
  d = recorder_.deliveries.back();
  EXPECT_EQ(kVideoFrameKey, d.header.frameType);
  // 0x7C is an FU-A indicator (type 28) and 0x85 a fragment header with the start bit and unit
  // type 5. The unit's own header is rebuilt from both: 0x7C & 0xE0 gives 0x60, and 0x60 | 5 gives
  // 0x65, a key frame slice. Two bytes become one, so three of the four bytes are delivered.
  EXPECT_EQ((Bytes{0x65, 0xAA, 0xBB}), d.payload);
  EXPECT_EQ(kH264FuA, d.header.type.Video.codecHeader.H264.packetizationKind);
  EXPECT_EQ(0, d.header.type.Video.rotation);
  // The caller's bytes are only read.
  EXPECT_EQ(0x85, payloads_.back()[1]);

  // VP8 descriptor and key frame size.
  ASSERT_TRUE(Receive(3, 9000, {0x90, 0xE0, 0x80, 0x05, 0x22, 0x60, 0x00, 0x00, 0x00, 0x9D, 0x01,
                                0x2A, 0x80, 0x02, 0xE0, 0x01},
                      100));
  // The descriptor takes six bytes: 0x90, the extension flags 0xE0, the two-byte picture id 0x80
  // 0x05 (the top bit marks the long form, leaving 5), then 0x22 and 0x60. The remaining ten bytes
  // are the frame. After its three-byte tag and the start code 9D 01 2A come the sizes in
  // little-endian order: 0x0280 is 640 and 0x01E0 is 480.
  d = recorder_.deliveries.back();
  EXPECT_EQ(kRtpVideoVp8, d.header.type.Video.codec);
  EXPECT_EQ(kVideoFrameKey, d.header.frameType);
  EXPECT_EQ(640, d.header.type.Video.width);
  EXPECT_EQ(480, d.header.type.Video.height);
  EXPECT_EQ(5, d.header.type.Video.codecHeader.VP8.pictureId);
  EXPECT_EQ(10u, d.payload.size());
  // The partition id is read from the low four bits of the descriptor byte: 0x19 & 0x0F is 9.
  EXPECT_FALSE(Receive(4, 12000, {0x19, 0x00}, 100));  // partition id 9

  // Malformed H.264 and refused deliveries fail the packet.
  EXPECT_FALSE(Receive(5, 15000, {0x78, 0x00, 0x05, 0x67}, 107, 10));
  // The packet above fails in parsing: its aggregate announces a unit of 0x0005 bytes but holds
  // one. The next packet is a well-formed single unit, so its refusal can come only from the
  // sink's answer.
  recorder_.payload_result = -1;
  EXPECT_FALSE(Receive(6, 18000, {0x41, 0x01}, 107, 10));
}

// Separates three outcomes: refused, accepted without a delivery, and accepted with an empty
// delivery. In the RED case the first payload byte, 116, names the type of the block inside, which
// is the RED type itself.
TEST_F(RtpReceiverTest, PayloadTypeChecks) {
  // Unknown payload type: refused, unless the payload is empty (a keep-alive).
  EXPECT_FALSE(Receive(1, 3000, {0x41}, 99));
  // The return value alone would not show whether the keep-alive reached the sink, so the number
  // of deliveries is compared too.
  const size_t before = recorder_.deliveries.size();
  EXPECT_TRUE(Receive(2, 3000, {}, 99));
  EXPECT_EQ(before, recorder_.deliveries.size());
  // RED naming RED again.
  EXPECT_FALSE(Receive(3, 3000, {116, 0x41}, 116));
  // An empty payload of a known type is delivered empty.
  ASSERT_TRUE(Receive(4, 3000, {}, 107));
  EXPECT_TRUE(recorder_.deliveries.back().payload.empty());
}

// A sender can make every packet an unknown payload type or a VP8 payload without data:
// each refusal is written once per burst, not once per packet.
TEST_F(RtpReceiverTest, RefusedPayloadsWarnOncePerBurst) {
  // The VP8 case is a complete three-byte descriptor: 0x90 announces the extension byte, 0x80
  // announces a picture id, and 0x05 is that id in its short form. Nothing is left for the frame,
  // which makes the packet too short.
  const struct {
    uint8_t payload_type;
    Bytes payload;
    const char* line;
  } cases[] = {
      {99, {0x41}, "IncomingRtpPacket received invalid payloadtype"},
      {100, {0x90, 0x80, 0x05}, "Error parsing VP8 payload descriptor; payload too short"},
  };
  // Must exist before the packets are sent, since it collects the trace lines that are then
  // counted.
  test::TraceLines traces;
  uint16_t seq = 1;
  for (const auto& c : cases) {
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(Receive(seq++, 3000, c.payload, c.payload_type)) << c.line;
    // This is an upper bound: no line at all passes as well, so the test limits the volume of
    // warnings and does not prove that one is written.
    EXPECT_LE(traces.Count(c.line), 1) << c.line;
  }
}

// Calls the receiver directly, because Receive() has no parameter for the padding length or for a
// length that differs from the buffer.
TEST_F(RtpReceiverTest, PaddingMustLieWithinThePayload) {
  RTPHeader header;
  header.ssrc = 77;
  header.payloadType = 107;
  header.headerLength = 12;
  PayloadUnion specifics;
  registry_.PayloadSpecifics(107, &specifics);
  // The last byte is 3, yet the number of bytes cut off comes from header.paddingLength. With 2,
  // the delivery keeps 4 - 2 = 2 bytes; going by the last byte would leave one.
  const Bytes payload = {0x41, 0x01, 0x00, 0x03};
  // Five bytes of padding in a payload of four would give a negative length, so the packet must be
  // refused before anything is delivered.
  header.paddingLength = 5;
  EXPECT_FALSE(receiver_->IncomingRtpPacket(header, payload.data(), 4, specifics, true, 0, 10));
  EXPECT_TRUE(recorder_.deliveries.empty());
  header.paddingLength = 2;
  ASSERT_TRUE(receiver_->IncomingRtpPacket(header, payload.data(), 4, specifics, true, 0, 10));
  EXPECT_EQ((Bytes{0x41, 0x01}), recorder_.deliveries.back().payload);
  // The length is a signed int, so a negative value can be passed in and has to be refused.
  EXPECT_FALSE(receiver_->IncomingRtpPacket(header, payload.data(), -1, specifics, true, 0, 10));
}

TEST_F(RtpReceiverTest, SourceAndDecoderChanges) {
  ASSERT_TRUE(Receive(1, 3000, {0x41, 0x01}, 107, 10, 77));
  // The first packet changes both the source and the payload type, so the events of both appear.
  // The source change resets the statistics of the old source (0, as there was none) and reports
  // the new one; the payload type change resets those of the current source, 77, after the decoder
  // is set up.
  EXPECT_EQ((std::vector<std::string>{"reset 0", "ssrc 77", "init 107 H264", "reset 77"}), recorder_.events);
  recorder_.events.clear();
  ASSERT_TRUE(Receive(2, 6000, {0x41, 0x01}, 107, 10, 77));
  EXPECT_TRUE(recorder_.events.empty());
  // A new source with the same payload type re-initialises the decoder.
  ASSERT_TRUE(Receive(3, 9000, {0x41, 0x01}, 107, 10, 88));
  // The old source is reset before the new one is reported. The closing reset seen with the first
  // packet is absent because the payload type stays 107.
  EXPECT_EQ((std::vector<std::string>{"reset 77", "ssrc 88", "init 107 H264"}), recorder_.events);
  EXPECT_EQ(88u, receiver_->SSRC());
  recorder_.events.clear();
  // A codec change; a failing decoder set-up fails the packet.
  ASSERT_TRUE(Receive(4, 12000, {0x10, 0x01}, 100, 10, 88));
  // With the source unchanged there is no "ssrc" event, and the decoder set-up comes before the
  // reset.
  EXPECT_EQ((std::vector<std::string>{"init 100 VP8", "reset 88"}), recorder_.events);
  EXPECT_EQ(kRtpVideoVp8, receiver_->VideoCodecType());
  // The next packet goes back from type 100 to 107, which makes the receiver call the decoder
  // set-up and meet this failure.
  recorder_.decoder_result = -1;
  EXPECT_FALSE(Receive(5, 15000, {0x41, 0x01}, 107, 10, 88));
}

// Checks the CSRC events as differences between successive packets, so each step depends on the
// list left by the one before.
TEST_F(RtpReceiverTest, CsrcChanges) {
  RTPHeader header;
  header.ssrc = 77;
  header.payloadType = 107;
  header.headerLength = 12;
  PayloadUnion specifics;
  registry_.PayloadSpecifics(107, &specifics);
  const Bytes payload = {0x41, 0x01};
  // Clears the events before sending, so afterwards the list holds only what this packet caused.
  // The header is reused: entries beyond numCSRCs keep their old values, and receive({}) therefore
  // also shows that the receiver goes by the count and not by the array's content.
  auto receive = [&](std::vector<uint32_t> csrcs) {
    header.numCSRCs = static_cast<uint8_t>(csrcs.size());
    for (size_t i = 0; i < csrcs.size(); ++i) header.arrOfCSRCs[i] = csrcs[i];
    ++header.sequenceNumber;
    recorder_.events.clear();
    EXPECT_TRUE(receiver_->IncomingRtpPacket(header, payload.data(), 2, specifics, true, 0, 10));
  };
  receive({5, 6});
  // Only the last two events are compared, because this first packet also reports the new source
  // and the decoder set-up.
  EXPECT_EQ((std::vector<std::string>{"+5", "+6"}), std::vector<std::string>(recorder_.events.end() - 2, recorder_.events.end()));
  receive({6, 7});
  // Newcomers are reported before those that left; 6 is in both lists and brings no event.
  EXPECT_EQ((std::vector<std::string>{"+7", "-5"}), recorder_.events);
  receive({6, 7, 0});
  EXPECT_EQ((std::vector<std::string>{"+0"}), recorder_.events);
  receive({});
  // The 0 from the previous step is gone as well but is not reported.
  EXPECT_EQ((std::vector<std::string>{"-6", "-7"}), recorder_.events);
  uint32_t csrcs[kRtpCsrcSize];
  EXPECT_EQ(0, receiver_->CSRCs(csrcs));
  receive({9});
  EXPECT_EQ(1, receiver_->CSRCs(csrcs));
  EXPECT_EQ(9u, csrcs[0]);
  // More CSRCs than an RTP header can carry: refused, and the list stays as it was.
  header.numCSRCs = kRtpCsrcSize + 1;
  recorder_.events.clear();
  // The refused packet must leave no trace: no event, no new delivery, and still the one CSRC from
  // receive({9}).
  const size_t deliveries = recorder_.deliveries.size();
  EXPECT_FALSE(receiver_->IncomingRtpPacket(header, payload.data(), 2, specifics, true, 0, 10));
  EXPECT_TRUE(recorder_.events.empty());
  EXPECT_EQ(deliveries, recorder_.deliveries.size());
  EXPECT_EQ(1, receiver_->CSRCs(csrcs));
  recorder_.events.clear();
  // Destroying the receiver calls back into the recorder, so a feedback object has to outlive its
  // receiver.
  receiver_.reset();  // reports the current CSRCs as gone
  EXPECT_EQ((std::vector<std::string>{"-9"}), recorder_.events);
}

// An audio receiver over a recorder, and the header of its 8 kHz packets.
struct AudioReceiverRig {
  ManualClock clock{5000000};
  Recorder recorder;
  RTPPayloadRegistry registry{0, RTPPayloadStrategy::CreateStrategy(true)};
  // Declared last and so destroyed first, while the clock, the recorder and the registry it points
  // to still exist.
  std::unique_ptr<RtpReceiver> receiver{
      RtpReceiver::CreateAudioReceiver(0, &clock, nullptr, &recorder, &recorder, &registry)};

  // Needs no rig instance, so the lambdas in the tests can build a header for each packet. The
  // caller supplies the sequence number, because the header keeps no count.
  static RTPHeader Header(uint16_t seq, uint32_t timestamp, uint8_t payload_type) {
    RTPHeader header;
    header.sequenceNumber = seq;
    header.timestamp = timestamp;
    header.ssrc = 9;
    header.payloadType = payload_type;
    header.headerLength = 12;
    header.payloadClockRate = 8000;
    return header;
  }
};

// The caller reaches an audio receiver's telephone events through the receiver: an event
// of 0..15 is delivered only once forwarding to the decoder is switched on. A video
// receiver has none.
TEST(RtpReceiverAudioEvents, ForwardingIsSwitchedThroughTheReceiver) {
  AudioReceiverRig rig;
  ManualClock& clock = rig.clock;
  Recorder& recorder = rig.recorder;
  RTPPayloadRegistry& registry = rig.registry;
  RtpReceiver* receiver = rig.receiver.get();
  ASSERT_EQ(0, receiver->RegisterReceivePayload("telephone-event", 101, 8000, 1, 0));
  // The handler is reached through the receiver and is not deleted here. Type 101 counts as an
  // event type because of the name it was registered with above.
  TelephoneEventHandler* events = receiver->TelephoneEvents();
  ASSERT_NE(nullptr, events);
  EXPECT_TRUE(events->TelephoneEventPayloadType(101));
  EXPECT_FALSE(events->TelephoneEventPayloadType(0));
  EXPECT_FALSE(events->TelephoneEventForwardToDecoder());

  uint16_t seq = 1;
  // The four bytes are the event number, a volume of 10 with the end bit clear, and a duration of
  // 80 ticks, which is 10 ms at 8000 Hz. Both calls send the same event and timestamp, so apart
  // from the sequence number only the forwarding switch differs.
  auto send_event = [&](uint8_t key) {
    const uint8_t event[4] = {key, 10, 0, 80};
    PayloadUnion specifics;
    memset(&specifics, 0, sizeof(specifics));
    return receiver->IncomingRtpPacket(AudioReceiverRig::Header(seq++, 8000, 101), event, 4,
                                       specifics, true, clock.NowMs(), 0);
  };
  // An event that is not forwarded is still an accepted packet; only the delivery is missing.
  EXPECT_TRUE(send_event(5));
  EXPECT_TRUE(recorder.deliveries.empty());
  events->SetTelephoneEventForwardToDecoder(true);
  EXPECT_TRUE(events->TelephoneEventForwardToDecoder());
  EXPECT_TRUE(send_event(5));
  ASSERT_EQ(1u, recorder.deliveries.size());
  EXPECT_EQ(5, recorder.deliveries[0].payload[0]);

  std::unique_ptr<RtpReceiver> video(
      RtpReceiver::CreateVideoReceiver(0, &clock, &recorder, &recorder, &registry));
  // Callers must check for null before using the handler.
  EXPECT_EQ(nullptr, video->TelephoneEvents());
}

// An audio receiver passes its data callback's answer on as the parse result: every negative
// answer refuses the packet, not only -1, and a refused packet leaves the receive state as it was.
TEST(RtpReceiverAudio, NegativeDeliveryAnswersRefuseThePacket) {
  AudioReceiverRig rig;
  Recorder& recorder = rig.recorder;
  RTPPayloadRegistry& registry = rig.registry;
  RtpReceiver* receiver = rig.receiver.get();
  ASSERT_EQ(0, receiver->RegisterReceivePayload("PCMU", 0, 8000, 1, 64000));
  PayloadUnion specifics;
  memset(&specifics, 0, sizeof(specifics));
  ASSERT_TRUE(registry.PayloadSpecifics(0, &specifics));
  const uint8_t payload[] = {0x7F, 0x7E, 0x7D};
  // Takes the sequence number and timestamp so that the same packet can be offered again after a
  // refusal.
  auto receive = [&](uint16_t seq, uint32_t timestamp) {
    return receiver->IncomingRtpPacket(AudioReceiverRig::Header(seq, timestamp, 0), payload,
                                       sizeof(payload), specifics, true, rig.clock.NowMs(), 0);
  };
  // Sets the baseline of 160, against which the refused packets are compared.
  ASSERT_TRUE(receive(1, 160));
  EXPECT_EQ(160u, receiver->Timestamp());
  // Values other than -1 matter here: a check for exactly -1 would take -2 and -9 for success and
  // move the timestamp to 320.
  for (const int32_t answer : {-1, -2, -9}) {
    recorder.payload_result = answer;
    EXPECT_FALSE(receive(2, 320)) << answer;
    EXPECT_EQ(160u, receiver->Timestamp()) << answer;
  }
  recorder.payload_result = 0;
  // The packet refused three times is now accepted with the same numbers, and only then does the
  // timestamp advance.
  EXPECT_TRUE(receive(2, 320));
  EXPECT_EQ(320u, receiver->Timestamp());
}

// Counts deliveries and decoder set-ups; safe to call from several threads.
class CountingSink : public RtpData, public RtpFeedback {
 public:
  int32_t OnPayloadData(const uint8_t*, uint16_t, const TavroRtcRTPHeader*) override {
    ++payloads;
    return 0;
  }
  bool OnRecovered(const uint8_t*, int) override { return true; }
  int32_t OnDecoderInit(int32_t, int8_t, const char[kRtpPayloadNameSize], int, uint8_t,
                        uint32_t) override {
    ++decoder_inits;
    return 0;
  }
  void OnSsrcChanged(int32_t, uint32_t) override {}
  void OnCsrcChanged(int32_t, uint32_t, bool) override {}
  void OnResetStatistics(uint32_t) override {}

  // Atomic because the two sending threads can be inside the callbacks at the same time. Recorder
  // could not be used here, as its vectors are not protected against concurrent changes.
  std::atomic<int> payloads{0};
  std::atomic<int> decoder_inits{0};
};

// One thread switches between two registered payload types while another sends packets of
// an unchanged type: the unchanged packets' fast path reads the last payload's specifics
// while the switches rewrite them.
TEST(RtpReceiverThreads, PayloadTypeSwitchesAgainstUnchangedPackets) {
  ManualClock clock(5000000);
  CountingSink sink;
  RTPPayloadRegistry registry(0, RTPPayloadStrategy::CreateStrategy(false));
  std::unique_ptr<RtpReceiver> receiver(
      RtpReceiver::CreateVideoReceiver(0, &clock, &sink, &sink, &registry));
  ASSERT_EQ(0, receiver->RegisterReceivePayload("H264", 107, 90000, 0, 0));
  ASSERT_EQ(0, receiver->RegisterReceivePayload("VP8", 100, 90000, 0, 0));
  // Filled in before the threads start and only read afterwards, so the lambda can use them from
  // both threads without a lock.
  PayloadUnion h264_specifics;
  PayloadUnion vp8_specifics;
  memset(&h264_specifics, 0, sizeof(h264_specifics));
  memset(&vp8_specifics, 0, sizeof(vp8_specifics));
  registry.PayloadSpecifics(107, &h264_specifics);
  registry.PayloadSpecifics(100, &vp8_specifics);

  constexpr int kPackets = 2000;
  // The header and payload are local to each call, so the threads share just the receiver, the
  // clock, the sink and the read-only specifics.
  auto send = [&](uint16_t seq, uint8_t payload_type) {
    RTPHeader header;
    header.sequenceNumber = seq;
    header.timestamp = 3000u * seq;
    header.ssrc = 77;
    header.payloadType = payload_type;
    header.headerLength = 12;
    header.payloadClockRate = 90000;
    // A single H.264 unit, or a VP8 descriptor and one byte.
    const uint8_t h264[2] = {0x41, 0x01};
    // 0x10 is a descriptor without extensions that marks the start of partition 0. The low bit of
    // the data byte 0x01 marks a frame that is not a key frame, so no size fields are expected
    // after it.
    const uint8_t vp8[2] = {0x10, 0x01};
    const bool is_h264 = payload_type == 107;
    return receiver->IncomingRtpPacket(header, is_h264 ? h264 : vp8, 2,
                                       is_h264 ? h264_specifics : vp8_specifics, true,
                                       clock.NowMs(), 10);
  };
  // Makes 107 the current type and 77 the current source before either thread runs. It is also the
  // extra packet in the delivery count below.
  ASSERT_TRUE(send(1, 107));
  std::atomic<int> accepted{0};
  std::thread switcher([&] {
    for (int i = 0; i < kPackets; ++i) {
      // Even steps send 100 and odd ones 107, so the first step already switches away from 107.
      // The sequence numbers run from 2 to 2001 here and from 30000 to 31999 in the other thread,
      // so they neither overlap nor wrap.
      accepted += send(static_cast<uint16_t>(2 + i), i % 2 ? 107 : 100);
    }
  });
  std::thread steady([&] {
    for (int i = 0; i < kPackets; ++i) accepted += send(static_cast<uint16_t>(30000 + i), 107);
  });
  // Both threads must have ended before the totals are read; they also refer to local variables of
  // this test.
  switcher.join();
  steady.join();
  // No packet may be lost to the race: 2 * 2000 accepted by the threads, and 4001 deliveries with
  // the one sent before them.
  EXPECT_EQ(2 * kPackets, accepted.load());
  EXPECT_EQ(2 * kPackets + 1, sink.payloads.load());
  // Every switch to the other codec set the decoder up again.
  EXPECT_GE(sink.decoder_inits.load(), kPackets);
}

// Each header field has distinct bytes, so a swapped byte order or a misplaced field shows up in
// the comparison.
TEST(RTPReceiverVideo, BuildRTPheader) {
  TavroRtcRTPHeader header;
  header.header.markerBit = true;
  header.header.payloadType = 107;
  header.header.sequenceNumber = 0x1234;
  header.header.timestamp = 0xAABBCCDD;
  header.header.ssrc = 0x01020304;
  header.header.numCSRCs = 1;
  header.header.arrOfCSRCs[0] = 0x0A0B0C0D;
  // BuildRTPheader is not told the buffer's size, so the caller must provide 12 bytes plus 4 for
  // each CSRC, here 12 + 4 * 1 = 16.
  uint8_t buffer[16];
  ASSERT_EQ(16, RTPReceiverVideo::BuildRTPheader(&header, buffer));
  // The first byte combines version 2 (0x80) with the CSRC count 1; the second combines the marker
  // bit (0x80) with the payload type. The other fields follow in network byte order.
  EXPECT_EQ((Bytes{0x81, 0x80 | 107, 0x12, 0x34, 0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4, 10, 11, 12, 13}),
            Bytes(buffer, buffer + 16));
}

}  // namespace
}  // namespace TavroRTC
