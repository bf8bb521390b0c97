/*
 * Reads WAV samples, fits linear predictors, converts them to and from line spectral frequencies,
 * builds 16-bit cumulative tables with code lengths, and prints integer arrays as C source. The
 * output of Autocorrelation can feed Levinson, whose coefficients have the sign convention
 * LpcToNlsf expects; NlsfToLpc goes back the other way. CodeLengths takes a table of the kind
 * CdfFromCounts returns. The numeric functions keep no state between calls, whereas the CWriter
 * methods append to out_, so text comes out in call order.
 */
#include "tablegen_util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace halc_tablegen {

// The top byte is widened before the shift because a byte of 128 or more shifted by 24 would not
// fit a signed int.
static uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static uint16_t Le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// Failures return an empty vector and set *error. A zero-length data chunk also returns an empty
// vector but leaves *error untouched, so callers must test the message, not emptiness. An
// unopenable path yields no bytes and fails the header check.
std::vector<int16_t> ReadWav(const std::string& path, int* sample_rate, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples;
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    *error = path + ": not a RIFF/WAVE file";
    return samples;
  }
  size_t pos = 12;
  bool have_fmt = false;
  while (pos + 8 <= bytes.size()) {
    uint32_t size = Le32(&bytes[pos + 4]);
    size_t body = pos + 8;
    // The loop condition guarantees body <= bytes.size(), so this subtraction cannot wrap, and
    // later reads inside the chunk stay in bounds.
    if (size > bytes.size() - body) {
      *error = path + ": truncated chunk";
      return {};
    }
    if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && size >= 16) {
      uint16_t format = Le16(&bytes[body]), channels = Le16(&bytes[body + 2]);
      uint16_t bits = Le16(&bytes[body + 14]);
      *sample_rate = (int)Le32(&bytes[body + 4]);
      if (format != 1 || channels != 1 || bits != 16) {
        *error = path + ": not 16-bit mono PCM";
        return {};
      }
      have_fmt = true;
    } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      if (!have_fmt) {
        *error = path + ": data before fmt";
        return {};
      }
      // An odd trailing byte is dropped.
      samples.resize(size / 2);
      for (size_t i = 0; i < samples.size(); i++) samples[i] = (int16_t)Le16(&bytes[body + 2 * i]);
      return samples;
    }
    // Chunks are padded to even length: a 5-byte body starting at 20 puts the next header at 26.
    pos = body + size + (size & 1);
  }
  *error = path + ": no data chunk";
  return {};
}

// lags counts lag 0 too, so a predictor of order N needs N + 1 lags. Lags of n or more stay zero.
std::vector<double> Autocorrelation(const double* x, int n, int lags) {
  std::vector<double> r(lags, 0.0);
  for (int k = 0; k < lags; k++)
    for (int i = k; i < n; i++) r[k] += x[i] * x[i - k];
  return r;
}

// Levinson-Durbin recursion; r must hold order + 1 values. The result predicts x[n] as the sum of
// a[j] * x[n - 1 - j], and the return value is the remaining error energy. For r = {1, 0.5}, order
// 1 gives a = {0.5} and error 0.75.
double Levinson(const std::vector<double>& r, int order, std::vector<double>* a) {
  a->assign(order, 0.0);
  double err = r[0];
  // Silence has no energy to divide by, so it gets an all-zero predictor.
  if (err <= 0) return 0;
  std::vector<double> tmp(order);
  for (int i = 0; i < order; i++) {
    double acc = r[i + 1];
    for (int j = 0; j < i; j++) acc -= (*a)[j] * r[i - j];
    double k = acc / err;
    // Each new coefficient needs the old value of its mirror partner, hence the detour through
    // tmp.
    for (int j = 0; j < i; j++) tmp[j] = (*a)[j] - k * (*a)[i - 1 - j];
    for (int j = 0; j < i; j++) (*a)[j] = tmp[j];
    (*a)[i] = k;
    err *= (1 - k * k);
  }
  return err;
}

