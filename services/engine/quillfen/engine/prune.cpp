/*
 * Turns the prune setting into a filter that drops unlikely names from a shortlist. `load` reads
 * the embedded parameters, checks that they were fitted on the evidence this code supplies, and
 * finds the bar whose key equals the setting as a number. The resulting `Pruner` holds its own
 * copy of the parameters and does not change afterwards. `keep` then walks a shortlist in order,
 * takes a hit's position as its rank and compares the result of `probability` with the bar.
 */
#include "quillfen/engine/prune.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "quillfen/base/json.hpp"
#include "quillfen/base/strings.hpp"

namespace quillfen::prune {
namespace {

// The fitted parameters, as shipped with the program.
constexpr std::string_view embedded_params = R"({
  "features": [
    "phon",
    "emb",
    "text",
    "rank"
  ],
  "mean": [
    -2.851637099168148,
    -0.5099758240999573,
    0.4921479168823785,
    5.304614959787374
  ],
  "scale": [
    0.974458712637556,
    0.10450106929303052,
    0.16631336469040967,
    2.930716381980922
  ],
  "coef": [
    1.023679624863279,
    1.0246244528657702,
    0.9655658250172674,
    -5.1829176770280725
  ],
  "intercept": -11.440621009799365,
  "bars": {
    "98": 0.053236430766901044,
    "99": 0.013945692374547238,
    "99.5": 0.004697553724745902
  },
  "fitted_on": "logistic regression on spotter evidence from held-out narrations, bars chosen for the share of said names kept"
})";

// The order counts as well as the names: `probability` pairs evidence with mean, scale and
// coefficient by position, so `load` refuses a reordered list too.
const std::vector<std::string> expected_features = {"phon", "emb", "text", "rank"};

struct Params {
  std::vector<std::string> features;
  std::array<double, 4> mean{}, scale{}, coef{};
  double intercept = 0;
  std::map<std::string, double> bars;  // ascending text order
};

Result<Params> read_params(std::string_view text) {
  // Record rules: unknown keys are skipped, a repeated key is an error.
  nlohmann::json doc = QF_TRY(with_context(json::parse_nlohmann(text, json::Duplicates::reject), "prune.json"));
  if (!doc.is_object()) return fail(ErrorKind::parse, "prune.json is not a JSON object");
  // Checked up front because `doc[key]` on a mutable object would insert a null for an absent key,
  // and the later conversion would then report a wrong type instead of the missing field.
  for (const char* key : {"features", "mean", "scale", "coef", "intercept", "bars"})
    if (!doc.contains(key)) return fail(ErrorKind::parse, "prune.json: missing field `{}`", key);
  Params p;
  try {
    p.features = doc["features"].get<std::vector<std::string>>();
    auto four = [&](const char* key, std::array<double, 4>& out) -> Status {
      auto v = doc[key].get<std::vector<double>>();
      // The output array has room for exactly four values, so the length is checked before the
      // copy.
      if (v.size() != 4) return fail(ErrorKind::parse, "prune.json: `{}` needs 4 numbers", key);
      std::copy(v.begin(), v.end(), out.begin());
      return {};
    };
    QF_CHECK(four("mean", p.mean));
    QF_CHECK(four("scale", p.scale));
    QF_CHECK(four("coef", p.coef));
    p.intercept = doc["intercept"].get<double>();
    p.bars = doc["bars"].get<std::map<std::string, double>>();
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorKind::parse, "prune.json: {}", e.what());
  }
  return p;
}

// A plain decimal number: optional sign, digits with an optional fraction, optional exponent.
std::optional<double> parse_decimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and "inf" do not.
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // `from_chars` takes a leading minus but no plus. The text cannot be empty here, since at least
  // one digit was seen.
  std::string_view body = s.front() == '+' ? s.substr(1) : s;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Well-formed text can still be out of range for a double, as "1e999" is.
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& s : items) quoted.push_back(strings::quote(s));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace

Result<std::optional<Pruner>> Pruner::load(std::string_view setting) {
  std::string trimmed(strings::trim(setting));
  std::string lowered = trimmed;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered == "off") return std::optional<Pruner>{};

  Params params = QF_TRY(read_params(embedded_params));
  if (params.features != expected_features)
    return fail(ErrorKind::argument, "prune.json is fitted on {}, not {}", quoted_list(params.features),
                quoted_list(expected_features));

  auto wanted = parse_decimal(trimmed);
  if (!wanted)
    return fail(ErrorKind::argument, "prune = {}: use one of the bars or off", strings::quote(setting));

  std::vector<std::string> keys;
  for (const auto& [key, probability] : params.bars) {
    keys.push_back(key);
    // Compared as numbers, so "99.50" finds the key "99.5". The keys gathered on the way serve the
    // error message when nothing matches.
    if (auto k = parse_decimal(key); k && *k == *wanted) {
      Pruner p;
      p.mean_ = params.mean;
      p.scale_ = params.scale;
      p.coef_ = params.coef;
      p.intercept_ = params.intercept;
      // The bar is the probability stored under the key, not the setting itself: "99" gives about
      // 0.0139.
      p.bar_ = probability;
      return std::optional<Pruner>(p);
    }
  }
  return fail(ErrorKind::argument, "prune = {}: use one of {} or off", strings::quote(setting),
              fmt::join(keys, ", "));
}

double Pruner::probability(const engine::Hit& hit, unsigned rank) const {
  // Evidence that is absent takes the fitted mean, which makes its term in the sum zero.
  const std::array<double, 4> x = {
      hit.soft.value_or(mean_[0]),
      hit.wavlm.value_or(mean_[1]),
      hit.text,
      static_cast<double>(std::min(rank, 20u)),
  };
  // With the other three values at their means, rank 1 adds about 7.61 to the intercept, so z is
  // about -3.83 and the probability about 0.021: enough for bar "99", too little for "98".
  double z = intercept_;
  for (size_t i = 0; i < 4; ++i) z += coef_[i] * (x[i] - mean_[i]) / scale_[i];
  return 1.0 / (1.0 + std::exp(-z));
}

std::vector<engine::Hit> Pruner::keep(const std::vector<engine::Hit>& hits,
                                      const std::set<std::string>& confirmed) const {
  std::vector<engine::Hit> kept;
  for (size_t p = 0; p < hits.size(); ++p) {
    const auto& hit = hits[p];
    // The rank is the place in the list as given, dropped hits included, so callers must pass the
    // shortlist unfiltered and in order.
    unsigned rank = static_cast<unsigned>(std::min<size_t>(p + 1, 20));
    bool likely = probability(hit, rank) >= bar_;
    bool vouched = !confirmed.empty() && confirmed.contains(hit.term.id) && hit.confidence >= 0.5;
    if (likely || vouched) kept.push_back(hit);
  }
  return kept;
}

}  // namespace quillfen::prune
