// The HTTP services' answers from outside (byte 0 picks): a policy document body as the policy
// service reads it (compact Thrift, XOR, inflate, JSON) with the device index choice over it; a
// policy's packed params alone; the recording directory's JSON answer with its server address
// split; a status answer's number.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "call_engine/policy_document.h"
#include "call_engine/recording_service.h"
#include "common/zip.h"
#include "fuzz_support.h"

namespace {

using namespace tavro::rtc;

void policyBody(const std::string& body) {
  std::string json;
  if (!policy::decodePolicyFile(body, json)) return;
  FUZZ_CHECK(json.size() <= tavro::commons::zip::kMaxInflatedSize, "inflated %zu bytes", json.size());
  const std::string file = policy::chooseDeviceTypeFile(json, "abcdef0123456789");
  FUZZ_CHECK(file.size() <= json.size(), "file name longer than the document");
  // What decodes encodes again to the same document.
  std::string again;
  std::string back;
  FUZZ_CHECK(policy::encodePolicyFile(json, again) && policy::decodePolicyFile(again, back) && back == json,
             "round trip changed the document");
}

void packedParams(const std::string& params) {
  std::string json;
  if (policy::decodePolicyParams(params, json)) {
    FUZZ_CHECK(json.size() <= tavro::commons::zip::kMaxInflatedSize, "inflated %zu bytes", json.size());
  }
}

void directoryAnswer(const std::string& body) {
  std::string address;
  std::string key;
  if (!RecordingService::readDirectoryAnswer(body, address, key)) {
    FUZZ_CHECK(address.empty() && key.empty(), "a refused answer left values");
    return;
  }
  const std::vector<std::string> parts = RecordingService::splitServerAddress(address);
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? ":" : "") + parts[i];
  FUZZ_CHECK(joined == address, "split does not give the address back");
}

}  // namespace

// Seeds: the documents the stand-ins serve.
std::vector<std::string> tavroFuzzSeeds() {
  std::vector<std::string> seeds;
  for (const char* json : {"{\"configVersion\":3,\"rtc.report_level\":1,\"rtc.audio_quality_indication\":true}",
                           "{\"ab\":\"x.apf\",\"abc\":\"y.apf\"}", "{\"configVersion\":7,\"rtc.log_file\":\"/tmp/x\"}",
                           "{}"}) {
    std::string body;
    if (policy::encodePolicyFile(json, body)) seeds.push_back(std::string(1, '\0') + body);
    cache::PolicyDocument doc;
    if (policy::encodePolicyParams(json, doc)) seeds.push_back(std::string(1, '\1') + doc.params);
  }
  seeds.push_back(std::string(1, '\2') +
                  "{\"serverAddr\":\"127.0.0.1:8080\",\"publicKey\":\"-----BEGIN PUBLIC KEY-----\\n"
                  "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA\\n-----END PUBLIC KEY-----\\n\"}");
  seeds.push_back(std::string(1, '\2') + "{\"serverAddr\":\"localhost:8080\",\"publicKey\":\"\"}");
  seeds.push_back(std::string(1, '\3') + "3");
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      policyBody(rest);
      break;
    case 1:
      packedParams(rest);
      break;
    case 2:
      directoryAnswer(rest);
      break;
    default:
      FUZZ_CHECK(RecordingService::statusNumber(rest) >= 0, "negative status");
      break;
  }
  return 0;
}
