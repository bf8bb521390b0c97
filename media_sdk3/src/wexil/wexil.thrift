// Telemetry report records. Every report is one ReportItem in the compact
// protocol; its uri is the field id of the one member it carries.
//
// Field ids, names and types are wire format for the report servers: never
// renumber, retype or rename a field, and never reuse an id. Odd names
// (StateType, vos_id, server_code, trafficTavroKb, Vosb2s) are part of that
// format. Every field is optional unless marked otherwise below.
namespace cpp io.tavro.wexil

// Common header of nearly every event record.
struct TrelmHeader {
  1: optional string sid,
  2: optional string cname,
  3: optional i64 cid,
  // Wall-clock ms since the Unix epoch.
  4: optional i64 lts,
  5: optional string ip,
  6: optional i64 uid,
  7: optional bool success,
  8: optional i64 elapse,
  9: optional i64 peer,
}

struct TrelmCounterItem {
  1: optional string name,
  2: optional i64 lts,
  3: optional i32 value,
  4: optional i32 id,
  5: optional i32 tagErrorCode,
}

struct TrelmCounter {
  1: optional TrelmHeader header,
  2: optional list<TrelmCounterItem> items,
}

// Ids 6 to 9 belong to no field.
struct EncryptedItem {
  1: optional i32 encType,
  2: optional binary key1,
  3: optional binary key2,
  4: optional binary key3,
  5: optional binary key4,
  10: optional binary payload,
}

// Ids 2 to 4 belong to no field in TrelmSession, TrelmVocs, TrelmVos and TrelmChan.
struct TrelmSession {
  1: optional TrelmHeader header,
  5: optional string vk,
  6: optional string ver,
  7: optional i32 net1,
  8: optional i32 net2,
  9: optional string localIp,
  10: optional string ssid,
  11: optional string bssid,
  12: optional i32 siglevel,
  13: optional i32 rssi,
  14: optional i32 os1,
  15: optional string did,
  16: optional i32 pnq,
  17: optional i32 lost,
  18: optional string info,
  19: optional string lsid,
  20: optional i32 channelMode,
  21: optional string cheVer,
  22: optional i32 sdkBuildNumber,
  23: optional i32 cheBuildNumber,
  24: optional string fsid,
  25: optional i32 channelProfile,
  26: optional i32 netSubType,
  27: optional i32 clientType,
  28: optional i32 appCategory,
  29: optional i32 clientRole,
  30: optional string installId,
}

struct TrelmVocs {
  1: optional TrelmHeader header,
  5: optional i32 ec,
  6: optional i32 sc,
  7: optional string serverIp,
  8: optional bool firstSuccess,
  9: optional i32 responseTime,
  10: optional list<string> serverIpList,
  11: optional string ssid,
  12: optional string bssid,
  13: optional string localWanIp,
  14: optional string ispName,
  15: optional bool minorIsp,
}

// Same kind of facts as TrelmVocs in another order: the list before
// firstSuccess, responseTime last.
struct TrelmVos {
  1: optional TrelmHeader header,
  5: optional i32 ec,
  6: optional i32 sc,
  7: optional string serverIp,
  8: optional list<string> vosList,
  9: optional bool firstSuccess,
  10: optional i32 channelCount,
  11: optional i32 responseTime,
}

struct TrelmChan {
  1: optional TrelmHeader header,
  5: optional i32 chm,
}

struct TrelmQuit {
  1: optional TrelmHeader header,
  2: optional i32 dnsParsedTime,
}

struct TrelmPeer {
  1: optional TrelmHeader header,
  2: optional i64 peerUid,
}

// Height before width, here and in the other frame records.
struct TrelmViLocalFrame {
  1: optional TrelmHeader header,
  2: optional i32 height,
  3: optional i32 width,
}

struct TrelmViRemoteFrame {
  1: optional TrelmHeader header,
  2: optional i64 peerUid,
  3: optional i32 height,
  4: optional i32 width,
  5: optional string codec,
}

struct TrelmRating {
  1: optional TrelmHeader header,
  2: optional string vk,
  3: optional i32 rating,
  4: optional string description,
}

struct TrelmACodec {
  1: optional TrelmHeader header,
  2: optional string codec,
  3: optional i32 frames,
  4: optional i32 interleaves,
}

struct TrelmNetOb {
  1: optional TrelmHeader header,
  2: optional binary payload,
}

struct TrelmDeviceStatChange {
  1: optional TrelmHeader header,
  2: optional i32 deviceType,
  3: optional i32 StateType,
  4: optional string deviceId,
  5: optional string deviceName,
}

struct TrelmCameraInfoItem {
  1: optional string friendName,
  2: optional string deviceId,
  3: optional bool bUse,
}

struct TrelmCameraInfos {
  1: optional TrelmHeader header,
  2: optional list<TrelmCameraInfoItem> items,
}

// Peer-to-peer path stages; each later record repeats the times of the
// stages before it.
struct TrelmP2PStartStun {
  1: optional TrelmHeader header,
  2: optional i64 peerUid,
  3: optional i64 openTs,
  4: optional i64 joinIceTs,
}

