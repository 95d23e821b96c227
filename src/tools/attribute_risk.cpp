// The coincidental-correlation risk of a chosen column set: the upper tail
// of a uniform guesser's binomial, times the number of column sets of the
// same size.
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/special_functions/binomial.hpp>

#include "tools/attribute_select.h"

namespace tessaro::tools::attribute_select {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// P(X <= floor(k)) for X ~ Binomial(n, p). Boost interpolates between the
// whole numbers for a real k, so k is floored here, and held to [0, n).
double binomial_cdf(double k, double n, double p) {
  if (std::isnan(k) || std::isnan(n) || !std::isfinite(n) || n < 0 || !(p >= 0.0 && p <= 1.0)) return kNaN;
  if (k < 0) return 0.0;
  const double whole = std::floor(k);
  if (whole >= n) return 1.0;
  return boost::math::cdf(boost::math::binomial_distribution<double>(n, p), whole);
}

// C(n, k) in floating point: 0 outside 0 <= k <= n, +inf past the double range.
double binomial_coefficient(double n, int64_t k) {
  if (std::isnan(n) || n < 0 || k < 0 || static_cast<double>(k) > n) return 0.0;
  const double kk = static_cast<double>(k);
  if (n > static_cast<double>(UINT_MAX)) {
    const double log_c = std::lgamma(n + 1) - std::lgamma(kk + 1) - std::lgamma(n - kk + 1);
    return std::exp(log_c);
  }
  try {
    return boost::math::binomial_coefficient<double>(static_cast<unsigned>(n), static_cast<unsigned>(k));
  } catch (const std::overflow_error&) {
    return kInf;
  }
}

}  // namespace

double attrselect_overfitrisk(double numattr, double numinstances, int64_t numselectedattr, double n_classes,
                              double accuracy) {
  if (n_classes == 0.0) throw std::domain_error("float division by zero");
  const double P_guess = 1.0 / n_classes;
  const double k = accuracy * numinstances;
  // One minus the distribution value, not a separately computed upper tail.
  const double tail = 1.0 - binomial_cdf(k, numinstances, P_guess);
  const double bound = binomial_coefficient(numattr, numselectedattr);
  return tail * bound;
}

double risk_overfit(const CapacityResult& results, int64_t selected_attrs) {
  return attrselect_overfitrisk(static_cast<double>(results.numfeats), static_cast<double>(results.numpoints),
                                selected_attrs, static_cast<double>(results.numclasses), results.accuracy);
}

}  // namespace tessaro::tools::attribute_select
