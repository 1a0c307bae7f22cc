// The bracket walk answered through the index must agree with the plain walk
// for every start, text shape and limit: random texts over the bytes that
// matter (brackets, escapes, both quotes) against every small limit.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>

#include "../core/src/placeholder/scanners.hpp"

namespace {

namespace ph = tesra::placeholder;
namespace detail = tesra::placeholder::detail;

std::string describe(const detail::ScanResult& r) {
  switch (r.state) {
    case detail::ScanResult::State::no_match: return "none";
    case detail::ScanResult::State::match: return "match " + std::to_string(r.candidate.end);
    case detail::ScanResult::State::failed:
      return std::string("fail ") + std::string(ph::error_kind_name(r.failure)) + " " +
             std::to_string(r.failure_position);
  }
  return "?";
}

class BalanceAgreement : public ::testing::TestWithParam<std::tuple<char, char>> {};

TEST_P(BalanceAgreement, IndexAgreesWithThePlainWalk) {
  const auto [open, close] = GetParam();
  const std::string alphabet = std::string("a\\\"'") + open + open + close + close;
  std::mt19937 rng(20240521);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t length = rng() % 48;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    for (const std::uint64_t max_bytes : {1u, 2u, 3u, 5u, 8u, 13u, 1000u}) {
      for (const std::uint64_t nesting : {1u, 2u, 3u, 64u}) {
        ph::Options o;
        o.max_placeholder_bytes = max_bytes;
        o.max_nesting = nesting;
        detail::BalanceIndex index;
        for (std::size_t a = 0; a < text.size(); ++a) {
          if (text[a] != open) continue;
          const auto plain = describe(detail::balance_walk(text, a, open, close, a, o));
          const auto indexed = describe(detail::balance_indexed(text, a, open, close, a, o, index));
          ASSERT_EQ(indexed, plain) << "text " << text << " start " << a << " max " << max_bytes
                                    << " nesting " << nesting;
        }
      }
    }
  }
}

// The table holds one number a byte of its window, and the heights only
// when the nesting limit could be reached inside it.
TEST(BalanceIndexSize, OneNumberAByte) {
  const std::string text(100000, '{');
  ph::Options raised;
  raised.max_placeholder_bytes = raised.max_nesting = 1u << 30;
  detail::BalanceIndex index;
  EXPECT_EQ(detail::balance_indexed(text, 0, '{', '}', 0, raised, index).state,
            detail::ScanResult::State::no_match);
  EXPECT_EQ(index.match.size(), text.size());
  EXPECT_TRUE(index.height.empty());
  ph::Options shallow = raised;
  shallow.max_nesting = 8;
  detail::BalanceIndex deep;
  EXPECT_EQ(detail::balance_indexed(text, 0, '{', '}', 0, shallow, deep).state,
            detail::ScanResult::State::failed);
  EXPECT_EQ(deep.height.size(), text.size());
}

INSTANTIATE_TEST_SUITE_P(Placeholder, BalanceAgreement,
                         ::testing::Values(std::make_tuple('{', '}'), std::make_tuple('(', ')')));

}  // namespace
