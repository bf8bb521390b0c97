#include "vq.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halc_tablegen {

namespace {

double Distance(const std::vector<double>& x, const std::vector<double>* w,
                const std::vector<double>& c) {
  double d = 0;
  for (size_t m = 0; m < x.size(); m++) {
    double e = x[m] - c[m];
    d += (w ? (*w)[m] : 1.0) * e * e;
  }
  return d;
}

// Nearest centroid per vector (first on ties) and each vector's distance to it.
void Assign(const Vectors& x, const Vectors& w, const Vectors& c, std::vector<int>* a,
            std::vector<double>* dist) {
  a->assign(x.size(), 0);
  dist->assign(x.size(), 0);
  for (size_t i = 0; i < x.size(); i++) {
    double best = std::numeric_limits<double>::max();
    for (size_t j = 0; j < c.size(); j++) {
      double d = Distance(x[i], w.empty() ? nullptr : &w[i], c[j]);
      if (d < best) {
        best = d;
        (*a)[i] = (int)j;
      }
    }
    (*dist)[i] = best;
  }
}

// Moves every free centroid to the weighted mean of its cell; an empty cell takes the training
// vector worst served by its own centroid.
void Update(const Vectors& x, const Vectors& w, size_t n_fixed, Vectors* c,
            const std::vector<int>& a, std::vector<double>* dist) {
  size_t dim = x[0].size();
  Vectors num(c->size(), std::vector<double>(dim, 0.0)), den = num;
  for (size_t i = 0; i < x.size(); i++)
    for (size_t m = 0; m < dim; m++) {
      double wt = w.empty() ? 1.0 : w[i][m];
      num[a[i]][m] += wt * x[i][m];
      den[a[i]][m] += wt;
    }
  for (size_t j = n_fixed; j < c->size(); j++) {
    if (den[j][0] > 0) {
      for (size_t m = 0; m < dim; m++) (*c)[j][m] = num[j][m] / den[j][m];
    } else {
      size_t worst = std::max_element(dist->begin(), dist->end()) - dist->begin();
      (*c)[j] = x[worst];
      (*dist)[worst] = 0;
    }
  }
}

}  // namespace

VqResult DesignVq(const Vectors& x, const Vectors& w, int k, int iterations, const Vectors& fixed) {
  VqResult r;
  size_t dim = x[0].size();
  std::vector<double> dist;
  if (!fixed.empty()) {
    // Free centroids start at training vectors evenly spaced in the order of their first
    // coordinate.
    std::vector<size_t> order(x.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t p, size_t q) { return x[p][0] < x[q][0]; });
    r.centroids = fixed;
    int free = k - (int)fixed.size();
    for (int j = 0; j < free; j++) r.centroids.push_back(x[order[(j * 2 + 1) * order.size() / (2 * free)]]);
    for (int it = 0; it < iterations; it++) {
      Assign(x, w, r.centroids, &r.assignment, &dist);
      Update(x, w, fixed.size(), &r.centroids, r.assignment, &dist);
    }
    Assign(x, w, r.centroids, &r.assignment, &dist);
    return r;
  }
  // Splitting: start from the mean; split every centroid while that stays within k, else the
  // cells of largest distortion; refine after each growth.
  std::vector<double> sd(dim, 0.0), mean(dim, 0.0);
  for (const auto& v : x)
    for (size_t m = 0; m < dim; m++) mean[m] += v[m] / x.size();
  for (const auto& v : x)
    for (size_t m = 0; m < dim; m++) sd[m] += (v[m] - mean[m]) * (v[m] - mean[m]) / x.size();
  for (double& s : sd) s = std::sqrt(s) * 0.05 + 1e-6;
  r.centroids = {mean};
  Assign(x, w, r.centroids, &r.assignment, &dist);
  Update(x, w, 0, &r.centroids, r.assignment, &dist);
  while ((int)r.centroids.size() < k) {
    int n = (int)r.centroids.size();
    std::vector<double> cell(n, 0.0);
    Assign(x, w, r.centroids, &r.assignment, &dist);
    for (size_t i = 0; i < x.size(); i++) cell[r.assignment[i]] += dist[i];
    std::vector<int> order(n);
    for (int j = 0; j < n; j++) order[j] = j;
    std::stable_sort(order.begin(), order.end(), [&](int p, int q) { return cell[p] > cell[q]; });
    int splits = std::min(n, k - n);
    for (int s = 0; s < splits; s++) {
      std::vector<double>& c = r.centroids[order[s]];
      std::vector<double> twin = c;
      for (size_t m = 0; m < dim; m++) {
        c[m] -= sd[m];
        twin[m] += sd[m];
      }
      r.centroids.push_back(twin);
    }
    for (int it = 0; it < iterations; it++) {
      Assign(x, w, r.centroids, &r.assignment, &dist);
      Update(x, w, 0, &r.centroids, r.assignment, &dist);
    }
  }
  Assign(x, w, r.centroids, &r.assignment, &dist);
  return r;
}

}  // namespace halc_tablegen
