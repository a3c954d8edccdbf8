/*
 * Checks how a filter text such as "warn,quillfen::app=info" is parsed and then gives a log level
 * to a target name, and that malformed texts are refused.
 */
#include <gtest/gtest.h>

#include "quillfen/base/log.hpp"

namespace quillfen::log {
namespace {

using L = spdlog::level::level_enum;

TEST(LogFilter, LevelsByTarget) {
  struct Case {
    std::string_view spec;
    std::string_view target;
    L want;
  };
  // Names match at "::" boundaries. A target that no named part covers gets the bare level, or off
  // when there is none, as with "other" under "quillfen=debug".
  const Case cases[] = {
      {default_filter, "quillfen", L::info},
      {default_filter, "quillfen::app", L::info},
      {default_filter, "quillfenx", L::warn},  // a prefix of a name is not a parent
      {default_filter, "tbb", L::warn},
      {"quillfen=debug", "quillfen::session", L::debug},
      {"quillfen=debug", "other", L::off},
      {"warn,quillfen::app=info", "quillfen", L::warn},
      {"warn,quillfen::app=info", "quillfen::app", L::info},
      {"warn,quillfen::app=info", "quillfen::app::inner", L::info},
      {"warn,quillfen::app=info", "quillfen::core", L::warn},
      {"quillfen::app=error, quillfen=trace", "quillfen::app", L::err},  // most specific wins
      {"INFO", "anything", L::info},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec);
    ASSERT_TRUE(f) << c.spec;
    EXPECT_EQ(f->level_for(c.target), c.want) << c.spec << " / " << c.target;
  }
}

TEST(LogFilter, GarbageIsRefused) {
  // One bad part refuses the text. A space after a comma is accepted above, but one inside a name
  // is not.
  for (std::string_view spec : {"", "loud", "quillfen=loud", "=info", "a b=info", ",,", "quillfen="})
    EXPECT_FALSE(Filter::parse(spec)) << spec;
}

}  // namespace
}  // namespace quillfen::log
