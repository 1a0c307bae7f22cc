// SpilledTextSet against an exact set: texts kept in memory, spilled into
// runs, merged, looked up again, at every size of the in-memory table.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>

#include "tesra/text_set.hpp"

namespace {

using tesra::SpilledTextSet;

class SpilledTextSetSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SpilledTextSetSizes, AgreesWithAnExactSet) {
  SpilledTextSet set("test set", GetParam());
  std::unordered_set<std::string> exact;
  std::mt19937 random(7);
  // Texts drawn from a pool twice their count: about half come again, some
  // long after they went to disk; the empty text and long ones among them.
  for (int i = 0; i < 5000; ++i) {
    const unsigned n = random() % 10000;
    std::string text = n % 97 == 0 ? std::string() : "key " + std::to_string(n);
    if (n % 89 == 0) text += std::string(5000, 'x');
    const bool fresh = exact.insert(text).second;
    ASSERT_EQ(set.insert(text), fresh) << "text " << i << ": " << text.substr(0, 20);
  }
  EXPECT_EQ(set.size(), exact.size());
  for (const std::string& text : exact) EXPECT_FALSE(set.insert(text));
  if (GetParam() < 100) {
    EXPECT_GE(set.runs(), 1u);
    EXPECT_LE(set.runs(), 16u);  // runs of like size are merged
  }
}

INSTANTIATE_TEST_SUITE_P(MemoryTexts, SpilledTextSetSizes, ::testing::Values(1, 3, 64, 65536));

}  // namespace
