/*
 * Finds a percentile by sorting a widened copy of the values and interpolating linearly between
 * neighbours.
 */
#include "quillfen/session.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <vector>

namespace quillfen::session {

double percentile(std::span<const float> values, double q) {
  std::vector<double> s(values.begin(), values.end());
  if (s.empty()) return 0.0;
  std::sort(s.begin(), s.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  // A fractional rank: four values at q = 95 give 2.85, so the result is s[2] + 0.85 * (s[3] -
  // s[2]).
  double x = q * static_cast<double>(s.size() - 1) / 100.0;
  size_t lo = static_cast<size_t>(std::floor(x));
  size_t hi = static_cast<size_t>(std::ceil(x));
  lo = std::min(lo, s.size() - 1);
  hi = std::min(hi, s.size() - 1);
  return s[lo] + (x - static_cast<double>(lo)) * (s[hi] - s[lo]);
}

}  // namespace quillfen::session
