/*
 * Checks byte counts against their exact display text, one table row per case.
 */
#include "quillfen/base/strings.hpp"

#include <gtest/gtest.h>

namespace quillfen::strings {
namespace {

TEST(Strings, SizesForPeople) {
  struct Case {
    std::uint64_t bytes;
    std::string text;
  };
  // Units step by 1000, and the unit is picked before rounding: 999'999'999 stays in MB and rounds
  // up to 1000.0, while 1'000'000'000 becomes GB with two decimals.
  const Case cases[] = {
      {0, "0 bytes"},          {1, "1 byte"},           {999, "999 bytes"},
      {1'000, "1.0 kB"},       {12'345, "12.3 kB"},     {999'949, "999.9 kB"},
      {1'000'000, "1.0 MB"},   {310'000'000, "310.0 MB"}, {999'999'999, "1000.0 MB"},
      {1'000'000'000, "1.00 GB"}, {4'615'000'000, "4.62 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace quillfen::strings
