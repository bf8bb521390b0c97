// Shared helpers of the HALC table generator: WAV reading, LPC in double precision, NLSFs,
// CDFs from counts, and the C writer of the table file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halc_tablegen {

// 16-bit mono PCM from a WAV file; empty on any format the generator does not take.
std::vector<int16_t> ReadWav(const std::string& path, int* sample_rate, std::string* error);

// Autocorrelation of r.size() lags.
std::vector<double> Autocorrelation(const double* x, int n, int lags);
// Levinson-Durbin: prediction coefficients a[0..order-1] (x[n] ~ sum a[k] x[n-1-k]); returns
// the prediction error power.
double Levinson(const std::vector<double>& r, int order, std::vector<double>* a);
// NLSFs in radians (0..pi), ascending, of prediction coefficients a; false when roots are missing.
bool LpcToNlsf(const std::vector<double>& a, std::vector<double>* w);
// Prediction coefficients of an NLSF vector in radians (P takes the even-indexed frequencies).
std::vector<double> NlsfToLpc(const std::vector<double>& w);

// CDF (n + 1 entries, 0 .. 65535) of n symbols from counts plus `prior` per symbol; every step
// is at least min_step.
std::vector<uint16_t> CdfFromCounts(const std::vector<double>& counts, double prior, int min_step);
// -scale x log2(step / 65536) per symbol, rounded.
std::vector<int> CodeLengths(const std::vector<uint16_t>& cdf, double scale);

// Writes one C array definition; values are printed as given.
class CWriter {
 public:
  void Raw(const std::string& text) { out_ += text; }
  void Comment(const std::string& text);  // one "/* ... */" block, lines wrapped as given
  void Array(const std::string& decl, const std::vector<long long>& values, int per_line = 12);
  // Rows of equal length as nested braces.
  void Array2(const std::string& decl, const std::vector<std::vector<long long>>& rows,
              int per_line = 12);
  // Short rows, one per line.
  void CompactRows(const std::string& decl, const std::vector<std::vector<long long>>& rows);
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

}  // namespace halc_tablegen