struct TrelmP2PSendDataBeginning {
  1: optional TrelmHeader header,
  2: optional i64 peerUid,
  3: optional i64 openTs,
  4: optional i64 joinIceTs,
  5: optional i64 startStunTs,
  6: optional i64 succStunTs,
}

struct TrelmP2PJoinIce {
  1: optional TrelmHeader header,
  2: optional i64 peerUid,
  3: optional i64 openTs,
  4: optional map<string, string> externalAddresses,
  5: optional list<string> localAddress,
}

// The peer's address travels in peerAddr; peerIP and peerPort are never set.
struct TrelmP2PSuccStun {
  1: optional TrelmHeader header,
  2: optional i64 peerUid,
  3: optional i64 openTs,
  4: optional i64 joinIceTs,
  5: optional i64 startStunTs,
  6: optional i32 peerIP,
  7: optional i16 peerPort,
  8: optional string peerAddr,
}

struct TrelmP2POpen {
  1: optional TrelmHeader header,
}

struct TrelmP2PSwitch {
  1: optional TrelmHeader header,
  2: optional i16 status,
  3: optional i64 reportTs,
}

struct TrelmP2PStunStat {
  1: optional TrelmHeader header,
  2: optional i16 code,
  3: optional string stunId,
  4: optional string resource,
  5: optional string fromId,
  6: optional string toId,
  7: optional string sourceIp,
  8: optional string destIp,
}

// Both fields always written (default requiredness).
struct TrelmErrorCodeItem {
  1: i64 lts,
  2: i32 error,
}

struct TrelmErrorCode {
  1: optional TrelmHeader header,
  2: optional list<TrelmErrorCodeItem> errorList,
}

// Link-quality samples: no header; only the envelope id tells the two apart.
struct Vosb2s {
  1: optional i32 vid,
  2: optional i64 cid,
  3: optional i64 uid,
  4: optional i32 vos_id,
  5: optional i32 source_ip,
  6: optional i16 source_port,
  7: optional i32 dest_ip,
  8: optional i16 dest_port,
  9: optional i16 delay,
  10: optional i16 jitter100,
  11: optional i16 jitter95,
  12: optional i16 jitter90,
  13: optional i16 lost_ratio,
  14: optional i16 lost_ratio2,
  15: optional i16 lost_ratio3,
  16: optional i64 lts,
}

struct WrtcBrowser2Gateway {
  1: optional i32 vid,
  2: optional i64 cid,
  3: optional i64 uid,
  4: optional i32 vos_id,
  5: optional i32 source_ip,
  6: optional i16 source_port,
  7: optional i32 dest_ip,
  8: optional i16 dest_port,
  9: optional i16 delay,
  10: optional i16 jitter100,
  11: optional i16 jitter95,
  12: optional i16 jitter90,
  13: optional i16 lost_ratio,
  14: optional i16 lost_ratio2,
  15: optional i16 lost_ratio3,
  16: optional i64 lts,
}

struct WrtcProfile {
  1: optional TrelmHeader header,
  2: optional i16 framerate,
  3: optional i32 bitrate,
  4: optional i32 width,
  5: optional i32 height,
}

struct WrtcPubStream {
  1: optional TrelmHeader header,
  2: optional bool audio,
  3: optional bool video,
}

struct WrtcUnpubStream {
  1: optional TrelmHeader header,
}

struct WrtcSubStream {
  1: optional TrelmHeader header,
  2: optional i64 peerUid,
}

struct WrtcUnsubStream {
  1: optional TrelmHeader header,
  2: optional i64 peerUid,
}

struct TrelmNetworkInformation {
  1: optional TrelmHeader header,
  2: optional i32 networkType,
  3: optional i32 networkSubType,
  4: optional string localIp,
  5: optional string ssid,
  6: optional string bssid,
  7: optional i32 siglevel,
  8: optional i32 rssi,
}

// Network observations: an opaque payload, as binary or as a byte list.
struct TrelmNetOb2 {
  1: optional TrelmHeader header,
  2: optional binary payload,
}

struct TrelmNetOb3 {
  1: optional TrelmHeader header,
  2: optional list<byte> payload,
}

struct TrelmNetOb4 {
  1: optional TrelmHeader header,
  2: optional list<byte> payload,
}

struct TrelmViRemoteFrameDecoded {
  1: optional TrelmHeader header,
  2: optional i64 peerUid,
  3: optional i32 height,
  4: optional i32 width,
}

struct TrelmSwitchVideoStream {
  1: optional TrelmHeader header,
  2: optional i16 eventType,
  3: optional i16 expectedStream,
  4: optional i32 requestId,
  5: optional i64 beginTs,
  6: optional i64 endTs,
}

struct TrelmLbes {
  1: optional TrelmHeader header,
  2: optional i16 lbesUri,
  3: optional string url,
  4: optional string payload,
  5: optional i16 server_code,
  6: optional i16 code,
}

struct TrelmRtcParameter {
  1: optional TrelmHeader header,
  2: optional string apiPayload,
}

