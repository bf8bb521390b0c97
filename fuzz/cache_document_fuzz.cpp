// The cache documents as read from disk: the first input byte picks the document, the rest is
// the file's content. A document that reads must write again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cache_types.h"
#include "call_engine/thrift_compact.h"

namespace {

// The written bytes are discarded and not compared with the input, so only a crash or a sanitizer
// report counts as a failure. A document that fails to read is dropped without being written.
template <typename Doc>
void readAndWrite(const std::vector<char>& bytes) {
  Doc doc;
  if (tavro::rtc::thrift_compact::read(bytes.data(), bytes.size(), doc)) {
    std::string out;
    tavro::rtc::thrift_compact::write(doc, out);
  }
}

}  // namespace

// Seeds: one filled document of each kind.
std::vector<std::string> tavroFuzzSeeds() {
  using namespace tavro::rtc::cache;
  // Thrift's generated setters also mark an optional field as present; a plain assignment would
  // leave it out of the written bytes.
  CacheDocument doc;
  doc.__set_installId("0B4E1D2C8A6F4C1E9D3B5E6F7A8B9C0D");
  doc.__set_lastSid("sid");
  doc.__set_failedSid("");
  Policy policy;
  policy.__set_expired(100);
  policy.__set_params("params");
  doc.__set_policy(policy);
  DnsItem2 dns;
  dns.__set_expired(200);
  dns.__set_ipList({"10.0.0.1", "2001:db8::1"});
  doc.__set_dnsList2({{"wifi", {{"lookup.example", dns}}}});
  DnsItem old;
  old.__set_ipList({1, 2});
  doc.__set_dnsList({{"lan", {{"old.example", old}}}});
  doc.__set_netEngine(3);
  ReportCacheDocument reports;
  ReportCacheItem item;
  item.__set_sent_ts(1000);
  item.__set_payload("abc");
  item.__set_level(2);
  // One negative and one positive key: the compact protocol zigzags integers, so -5 is stored as 9
  // and 7 as 14.
  reports.__set_reportCacheList({{-5, item}, {7, item}});
  PolicyDocument answer;
  answer.__set_version(4);
  answer.__set_params("p");
  std::string a, b, c;
  tavro::rtc::thrift_compact::write(doc, a);
  tavro::rtc::thrift_compact::write(reports, b);
  tavro::rtc::thrift_compact::write(answer, c);
  // The count-and-character constructor keeps the zero selector, which a "\0" literal would lose.
  return {std::string(1, '\0') + a, std::string(1, '\1') + b, std::string(1, '\2') + c};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Copies exactly the bytes after the selector; a one-byte input gives an empty document.
  std::vector<char> bytes(data + 1, data + size);
  // Any selector value lands on a document: 7 % 3 is 1, the report cache.
  switch (data[0] % 3) {
    case 0:
      readAndWrite<tavro::rtc::cache::CacheDocument>(bytes);
      break;
    case 1:
      readAndWrite<tavro::rtc::cache::ReportCacheDocument>(bytes);
      break;
    case 2:
      readAndWrite<tavro::rtc::cache::PolicyDocument>(bytes);
      break;
  }
  return 0;
}
