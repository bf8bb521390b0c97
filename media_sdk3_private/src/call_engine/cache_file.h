// The cache files of the RTC engine: "tavrosdk.dat" (CacheDocument) and "tavroreport.dat"
// (ReportCacheDocument) in the engine's data directory, each one compact-protocol document from
// the first byte on. The cache manager owns the documents and calls these to load them once and
// to save them; it has no schema of its own.
//
// Saving writes the whole document to a temporary file beside the old one, checks every write,
// flushes it to disk and then renames it over the old file: a save that fails or is cut short
// (a crash, a kill, a full disk) leaves the previous file whole. Leftover temporary files of a
// killed save are named after the file with a ".tmp." suffix and are never read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cache_types.h"

namespace tavro {
namespace rtc {
namespace cache {

extern const char kCacheFileName[];        // "tavrosdk.dat"
extern const char kReportCacheFileName[];  // "tavroreport.dat"

// A DNS answer or a policy is kept this long, in seconds.
constexpr int64_t kCacheLifetimeSeconds = 86400;

// The data directory joined with a file name: the bare name for an empty directory, the two
// put together directly when the directory ends in '/' or '\', else with a '/' between them.
std::string cacheFilePath(const std::string& dataDir, const std::string& fileName);

// Loads a document. On success the document read, an info line with the time taken, true. On
// any failure (missing, unreadable, empty, cut short, or not a well-formed document) the
// document is replaced by an empty one, the failure is logged with the system's last error
// number and the time taken (warning level for the cache, error level for the report cache),
// and the result is false; the file itself is left alone.
bool loadCacheDocument(const std::string& path, CacheDocument& doc);
bool loadReportCacheDocument(const std::string& path, ReportCacheDocument& doc);

// Saves a document over the file at path (see above) and logs the time taken; a failure also
// logs the path and the reason. The report document is always written with its list flag set,
// so an empty list is an empty map.
bool saveCacheDocument(const std::string& path, const CacheDocument& doc);
bool saveReportCacheDocument(const std::string& path, ReportCacheDocument& doc);

// Seconds since the Unix epoch.
uint32_t nowSeconds();
// A DNS entry is used while it has no expiry (0) or its expiry has not passed.
bool isUsable(const DnsItem2& item, uint32_t now);
// The addresses of an entry that may be used: IPv4 dotted quads (digits and exactly three dots)
// other than "0.0.0.0", and IPv6 texts (containing ':'); anything else is skipped.
std::vector<std::string> usableAddresses(const DnsItem2& item);
// A cached policy whose expiry lies before now is fetched again.
bool isExpired(const Policy& policy, uint32_t now);

}  // namespace cache
}  // namespace rtc
}  // namespace tavro
