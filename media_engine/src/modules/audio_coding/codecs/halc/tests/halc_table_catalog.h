// Every CDF of the HALC table set with its symbol count and the decoder's start index, so that
// the range-coder and table tests can walk all of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halc_test {

struct CdfEntry {
  std::string name;
  const uint16_t* cdf;
  int symbols;      // the table has symbols + 1 entries
  int start_index;  // the decoder's search start
};

std::vector<CdfEntry> AllCdfs();

}  // namespace halc_test
