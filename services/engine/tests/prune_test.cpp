/*
 * Checks how a pruning setting becomes a probability bar and how that bar thins a ranked list of
 * hits. Settings go through Pruner::load, which gives a pruner, nothing for off, or an error that
 * quotes the input. The scoring tests then use the 99 bar: a hit's probability depends on its
 * scores and its rank, and keep drops hits below the bar unless they are confirmed and confident
 * enough.
 */
#include <gtest/gtest.h>

#include "quillfen/engine/prune.hpp"

namespace quillfen::prune {
namespace {

engine::Hit hit(std::string id, std::optional<double> soft, std::optional<double> wavlm, double text,
                double confidence = 0) {
  engine::Hit h;
  h.term.id = std::move(id);
  h.soft = soft;
  h.wavlm = wavlm;
  h.text = text;
  h.confidence = confidence;
  return h;
}

// Only for settings that name a bar: off also loads without an error but holds no pruner, so there
// would be nothing to dereference.
Pruner at(std::string_view setting) { return *Pruner::load(setting).value(); }

TEST(Pruner, SettingsChooseBars) {
  struct Case {
    std::string_view setting;
    double bar;
  };
  const Case cases[] = {
      {"99", 0.013945692374547238},  {" 99.5 ", 0.004697553724745902}, {"98", 0.053236430766901044},
      {"99.0", 0.013945692374547238}, {"99.50", 0.004697553724745902}, {"9.9e1", 0.013945692374547238},
  };
  for (const auto& c : cases) EXPECT_EQ(at(c.setting).bar(), c.bar) << c.setting;
  for (std::string_view off : {"off", " OFF ", "Off\t"}) EXPECT_FALSE(Pruner::load(off).value()) << off;
}

TEST(Pruner, BadSettingsGiveTheirMessages) {
  struct Case {
    std::string_view setting;
    std::string_view message;
  };
  // 97 parses as a number but has no bar, so its message lists the bars. inf, NaN and hexadecimal
  // 0x63 count as non-numbers and get the other text. The quoted setting keeps its leading space,
  // and a quote inside it is escaped with a backslash.
  const Case cases[] = {
      {"97", R"(prune = "97": use one of 98, 99, 99.5 or off)"},
      {"high", R"(prune = "high": use one of the bars or off)"},
      {" inf", R"(prune = " inf": use one of the bars or off)"},
      {"NaN", R"(prune = "NaN": use one of the bars or off)"},
      {"0x63", R"(prune = "0x63": use one of the bars or off)"},
      {"", R"(prune = "": use one of the bars or off)"},
      {"9\"9", R"(prune = "9\"9": use one of the bars or off)"},
  };
  for (const auto& c : cases) {
    auto r = Pruner::load(c.setting);
    ASSERT_FALSE(r) << c.setting;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Pruner, ProbabilityFollowsTheLogisticModel) {
  Pruner p = at("99");
  // Missing phoneme and WavLM scores count as their means, so only text and rank speak.
  auto plain = hit("a", std::nullopt, std::nullopt, 0.4921479168823785);
  // The same scores clear the 99 bar of about 0.0139 at rank 1 and fall under it at rank 2; the
  // keep test below builds on this pair.
  EXPECT_NEAR(p.probability(plain, 1), 0.021290182775587932, 1e-15);
  EXPECT_NEAR(p.probability(plain, 2), 0.003697217801232907, 1e-15);
  auto strong = hit("b", -1.0, -0.2, 0.9);
  EXPECT_NEAR(p.probability(strong, 3), 0.4968421335000677, 1e-13);
  EXPECT_EQ(p.probability(strong, 25), p.probability(strong, 20));  // rank capped at 20
}

TEST(Pruner, KeepUsesListPositionAndConfirmedNames) {
  Pruner p = at("99");
  const double weak_text = 0.4921479168823785;
  std::vector<engine::Hit> hits = {
      hit("first", std::nullopt, std::nullopt, weak_text),         // rank 1: above the bar
      hit("second", std::nullopt, std::nullopt, weak_text),        // rank 2: below
      hit("vouched", std::nullopt, std::nullopt, weak_text, 0.5),  // below, confirmed, sure enough
      hit("unsure", std::nullopt, std::nullopt, weak_text, 0.49),  // below, confirmed, not sure
  };
  auto ids = [](const std::vector<engine::Hit>& hs) {
    std::vector<std::string> out;
    for (const auto& h : hs) out.push_back(h.term.id);
    return out;
  };
  EXPECT_EQ(ids(p.keep(hits, {})), std::vector<std::string>{"first"});
  EXPECT_EQ(ids(p.keep(hits, {"vouched", "unsure"})), (std::vector<std::string>{"first", "vouched"}));
  EXPECT_TRUE(p.keep({}, {"x"}).empty());
}

}  // namespace
}  // namespace quillfen::prune
