// Vector quantiser design by the generalised Lloyd (LBG) algorithm with weighted squared error.
#pragma once

#include <vector>

namespace halc_tablegen {

using Vectors = std::vector<std::vector<double>>;

struct VqResult {
  Vectors centroids;
  std::vector<int> assignment;  // nearest centroid of every training vector
};

// Designs k centroids; weights may be empty (unit weights). `fixed` centroids take part in the
// assignment but never move; they come first in the result. Deterministic.
VqResult DesignVq(const Vectors& x, const Vectors& weights, int k, int iterations,
                  const Vectors& fixed = {});

}  // namespace halc_tablegen
