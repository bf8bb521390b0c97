/*
 * Keeps two documents in memory, loaded by initialize and written back by the destructor, and
 * answers DNS questions from the first of them. getDnsAddress looks under the current network's
 * key; on a miss it asks the context's resolver, and the answer passes through onDnsAnswer into
 * the document. New entries change memory only and reach the disk with the next save.
 */
#include "main/cache_manager.h"

#include "common/event_dns_parser.h"
#include "common/ip.h"
#include "common/log.h"
#include "main/network_monitor.h"
#include "main/rtc_context.h"

namespace tavro {
namespace rtc {

namespace {
// Compared with the monitor's network_type, so the numbers must stay equal to the ones it reports.
enum NetworkType { kLan = 1, kWifi = 2, k2G = 3, k3G = 4, k4G = 5 };
}  // namespace

CacheManager::CacheManager(RtcContext& context) : context_(context) {}

CacheManager::~CacheManager() {
  flush();
  flushReportCache();
}

bool CacheManager::initialize() {
  path_ = cache::cacheFilePath(context_.dataDir(), cache::kCacheFileName);
  load();
  reportPath_ = cache::cacheFilePath(context_.dataDir(), cache::kReportCacheFileName);
  loadReport();
  return true;
}

bool CacheManager::load() { return cache::loadCacheDocument(path_, doc_); }
bool CacheManager::loadReport() { return cache::loadReportCacheDocument(reportPath_, reportDoc_); }
bool CacheManager::save() { return cache::saveCacheDocument(path_, doc_); }
bool CacheManager::flushReportCache() { return cache::saveReportCacheDocument(reportPath_, reportDoc_); }

std::string CacheManager::getCurrentNetworkCacheKey() {
  NetworkMonitor* monitor = context_.networkMonitor();
  // Without a monitor the type is -1 and takes the default branch, so the Wi-Fi case can use the
  // pointer unchecked.
  int type = monitor ? monitor->networkInfo().network_type : -1;
  switch (type) {
    case kLan:
    case k2G:
    case k3G:
    case k4G: {
      std::vector<std::string> addresses = commons::network::local_addresses(commons::network::NETWORK_TYPE_ALL);
      return addresses.empty() ? std::string() : addresses.front();
    }
    case kWifi:
      return monitor->networkInfo().bssid;
    default:
      commons::log(commons::log_warning, "cannot get network cache key");
      return std::string();
  }
}

bool CacheManager::getCachedAddressList(const std::string& key, const std::string& host,
                                        std::vector<std::string>& out) {
  // An empty key means the network is unknown; onDnsAnswer stores nothing under it either.
  if (key.empty()) return false;
  auto network = doc_.dnsList2.find(key);
  if (network == doc_.dnsList2.end()) return false;
  auto entry = network->second.find(host);
  if (entry == network->second.end()) return false;
  if (cache::isUsable(entry->second, cache::nowSeconds())) {
    for (const std::string& ip : cache::usableAddresses(entry->second)) {
      commons::log(commons::log_debug, "[cm] load key '%s' dns '%s' ip '%s'", key.c_str(), host.c_str(), ip.c_str());
      out.push_back(ip);
    }
  }
  return !out.empty();
}

std::unique_ptr<commons::dns_parser> CacheManager::getDnsAddress(void* owner, const std::string& host,
                                                                 DnsCallback&& callback) {
  std::string key = getCurrentNetworkCacheKey();
  std::vector<std::string> cached;
  if (getCachedAddressList(key, host, cached)) {
    callback(0, cached);
    return nullptr;
  }
  // The key is captured when the question is asked, so a late answer is filed under the network it
  // was asked on, even if the device has changed networks since. The caller hears the answer
  // before it is cached.
  auto wrapper = [this, key, host, cb = std::move(callback)](int error, const std::vector<std::string>& addresses) {
    cb(error, addresses);
    onDnsAnswer(key, host, addresses);
  };
  return context_.queryDns(owner, host, std::move(wrapper), false);
}

void CacheManager::onDnsAnswer(const std::string& key, const std::string& host,
                               const std::vector<std::string>& addresses) {
  if (key.empty()) return;
  // An empty answer drops the host's old entry. find is used because operator[] would add an empty
  // map for an unknown network.
  if (addresses.empty()) {
    auto network = doc_.dnsList2.find(key);
    if (network != doc_.dnsList2.end()) network->second.erase(host);
    return;
  }
  cache::DnsItem2 candidate;
  candidate.ipList = addresses;
  cache::DnsItem2 item;
  // Addresses pass the same filter before storing as they do when read back.
  for (const std::string& ip : cache::usableAddresses(candidate)) {
    commons::log(commons::log_debug, "[cm] save key '%s' dns '%s' ip '%s'", key.c_str(), host.c_str(), ip.c_str());
    item.ipList.push_back(ip);
  }
  item.expired = static_cast<int64_t>(cache::nowSeconds()) + cache::kCacheLifetimeSeconds;
  // Filling the map does not set its presence flag, so each store sets it too.
  doc_.__isset.dnsList2 = true;
  doc_.dnsList2[key][host] = std::move(item);
}

}  // namespace rtc
}  // namespace tavro
