// Writes a fuzz target's seed corpus: one file per seed into the folder given.
//   <name>_fuzz_seeds fuzz/corpus/<name>_fuzz
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

std::vector<std::string> tavroFuzzSeeds();

// The seed writer links the target's file without libFuzzer's main.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> seeds = tavroFuzzSeeds();
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::string path = std::string(argv[1]) + "/seed_" + std::to_string(i);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    // Each seed must pass through the target once.
    LLVMFuzzerTestOneInput(reinterpret_cast<const unsigned char*>(seeds[i].data()),
                           seeds[i].size());
  }
  std::printf("%zu seeds written to %s\n", seeds.size(), argv[1]);
  return 0;
}
