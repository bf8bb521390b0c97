// The SEI compositing layout: the first input byte picks the payload decoder (the renderer's
// decode_sei_layout, the header made to match on odd bytes so the Thrift reader sees the rest)
// or the engine's layout command; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "call_engine/cmd_sei_layout.h"
#include "call_engine/sei_encoder.h"
#include "common/log.h"

// Seeds: a payload of two regions for each payload decoder, a command of two regions.
std::vector<std::string> tavroFuzzSeeds() {
  tavro::rtc::protocol::CmdSeiLayout cmd;
  cmd.canvasWidth = 640;
  cmd.canvasHeight = 360;
  cmd.backgroundColor = "#102030";
  cmd.appData = "app";
  for (uint32_t uid : {1u, 2u}) {
    tavro::rtc::protocol::PSeiRegion r;
    r.uid = uid;
    r.x = 0.5 * (uid - 1);
    r.width = 0.5;
    r.height = 1;
    r.zOrder = static_cast<int32_t>(uid);
    r.alpha = 0.5;
    cmd.regions.push_back(r);
  }
  tavro::rtc::SeiEncoder encoder;
  encoder.setSeiInfo(cmd);
  std::vector<uint8_t> payload;
  encoder.encode(payload);
  std::string bytes(payload.begin(), payload.end());
  tavro::commons::packer k;
  cmd.pack(k);
  return {std::string(1, '\0') + bytes, std::string(1, '\1') + bytes,
          std::string(1, '\2') + std::string(k.buffer() + 2, k.length() - 2)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  tavro::commons::log_config::enabled_filters = 0;  // no service is installed; skip formatting
  std::vector<uint8_t> input(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      if (data[0] % 3 == 1 && input.size() >= 4) {
        input[0] = static_cast<uint8_t>(input.size());
        input[1] = static_cast<uint8_t>(input.size() >> 8);
        input[2] = 1;
      }
      tavro::rtc::layout_info info;
      if (tavro::rtc::decode_sei_layout(input.empty() ? nullptr : input.data(),
                                        static_cast<unsigned>(input.size()), &info)) {
        if (info.region_count < 0 || info.region_count > tavro::rtc::layout_info::kMaxRegions)
          __builtin_trap();
      }
      break;
    }
    case 2: {
      tavro::commons::unpacker u(reinterpret_cast<const char*>(input.data()),
                                 static_cast<uint16_t>(input.size()));
      tavro::rtc::protocol::CmdSeiLayout cmd;
      cmd.unmarshall(u);
      if (!u.failed()) {
        // A decoded command must build a layout and encode.
        tavro::rtc::SeiEncoder encoder;
        encoder.setSeiInfo(cmd);
        std::vector<uint8_t> out;
        encoder.encode(out);
      }
      break;
    }
  }
  return 0;
}
