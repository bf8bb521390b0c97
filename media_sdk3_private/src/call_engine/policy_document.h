// The policy server's documents: an answer body is a PolicyDocument in the compact protocol whose
// params hold the policy JSON, deflated (zlib) and with every byte XORed with a one-byte key.
//
// Bodies come from the network: the body is at most the HTTP client's 256 KiB, the document read
// refuses any string or container larger than the body, and the inflate stops at
// zip::kMaxInflatedSize (64 KiB). Every failure is a false result with nothing half-filled.
#pragma once

#include <cstdint>
#include <string>

#include "cache_types.h"
#include "main/rtc_config.h"

namespace tavro {
namespace rtc {
namespace policy {

// A body is a valid policy file when the document reads whole and carries params.
bool readPolicyFile(const std::string& body, cache::PolicyDocument& doc);
// XOR, then inflate; false for an empty input or a failed inflate.
bool decodePolicyParams(const std::string& params, std::string& json,
                        uint8_t key = endpoints::kPolicyXorKey);
// Deflate, then XOR, into doc.params (marked present).
bool encodePolicyParams(const std::string& json, cache::PolicyDocument& doc,
                        uint8_t key = endpoints::kPolicyXorKey);
// A whole answer body for a JSON text: its integer "configVersion" (0 when absent) as the
// document's version, the JSON as params. False for text that is not a JSON object.
bool encodePolicyFile(const std::string& json, std::string& body, uint8_t key = endpoints::kPolicyXorKey);
// readPolicyFile then decodePolicyParams; true only with JSON text that parses as an object.
bool decodePolicyFile(const std::string& body, std::string& json, uint8_t key = endpoints::kPolicyXorKey);

// The device-type file a device index names for a device id: the string value of the member
// with the longest name that is a prefix of the id (the first of equal lengths). Empty when no
// member counts, its value is not a string, or the index is not a JSON object.
std::string chooseDeviceTypeFile(const std::string& indexJson, const std::string& deviceId);

}  // namespace policy
}  // namespace rtc
}  // namespace tavro