struct WhiteBoardJoinCenter {
  1: optional TrelmHeader header,
  2: optional string cname,
  3: optional string uid,
  4: optional i32 vid,
  5: optional i32 code,
  6: optional string server,
  7: optional string uip,
}

struct WhiteBoardJoinEdge {
  1: optional TrelmHeader header,
  2: optional string cname,
  3: optional string uid,
  4: optional i32 vid,
  5: optional i32 code,
  6: optional string mode,
  7: optional string role,
  8: optional string uip,
}

struct WhiteBoardJoinWebSocket {
  1: optional TrelmHeader header,
  2: optional string cname,
  3: optional string uid,
  4: optional i32 vid,
  5: optional string uip,
}

struct WhiteBoardUploadFile {
  1: optional TrelmHeader header,
  2: optional string cname,
  3: optional string uid,
  4: optional string filename,
  5: optional i32 code,
  6: optional i32 elapse,
  7: optional string uip,
}

struct WhiteBoardQuitWebSocket {
  1: optional TrelmHeader header,
  2: optional string cname,
  3: optional string uid,
  4: optional i32 vid,
  5: optional string uip,
}

// CDN push and periodic server records: no header, the time first.
struct BCPushEvent {
  1: optional i64 ts,
  2: optional i32 vid,
  3: optional i32 cdnId,
  4: optional string channelName,
  5: optional string dispatcherIp,
  6: optional string streamId,
  7: optional i32 status,
  8: optional i32 errorCode,
}

struct BCPeriodicUsage {
  1: optional i64 ts,
  2: optional i32 vid,
  3: optional i32 cdnId,
  4: optional string channelName,
  5: optional i32 trafficTavroKb,
  6: optional i32 trafficCDNKb,
}

struct VOSClientPeriodicState {
  1: optional i64 ts,
  2: optional i64 cid,
  3: optional i64 uid,
  4: optional string sid,
  5: optional i32 vosId,
  6: optional i32 state,
}

// The envelope. uri (default requiredness: always written) is the field id
// of the member the report carries. Id 1029 belongs to no field.
struct ReportItem {
  1: i32 uri,
  900: optional EncryptedItem encryptedItem,
  1000: optional TrelmCounter trelmCounter,
  1001: optional TrelmSession trelmSession,
  1002: optional TrelmVocs trelmVocs,
  1003: optional TrelmVos trelmVos,
  1004: optional TrelmChan trelmChan,
  1005: optional TrelmQuit trelmQuit,
  1006: optional TrelmPeer trelmPeer,
  1007: optional TrelmViLocalFrame trelmViLocalFrame,
  1008: optional TrelmViRemoteFrame trelmViRemoteFrame,
  1009: optional TrelmRating trelmRating,
  1010: optional TrelmACodec trelmACodec,
  1011: optional TrelmNetOb trelmNetOb,
  1012: optional TrelmP2PStartStun trelmStartStun,
  1013: optional TrelmP2PSendDataBeginning trelmSendDataBeginning,
  1014: optional TrelmP2PJoinIce trelmJoinIce,
  1015: optional TrelmP2PSuccStun trelmSuccStun,
  1016: optional TrelmP2POpen trelmP2POpen,
  1017: optional TrelmErrorCode trelmErrorCode,
  1018: optional TrelmP2PSwitch trelmP2PSwitch,
  1019: optional TrelmP2PStunStat trelmP2PStunStat,
  1020: optional TrelmNetworkInformation trelmNetworkInformation,
  1021: optional TrelmNetOb2 trelmNetOb2,
  1022: optional TrelmNetOb3 trelmNetOb3,
  1023: optional TrelmNetOb4 trelmNetOb4,
  1024: optional TrelmViRemoteFrameDecoded trelmViRemoteFrameDecoded,
  1025: optional TrelmSwitchVideoStream trelmSwitchVideoStream,
  1026: optional TrelmDeviceStatChange trelmDeviceStatChange,
  1027: optional TrelmLbes trelmLbes,
  1028: optional TrelmRtcParameter trelmRtcParameter,
  1030: optional TrelmCameraInfos trelmCameraInfos,
  2000: optional Vosb2s vosB2s,
  2001: optional WrtcBrowser2Gateway wrtcBrowser2Gateway,
  2002: optional WrtcProfile wrtcProfile,
  2003: optional WrtcPubStream wrtcPubStream,
  2004: optional WrtcUnpubStream wrtcUnpubStream,
  2005: optional WrtcSubStream wrtcSubStream,
  2006: optional WrtcUnsubStream wrtcUnsubStream,
  2101: optional WhiteBoardJoinCenter whiteBoardJoinCenter,
  2102: optional WhiteBoardJoinEdge whiteBoardJoinEdge,
  2103: optional WhiteBoardJoinWebSocket whiteBoardJoinWebSocket,
  2104: optional WhiteBoardUploadFile whiteBoardUploadFile,
  2105: optional WhiteBoardQuitWebSocket whiteBoardQuitWebSocket,
  3000: optional BCPushEvent bcPushEvent,
  3001: optional BCPeriodicUsage bcPeriodicUsage,
  4000: optional VOSClientPeriodicState vosClientPeriodicState,
}