// P'(w) and Q'(w) of A(z) = 1 - sum a_k z^-k with trivial roots removed, evaluated on the unit
// circle as real functions: sum of symmetric half coefficients times 2cos.
static void HalfPolys(const std::vector<double>& a, std::vector<double>* p, std::vector<double>* q) {
  int d = (int)a.size(), m = d / 2;
  p->assign(m + 1, 0);
  q->assign(m + 1, 0);
  (*p)[0] = (*q)[0] = 1;
  // The running terms divide P by (1 + z^-1) and Q by (1 - z^-1). The quotients are symmetric, so
  // coefficients 0 to m suffice; this relies on an even order. For a = {0, 0}, p = {1, -1} and q =
  // {1, 1}, with roots at pi/3 and 2pi/3.
  for (int k = 1; k <= m; k++) {
    (*p)[k] = -a[k - 1] - a[d - k] - (*p)[k - 1];
    (*q)[k] = -a[k - 1] + a[d - k] + (*q)[k - 1];
  }
}

static double EvalHalf(const std::vector<double>& c, double w) {
  int m = (int)c.size() - 1;
  double c1 = std::cos(w), prev = 1.0, cur = c1;  // cos((n - 1) w), cos(n w)
  double v = c[m];
  for (int n = 1; n <= m; n++) {
    v += 2 * c[m - n] * cur;
    // Chebyshev recurrence: cos((n + 1)w) = 2 cos(w) cos(nw) - cos((n - 1)w), so cos is called
    // once per evaluation.
    double next = 2 * c1 * cur - prev;
    prev = cur;
    cur = next;
  }
  return v;
}

// Relies on the roots of the two polynomials interlacing, as they do for a stable predictor: it
// scans upwards from 0 for sign changes and swaps polynomial after each root, starting with p. On
// false, w holds just the roots found so far.
bool LpcToNlsf(const std::vector<double>& a, std::vector<double>* w) {
  std::vector<double> p, q;
  HalfPolys(a, &p, &q);
  const std::vector<double>* poly[2] = {&p, &q};
  int d = (int)a.size();
  w->clear();
  const int kGrid = 1024;
  int cur = 0;
  double lo = 0, flo = EvalHalf(*poly[cur], lo);
  for (int i = 1; i <= kGrid && (int)w->size() < d; i++) {
    double hi = M_PI * i / kGrid, fhi = EvalHalf(*poly[cur], hi);
    if ((flo <= 0) != (fhi <= 0)) {
      double l = lo, h = hi, fl = flo;
      // Thirty halvings shrink a bracket of at most pi/1024 by a factor of 2^30.
      for (int it = 0; it < 30; it++) {
        double mid = 0.5 * (l + h), fm = EvalHalf(*poly[cur], mid);
        if ((fl <= 0) != (fm <= 0)) {
          h = mid;
        } else {
          l = mid;
          fl = fm;
        }
      }
      double root = 0.5 * (l + h);
      w->push_back(root);
      cur ^= 1;
      lo = root;
      flo = EvalHalf(*poly[cur], lo);
      i--;  // the same grid interval may hold the other polynomial's root
      continue;
    }
    lo = hi;
    flo = fhi;
  }
  return (int)w->size() == d;
}

// Expects an even count in the order LpcToNlsf produces, since even indices rebuild P and odd ones
// Q. For w = {pi/3, 2pi/3}, P = {1, 0, 0, 1} and Q = {1, 0, 0, -1}, giving a = {0, 0}.
std::vector<double> NlsfToLpc(const std::vector<double>& w) {
  int d = (int)w.size();
  // Full polynomials: P = (1 + z^-1) prod_even, Q = (1 - z^-1) prod_odd.
  std::vector<double> P = {1.0}, Q = {1.0};
  auto mul = [](std::vector<double>& poly, const std::vector<double>& f) {
    std::vector<double> out(poly.size() + f.size() - 1, 0.0);
    for (size_t i = 0; i < poly.size(); i++)
      for (size_t j = 0; j < f.size(); j++) out[i + j] += poly[i] * f[j];
    poly = out;
  };
  for (int k = 0; k < d; k++) mul(k % 2 == 0 ? P : Q, {1.0, -2 * std::cos(w[k]), 1.0});
  mul(P, {1.0, 1.0});
  mul(Q, {1.0, -1.0});
  std::vector<double> a(d);
  // A is the mean of P and Q; their last terms, at d + 1, cancel.
  for (int k = 1; k <= d; k++) a[k - 1] = -0.5 * (P[k] + Q[k]);
  return a;
}

