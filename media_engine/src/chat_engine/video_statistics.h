// The process-wide table of video counters and values that the capture,
// encode, receive, decode and render paths of every engine update, and its
// text report.
//
// Each remote uid gets one of 39 counter slots; users beyond those share slot
// 39 ("merge all unknown users"). The table is built and switched on by the
// first printReport (or enable): until then every update is ignored. Every
// function may be called from any thread (one recursive mutex guards the
// table), except countReceivedPacket, whose sequence memory belongs to the
// video worker thread that receives packets.
#pragma once

#include <cstdint>
#include <string>

namespace tavro {
namespace media {
namespace VideoStatistics {

// Row ids of the single rows; the per-slot families are id base + slot.
enum ItemId {
  kLastTimeStampHigh = 100,
  kLastTimeStampLow = 101,
  kReqCameraSize = 120,  // width << 16 | height
  kReqCameraFps = 122,
  kCameraSize = 124,  // width << 16 | height
  kLocalVideoMuted = 132,
  kDisableLocalVidTx = 133,
  kNoListener = 134,
  kMyUid = 135,
  kUserBase = 200,
  kSdkRxBigVidPacksBase = 240,
  kSdkRxSmallVidPacksBase = 280,
  kRxVidPacksBase = 320,
  kLostPacksBase = 360,
  kDecInBase = 400,
  kDecOutBase = 440,
  kRenderOutBase = 480,
  kRenderOutLocal = 520,
  kRenderSizeBase = 521,
  kRenderSizeLocal = 561,
  kPrPFrames = 562,
  kPrPDuration = 563,
  kCamOutFrames = 2500,
  kEncInFrames = 2501,
  kEncOutFramesMaster = 2502,
  kEncOutFramesSmall = 2503,
  kToSendVPacksMaster = 2504,
  kToSendVPacksSmall = 2505,
  kSentVPacksMaster = 2506,
  kSentVPacksSmall = 2507,
  kSdkSentVPacksMaster = 2508,
  kSdkSentVPacksSmall = 2509,
  kVosTimeout = 3000,
};

// Slots 0..38 are assigned to uids; slot 39 collects everyone else.
const int kUserSlots = 40;
const int kSharedSlot = 39;
const int kTableRows = 450;
// Uid of the local preview's render stream (counted with uid 0).
const unsigned int kLocalPreviewUid = 4097;

int setItem(int id, int value);
int countItem(int id);
int addPreprocessTime(int ms);

int assignUserSlot(unsigned int uid);
int releaseUserSlot(unsigned int uid);

int countDecodedFrame(unsigned int uid);
int countDecoderOutput(unsigned int uid);
int countRenderedFrame(unsigned int uid, int width, int height);
// data holds an RTP packet of length bytes; packets of 15 bytes or less are ignored.
int countReceivedPacket(unsigned int uid, const uint8_t* data, int length, bool isLow);
int countSdkReceivedPacket(unsigned int uid, bool small);
int countSdkSentPacket(unsigned int uid, bool small);
int countVosTimeout();

int enable();
int disable();

// Builds and enables the table when needed, returns the report of the period
// since the previous one, then restarts every counter (values are kept).
std::string printReport();

}  // namespace VideoStatistics
}  // namespace media
}  // namespace tavro
