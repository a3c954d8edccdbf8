// Shortlist pruning: a fixed logistic model over the spotter's evidence keeps the hits
// whose chance of having been said reaches the bar chosen by the prune setting.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillfen/base/error.hpp"
#include "quillfen/engine/engine.hpp"

namespace quillfen::prune {

class Pruner {
 public:
  // None for "off" (any case, surrounding white space ignored); else the bar that the
  // setting names. The setting is a plain decimal number ("99", "99.50", "9.9e1"); "inf",
  // "nan", hexadecimal and other texts are refused.
  static Result<std::optional<Pruner>> load(std::string_view setting);

  // The logistic probability of a hit at `rank` (counted from 1) in its shortlist.
  double probability(const engine::Hit& hit, unsigned rank) const;

  // Copies of the kept hits, in order. A hit below the bar stays when its name is confirmed
  // on the page and its confidence is at least 0.5.
  std::vector<engine::Hit> keep(const std::vector<engine::Hit>& hits,
                                const std::set<std::string>& confirmed) const;

  double bar() const { return bar_; }

 private:
  std::array<double, 4> mean_{}, scale_{}, coef_{};
  double intercept_ = 0;
  double bar_ = 0;
};

}  // namespace quillfen::prune