// Returns n + 1 entries starting at 0. With counts {1, 1}, no prior and min_step 1, both steps
// round to 32768; the sum is one too high, so the first gives up 1 and the result is {0, 32767,
// 65535}.
std::vector<uint16_t> CdfFromCounts(const std::vector<double>& counts, double prior, int min_step) {
  int n = (int)counts.size();
  double total = 0;
  for (double c : counts) total += c + prior;
  std::vector<long long> steps(n);
  long long sum = 0;
  for (int i = 0; i < n; i++) {
    steps[i] = std::max<long long>(min_step, std::llround((counts[i] + prior) / total * 65535.0));
    sum += steps[i];
  }
  // Bring the total to exactly 65535, taking from or giving to the largest steps first.
  while (sum != 65535) {
    int big = 0;
    for (int i = 1; i < n; i++)
      if (steps[i] > steps[big]) big = i;
    long long diff = 65535 - sum;
    if (diff > 0) {
      steps[big] += diff;
      sum += diff;
    } else {
      // A step never drops below min_step here; any remaining excess comes from the next largest
      // on another pass.
      long long take = std::min(-diff, steps[big] - min_step);
      if (take <= 0) break;
      steps[big] -= take;
      sum -= take;
    }
  }
  std::vector<uint16_t> cdf(n + 1, 0);
  long long acc = 0;
  for (int i = 0; i < n; i++) {
    acc += steps[i];
    cdf[i + 1] = (uint16_t)acc;
  }
  return cdf;
}

// Cost of each symbol in units of 1/scale bit, rounded. Every step must be non-zero for the
// logarithm to be finite. With scale 32, a step of 16384 is a probability of 1/4, so 2 bits,
// stored as 64.
std::vector<int> CodeLengths(const std::vector<uint16_t>& cdf, double scale) {
  std::vector<int> len(cdf.size() - 1);
  for (size_t i = 0; i + 1 < cdf.size(); i++) {
    double step = cdf[i + 1] - cdf[i];
    len[i] = (int)std::lround(-scale * std::log2(step / 65536.0));
  }
  return len;
}

void CWriter::Comment(const std::string& text) {
  out_ += "/* " + text + " */\n";
}

static void AppendValues(std::string* out, const std::vector<long long>& values, int per_line,
                         const std::string& indent) {
  for (size_t i = 0; i < values.size(); i++) {
    if (i % per_line == 0) *out += indent;
    *out += std::to_string(values[i]);
    // The last value gets no comma: {1, 2, 3} at two per line gives "1, 2," and then "3".
    if (i + 1 < values.size()) *out += (i % per_line == (size_t)per_line - 1) ? ",\n" : ", ";
  }
  *out += "\n";
}

void CWriter::Array(const std::string& decl, const std::vector<long long>& values, int per_line) {
  out_ += decl + " = {\n";
  AppendValues(&out_, values, per_line, "  ");
  out_ += "};\n\n";
}

void CWriter::Array2(const std::string& decl, const std::vector<std::vector<long long>>& rows,
                     int per_line) {
  out_ += decl + " = {\n";
  for (size_t r = 0; r < rows.size(); r++) {
    out_ += "  {\n";
    AppendValues(&out_, rows[r], per_line, "    ");
    out_ += r + 1 < rows.size() ? "  },\n" : "  }\n";
  }
  out_ += "};\n\n";
}

// Puts each row on a single line however long it is, unlike Array2, which wraps rows at per_line.
void CWriter::CompactRows(const std::string& decl, const std::vector<std::vector<long long>>& rows) {
  out_ += decl + " = {\n";
  for (size_t r = 0; r < rows.size(); r++) {
    out_ += "  {";
    for (size_t i = 0; i < rows[r].size(); i++)
      out_ += std::to_string(rows[r][i]) + (i + 1 < rows[r].size() ? ", " : "");
    out_ += r + 1 < rows.size() ? "},\n" : "}\n";
  }
  out_ += "};\n\n";
}

}  // namespace halc_tablegen
