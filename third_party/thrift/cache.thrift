// The engine's cache files in its data directory, each one document in the compact protocol
// from the first byte on (no header; bytes after the document's stop field are ignored):
// "tavrosdk.dat" holds a CacheDocument, "tavroreport.dat" a ReportCacheDocument. PolicyDocument
// is the policy server's answer body and is never stored. Default fields are always written,
// optional ones only while set; no field is required on reading. Times in seconds are whole
// seconds since the Unix epoch, kept to 32 bits unsigned when stored and compared.
namespace cpp tavro.rtc.cache

// Older DNS cache with 32-bit addresses; carried only, never filled or read.
struct DnsItem {
  1: i64 expired,
  2: list<i32> ipList,
}

struct DnsItem2 {
  // Seconds after which the entry is no longer used; 0: no expiry.
  1: i64 expired,
  // Dotted IPv4 quads or IPv6 texts.
  2: list<string> ipList,
}

struct Policy {
  // Seconds; a policy that has expired is fetched again.
  1: i64 expired,
  // The policy in the policy service's packed form.
  2: optional string params,
}

struct PolicyDocument {
  1: i32 version,
  // An answer without it is refused.
  2: optional string params,
}

struct CacheDocument {
  // Outer key: network cache key; inner key: DNS name.
  1: optional map<string, map<string, DnsItem>> dnsList,
  // Session id of the call in progress; still set at the next start: that run ended unclean.
  2: optional string lastSid,
  // Session id of the last call that left before its join had succeeded.
  3: optional string failedSid,
  4: optional Policy policy,
  // Outer key: network cache key of the local network the answer came on; inner key: DNS name.
  5: optional map<string, map<string, DnsItem2>> dnsList2,
  6: optional string installId,
  // Carried only: written back as read.
  7: optional i32 netEngine,
}

// No field 2.
struct ReportCacheItem {
  // Milliseconds since the Unix epoch of the first sending.
  1: i64 sent_ts,
  3: binary payload,
  4: i32 level,
}

struct ReportCacheDocument {
  // Key: CityHash64WithSeed(payload, 17) as a signed 64-bit value.
  1: optional map<i64, ReportCacheItem> reportCacheList,
}
