// The engine's memory between runs: the main cache "tavrosdk.dat" (DNS answers per network, the
// last and the last failed session id, the cached policy, the install id) and the report cache
// "tavroreport.dat", both in the engine's data directory. Also answers DNS questions from the
// cache of the current network before asking the resolver.
//
// Threads: initialize runs on the host's thread before "RtcEngineThread" exists; everything
// after that runs on "RtcEngineThread" until the RTC context is destroyed (after that thread
// ended), which writes both files. The documents are not locked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "call_engine/cache_file.h"

namespace tavro {
namespace commons {
class dns_parser;
}  // namespace commons

namespace rtc {

class RtcContext;

class CacheManager {
 public:
  using DnsCallback = std::function<void(int, const std::vector<std::string>&)>;

  explicit CacheManager(RtcContext& context);
  // Writes both documents.
  ~CacheManager();
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  // Forms both paths from the context's data directory and loads both files; a file that
  // cannot be read leaves an empty document. Always true.
  bool initialize();
  bool load();
  bool loadReport();
  bool save();
  bool flush() { return save(); }
  bool flushReportCache();

  // The key of the current network's DNS entries: the first local address on LAN and mobile
  // networks, the BSSID on Wi-Fi, "" otherwise.
  std::string getCurrentNetworkCacheKey();
  // Appends the usable addresses of an unexpired entry; true when out is not empty.
  bool getCachedAddressList(const std::string& key, const std::string& host, std::vector<std::string>& out);
  // Answers from the cache at once (callback before returning, null result) or resolves through
  // the context and caches the answer for a day; the returned handle cancels the query.
  std::unique_ptr<commons::dns_parser> getDnsAddress(void* owner, const std::string& host, DnsCallback&& callback);

  cache::CacheDocument& document() { return doc_; }
  cache::ReportCacheDocument& reportDocument() { return reportDoc_; }
  const std::string& path() const { return path_; }
  const std::string& reportPath() const { return reportPath_; }

 private:
  void onDnsAnswer(const std::string& key, const std::string& host, const std::vector<std::string>& addresses);

  RtcContext& context_;
  cache::CacheDocument doc_;
  std::string path_;
  cache::ReportCacheDocument reportDoc_;
  std::string reportPath_;
};

}  // namespace rtc
}  // namespace tavro
